// The .BK1 container: tags, fixed sizes, the scramble byte, and the byte images of header and index.
//
//   0      16        FileTag
//   16     144       BackupHeader
//   160    ...       sections: a 16-byte tag and its payload each; file, then database, then registry
//   I      16 + 8n   SectionIndex with n entries
//   I+16+8n 4        trailer: u32 I
//
// Every byte of the file is stored XORed with SCRAMBLE_BYTE; sums are over the plain bytes. Numbers are
// little-endian, text UTF-16LE.
#pragma once

#include "engine/job.h"

#define TAG_SIZE 16u
#define HEADER_SIZE 144u
#define HEADER_OFFSET 16u
#define FIRST_SECTION_OFFSET (HEADER_OFFSET + HEADER_SIZE)
#define INDEX_HEAD_SIZE 16u
#define INDEX_ENTRY_SIZE 8u
#define TRAILER_SIZE 4u
// 16 + 4000 * 8: the longest index a reader accepts.
#define MAX_INDEX_LENGTH (INDEX_HEAD_SIZE + MAX_SECTIONS * INDEX_ENTRY_SIZE)
// Firmware numbers of a backup and of the device may differ by this much.
#define MAX_FIRMWARE_DIFFERENCE 100

// Every byte of a backup file is stored XORed with this.
constexpr BYTE SCRAMBLE_BYTE = 0x5A;

extern const BYTE FileTag[TAG_SIZE];
extern const BYTE FilesTag[TAG_SIZE];
extern const BYTE DatabaseTag[TAG_SIZE];
extern const BYTE EdbDatabaseTag[TAG_SIZE];
extern const BYTE RegistryTag[TAG_SIZE];

// Little-endian fields of byte images.
inline WORD GetLe16(const BYTE* p) {
    return (WORD)(p[0] | (p[1] << 8));
}
inline DWORD GetLe32(const BYTE* p) {
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}
inline void PutLe16(BYTE* p, WORD v) {
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
}
inline void PutLe32(BYTE* p, DWORD v) {
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
    p[2] = (BYTE)(v >> 16);
    p[3] = (BYTE)(v >> 24);
}

// Sum of byte values, modulo 2^32.
DWORD SumBytes(const BYTE* bytes, DWORD n);
// XOR with SCRAMBLE_BYTE: into another block, or in place. The same operation scrambles and unscrambles.
void ScrambleCopy(BYTE* out, const BYTE* in, DWORD n);
void ScrambleInPlace(BYTE* bytes, DWORD n);
// ScrambleCopy, returning the sum of the plain bytes of `in`.
DWORD ScrambleCopyAndSum(BYTE* out, const BYTE* in, DWORD n);
// ScrambleInPlace, returning the sum of the plain bytes.
DWORD UnscrambleAndSum(BYTE* bytes, DWORD n);

// The 144-byte image of a header, field by field, and back. DecodeHeader takes every field as stored,
// but always terminates oemInfo within its 32 units.
void EncodeHeader(const BackupHeader& header, BYTE image[HEADER_SIZE]);
void DecodeHeader(const BYTE image[HEADER_SIZE], BackupHeader* header);
// Sum of header image bytes 4 to 143, low 16 bits.
WORD HeaderImageSum(const BYTE image[HEADER_SIZE]);

// The index image: head and the first `count` entries (16 + 8 * count bytes; count <= MAX_SECTIONS).
void EncodeIndex(const SectionIndex& index, BYTE* image);
