// Fonts, brushes and the device contexts of painting: fonts are ids with their logical description; a
// device context belongs to the window that paints and keeps the colours set on it. Beeps, icons and
// accelerators.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <algorithm>
#include <cstring>

using sim::internal::Fail;

namespace sim::win {

namespace {

// Hands out font handles and paint device contexts and keeps what is set on them. Fonts and
// brushes live in the handle table; one set of stock objects is built on first use, and
// DeleteObject leaves it in place. A device context has no object of its own: BeginPaint tags the
// window handle, and the colour setters turn the tag back into the window and store the colour
// there. Loading an icon or accelerator table always fails with a resource error.
struct Font : sim::Object {
    LOGFONTW description{};
    bool stock = false;
};

struct Brush : sim::Object {
    COLORREF color = 0;
};

LOGFONTW SystemFontDescription() {
    LOGFONTW font{};
    // A negative height asks for character height rather than cell height: 9 * 192 / 72 = 24.
    font.lfHeight = -24; // 9 points at 192 dots per inch
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = SHIFTJIS_CHARSET;
    font.lfPitchAndFamily = VARIABLE_PITCH;
    std::u16string_view face = u"System";
    // The copy writes no terminator; the zeroed LOGFONTW supplies it.
    std::copy(face.begin(), face.end(), font.lfFaceName);
    return font;
}

struct Stock {
    HFONT systemFont;
    HBRUSH brushes[6];
};

// Built once, at the first call, and not freed, so the returned reference stays valid until the
// process ends.
Stock& Stocks() {
    static Stock* stock = [] {
        auto* s = new Stock;
        auto font = std::make_shared<Font>();
        font->description = SystemFontDescription();
        font->stock = true;
        s->systemFont = sim::RegisterHandle(font);
        // The order must match the stock brush constants, WHITE_BRUSH (0) to NULL_BRUSH (5),
        // because GetStockObject uses the constant itself as the index.
        const COLORREF colors[] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128),
                                   RGB(64, 64, 64),    RGB(0, 0, 0),       RGB(255, 255, 255)};
        for (int i = 0; i < 6; ++i) {
            auto brush = std::make_shared<Brush>();
            brush->color = colors[i];
            s->brushes[i] = sim::RegisterHandle(brush);
        }
        return s;
    }();
    return *stock;
}

bool IsStock(HGDIOBJ object) {
    Stock& s = Stocks();
    return object == s.systemFont ||
           std::find(std::begin(s.brushes), std::end(s.brushes), object) != std::end(s.brushes);
}

// A device context is the painting window's handle with the low bit set (window handles are even).
WindowPtr WindowOfDc(HDC dc) {
    uintptr_t raw = reinterpret_cast<uintptr_t>(dc);
    // A plain window handle or null has the low bit clear and is refused, so only a value tagged
    // by BeginPaint gets further: 0x1001 leads to window 0x1000.
    if (!(raw & 1u)) return nullptr;
    return Find(reinterpret_cast<HWND>(raw & ~uintptr_t{1}));
}

} // namespace

HFONT SystemFont() {
    return Stocks().systemFont;
}

// Never fails: a null handle, or one that no longer names a font, is described as the system font.
FontInfo FontOf(HFONT handle) {
    auto font = sim::Lookup<Font>(handle ? handle : SystemFont());
    if (!font) font = sim::Lookup<Font>(SystemFont());
    const LOGFONTW& d = font->description;
    FontInfo info;
    // Stops at the first zero, or after LF_FACESIZE characters when there is none.
    info.face = std::u16string(d.lfFaceName, std::find(d.lfFaceName, d.lfFaceName + LF_FACESIZE, u'\0'));
    info.height = d.lfHeight;
    info.weight = d.lfWeight;
    // The low two bits are the pitch and the high ones the family: 0x22 gives 2, VARIABLE_PITCH.
    info.pitch = static_cast<BYTE>(d.lfPitchAndFamily & 0x3);
    info.charSet = d.lfCharSet;
    info.quality = d.lfQuality;
    info.system = font->stock;
    return info;
}

} // namespace sim::win

using namespace sim::win;

HGDIOBJ GetStockObject(int object) {
    if (object == SYSTEM_FONT) return SystemFont();
    if (object >= WHITE_BRUSH && object <= NULL_BRUSH) return Stocks().brushes[object];
    return Fail(ERROR_INVALID_PARAMETER, HGDIOBJ(nullptr));
}

HFONT CreateFontIndirectW(const LOGFONTW* description) {
    if (!description) return Fail(ERROR_INVALID_PARAMETER, HFONT(nullptr));
    auto font = std::make_shared<Font>();
    font->description = *description;
    // Cuts an unterminated name to LF_FACESIZE - 1 characters, so later readers find an end.
    font->description.lfFaceName[LF_FACESIZE - 1] = 0;
    return sim::RegisterHandle(font);
}

// Describes fonts only; a brush handle fails as invalid. A null buffer asks for the size needed,
// otherwise `size` must match exactly.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
    auto font = sim::Lookup<Font>(object);
    if (!font) return Fail(ERROR_INVALID_HANDLE, 0);
    if (!buffer) return static_cast<int>(sizeof(LOGFONTW));
    if (size != static_cast<int>(sizeof(LOGFONTW))) return Fail(ERROR_INVALID_PARAMETER, 0);
    std::memcpy(buffer, &font->description, sizeof(LOGFONTW));
    return size;
}

BOOL DeleteObject(HGDIOBJ object) {
    // Stock objects are shared by the whole program, so deleting one reports success and releases
    // nothing.
    if (IsStock(object)) return TRUE;
    if (!sim::Lookup<Font>(object) && !sim::Lookup<Brush>(object)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return sim::ReleaseHandle(object) ? TRUE : FALSE;
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    WindowPtr p = FindOrFail(window);
    if (!p || !paint) return nullptr;
    HDC dc = reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(window) | 1u);
    std::lock_guard lock(W().mutex);
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    paint->rcPaint = RECT{0, 0, p->rect.right - p->rect.left, p->rect.bottom - p->rect.top};
    // The paint request is settled here, not in EndPaint, which only checks that the window still
    // exists.
    p->needsPaint = false;
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT*) {
    return Find(window) ? TRUE : FALSE;
}

namespace {
// Sets one colour of the device context and returns the one before (`fallback` when none was set).
COLORREF SetColor(HDC dc, std::optional<COLORREF> Window::*which, COLORREF color, COLORREF fallback) {
    WindowPtr p = WindowOfDc(dc);
    if (!p) return CLR_INVALID;
    std::lock_guard lock(W().mutex);
    COLORREF previous = ((*p).*which).value_or(fallback);
    (*p).*which = color;
    return previous;
}
} // namespace

COLORREF SetTextColor(HDC dc, COLORREF color) {
    return SetColor(dc, &Window::textColor, color, RGB(0, 0, 0));
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
    return SetColor(dc, &Window::backColor, color, RGB(255, 255, 255));
}

BOOL MessageBeep(UINT type) {
    // Large enough for any UINT: "0x", eight digits and the terminator take 11 bytes.
    char kind[16];
    std::snprintf(kind, sizeof kind, "0x%X", type);
    Journal("beep", sim::FromUtf8(kind));
    return TRUE;
}

HICON LoadIconW(HINSTANCE, LPCWSTR) {
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, HICON(nullptr));
}

HACCEL LoadAcceleratorsW(HINSTANCE, LPCWSTR) {
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, HACCEL(nullptr));
}

int TranslateAcceleratorW(HWND, HACCEL, LPMSG) {
    // Zero means the message was not translated, so a message loop goes on to dispatch it.
    return 0;
}
