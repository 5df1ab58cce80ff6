#include "engine/format.h"

#include <cstring>

const BYTE FileTag[TAG_SIZE] = {'W', 'c', 'e', ' ', 'B', 'a',  'c',  'k',
                                'u', 'p', 'D', 'a', 't', 0x00, 0x01, 0x00};
const BYTE FilesTag[TAG_SIZE] = {'W', 'c', 'e', ' ', 'F', 'i',  'l',  'e',
                                 's', 'D', 'a', 't', 'a', 0x00, 0x01, 0x00};
const BYTE DatabaseTag[TAG_SIZE] = {'W', 'c', 'e', ' ', 'D', 'a',  't',  'a',
                                    'b', 'a', 's', 'e', ' ', 0x00, 0x01, 0x00};
const BYTE EdbDatabaseTag[TAG_SIZE] = {'W', 'c', 'e', ' ', 'D', 'a',  't',  'a',
                                       'b', 'a', 's', 'e', ' ', 0x00, 0x01, 0x01};
const BYTE RegistryTag[TAG_SIZE] = {'W', 'c', 'e', ' ', 'R', 'e',  'g',  'i',
                                    's', 't', 'r', 'y', ' ', 0x00, 0x01, 0x00};

// Every byte of a backup passes through the two loops below, so they are shaped for the vectorizer:
// blocks of SUM_BLOCK bytes summed in SUM_LANES lanes of 16 bits, then folded. A lane takes at most
// SUM_BLOCK / SUM_LANES bytes of 255, which stays below 65536. Wide blocks keep the fold rare and let the
// compiler keep every lane in registers. Indices are pointer-sized so that the compiler need not allow for
// a 32-bit index wrapping.
static const size_t SUM_LANES = 64;
static const size_t SUM_BLOCK = 4096;
static_assert(SUM_BLOCK / SUM_LANES * 255 <= 0xFFFF, "a lane of the byte sums would overflow");

static DWORD FoldLanes(const WORD lanes[SUM_LANES]) {
    DWORD sum = 0;
    for (size_t k = 0; k < SUM_LANES; k++)
        sum += lanes[k];
    return sum;
}

DWORD SumBytes(const BYTE* bytes, DWORD n) {
    DWORD sum = 0;
    size_t i = 0;
    for (; i + SUM_BLOCK <= n; i += SUM_BLOCK) {
        const BYTE* block = bytes + i;
        WORD lanes[SUM_LANES] = {};
        for (size_t j = 0; j < SUM_BLOCK; j += SUM_LANES)
            for (size_t k = 0; k < SUM_LANES; k++)
                lanes[k] = (WORD)(lanes[k] + block[j + k]);
        sum += FoldLanes(lanes);
    }
    for (; i < n; i++)
        sum += bytes[i];
    return sum;
}

void ScrambleCopy(BYTE* out, const BYTE* in, DWORD n) {
    for (size_t i = 0; i < n; i++)
        out[i] = in[i] ^ SCRAMBLE_BYTE;
}

DWORD UnscrambleAndSum(BYTE* bytes, DWORD n) {
    // One pass instead of two over every byte a section read brings in; lanes as in SumBytes.
    DWORD sum = 0;
    size_t i = 0;
    for (; i + SUM_BLOCK <= n; i += SUM_BLOCK) {
        BYTE* block = bytes + i;
        WORD lanes[SUM_LANES] = {};
        for (size_t j = 0; j < SUM_BLOCK; j += SUM_LANES)
            for (size_t k = 0; k < SUM_LANES; k++) {
                const BYTE plain = block[j + k] ^ SCRAMBLE_BYTE;
                block[j + k] = plain;
                lanes[k] = (WORD)(lanes[k] + plain);
            }
        sum += FoldLanes(lanes);
    }
    for (; i < n; i++) {
        bytes[i] ^= SCRAMBLE_BYTE;
        sum += bytes[i];
    }
    return sum;
}

