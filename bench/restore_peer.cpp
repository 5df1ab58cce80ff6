// The peer of the restore: the host calls a plain program makes to do the restore's work over a host
// folder, without the simulation between, with a tar archive standing for the backup. One walk counts
// the bytes of every file in the store (what booting a phone does to learn its used bytes); the archive
// is read once whole (the verification before a restore); the folders the archive holds are emptied as
// the wipe empties them (a listing with an lstat of each entry, an unlink of each file, a removal of
// each folder below); then the archive is read again and each entry made as the restore makes it: a
// folder with an lstat, a mkdir and an lstat again; a file with an exclusive create, an fstat, its
// writes, its time stamp and a close. Prints what it counted and made.
//
//   restore_peer ARCHIVE STORE
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 65536; // the restore's write size

uint64_t CountBytes(int dirFd) {
    uint64_t bytes = 0;
    DIR* d = fdopendir(dirFd);
    if (d == nullptr) {
        close(dirFd);
        return 0;
    }
    while (dirent* de = readdir(d)) {
        if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) bytes += uint64_t(st.st_size);
        if (!S_ISDIR(st.st_mode)) continue;
        int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) bytes += CountBytes(sub);
    }
    closedir(d);
    return bytes;
}

// Empties the folder: its files unlinked, its folders emptied and removed.
void Wipe(int dirFd) {
    DIR* d = fdopendir(dirFd);
    if (d == nullptr) {
        close(dirFd);
        return;
    }
    while (dirent* de = readdir(d)) {
        if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) Wipe(sub);
            unlinkat(dirfd(d), de->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(d), de->d_name, 0);
        }
    }
    closedir(d);
}

// A reader of the archive in large pieces, as the backup is read.
struct Archive {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    size_t at = 0, length = 0;
    bool Read(char* to, size_t n) {
        while (n > 0) {
            if (at == length) {
                ssize_t r = read(fd, buffer.data(), buffer.size());
                if (r <= 0) return false;
                at = 0;
                length = size_t(r);
            }
            size_t k = std::min(n, length - at);
            std::memcpy(to, buffer.data() + at, k);
            to += k, at += k, n -= k;
        }
        return true;
    }
};

uint64_t Octal(const char* field, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && field[i] >= '0' && field[i] <= '7'; i++)
        v = v * 8 + uint64_t(field[i] - '0');
    return v;
}

struct Made {
    uint64_t files = 0, folders = 0;
};

// Makes each entry of a ustar archive below the store; false on a damaged archive.
bool Extract(Archive& archive, int storeFd, Made& made) {
    std::vector<char> data(kChunk);
    char head[512];
    while (archive.Read(head, 512)) {
        if (head[0] == 0) return true; // the end blocks
        std::string name(head, strnlen(head, 100));
        if (head[345] != 0) name = std::string(head + 345, strnlen(head + 345, 155)) + "/" + name;
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        const uint64_t size = Octal(head + 124, 12);
        const char type = head[156];
        struct stat st;
        if (type == '5') {
            if (fstatat(storeFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                mkdirat(storeFd, name.c_str(), 0755);
                fstatat(storeFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }
            made.folders++;
            continue;
        }
        if (type != '0' && type != 0) return false;
        int fd = openat(storeFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) fstat(fd, &st);
        uint64_t done = 0;
        while (done < size) {
            const size_t n = size_t(std::min<uint64_t>(kChunk, size - done));
            if (!archive.Read(data.data(), n)) return false;
            if (fd >= 0 && pwrite(fd, data.data(), n, off_t(done)) != ssize_t(n)) {
                close(fd);
                fd = -1;
            }
            done += n;
        }
        if (size % 512 && !archive.Read(data.data(), 512 - size % 512)) return false;
        if (fd < 0) continue;
        struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(Octal(head + 136, 12)), 0}};
        futimens(fd, times);
        close(fd);
        made.files++;
    }
    return true;
}

// The first path component of each entry: the folders the wipe empties.
std::set<std::string> TopFolders(const char* path) {
    std::set<std::string> tops;
    Archive archive;
    archive.fd = open(path, O_RDONLY | O_CLOEXEC);
    char head[512];
    std::vector<char> skip(512);
    while (archive.fd >= 0 && archive.Read(head, 512) && head[0] != 0) {
        std::string name(head, strnlen(head, 100));
        if (head[345] != 0) name = std::string(head + 345, strnlen(head + 345, 155)) + "/" + name;
        tops.insert(name.substr(0, name.find('/')));
        for (uint64_t left = (Octal(head + 124, 12) + 511) / 512; left > 0; left--)
            if (!archive.Read(skip.data(), 512)) return tops;
    }
    if (archive.fd >= 0) close(archive.fd);
    return tops;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: restore_peer ARCHIVE STORE\n");
        return 2;
    }
    int storeFd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (storeFd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    const uint64_t used = CountBytes(dup(storeFd));
    const std::set<std::string> tops = TopFolders(argv[1]); // the whole read that stands for the check
    for (const std::string& top : tops) {
        int sub = openat(storeFd, top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) Wipe(sub);
    }
    Archive archive;
    archive.fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (archive.fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    Made made;
    if (!Extract(archive, storeFd, made)) {
        std::fprintf(stderr, "restore_peer: %s is not a ustar archive\n", argv[1]);
        return 1;
    }
    std::printf("%llu bytes counted, %llu files and %llu folders made\n", (unsigned long long)used,
                (unsigned long long)made.files, (unsigned long long)made.folders);
    return 0;
}
