// Readers of compiled dialog templates, menus, accelerator tables and menu-bar resources.
//
// A classic dialog template:
//   DWORD style, DWORD exStyle, WORD item count, short x, y, cx, cy,
//   menu, class, caption: each 0x0000 (none), 0xFFFF + a WORD ordinal, or NUL-terminated UTF-16,
//   with the set-font style: WORD point size and a NUL-terminated face name,
//   then the items, each starting on a DWORD boundary (from the template's start):
//     DWORD style, DWORD exStyle, short x, y, cx, cy, WORD id,
//     class and text as above (a class ordinal: 0x80 button, 0x81 edit, 0x82 static, ...),
//     WORD creation-data size (0: none; else the bytes of the data with this word) and the data.
// A classic menu: WORD version (0), WORD header size, that many header bytes, then items: WORD flags; a
// popup has its text and then its own items, any other item a WORD id and its text; the last item of each
// level carries the end flag.
#include "platform/sim/templates.h"

#include <cstddef>

namespace sim::templates {
namespace {

// Items of a template are at least this long: the fixed fields, empty class and text, no creation data.
constexpr size_t kMinItemSize = 24;
constexpr size_t kMinButtonSize = 8;
constexpr size_t kAcceleratorSize = 8;

// Reads little-endian fields from a span, never past its end. Once a read fails, every later one fails.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    size_t offset() const { return at_; }
    size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }

    uint16_t U16() {
        if (left() < 2) return Fail();
        uint16_t v = static_cast<uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }
    uint32_t U32() {
        uint32_t low = U16();
        uint32_t high = U16();
        return low | (high << 16);
    }
    int16_t I16() { return static_cast<int16_t>(U16()); }

    // A NUL-terminated UTF-16 text, grown unit by unit so its size never exceeds the input.
    std::u16string Text() {
        std::u16string text;
        for (;;) {
            uint16_t unit = U16();
            if (!ok_ || unit == 0) return text;
            text.push_back(static_cast<char16_t>(unit));
        }
    }

    // A field that is a string or an ordinal (0xFFFF + WORD); 0x0000 alone is neither.
    void TextOrOrdinal(uint16_t* ordinal, std::u16string* text) {
        if (left() < 2) {
            Fail();
            return;
        }
        uint16_t first = static_cast<uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        if (first == 0xFFFF) {
            U16();
            *ordinal = U16();
        } else {
            *text = Text();
        }
    }

    std::vector<uint8_t> Bytes(size_t count) {
        if (left() < count) {
            Fail();
            return {};
        }
        std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                 bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
        at_ += count;
        return out;
    }

    void Skip(size_t count) {
        if (left() < count)
            Fail();
        else
            at_ += count;
    }

    // To the next DWORD boundary; fails when it lies past the end.
    void AlignToDword() { Skip((4 - at_ % 4) % 4); }

    uint16_t Fail() {
        ok_ = false;
        return 0;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

// x, y, cx, cy of a template or an item.
template <typename Boxed> void ReadPlace(Reader& in, Boxed* box) {
    box->x = in.I16();
    box->y = in.I16();
    box->cx = in.I16();
    box->cy = in.I16();
}

std::optional<DialogItem> ReadItem(Reader& in) {
    DialogItem item;
    in.AlignToDword();
    item.style = in.U32();
    item.exStyle = in.U32();
    ReadPlace(in, &item);
    item.id = in.U16();
    in.TextOrOrdinal(&item.classOrdinal, &item.className);
    in.TextOrOrdinal(&item.textOrdinal, &item.text);
    // A nonzero size counts its own word too.
    uint16_t creationSize = in.U16();
    if (creationSize == 1) return std::nullopt;
    if (in.ok() && creationSize > 0) item.creation = in.Bytes(creationSize - 2u);
    if (!in.ok()) return std::nullopt;
    return item;
}

// Reads one level of a menu into `out`, up to and including the item with the end flag.
bool ReadMenuLevel(Reader& in, int depth, std::vector<MenuItem>* out) {
    if (depth > kMaxMenuDepth) return false;
    for (;;) {
        MenuItem item;
        uint16_t flags = in.U16();
        if (!in.ok()) return false;
        item.flags = static_cast<uint16_t>(flags & ~kMenuEnd);
        if (item.IsPopup()) {
            item.text = in.Text();
            if (!in.ok() || !ReadMenuLevel(in, depth + 1, &item.children)) return false;
        } else {
            item.id = in.U16();
            item.text = in.Text();
            if (!in.ok()) return false;
        }
        out->push_back(std::move(item));
        if (flags & kMenuEnd) return true;
    }
}

} // namespace

std::optional<DialogTemplate> ParseDialog(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    DialogTemplate dialog;
    dialog.style = in.U32();
    // An extended template starts with version 1 and the signature 0xFFFF where the style would be.
    if (in.ok() && dialog.style == 0xFFFF0001u) return std::nullopt;
    dialog.exStyle = in.U32();
    uint16_t count = in.U16();
    ReadPlace(in, &dialog);
    in.TextOrOrdinal(&dialog.menuOrdinal, &dialog.menu);
    in.TextOrOrdinal(&dialog.classOrdinal, &dialog.className);
    in.TextOrOrdinal(&dialog.captionOrdinal, &dialog.caption);
    if (dialog.style & kSetFontStyle) {
        dialog.pointSize = in.U16();
        dialog.faceName = in.Text();
    }
    if (!in.ok()) return std::nullopt;
    // A count the remaining bytes cannot hold is refused before anything is sized by it.
    if (count > in.left() / kMinItemSize) return std::nullopt;
    dialog.items.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        std::optional<DialogItem> item = ReadItem(in);
        if (!item) return std::nullopt;
        dialog.items.push_back(std::move(*item));
    }
    return dialog;
}

std::optional<std::vector<MenuItem>> ParseMenu(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    uint16_t version = in.U16();
    uint16_t headerSize = in.U16();
    if (!in.ok() || version != 0) return std::nullopt;
    in.Skip(headerSize);
    std::vector<MenuItem> items;
    if (!in.ok() || !ReadMenuLevel(in, 1, &items)) return std::nullopt;
    return items;
}

std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    std::vector<Accelerator> table;
    if (bytes.empty()) return table;
    for (;;) {
        if (in.left() < kAcceleratorSize) return std::nullopt; // no entry with the end flag
        uint16_t flags = in.U16();
        Accelerator entry;
        entry.flags = static_cast<uint16_t>(flags & ~kAccelEnd);
        entry.key = in.U16();
        entry.id = in.U16();
        in.U16(); // padding
        table.push_back(entry);
        if (flags & kAccelEnd) return table;
    }
}

std::optional<MenuBar> ParseMenuBar(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    MenuBar bar;
    bar.menuId = in.U16();
    uint16_t count = in.U16();
    if (!in.ok() || count > in.left() / kMinButtonSize) return std::nullopt;
    bar.buttons.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        MenuBarButton button;
        button.command = in.U16();
        button.stringId = in.U16();
        button.subMenu = in.U16();
        button.flags = in.U16();
        if (!button.IsPlain() && bar.menuId == 0) return std::nullopt;
        bar.buttons.push_back(button);
    }
    return bar;
}

} // namespace sim::templates
