// The peer of the size calculation: the host calls a plain program makes to do the same work over a
// host folder, without the simulation between. One walk counts the bytes of every file (readdir and an
// lstat of each entry: what booting a phone does to learn its store's used bytes); then, as the job
// lists every folder and probes every file, readdir and an lstat of each entry, and for each file an
// open, a read of its first byte and a close; then, as the job opens every file again for its size, an
// open and a close of each. Prints the bytes and files it saw.
//
//   size_peer FOLDER
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Totals {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

enum class Pass { Count, Probe, Open };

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
            if (S_ISREG(st.st_mode)) totals.bytes += uint64_t(st.st_size);
        }
        if (isDir) {
            int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) Walk(sub, pass, totals);
        } else if (pass != Pass::Count) {
            int fd = openat(dirfd(d), de->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            char byte;
            if (pass == Pass::Probe && pread(fd, &byte, 1, 0) < 0) totals.files--;
            close(fd);
            totals.files++;
        }
    }
    closedir(d);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: size_peer FOLDER\n");
        return 2;
    }
    Totals count, probe, open;
    for (auto [pass, totals] : {std::pair{Pass::Count, &count}, {Pass::Probe, &probe}, {Pass::Open, &open}}) {
        int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        Walk(fd, pass, *totals);
    }
    std::printf("%llu bytes, %llu files probed, %llu opened\n", (unsigned long long)count.bytes,
                (unsigned long long)probe.files, (unsigned long long)open.files);
    return 0;
}
