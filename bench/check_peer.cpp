// The floor of `bk1 check`: the host reads it makes, replayed from a list, with every byte they bring in
// unscrambled and summed by the engine's own loop, and nothing else. The list is recorded from a real
// run (whole_runs.sh does it with strace), so that this program knows nothing of the container:
//
//   v LEN TAIL OFFSET   one preadv of LEN bytes into the copy buffer and TAIL bytes into the block
//   p LEN OFFSET        one pread of LEN bytes: into the block when it fits there, else the copy buffer
//
// The buffers lie as a check's do: the copy buffer at the start of a zero-filled work area of the
// engine's size from the C heap, the block 64-byte aligned. Prints the sum of the plain bytes.
//
//   check_peer LIST FILE
#include "engine/format.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct HostRead {
    bool vectored = false;
    size_t length = 0;
    size_t tail = 0;
    off_t offset = 0;
};

// Reads the whole list at once and takes its numbers apart by hand, so that loading it costs next to
// nothing beside the reads it stands for.
bool LoadList(const char* path, std::vector<HostRead>& reads) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* p = text.c_str();
    auto number = [&p](unsigned long long& value) {
        while (*p == ' ')
            p++;
        if (*p < '0' || *p > '9') return false;
        value = 0;
        while (*p >= '0' && *p <= '9')
            value = value * 10 + unsigned(*p++ - '0');
        return true;
    };
    while (*p != 0) {
        if (*p == '\n') {
            p++;
            continue;
        }
        HostRead r;
        r.vectored = *p == 'v';
        if (!r.vectored && *p != 'p') return false;
        p++;
        unsigned long long length = 0, tail = 0, offset = 0;
        if (!number(length) || (r.vectored && !number(tail)) || !number(offset)) return false;
        r.length = static_cast<size_t>(length);
        r.tail = static_cast<size_t>(tail);
        r.offset = static_cast<off_t>(offset);
        reads.push_back(r);
    }
    return true;
}

// The work area of a job: copy buffer, write buffer and warning text, behind the C heap block's header
// that LocalAlloc puts before it.
constexpr size_t kAllocHeader = 16;
constexpr size_t kWorkArea = kAllocHeader + COPY_BUFFER_SIZE + WRITE_BUFFER_SIZE + WARNING_TEXT_BYTES;
constexpr size_t kBlock = 16384;

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: check_peer LIST FILE\n");
        return 2;
    }
    std::vector<HostRead> reads;
    if (!LoadList(argv[1], reads)) {
        std::fprintf(stderr, "check_peer: %s is not a list of reads\n", argv[1]);
        return 2;
    }
    const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 2;
    }
    std::unique_ptr<BYTE, FreeBlock> area(static_cast<BYTE*>(std::calloc(1, kWorkArea)));
    std::unique_ptr<BYTE, FreeBlock> block(static_cast<BYTE*>(std::aligned_alloc(64, kBlock)));
    if (!area || !block) return 2;
    BYTE* const copy = area.get() + kAllocHeader;
    uint64_t bytes = 0;
    DWORD sum = 0;
    for (const HostRead& r : reads) {
        ssize_t got;
        if (r.vectored) {
            if (r.length > COPY_BUFFER_SIZE || r.tail > kBlock) return 2;
            struct iovec parts[2] = {{copy, r.length}, {block.get(), r.tail}};
            got = preadv(fd, parts, 2, r.offset);
            if (got > 0) {
                const size_t first = std::min(static_cast<size_t>(got), r.length);
                sum += UnscrambleAndSum(copy, static_cast<DWORD>(first));
                sum += UnscrambleAndSum(block.get(), static_cast<DWORD>(got - first));
            }
        } else {
            BYTE* into = r.length <= kBlock ? block.get() : copy;
            if (r.length > COPY_BUFFER_SIZE) return 2;
            got = pread(fd, into, r.length, r.offset);
            if (got > 0) sum += UnscrambleAndSum(into, static_cast<DWORD>(got));
        }
        if (got < 0) {
            std::perror("check_peer");
            return 1;
        }
        bytes += static_cast<uint64_t>(got);
    }
    close(fd);
    std::printf("%zu reads, %llu bytes, sum 0x%08X\n", reads.size(), static_cast<unsigned long long>(bytes),
                sum);
    return 0;
}
