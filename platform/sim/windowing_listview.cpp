// The list view in report view (columns, rows with their texts and states, single selection, full-row
// selection, hit tests) and its header, a child window of its own.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <algorithm>

namespace sim::win {

// Keeps the columns and rows of a list in its Window and answers the list-view messages on them.
// Creation adds a header child one row high; rows start at its bottom edge, and hit tests divide
// the distance below it by the row height, the font height plus 8 (32 pixels for a height of -24).
// Clicks, inserted items and state changes of one row pass through SetRowState, which keeps the
// selection rules. Creation and clicks take the window lock themselves; the other messages share
// one lock taken further down.
int RowHeight(const Window& list) {
    FontInfo font = FontOf(list.font);
    return std::abs(static_cast<int>(font.height)) + 8;
}

// Without a header, rows start at the top edge.
int HeaderBottom(const Window& list) {
    if (WindowPtr header = Find(list.header)) return header->rect.bottom;
    return 0;
}

namespace {

// `max` counts the terminator: "Hello" with a `max` of 4 gives "Hel" and a length of 3. With no
// buffer or no room nothing is written and the length is 0.
void CopyText(const std::u16string& text, LPWSTR buffer, int max, int& length) {
    length = 0;
    if (!buffer || max <= 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(max - 1));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    length = static_cast<int>(n);
}

// Gives `row` the state bits of `mask`; single selection and one focused row are kept.
void SetRowState(Window& list, size_t row, UINT state, UINT mask) {
    // Other rows lose the bit only when this call sets it; clearing a row's selection leaves the
    // rest alone. `row` must be a valid index, which callers check first.
    if ((mask & LVIS_SELECTED) && (state & LVIS_SELECTED) && (list.style & LVS_SINGLESEL))
        for (ListRow& r : list.rows)
            r.state &= ~LVIS_SELECTED;
    if ((mask & LVIS_FOCUSED) && (state & LVIS_FOCUSED))
        for (ListRow& r : list.rows)
            r.state &= ~LVIS_FOCUSED;
    // Bits outside the mask survive: a row both focused and selected (3), given state 0 with mask
    // LVIS_SELECTED (2), stays focused (1).
    list.rows[row].state = (list.rows[row].state & ~mask) | (state & mask);
}

int HitTest(const Window& list, POINT p) {
    int top = HeaderBottom(list), height = RowHeight(list);
    // Points above the rows must go before the division, which rounds toward zero and would count
    // a point just inside the header as row 0.
    if (p.y < top || p.x < 0 || p.x >= list.rect.right - list.rect.left) return -1;
    // With the header ending at 32 and rows 32 high, y = 70 gives (70 - 32) / 32 = row 1. The
    // height is at least 8, so it cannot divide by zero.
    int row = (p.y - top) / height;
    if (row >= static_cast<int>(list.rows.size())) return -1;
    // Without full-row selection only the item's own cell is a hit.
    if (!(list.listExStyle & LVS_EX_FULLROWSELECT) && !list.columns.empty() && p.x >= list.columns[0].width)
        return -1;
    return row;
}

} // namespace

LRESULT HeaderProc(HWND header, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(header, message, wParam, lParam);
}

LRESULT ListViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr p = Find(window);
    if (!p) return 0;
    if (message == WM_CREATE) {
        int height = RowHeight(*p);
        RECT r{0, 0, p->rect.right - p->rect.left, height};
        // Made before the lock is taken; the lock covers only storing the handle.
        HWND header = MakeWindow(0, u"SysHeader32", u"", WS_CHILD | WS_VISIBLE, r, window, 0, p->instance,
                                 nullptr, true);
        std::lock_guard lock(W().mutex);
        p->header = header;
        return 0;
    }
    if (message == WM_LBUTTONDOWN) {
        if (!IsWindowEnabled(window)) return 0;
        // Comes before the lock because a focus change can run window procedures.
        SetFocus(window);
        std::lock_guard lock(W().mutex);
        int row = HitTest(*p, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        // A click beside the rows leaves the selection as it was.
        if (row >= 0)
            SetRowState(*p, static_cast<size_t>(row), LVIS_SELECTED | LVIS_FOCUSED,
                        LVIS_SELECTED | LVIS_FOCUSED);
        p->needsPaint = true;
        return 0;
    }
    // A unique_lock, so the default case can release it early.
    std::unique_lock lock(W().mutex);
    // Decoded for all messages below, but `item` may be dereferenced only where lParam really is
    // an LVITEMW; other cases cast lParam again or use it as a number.
    auto* item = reinterpret_cast<LVITEMW*>(lParam);
    int count = static_cast<int>(p->rows.size());
    // Signed, so a wParam of -1 arrives as -1 and not as a huge index.
    int row = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case LVM_GETITEMCOUNT:
        return count;
    case LVM_INSERTITEMW: {
        if (!item) return -1;
        ListRow r;
        // At least one cell even before any column exists, so texts[0] is valid.
        r.texts.resize(std::max<size_t>(p->columns.size(), 1));
        if ((item->mask & LVIF_TEXT) && item->pszText) r.texts[0] = item->pszText;
        if (item->mask & LVIF_PARAM) r.param = item->lParam;
        // An index outside the list is pulled to its nearest end: with 3 rows, 99 appends at 3 and
        // -5 inserts at 0. The index really used is returned.
        int at = std::clamp(item->iItem, 0, count);
        p->rows.insert(p->rows.begin() + at, std::move(r));
        // Done after the insertion, when the row exists and selecting it can deselect the others.
        if (item->mask & LVIF_STATE) SetRowState(*p, static_cast<size_t>(at), item->state, item->stateMask);
        p->needsPaint = true;
        return at;
    }
    case LVM_SETITEMTEXTW: {
        if (!item || row < 0 || row >= count || item->iSubItem < 0) return FALSE;
        std::vector<std::u16string>& texts = p->rows[static_cast<size_t>(row)].texts;
        // A cell beyond the known columns makes this row longer; the columns do not change.
        if (static_cast<size_t>(item->iSubItem) >= texts.size())
            texts.resize(static_cast<size_t>(item->iSubItem) + 1);
        texts[static_cast<size_t>(item->iSubItem)] = item->pszText ? item->pszText : u"";
        p->needsPaint = true;
        return TRUE;
    }
    case LVM_GETITEMTEXTW: {
        int length = 0;
        if (!item) return 0;
        // A missing row or cell reads as this empty text, so the caller's buffer still gets a
        // terminator and the length is 0. Static, because `text` points to it.
        static const std::u16string empty;
        const std::u16string* text = &empty;
        if (row >= 0 && row < count && item->iSubItem >= 0 &&
            static_cast<size_t>(item->iSubItem) < p->rows[static_cast<size_t>(row)].texts.size())
            text = &p->rows[static_cast<size_t>(row)].texts[static_cast<size_t>(item->iSubItem)];
        CopyText(*text, item->pszText, item->cchTextMax, length);
        return length;
    }
    case LVM_DELETEITEM:
        if (row < 0 || row >= count) return FALSE;
        p->rows.erase(p->rows.begin() + row);
        p->needsPaint = true;
        return TRUE;
    case LVM_DELETEALLITEMS:
        p->rows.clear();
        p->needsPaint = true;
        return TRUE;
    case LVM_GETNEXTITEM: {
        UINT flags = static_cast<UINT>(lParam);
        UINT want =
            ((flags & LVNI_FOCUSED) ? LVIS_FOCUSED : 0u) | ((flags & LVNI_SELECTED) ? LVIS_SELECTED : 0u);
        // The search starts after `row`, so -1 begins at the first row and passing the last result
        // goes on from there. With neither flag given `want` is 0 and the next row matches
        // whatever its state.
        for (int i = std::max(row + 1, 0); i < count; ++i)
            if ((p->rows[static_cast<size_t>(i)].state & want) == want) return i;
        return -1;
    }
    case LVM_SETITEMSTATE: {
        if (!item || row >= count || count == 0) return FALSE;
        // A negative index addresses every row, which lets one message clear a whole selection.
        if (row < 0) {
            for (size_t i = 0; i < p->rows.size(); ++i)
                p->rows[i].state = (p->rows[i].state & ~item->stateMask) | (item->state & item->stateMask);
        } else {
            SetRowState(*p, static_cast<size_t>(row), item->state, item->stateMask);
        }
        p->needsPaint = true;
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        if (row < 0 || row >= count) return 0;
        // Here lParam is the mask of the bits asked for.
        return p->rows[static_cast<size_t>(row)].state & static_cast<UINT>(lParam);
    case LVM_INSERTCOLUMNW: {
        auto* column = reinterpret_cast<LVCOLUMNW*>(lParam);
        if (!column) return -1;
        // Clamped as for items, so a large index appends the column.
        int at = std::clamp(row, 0, static_cast<int>(p->columns.size()));
        ListColumn c;
        if ((column->mask & LVCF_TEXT) && column->pszText) c.text = column->pszText;
        if (column->mask & LVCF_WIDTH) c.width = column->cx;
        p->columns.insert(p->columns.begin() + at, std::move(c));
        // Gives each row a cell for every column; rows that are already longer keep their texts.
        for (ListRow& r : p->rows)
            if (r.texts.size() < p->columns.size()) r.texts.resize(p->columns.size());
        p->needsPaint = true;
        return at;
    }
    case LVM_SETCOLUMNWIDTH:
        if (row < 0 || row >= static_cast<int>(p->columns.size())) return FALSE;
        // Only the low word counts, read as a signed 16-bit number.
        p->columns[static_cast<size_t>(row)].width = static_cast<short>(LOWORD(lParam));
        p->needsPaint = true;
        return TRUE;
    case LVM_GETCOLUMNWIDTH:
        if (row < 0 || row >= static_cast<int>(p->columns.size())) return 0;
        return p->columns[static_cast<size_t>(row)].width;
    case LVM_GETHEADER:
        return reinterpret_cast<LRESULT>(p->header);
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        DWORD previous = p->listExStyle;
        // A mask of 0 means all bits. From style 0x1, value 0x20 with mask 0x20 gives 0x21, but
        // with mask 0 it gives 0x20.
        DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
        p->listExStyle = (p->listExStyle & ~mask) | (static_cast<DWORD>(lParam) & mask);
        return previous;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return p->listExStyle;
    case LVM_HITTEST: {
        auto* hit = reinterpret_cast<LVHITTESTINFO*>(lParam);
        if (!hit) return -1;
        // The row goes both into the caller's structure and into the return value; -1 means no row
        // was hit.
        hit->iItem = HitTest(*p, hit->pt);
        hit->iSubItem = 0;
        hit->flags = hit->iItem >= 0 ? LVHT_ONITEM : LVHT_NOWHERE;
        return hit->iItem;
    }
    default:
        // Released first, so default handling does not run under the lock taken here.
        lock.unlock();
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace sim::win