void ScrambleInPlace(BYTE* bytes, DWORD n) {
    for (size_t i = 0; i < n; i++)
        bytes[i] ^= SCRAMBLE_BYTE;
}

void EncodeHeader(const BackupHeader& h, BYTE image[HEADER_SIZE]) {
    memset(image, 0, HEADER_SIZE);
    PutLe16(image + 0, h.headerLength);
    PutLe16(image + 2, h.headerSum);
    PutLe32(image + 4, h.totalPhysMemory);
    PutLe32(image + 8, h.storeTotalBytes);
    PutLe32(image + 12, h.storeUsedBytes);
    const WORD time[8] = {h.createdAt.wYear,   h.createdAt.wMonth,       h.createdAt.wDayOfWeek,
                          h.createdAt.wDay,    h.createdAt.wHour,        h.createdAt.wMinute,
                          h.createdAt.wSecond, h.createdAt.wMilliseconds};
    for (int i = 0; i < 8; i++)
        PutLe16(image + 16 + 2 * i, time[i]);
    PutLe32(image + 32, h.categoryMask);
    PutLe32(image + 36, h.reserved36);
    memcpy(image + 40, h.romIdent, 24);
    PutLe16(image + 64, h.romWord1);
    PutLe16(image + 66, h.romWord2);
    PutLe16(image + 68, h.firmwareNumber);
    memcpy(image + 70, h.reserved70, 10);
    for (int i = 0; i < 32; i++)
        PutLe16(image + 80 + 2 * i, (WORD)h.oemInfo[i]);
}

void DecodeHeader(const BYTE image[HEADER_SIZE], BackupHeader* h) {
    h->headerLength = GetLe16(image + 0);
    h->headerSum = GetLe16(image + 2);
    h->totalPhysMemory = GetLe32(image + 4);
    h->storeTotalBytes = GetLe32(image + 8);
    h->storeUsedBytes = GetLe32(image + 12);
    h->createdAt.wYear = GetLe16(image + 16);
    h->createdAt.wMonth = GetLe16(image + 18);
    h->createdAt.wDayOfWeek = GetLe16(image + 20);
    h->createdAt.wDay = GetLe16(image + 22);
    h->createdAt.wHour = GetLe16(image + 24);
    h->createdAt.wMinute = GetLe16(image + 26);
    h->createdAt.wSecond = GetLe16(image + 28);
    h->createdAt.wMilliseconds = GetLe16(image + 30);
    h->categoryMask = GetLe32(image + 32);
    h->reserved36 = GetLe32(image + 36);
    memcpy(h->romIdent, image + 40, 24);
    h->romWord1 = GetLe16(image + 64);
    h->romWord2 = GetLe16(image + 66);
    h->firmwareNumber = GetLe16(image + 68);
    memcpy(h->reserved70, image + 70, 10);
    for (int i = 0; i < 32; i++)
        h->oemInfo[i] = (WCHAR)GetLe16(image + 80 + 2 * i);
    // A damaged file may fill the field without a terminator; everyone after us treats it as a string.
    h->oemInfo[31] = 0;
}

WORD HeaderImageSum(const BYTE image[HEADER_SIZE]) {
    return (WORD)SumBytes(image + 4, HEADER_SIZE - 4);
}

void EncodeIndex(const SectionIndex& index, BYTE* image) {
    PutLe16(image + 0, index.indexLength);
    PutLe16(image + 2, index.indexSum);
    memcpy(image + 4, index.mark, 4);
    PutLe16(image + 8, index.count);
    PutLe16(image + 10, index.fileSections);
    PutLe16(image + 12, index.databaseSections);
    PutLe16(image + 14, index.registrySections);
    for (DWORD i = 0; i < index.count; i++) {
        PutLe32(image + INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * i, index.entry[i].start);
        PutLe32(image + INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * i + 4, index.entry[i].sum);
    }
}
