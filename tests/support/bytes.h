// Bytes by hand: little-endian fields and UTF-16LE text as the backup format and the platform's records
// lay them out, readers of such fields, and the one-byte scrambling of backup files. Expectations built
// with these stay hand-computed: nothing here calls the code under test.
//
//   Bytes record = Join({Le32(12), Le16(0), Le16(1), Le32(0), Le32(1), Sz(u"Software")});
//   Le32(record, 0);                       // appended in place
//   uint32_t count = Le32At(record, 12);   // read back
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::test {

using Bytes = std::vector<uint8_t>;

// ---- Building ------------------------------------------------------------------------------------------
// Each field appended to `out`, or as bytes of its own for building by expression.
void Le16(Bytes& out, uint16_t v);
void Le32(Bytes& out, uint32_t v);
void Le64(Bytes& out, uint64_t v);
// The text's UTF-16LE units, without a terminator.
void Utf16(Bytes& out, std::u16string_view text);
Bytes Le16(uint16_t v);
Bytes Le32(uint32_t v);
Bytes Le64(uint64_t v);
Bytes Utf16(std::u16string_view text);
// The text's UTF-16LE units and a NUL unit: REG_SZ data, and the names of the format's records.
Bytes Sz(std::u16string_view text);
// REG_DWORD data: the value's four little-endian bytes.
inline Bytes Dword(uint32_t v) {
    return Le32(v);
}
// The characters' bytes, without a terminator.
Bytes Ascii(std::string_view text);
void Append(Bytes& out, const Bytes& more);
Bytes Join(std::initializer_list<Bytes> parts);

// ---- Reading and patching ------------------------------------------------------------------------------
// The field at `at`; std::out_of_range when it does not lie inside the bytes.
uint16_t Le16At(const Bytes& bytes, size_t at);
uint32_t Le32At(const Bytes& bytes, size_t at);
uint64_t Le64At(const Bytes& bytes, size_t at);
void SetLe16At(Bytes& bytes, size_t at, uint16_t v);
void SetLe32At(Bytes& bytes, size_t at, uint32_t v);
// Lowercase hexadecimal digits, two a byte, nothing between.
std::string Hex(std::span<const uint8_t> bytes);
// 64-bit FNV-1a of the bytes, going on from `hash` (for data read in pieces).
constexpr uint64_t kFnvStart = 1469598103934665603ull;
uint64_t Fnv1a(std::string_view bytes, uint64_t hash = kFnvStart);

// ---- Backup files --------------------------------------------------------------------------------------
// Every byte XORed with 0x5A, as a backup file stores it; the same operation takes it off again.
Bytes Scramble(Bytes bytes);
inline Bytes Unscramble(Bytes bytes) {
    return Scramble(std::move(bytes));
}

} // namespace vt::test
