// The layout switch of an open dialog: its controls move to the places, and take the texts, that another
// classic DIALOG template of the program gives them. The template is read field by field and every read
// is checked against the resource's size, so a damaged template is refused, never read past.
#include "ui/mainscreen/mainscreen.h"

#include <cstring>

#define CLASS_BUTTON 0x0080u
#define CLASS_STATIC 0x0082u
#define ORDINAL_MARK 0xFFFFu
// An item whose id cannot tell it apart from another such item.
#define UNNAMED_ITEM_ID 0xFFFFu

namespace {

struct TemplateReader {
    const BYTE* bytes;
    DWORD size;
    DWORD at;
    BOOL ok;

    BOOL Has(DWORD count) const { return ok && count <= size && at <= size - count; }
    WORD Word() {
        WORD value = 0;
        if (!Has(2)) {
            ok = FALSE;
            return 0;
        }
        std::memcpy(&value, bytes + at, 2);
        at += 2;
        return value;
    }
    DWORD Dword() {
        const DWORD low = Word();
        return low | ((DWORD)Word() << 16);
    }
    void AlignTo(DWORD boundary) {
        const DWORD aligned = (at + boundary - 1) / boundary * boundary;
        if (aligned > size) ok = FALSE;
        at = aligned;
    }
};

// A name-or-ordinal field: an ordinal (0xFFFF, then the number), or a zero-terminated string copied into
// text (capacity units, cut when longer). *ordinal is 0 for a string.
void ReadNameOrOrdinal(TemplateReader& reader, WORD* ordinal, LPWSTR text, int capacity) {
    if (text != nullptr) text[0] = 0;
    *ordinal = 0;
    WORD first = reader.Word();
    if (first == ORDINAL_MARK) {
        *ordinal = reader.Word();
        return;
    }
    int length = 0;
    for (WORD unit = first; reader.ok && unit != 0; unit = reader.Word()) {
        if (text != nullptr && length < capacity - 1) text[length++] = (WCHAR)unit;
    }
    if (text != nullptr) text[length] = 0;
}

} // namespace

BOOL ApplyDialogLayout(HINSTANCE instance, HWND dialog, int templateId) {
    HRSRC resource = FindResourceW(instance, MAKEINTRESOURCEW(templateId), RT_DIALOG);
    if (resource == nullptr) return FALSE;
    HGLOBAL loaded = LoadResource(instance, resource);
    TemplateReader reader = {(const BYTE*)LockResource(loaded), SizeofResource(instance, resource), 0, TRUE};
    if (reader.bytes == nullptr) return FALSE;

    const DWORD style = reader.Dword();
    reader.Dword(); // extended style
    const WORD itemCount = reader.Word();
    for (int i = 0; i < 4; i++)
        reader.Word(); // the dialog's own place
    WORD ordinal;
    ReadNameOrOrdinal(reader, &ordinal, nullptr, 0); // menu
    ReadNameOrOrdinal(reader, &ordinal, nullptr, 0); // class
    ReadNameOrOrdinal(reader, &ordinal, nullptr, 0); // title
    if (style & DS_SETFONT) {
        reader.Word(); // point size
        ReadNameOrOrdinal(reader, &ordinal, nullptr, 0);
    }
    if (!reader.ok) return FALSE;

    HDWP moves = BeginDeferWindowPos(itemCount);
    BOOL result = moves != nullptr;
    int unnamedItems = 0;
    for (WORD i = 0; i < itemCount && reader.ok; i++) {
        reader.AlignTo(4);
        const DWORD itemStyle = reader.Dword();
        reader.Dword(); // extended style
        RECT place;
        place.left = (short)reader.Word();
        place.top = (short)reader.Word();
        place.right = place.left + (short)reader.Word();
        place.bottom = place.top + (short)reader.Word();
        const WORD id = reader.Word();
        WORD classOrdinal, textOrdinal;
        WCHAR text[MAX_PATH];
        ReadNameOrOrdinal(reader, &classOrdinal, nullptr, 0);
        ReadNameOrOrdinal(reader, &textOrdinal, text, MAX_PATH);
        const WORD extraBytes = reader.Word();
        if (!reader.Has(extraBytes)) reader.ok = FALSE;
        reader.at += extraBytes;
        if (!reader.ok) break;

        HWND control = GetDlgItem(dialog, id);
        if (control == nullptr) {
            result = FALSE;
            continue;
        }
        if (id == UNNAMED_ITEM_ID) unnamedItems++;
        MapDialogRect(dialog, &place);
        if (moves != nullptr) {
            moves = DeferWindowPos(moves, control, nullptr, place.left, place.top, place.right - place.left,
                                   place.bottom - place.top, SWP_NOZORDER);
            if (moves == nullptr) result = FALSE;
        }
        const BOOL textual = classOrdinal == CLASS_BUTTON ||
                             (classOrdinal == CLASS_STATIC && (itemStyle & SS_TYPEMASK) != SS_ICON &&
                              (itemStyle & SS_TYPEMASK) != SS_BITMAP);
        if (textual && textOrdinal == 0) SetWindowTextW(control, text);
    }
    if (!reader.ok) result = FALSE;
    if (moves != nullptr && !EndDeferWindowPos(moves)) result = FALSE;
    return result && unnamedItems < 2 ? TRUE : FALSE;
}
