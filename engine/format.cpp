#include "engine/format.h"

#include <cstdint>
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

// Every byte of a backup passes through the loops below.
#if defined(__GNUC__) && defined(__SSE2__)
// Where the compiler offers the x86 sum of absolute differences, one instruction adds sixteen bytes into
// two 64-bit sums that cannot overflow; four of them run side by side over 64 bytes a step, so that each
// waits on nothing but its own previous step.
typedef char Bytes16 __attribute__((vector_size(16)));
typedef long long Sums2 __attribute__((vector_size(16)));

static inline Bytes16 Load16(const BYTE* p) {
    Bytes16 v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void Store16(BYTE* p, Bytes16 v) {
    memcpy(p, &v, sizeof v);
}
static inline Sums2 AddBytes(Sums2 sums, Bytes16 v) {
    return sums + (Sums2)__builtin_ia32_psadbw128(v, Bytes16{});
}

// What a pass over 64-byte groups does besides summing.
enum GroupPass {
    SUM_ONLY,      // sums the bytes of `in`
    UNSCRAMBLE,    // XORs `in` in place and sums the plain bytes it leaves
    SCRAMBLE_COPY, // sums the plain bytes of `in` and stores them XORed into `out`
};

template <GroupPass Pass> static DWORD SumGroups(const BYTE* in, BYTE* out, size_t groups) {
    const Bytes16 key = {(char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE,
                         (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE,
                         (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE,
                         (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE, (char)SCRAMBLE_BYTE};
    Sums2 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (size_t i = 0; i < groups * 64; i += 64) {
        const BYTE* from = in + i;
        Bytes16 v0 = Load16(from), v1 = Load16(from + 16), v2 = Load16(from + 32), v3 = Load16(from + 48);
        if (Pass == UNSCRAMBLE) {
            v0 ^= key;
            v1 ^= key;
            v2 ^= key;
            v3 ^= key;
        }
        if (Pass != SUM_ONLY) {
            const Bytes16 k = Pass == SCRAMBLE_COPY ? key : Bytes16{};
            BYTE* to = out + i;
            Store16(to, v0 ^ k);
            Store16(to + 16, v1 ^ k);
            Store16(to + 32, v2 ^ k);
            Store16(to + 48, v3 ^ k);
        }
        s0 = AddBytes(s0, v0);
        s1 = AddBytes(s1, v1);
        s2 = AddBytes(s2, v2);
        s3 = AddBytes(s3, v3);
    }
    const Sums2 all = s0 + s1 + s2 + s3;
    return (DWORD)(all[0] + all[1]);
}

// The same pass, 128 bytes a step in 32-byte registers, for processors that have them: the whole backup
// goes through here, and the wider steps take half the instructions.
typedef char Bytes32 __attribute__((vector_size(32)));
typedef long long Sums4 __attribute__((vector_size(32)));

template <GroupPass Pass>
__attribute__((target("avx2"))) static DWORD SumWideGroups(const BYTE* in, BYTE* out, size_t groups) {
    Bytes32 key;
    for (int i = 0; i < 32; i++)
        key[i] = (char)SCRAMBLE_BYTE;
    Sums4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (size_t i = 0; i < groups * 128; i += 128) {
        const BYTE* from = in + i;
        Bytes32 v0, v1, v2, v3;
        memcpy(&v0, from, 32);
        memcpy(&v1, from + 32, 32);
        memcpy(&v2, from + 64, 32);
        memcpy(&v3, from + 96, 32);
        if (Pass == UNSCRAMBLE) {
            v0 ^= key;
            v1 ^= key;
            v2 ^= key;
            v3 ^= key;
        }
        if (Pass != SUM_ONLY) {
            const Bytes32 k = Pass == SCRAMBLE_COPY ? key : Bytes32{};
            BYTE* to = out + i;
            const Bytes32 w0 = v0 ^ k, w1 = v1 ^ k, w2 = v2 ^ k, w3 = v3 ^ k;
            memcpy(to, &w0, 32);
            memcpy(to + 32, &w1, 32);
            memcpy(to + 64, &w2, 32);
            memcpy(to + 96, &w3, 32);
        }
        s0 += (Sums4)__builtin_ia32_psadbw256(v0, Bytes32{});
        s1 += (Sums4)__builtin_ia32_psadbw256(v1, Bytes32{});
        s2 += (Sums4)__builtin_ia32_psadbw256(v2, Bytes32{});
        s3 += (Sums4)__builtin_ia32_psadbw256(v3, Bytes32{});
    }
    const Sums4 all = s0 + s1 + s2 + s3;
    return (DWORD)(all[0] + all[1] + all[2] + all[3]);
}

// Sums `groups` groups of 64 bytes: pairs of them in the wide steps where the processor has them, the
// odd one in the narrow.
template <GroupPass Pass> static DWORD SumAllGroups(const BYTE* in, BYTE* out, size_t groups) {
    // Initialised where first used, which may be before the run-time library has looked at the processor.
    static const bool wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (!wide) return SumGroups<Pass>(in, out, groups);
    const size_t pairs = groups / 2;
    DWORD sum = SumWideGroups<Pass>(in, out, pairs);
    if (groups % 2) sum += SumGroups<Pass>(in + pairs * 128, Pass == SUM_ONLY ? out : out + pairs * 128, 1);
    return sum;
}
#else
// Elsewhere the loops are shaped for the vectorizer: 64-byte groups summed in 64 lanes of 16 bits, folded
// every 64 groups. A lane takes at most 64 bytes of 255 between folds, which stays below 65536.
static const size_t SUM_LANES = 64;
static const size_t FOLD_GROUPS = 64;
static_assert(FOLD_GROUPS * 255 <= 0xFFFF, "a lane of the byte sums would overflow");

enum GroupPass { SUM_ONLY, UNSCRAMBLE, SCRAMBLE_COPY }; // as above

template <GroupPass Pass> static DWORD SumGroups(const BYTE* in, BYTE* out, size_t groups) {
    DWORD sum = 0;
    for (size_t done = 0; done < groups;) {
        const size_t run = groups - done < FOLD_GROUPS ? groups - done : FOLD_GROUPS;
        WORD lanes[SUM_LANES] = {};
        for (size_t i = done * SUM_LANES; i < (done + run) * SUM_LANES; i += SUM_LANES)
            for (size_t k = 0; k < SUM_LANES; k++) {
                const BYTE plain = Pass == UNSCRAMBLE ? (BYTE)(in[i + k] ^ SCRAMBLE_BYTE) : in[i + k];
                if (Pass == UNSCRAMBLE) out[i + k] = plain;
                if (Pass == SCRAMBLE_COPY) out[i + k] = plain ^ SCRAMBLE_BYTE;
                lanes[k] = (WORD)(lanes[k] + plain);
            }
        for (size_t k = 0; k < SUM_LANES; k++)
            sum += lanes[k];
        done += run;
    }
    return sum;
}

template <GroupPass Pass> static DWORD SumAllGroups(const BYTE* in, BYTE* out, size_t groups) {
    return SumGroups<Pass>(in, out, groups);
}
#endif

// The bytes before the first 32-byte boundary at or after `p`, at most n. The groups behind them then
// load and store vectors that never straddle a cache line: a pass over a buffer that lies anywhere takes
// half as long again.
static size_t HeadBeforeBoundary(const BYTE* p, size_t n) {
    const size_t head = (size_t)(-(uintptr_t)p & 31);
    return head < n ? head : n;
}

// The bytes around the groups, one at a time.
static DWORD SumOneByOne(const BYTE* bytes, size_t n) {
    DWORD sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += bytes[i];
    return sum;
}

static DWORD UnscrambleOneByOne(BYTE* bytes, size_t n) {
    DWORD sum = 0;
    for (size_t i = 0; i < n; i++) {
        bytes[i] ^= SCRAMBLE_BYTE;
        sum += bytes[i];
    }
    return sum;
}

DWORD SumBytes(const BYTE* bytes, DWORD n) {
    const size_t head = HeadBeforeBoundary(bytes, n);
    const BYTE* body = bytes + head;
    const size_t rest = n - head;
    return SumOneByOne(bytes, head) + SumAllGroups<SUM_ONLY>(body, nullptr, rest / 64) +
           SumOneByOne(body + (rest & ~(size_t)63), rest & 63);
}

void ScrambleCopy(BYTE* out, const BYTE* in, DWORD n) {
    for (size_t i = 0; i < n; i++)
        out[i] = in[i] ^ SCRAMBLE_BYTE;
}

DWORD ScrambleCopyAndSum(BYTE* out, const BYTE* in, DWORD n) {
    DWORD sum = SumAllGroups<SCRAMBLE_COPY>(in, out, n / 64);
    for (size_t i = n & ~(size_t)63; i < n; i++) {
        out[i] = in[i] ^ SCRAMBLE_BYTE;
        sum += in[i];
    }
    return sum;
}

DWORD UnscrambleAndSum(BYTE* bytes, DWORD n) {
    // One pass instead of two over every byte a section read brings in.
    const size_t head = HeadBeforeBoundary(bytes, n);
    BYTE* body = bytes + head;
    const size_t rest = n - head;
    return UnscrambleOneByOne(bytes, head) + SumAllGroups<UNSCRAMBLE>(body, body, rest / 64) +
           UnscrambleOneByOne(body + (rest & ~(size_t)63), rest & 63);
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
