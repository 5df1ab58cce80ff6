// The peer of the size calculation: the host calls a plain program makes to do the same work over a
// host folder, without the simulation between. One walk counts the bytes of every file (readdir and an
// lstat of each entry: what booting a phone does to learn its store's used bytes); then, as the job
// lists every folder and probes every file, readdir and an lstat of each entry, and for each file an
// open, a read of its first byte and a close; then, as the job opens every file again for its size, an
// open and a close of each. Prints the bytes and files it saw.
//
// With --backup, the peer of a whole backup instead: after those walks, as the backup lists every folder
// again, probes each file and copies it into the container, readdir and an lstat of each entry, and for
// each file an open, a read of its first byte, reads of its contents in 65,536-byte chunks and a close,
// the contents gathered into ARCHIVE in writes of 1 MiB; then, as the database section scans for volume
// files, readdir and an lstat of each entry once more.
//
//   size_peer FOLDER [--backup ARCHIVE]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Totals {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

enum class Pass { Count, Probe, Open, Copy, List };

constexpr size_t kChunk = 65536, kWrite = 1 << 20;

// Where the copying walk gathers the contents it reads: straight into a buffer of a write and a chunk,
// which nothing fills or copies besides the reads.
struct Archive {
    int fd = -1;
    std::unique_ptr<char[]> buffer{new char[kWrite + kChunk]};
    size_t used = 0;
    bool failed = false;
    void Flush() {
        for (size_t at = 0; at < used;) {
            ssize_t n = write(fd, buffer.get() + at, used - at);
            if (n <= 0) {
                failed = true;
                break;
            }
            at += size_t(n);
        }
        used = 0;
    }
};

Archive archive;

void CopyContents(int fd, Totals& totals) {
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, archive.buffer.get() + archive.used, kChunk, at);
        if (n <= 0) break;
        at += n;
        archive.used += size_t(n);
        totals.bytes += uint64_t(n);
        if (archive.used >= kWrite) archive.Flush();
        if (size_t(n) < kChunk) break;
    }
}

void Walk(int dirFd, Pass pass, Totals& totals) {
    DIR* d = fdopendir(dirFd);
    if (d == nullptr) {
        close(dirFd);
        return;
    }
    std::vector<std::string> files;
    while (dirent* de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        bool isDir = de->d_type == DT_DIR;
        if (pass != Pass::Open) {
            struct stat st;
            if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isDir = S_ISDIR(st.st_mode);
            if (S_ISREG(st.st_mode) && pass == Pass::Count) totals.bytes += uint64_t(st.st_size);
        }
        if (isDir) {
            int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) Walk(sub, pass, totals);
        } else if (pass != Pass::Count && pass != Pass::List) {
            int fd = openat(dirfd(d), de->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            char byte;
            if ((pass == Pass::Probe || pass == Pass::Copy) && pread(fd, &byte, 1, 0) < 0) totals.files--;
            if (pass == Pass::Copy) CopyContents(fd, totals);
            close(fd);
            totals.files++;
        }
    }
    closedir(d);
}

} // namespace

int main(int argc, char** argv) {
    const bool backup = argc == 4 && std::strcmp(argv[2], "--backup") == 0;
    if (argc != 2 && !backup) {
        std::fprintf(stderr, "usage: size_peer FOLDER [--backup ARCHIVE]\n");
        return 2;
    }
    if (backup) {
        archive.fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (archive.fd < 0) {
            std::perror(argv[3]);
            return 1;
        }
    }
    std::vector<std::pair<Pass, Totals>> passes = {{Pass::Count, {}}, {Pass::Probe, {}}, {Pass::Open, {}}};
    if (backup) passes.insert(passes.end(), {{Pass::Copy, {}}, {Pass::List, {}}});
    for (auto& [pass, totals] : passes) {
        int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        Walk(fd, pass, totals);
    }
    std::printf("%llu bytes, %llu files probed, %llu opened\n", (unsigned long long)passes[0].second.bytes,
                (unsigned long long)passes[1].second.files, (unsigned long long)passes[2].second.files);
    if (backup) {
        archive.Flush();
        if (close(archive.fd) != 0 || archive.failed) {
            std::perror(argv[3]);
            return 1;
        }
        std::printf("%llu bytes of %llu files copied\n", (unsigned long long)passes[3].second.bytes,
                    (unsigned long long)passes[3].second.files);
    }
    return 0;
}
