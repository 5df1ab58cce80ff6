/*
 * Builds, reads and patches little-endian byte buffers for tests. The fixed-width functions all go
 * through three width-driven helpers, so byte order is decided there alone. Appending grows the
 * buffer, while reading and patching check their bounds first and throw instead of growing it.
 */
#include "tests/support/bytes.h"

#include <stdexcept>

namespace vt::test {

namespace {

void Check(const Bytes& bytes, size_t at, size_t width) {
    // Testing `at` first keeps the subtraction from wrapping, and `at + width` is never formed, so
    // a huge offset cannot overflow. With 12 bytes, a 4-byte field at 10 throws because only 2
    // remain.
    if (at > bytes.size() || bytes.size() - at < width)
        throw std::out_of_range("field of " + std::to_string(width) + " bytes at " + std::to_string(at) +
                                " lies beyond the " + std::to_string(bytes.size()) + " bytes");
}

uint64_t Field(const Bytes& bytes, size_t at, size_t width) {
    Check(bytes, at, width);
    uint64_t v = 0;
    // Widening before the shift matters: a promoted int could not be shifted by 32 or more for
    // 8-byte fields. Bytes 34 12 give 0x1234.
    for (size_t i = 0; i < width; i++)
        v |= uint64_t(bytes[at + i]) << (8 * i);
    return v;
}

void AppendField(Bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

void SetField(Bytes& bytes, size_t at, uint64_t v, size_t width) {
    // Checked before the first write, so a throw leaves the bytes unchanged.
    Check(bytes, at, width);
    for (size_t i = 0; i < width; i++)
        bytes[at + i] = uint8_t(v >> (8 * i));
}

} // namespace

void Le16(Bytes& out, uint16_t v) {
    AppendField(out, v, 2);
}
void Le32(Bytes& out, uint32_t v) {
    AppendField(out, v, 4);
}
void Le64(Bytes& out, uint64_t v) {
    AppendField(out, v, 8);
}
void Utf16(Bytes& out, std::u16string_view text) {
    for (char16_t c : text)
        Le16(out, c);
}

Bytes Le16(uint16_t v) {
    Bytes out;
    Le16(out, v);
    return out;
}
Bytes Le32(uint32_t v) {
    Bytes out;
    Le32(out, v);
    return out;
}
Bytes Le64(uint64_t v) {
    Bytes out;
    Le64(out, v);
    return out;
}
Bytes Utf16(std::u16string_view text) {
    Bytes out;
    Utf16(out, text);
    return out;
}
Bytes Sz(std::u16string_view text) {
    Bytes out;
    Utf16(out, text);
    // Empty text still yields two zero bytes; u"Software" yields 18.
    Le16(out, 0);
    return out;
}
Bytes Ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        Append(out, part);
    return out;
}

uint16_t Le16At(const Bytes& bytes, size_t at) {
    return uint16_t(Field(bytes, at, 2));
}
uint32_t Le32At(const Bytes& bytes, size_t at) {
    return uint32_t(Field(bytes, at, 4));
}
uint64_t Le64At(const Bytes& bytes, size_t at) {
    return Field(bytes, at, 8);
}
void SetLe16At(Bytes& bytes, size_t at, uint16_t v) {
    SetField(bytes, at, v, 2);
}
void SetLe32At(Bytes& bytes, size_t at, uint32_t v) {
    SetField(bytes, at, v, 4);
}

std::string Hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

uint64_t Fnv1a(std::string_view bytes, uint64_t hash) {
    // Reading through unsigned char stops bytes from 0x80 up being sign-extended into the hash's
    // upper bits.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Works on its own copy, so an lvalue argument stays as it was.
Bytes Scramble(Bytes bytes) {
    for (uint8_t& b : bytes)
        b ^= 0x5A;
    return bytes;
}

} // namespace vt::test
