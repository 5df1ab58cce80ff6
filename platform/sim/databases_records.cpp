// The record codec: records and sort orders as a volume file keeps them (see databases_store.h).
#include "platform/sim/databases_store.h"

namespace sim::databases_impl {

namespace {

// Records and sort orders are turned into flat little-endian bytes and back, the same on any host
// byte order. A record is a 2-byte property count, then for each property a 4-byte id and either a
// fixed-width value or a 4-byte length with its data; the type inside the id decides which.
// Decoding checks what is left before it reads and fails if bytes remain at the end. Views of
// variable-length properties point into the decoded buffer, so they are valid only as long as it
// is.
uint64_t Get(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
void Put(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> Utf16Bytes(std::u16string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() * 2);
    for (char16_t c : s)
        Put(out, c, 2);
    return out;
}
std::u16string Utf16FromBytes(const void* p, size_t bytes) {
    auto* b = static_cast<const uint8_t*>(p);
    // An odd last byte is dropped: 5 bytes give 2 units. With zero bytes p is not read, so the
    // null pointer SQLite returns for an empty blob is acceptable.
    std::u16string s(bytes / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(Get(b + 2 * i, 2));
    return s;
}

// Zero means the type has no fixed width: text, bytes or an unknown type, which the callers tell
// apart with IsText and IsBytes.
size_t FixedWidth(WORD type) {
    switch (type) {
    case CEVT_I2:
    case CEVT_UI2:
        return 2;
    case CEVT_I4:
    case CEVT_UI4:
    case CEVT_BOOL:
    case CEVT_RECID:
    case CEVT_AUTO_I4:
        return 4;
    case CEVT_R8:
    case CEVT_FILETIME:
    case CEVT_AUTO_I8:
        return 8;
    default:
        return 0;
    }
}
bool IsText(WORD type) {
    return type == CEVT_LPWSTR;
}
bool IsBytes(WORD type) {
    return type == CEVT_BLOB || type == CEVT_STREAM;
}
bool KnownType(WORD type) {
    return FixedWidth(type) != 0 || IsText(type) || IsBytes(type);
}

bool DecodeRecord(const uint8_t* data, size_t size, std::vector<PropView>& out) {
    out.clear();
    if (size < 2) return false;
    size_t count = Get(data, 2), at = 2;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // at never passes size, so this subtraction cannot wrap.
        if (size - at < 4) return false;
        PropView p;
        p.id = static_cast<CEPROPID>(Get(data + at, 4));
        at += 4;
        WORD type = TypeFromPropID(p.id);
        if (size_t w = FixedWidth(type); w != 0) {
            if (size - at < w) return false;
            p.bits = Get(data + at, w);
            at += w;
        } else if (IsText(type) || IsBytes(type)) {
            if (size - at < 4) return false;
            uint64_t n = Get(data + at, 4);
            at += 4;
            // Text lengths count UTF-16 units. The product is 64 bits wide, so a length of
            // 0x80000000 gives 0x100000000 bytes and fails the check instead of wrapping to 0.
            uint64_t bytes = IsText(type) ? n * 2 : n;
            if (size - at < bytes) return false;
            p.data = data + at;
            p.length = static_cast<uint32_t>(n);
            at += bytes;
        } else {
            // Without a known width the next property cannot be located, so the whole record is
            // refused. On failure out may still hold the properties read before.
            return false;
        }
        out.push_back(p);
    }
    return at == size;
}

// props may hold at most 65535 entries, the most the 2-byte count can carry, and must not point
// into out, which is cleared first.
void EncodeRecord(const std::vector<PropView>& props, std::vector<uint8_t>& out) {
    out.clear();
    Put(out, props.size(), 2);
    for (const PropView& p : props) {
        Put(out, p.id, 4);
        WORD type = TypeFromPropID(p.id);
        if (size_t w = FixedWidth(type); w != 0) {
            Put(out, p.bits, w);
        } else {
            Put(out, p.length, 4);
            size_t bytes = IsText(type) ? p.length * 2u : p.length;
            if (bytes != 0) out.insert(out.end(), p.data, p.data + bytes);
        }
    }
}

// Each order takes 4 bytes plus 8 for each key: one order with two keys encodes to 2 + 4 + 16 = 22
// bytes, and an empty list still to 2.
std::vector<uint8_t> EncodeSorts(const std::vector<SortOrder>& sorts) {
    std::vector<uint8_t> out;
    Put(out, sorts.size(), 2);
    for (const SortOrder& s : sorts) {
        Put(out, s.keyFlags, 2);
        Put(out, s.keys.size(), 2);
        for (const SortOrder::Key& k : s.keys) {
            Put(out, k.propid, 4);
            Put(out, k.flags, 4);
        }
    }
    return out;
}

bool DecodeSorts(const uint8_t* data, size_t size, std::vector<SortOrder>& out) {
    out.clear();
    if (size < 2) return false;
    size_t count = Get(data, 2), at = 2;
    if (count > CEDB_MAXSORTORDER) return false;
    for (size_t i = 0; i < count; ++i) {
        if (size - at < 4) return false;
        SortOrder s;
        s.keyFlags = static_cast<WORD>(Get(data + at, 2));
        size_t keys = Get(data + at + 2, 2);
        at += 4;
        // An order without keys is refused. The bytes of all its keys are checked at once, so the
        // loop below reads without further checks.
        if (keys == 0 || keys > kMaxSortKeys || size - at < keys * 8) return false;
        for (size_t k = 0; k < keys; ++k, at += 8)
            s.keys.push_back(
                {static_cast<CEPROPID>(Get(data + at, 4)), static_cast<DWORD>(Get(data + at + 4, 4))});
        out.push_back(std::move(s));
    }
    return at == size;
}

} // namespace sim::databases_impl
