// File handles: CreateFileW and the calls on an open file, and handles to host files for the tools.
// Contents go through the handle's own host descriptor with pread/pwrite at the handle's position; the
// file system's lock is not held while bytes move.
#include "platform/sim/files_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace sim::files_impl {

namespace {

// The target of a call that comes one after another in a walk: kept per thread, so that its strings keep
// their room for the next call; its volumes are let go when the call is done, so that nothing holds a
// volume past a detach.
struct KeptTarget {
    Target& t = Slot();
    KeptTarget() = default;
    KeptTarget(const KeptTarget&) = delete;
    KeptTarget& operator=(const KeptTarget&) = delete;
    ~KeptTarget() {
        t.volume.reset();
        t.entryVolume.reset();
    }
    static Target& Slot() {
        static thread_local Target kept;
        return kept;
    }
};

bool PwriteAll(int fd, const char* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

// Undoes the growth of a failed write; when even that fails the host keeps the longer file, which the
// next size query of a host file shows.
void TruncateBack(int fd, uint64_t size) {
    while (ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EINTR) {
    }
}

void StampWrite(int fd, uint64_t ft) {
    struct timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(ft)};
    futimens(fd, times);
}

// memcpy, but never as one string move whose destination lies 1 to 63 bytes past its source in the
// 4 KiB pattern: this host's string move runs at a fifth of its speed then, the vector copy of small
// pieces does not.
void CopyOut(char* to, const char* from, size_t n) {
    const size_t distance = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
    if (distance == 0 || distance >= 64) {
        std::memcpy(to, from, n);
        return;
    }
    constexpr size_t kPiece = 2048;
    for (size_t done = 0; done < n; done += kPiece)
        std::memcpy(to + done, from + done, std::min(kPiece, n - done));
}

// Whether the host's copy from a file's cached bytes at `at` into `to` is the slow kind: the cache
// holds a file's bytes in pages at their place in the file. A destination 1 to 31 bytes past its source
// in the page takes five times as long; every other distance, 32 to 63 too, runs at full speed.
bool SlowCopyDistance(const char* to, uint64_t at) {
    const size_t distance = (reinterpret_cast<uintptr_t>(to) - static_cast<size_t>(at)) & 4095;
    return distance != 0 && distance < 32;
}

} // namespace

DWORD OpenLocked(const Target& t, DWORD access, DWORD share, DWORD creation, DWORD attributes,
                 OpenResult& out, bool deferHostOpen) {
    if (t.IsDir()) return ERROR_ACCESS_DENIED;
    if (t.trailingSlash) return ERROR_INVALID_NAME;
    const bool truncate = creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
    const int mode = ((access & GENERIC_WRITE) || truncate) ? O_RDWR : O_RDONLY;
    int fd;
    struct stat st;
    std::shared_ptr<FileNode> node;
    State& s = S();
    if (mode != O_RDONLY) s.ForgetFacts(t.key);
    if (t.entry != nullptr) {
        if (creation == CREATE_NEW) return ERROR_FILE_EXISTS;
        // Only a write needs the attribute map.
        if (((access & GENERIC_WRITE) || truncate) &&
            (ExtraAttributes(t.key) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM)))
            return ERROR_ACCESS_DENIED;
        Place place;
        if (!PlaceOf(t, place)) return ErrorFromErrno(errno);
        if (deferHostOpen && mode == O_RDONLY) {
            // A handle that only reads opens its host file at the first call that needs it
            // (EnsureHostFile): the many handles opened only to ask a file's size cost the host nothing
            // when the folder's listing noted the file, one stat when not. A link or anything else that
            // is not a plain file is refused as the open below refuses it.
            fd = -1;
            if (const State::Facts* known = s.KnownFacts(t.key)) {
                st = {};
                st.st_dev = known->dev;
                st.st_ino = known->ino;
                st.st_size = static_cast<off_t>(known->size);
            } else {
                if (fstatat(place.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return ErrorFromErrno(errno);
                if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
            }
        } else {
            fd = OpenIn(place.fd, place.name, mode, 0);
            if (fd < 0) return ErrorFromErrno(errno);
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                return ERROR_ACCESS_DENIED;
            }
        }
        node = NodeFor(st, t);
        if (!ShareCompatible(*node, access, share)) {
            if (fd >= 0) close(fd);
            return ERROR_SHARING_VIOLATION;
        }
        if (truncate) {
            std::lock_guard nodeLock(node->mu);
            uint64_t old = node->size;
            if (old != 0 && ftruncate(fd, 0) != 0) {
                int err = errno;
                close(fd);
                return ErrorFromErrno(err);
            }
            node->size = 0;
            node->volume->Release(old);
            node->pendingWrite = NowFt();
            node->unstamped = true;
            out.stamp = true;
        }
        if (creation == CREATE_ALWAYS) SetExtraAttributes(t.key, t.path, attributes & kSettableAttributes);
        out.existed = true;
    } else {
        if (creation == OPEN_EXISTING || creation == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
        HandOverRemovals();
        std::string host = ToUtf8(t.name);
        Place place;
        fd = PlaceOf(t, place) ? OpenIn(place.fd, place.name, mode | O_CREAT | O_EXCL, 0644) : -1;
        if (fd < 0) {
            // Something the phone cannot see (a symbolic link, a host name it cannot spell) is in the way.
            return errno == EEXIST ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
        }
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            unlinkat(place.fd, place.name.c_str(), 0);
            return ErrorFromErrno(err);
        }
        Entry& e = t.parent->entries[t.folded];
        e = Entry{};
        e.name = t.name;
        e.host = std::move(host);
        EraseMeta(t.key);
        SetExtraAttributes(t.key, t.path, attributes & kSettableAttributes);
        node = NodeFor(st, t);
        // The phone's clock goes onto the host once, when the handle closes: a restore sets its own time
        // before that and saves the host a second change.
        node->pendingWrite = NowFt();
        node->unstamped = true;
        out.stamp = true;
        out.existed = false;
    }
    out.fd = fd;
    out.node = node;
    out.record = AddOpen(node, access, share);
    return 0;
}

void AbandonLocked(OpenResult& r) {
    if (r.stamp && r.node && r.fd >= 0) {
        if (uint64_t ft = r.node->pendingWrite.load()) StampWrite(r.fd, ft);
        r.node->unstamped = false;
    }
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
    if (r.node) RemoveOpenLocked(r.node, r.record);
    r.node.reset();
}

namespace {

// Hands the open to a handle made by Kept<FileHandle>, whose path is set.
void FillHandle(FileHandle& h, OpenResult& r, DWORD access) {
    h.fd = r.fd;
    h.hostFileOpen.store(r.fd >= 0, std::memory_order_relaxed);
    h.node = std::move(r.node);
    h.record = r.record;
    h.generation = h.node ? h.node->generation : 0;
    h.access = access;
    h.dirty = r.stamp;
    r.fd = -1;
}

} // namespace

std::shared_ptr<FileHandle> MakeHandle(OpenResult& r, DWORD access, std::u16string_view path) {
    auto h = Kept<FileHandle>::Give();
    h->path.assign(path);
    FillHandle(*h, r, access);
    return h;
}

FileHandle::~FileHandle() {
    Retire();
}

void FileHandle::Retire() {
    // Bytes a write reported written reach the host whatever happened to the image since.
    if (behindLength != 0) FlushBehind();
    if (node && dirty && !Stale()) {
        if (uint64_t ft = node->pendingWrite.load()) StampWrite(fd, ft);
        node->unstamped = false;
    }
    if (node) {
        std::lock_guard lock(S().mu);
        if (fd >= 0 && !(access & GENERIC_WRITE) && !Stale()) fd = S().KeepIdle(node->dev, node->ino, fd);
        RemoveOpenLocked(node, record);
    }
    if (fd >= 0) close(fd);
    fd = -1;
    hostFileOpen.store(false, std::memory_order_relaxed);
    node.reset();
    record = 0;
    generation = 0;
    access = 0;
    path.clear();
    placeEpoch = 0;
    pos = 0;
    dirty = false;
    readAhead = false;
    lastReadSmall = false;
    lastReadEnd = UINT64_MAX;
    aheadStart = 0;
    aheadLength = 0; // the block itself stays for the next handle that reads ahead
    writeBehind = false;
    behind.reset();
    behindStart = 0;
    behindLength = 0;
}

bool FileHandle::Stale() const {
    return node && generation != S().generation.load(std::memory_order_relaxed);
}

DWORD FileHandle::Write(const void* data, size_t n) {
    std::lock_guard lock(mu);
    const char* p = static_cast<const char*>(data);
    uint64_t end = pos + n;
    if (!node) {
        struct stat st;
        uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (!PwriteAll(fd, p, n, pos)) {
            int err = errno;
            if (end > size) TruncateBack(fd, size);
            return ErrorFromErrno(err);
        }
        pos = end;
        return 0;
    }
    std::lock_guard nodeLock(node->mu);
    uint64_t size = node->size.load(std::memory_order_relaxed);
    uint64_t grow = end > size ? end - size : 0;
    if (grow != 0 && !node->volume->Reserve(grow)) return ERROR_DISK_FULL;
    if (writeBehind && pos == size && pos >= kWriteBehind && (behindLength != 0 || n < kWriteBehind)) {
        // The size is the write's at once; a failed hand-over takes it back with the run.
        node->size.store(end, std::memory_order_relaxed);
        const uint64_t at = pos;
        if (DWORD e = Gather(p, n)) {
            pos = at;
            return e;
        }
        node->pendingWrite.store(NowFt(), std::memory_order_relaxed);
        node->unstamped.store(false, std::memory_order_relaxed);
        dirty = true;
        pos = end;
        return 0;
    }
    // Anywhere else the gathered bytes go first, so that the host sees the writes in their order.
    if (DWORD e = FlushBehindLocked()) {
        if (grow != 0) node->volume->Release(grow);
        return e;
    }
    if (!PwriteAll(fd, p, n, pos)) {
        int err = errno;
        if (grow != 0) {
            TruncateBack(fd, size);
            node->volume->Release(grow);
        }
        return ErrorFromErrno(err);
    }
    if (grow != 0) node->size.store(end, std::memory_order_relaxed);
    node->pendingWrite.store(NowFt(), std::memory_order_relaxed);
    node->unstamped.store(false, std::memory_order_relaxed);
    dirty = true;
    pos = end;
    return 0;
}

DWORD FileHandle::Read(void* data, size_t n, size_t& got) {
    std::lock_guard lock(mu);
    char* p = static_cast<char*>(data);
    got = 0;
    if (behindLength != 0) {
        if (DWORD e = FlushBehind()) return e;
    }
    if (aheadLength != 0 && pos >= aheadStart && pos - aheadStart < aheadLength) {
        const size_t offset = static_cast<size_t>(pos - aheadStart);
        got = std::min(n, aheadLength - offset);
        std::memcpy(p, ahead->bytes + offset, got);
    }
    const size_t rest = n - got;
    const bool small = n <= kSmallRead;
    const bool run = lastReadSmall || pos == lastReadEnd;
    if (rest != 0 && readAhead && small && run && FillAhead(pos + got)) {
        const uint64_t at = pos + got;
        if (at - aheadStart < aheadLength) {
            const size_t offset = static_cast<size_t>(at - aheadStart);
            const size_t k = std::min(rest, aheadLength - offset);
            std::memcpy(p + got, ahead->bytes + offset, k);
            got += k;
        }
    } else if (rest != 0 && readAhead && !small && SlowCopyDistance(p + got, pos + got) &&
               ReadThroughBlock(p, n, got)) {
        // The host's copy into the caller's buffer would have run at a fifth of its speed.
    } else if (rest != 0 && readAhead && !small && ReadWithTail(p, n, got)) {
        // Read, with the few bytes behind it in the block.
    } else {
        while (got < n) {
            ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(pos + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                pos += got;
                return err == EISDIR ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
    }
    lastReadSmall = small;
    pos += got;
    lastReadEnd = pos;
    return 0;
}

bool FileHandle::ReadThroughBlock(char* p, size_t n, size_t& got) {
    // Both copies, host to block and block to caller, run at full speed.
    while (got < n && FillAhead(pos + got) && pos + got - aheadStart < aheadLength) {
        const size_t offset = static_cast<size_t>(pos + got - aheadStart);
        const size_t k = std::min(n - got, aheadLength - offset);
        CopyOut(p + got, ahead->bytes + offset, k);
        got += k;
    }
    return got == n || aheadLength != 0;
}

bool FileHandle::ReadWithTail(char* p, size_t n, size_t& got) {
    if (!ahead) ahead = std::make_unique<AheadBlock>();
    const uint64_t at = pos + got;
    struct iovec parts[2] = {{p + got, n - got}, {ahead->bytes, kReadTail}};
    aheadLength = 0;
    ssize_t r;
    do {
        r = preadv(fd, parts, 2, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    // A failure or a short read is left to the plain reads, which say what went wrong or where the file ends.
    if (r < static_cast<ssize_t>(n - got)) return false;
    got = n;
    aheadStart = at + parts[0].iov_len;
    aheadLength = static_cast<size_t>(r) - parts[0].iov_len;
    return true;
}

bool FileHandle::FillAhead(uint64_t at) {
    if (!ahead) ahead = std::make_unique<AheadBlock>();
    // From a 64-byte boundary of the file into a 64-byte aligned block: the host copies fastest when
    // source and destination share their alignment.
    const uint64_t start = at & ~uint64_t(63);
    size_t filled = 0;
    while (filled < kReadAhead) {
        ssize_t r = pread(fd, ahead->bytes + filled, kReadAhead - filled, static_cast<off_t>(start + filled));
        if (r < 0) {
            if (errno == EINTR) continue;
            // The direct read says what went wrong, as it would have without the block.
            aheadLength = 0;
            return false;
        }
        if (r == 0) break;
        filled += static_cast<size_t>(r);
    }
    aheadStart = start;
    aheadLength = filled;
    return true;
}

DWORD FileHandle::Gather(const char* p, size_t n) {
    while (n > 0) {
        if (behindLength == 0) {
            if (!behind) behind = std::make_unique_for_overwrite<BehindBlock>();
            behindStart = pos;
        }
        const uint64_t at = behindStart + behindLength;
        const size_t offset = static_cast<size_t>(at % kWriteBehind);
        const size_t k = std::min(n, kWriteBehind - offset);
        CopyOut(behind->bytes + offset, p, k);
        behindLength += k;
        pos += k;
        p += k;
        n -= k;
        if (offset + k == kWriteBehind) {
            if (DWORD e = FlushBehindLocked()) return e;
        }
    }
    return 0;
}

DWORD FileHandle::FlushBehindLocked() {
    if (behindLength == 0) return 0;
    const size_t offset = static_cast<size_t>(behindStart % kWriteBehind);
    const bool ok = PwriteAll(fd, behind->bytes + offset, behindLength, behindStart);
    const int err = errno;
    behindLength = 0;
    if (ok) return 0;
    const uint64_t size = node->size.load(std::memory_order_relaxed);
    TruncateBack(fd, behindStart);
    if (size > behindStart) node->volume->Release(size - behindStart);
    node->size.store(behindStart, std::memory_order_relaxed);
    return ErrorFromErrno(err);
}

DWORD FileHandle::Closing() {
    // Set before the handle was given out and never changed while it is: a handle that does not gather
    // its writes has nothing kept back.
    if (!writeBehind) return 0;
    std::lock_guard lock(mu);
    return FlushBehind();
}

DWORD FileHandle::FlushBehind() {
    if (behindLength == 0) return 0;
    std::lock_guard nodeLock(node->mu);
    return FlushBehindLocked();
}

} // namespace sim::files_impl

using namespace sim::files_impl;
using sim::internal::Fail;

namespace {

// Opens the host file of a handle whose open CreateFileW deferred. 0 or the error.
DWORD EnsureHostFile(FileHandle& h) {
    State& s = S();
    std::lock_guard lock(s.mu);
    std::lock_guard handleLock(h.mu);
    if (h.fd >= 0 || !h.node) return 0;
    if (h.Stale()) return ERROR_INVALID_HANDLE;
    if ((h.fd = s.TakeIdle(h.node->dev, h.node->ino)) >= 0) {
        h.hostFileOpen.store(true, std::memory_order_release);
        return 0;
    }
    // The node's path follows renames, and while the handle is open nothing the phone does can put
    // another file there: a delete of the file is refused, and so is a move onto its name.
    static thread_local Place place;
    bool found = false;
    int fd;
    const ParentCache& cache = s.lastParent;
    if (h.placeEpoch != 0 && cache.valid && cache.epoch == h.placeEpoch) {
        // The folder of the open is the one resolved last, unchanged since: its host name still holds.
        place.fd = FolderFd(*cache.dir, *cache.volume, cache.rel);
        fd = place.fd >= 0 ? OpenIn(place.fd, h.hostName, O_RDONLY, 0) : -1;
    } else if (PlaceInLastFolder(h.node->path, place, found)) {
        // Most often the open's own folder, just resolved: its index answers without a whole target.
        if (!found) return ERROR_FILE_NOT_FOUND;
        fd = place.fd >= 0 ? OpenIn(place.fd, place.name, O_RDONLY, 0) : -1;
    } else {
        KeptTarget kept;
        Target& t = kept.t;
        if (Resolve(h.node->path, t) != 0 || t.entry == nullptr || t.entry->dir) return ERROR_FILE_NOT_FOUND;
        fd = PlaceOf(t, place) ? OpenIn(place.fd, place.name, O_RDONLY, 0) : -1;
    }
    if (fd < 0) return ErrorFromErrno(errno);
    h.fd = fd;
    h.hostFileOpen.store(true, std::memory_order_release);
    return 0;
}

// The handle for a file call: null with the last error set for a handle that is not an open file. With
// `hostFile` the handle's host file is open when it returns.
std::shared_ptr<FileHandle> FileFor(HANDLE file, sim::faults::Operation operation, DWORD& error,
                                    bool hostFile = true) {
    // FileHandle is final: its type compared once, where a dynamic cast would search the class tree.
    std::shared_ptr<sim::Object> object = sim::LookupHandle(file);
    auto h = object && typeid(*object) == typeid(FileHandle)
                 ? std::static_pointer_cast<FileHandle>(std::move(object))
                 : nullptr;
    if (!h) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if ((error = sim::faults::Check(operation, h->path)) != 0) return nullptr;
    if (h->Stale()) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (hostFile && !h->hostFileOpen.load(std::memory_order_acquire) && (error = EnsureHostFile(*h)) != 0)
        return nullptr;
    return h;
}

uint64_t SizeOf(FileHandle& h) {
    if (h.node) return h.node->size.load(std::memory_order_relaxed);
    struct stat st;
    return fstat(h.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD creation,
                   DWORD flagsAndAttributes, HANDLE) {
    std::u16string_view p = path != nullptr ? path : u"";
    if (DWORD e = sim::faults::Check("CreateFileW", p)) return Fail(e, INVALID_HANDLE_VALUE);
    if (path == nullptr || creation < CREATE_NEW || creation > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    OpenResult r;
    // Taken before the lock and let go after it when the open fails: a handle is never destroyed under it.
    auto made = Kept<FileHandle>::Give();
    {
        State& s = S();
        std::lock_guard lock(s.mu);
        if (!s.attached) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
        TrimIndexes(); // a restore opens files in folder after folder
        KeptTarget kept;
        Target& t = kept.t;
        DWORD e = Resolve(p, t);
        if (e == 0) e = OpenLocked(t, access, shareMode, creation, flagsAndAttributes, r, true);
        if (e != 0) return Fail(e, INVALID_HANDLE_VALUE);
        made->path.assign(t.path);
        if (r.fd < 0 && r.node && t.entry != nullptr && s.lastParent.valid && s.lastParent.dir == t.parent) {
            made->placeEpoch = s.lastParent.epoch;
            made->hostName.assign(t.entry->host);
        }
    }
    bool existed = r.existed;
    FillHandle(*made, r, access);
    made->readAhead = !(access & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE);
    made->writeBehind = (access & GENERIC_WRITE) && !(shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE));
    HANDLE handle = sim::RegisterHandle(std::move(made));
    SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                   : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID) {
    if (read != nullptr) *read = 0;
    DWORD e;
    auto h = FileFor(file, "ReadFile", e);
    if (!h) return Fail(e, FALSE);
    if (!(h->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (buffer == nullptr && toRead != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    size_t got = 0;
    if ((e = h->Read(buffer, toRead, got)) != 0) return Fail(e, FALSE);
    if (read != nullptr) *read = static_cast<DWORD>(got);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID) {
    if (written != nullptr) *written = 0;
    DWORD e;
    auto h = FileFor(file, "WriteFile", e);
    if (!h) return Fail(e, FALSE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (toWrite == 0) return TRUE;
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((e = h->Write(buffer, toWrite)) != 0) return Fail(e, FALSE);
    if (written != nullptr) *written = toWrite;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    DWORD e;
    auto h = FileFor(file, "SetFilePointer", e, false);
    if (!h) return Fail(e, INVALID_SET_FILE_POINTER);
    int64_t move = high != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
    std::lock_guard lock(h->mu);
    int64_t base;
    switch (method) {
    case FILE_BEGIN:
        base = 0;
        break;
    case FILE_CURRENT:
        base = static_cast<int64_t>(h->pos);
        break;
    case FILE_END:
        base = static_cast<int64_t>(SizeOf(*h));
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    int64_t target;
    if (__builtin_add_overflow(base, move, &target))
        return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    // Without a high word the caller can only take a 32-bit position.
    if (high == nullptr && target > 0xFFFFFFFFll)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    h->pos = static_cast<uint64_t>(target);
    if (high != nullptr) *high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    DWORD low = static_cast<DWORD>(target);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return low;
}

DWORD GetFileSize(HANDLE file, LPDWORD high) {
    DWORD e;
    auto h = FileFor(file, "GetFileSize", e, false);
    if (!h) return Fail(e, INVALID_FILE_SIZE);
    uint64_t size = SizeOf(*h);
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    DWORD low = static_cast<DWORD>(size);
    if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
    return low;
}

BOOL SetEndOfFile(HANDLE file) {
    DWORD e;
    auto h = FileFor(file, "SetEndOfFile", e);
    if (!h) return Fail(e, FALSE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::lock_guard lock(h->mu);
    if (!h->node) {
        if (ftruncate(h->fd, static_cast<off_t>(h->pos)) != 0) return Fail(ErrorFromErrno(errno), FALSE);
        return TRUE;
    }
    FileNode& node = *h->node;
    std::lock_guard nodeLock(node.mu);
    if ((e = h->FlushBehindLocked()) != 0) return Fail(e, FALSE);
    uint64_t size = node.size.load(std::memory_order_relaxed), want = h->pos;
    if (want > size && !node.volume->Reserve(want - size)) return Fail(ERROR_DISK_FULL, FALSE);
    if (ftruncate(h->fd, static_cast<off_t>(want)) != 0) {
        int err = errno;
        if (want > size) node.volume->Release(want - size);
        return Fail(ErrorFromErrno(err), FALSE);
    }
    if (want < size) node.volume->Release(size - want);
    node.size.store(want, std::memory_order_relaxed);
    node.pendingWrite.store(NowFt(), std::memory_order_relaxed);
    node.unstamped.store(false, std::memory_order_relaxed);
    h->dirty = true;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    DWORD e;
    auto h = FileFor(file, "FlushFileBuffers", e);
    if (!h) return Fail(e, FALSE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    {
        std::lock_guard lock(h->mu);
        if ((e = h->FlushBehind()) != 0) return Fail(e, FALSE);
    }
    // A phone file's bytes are then in the host file, which is what survives a simulated power loss;
    // a host file (a backup written on the PC) is synced for real.
    if (!h->node && fdatasync(h->fd) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME created, LPFILETIME accessed, LPFILETIME written) {
    DWORD e;
    auto h = FileFor(file, "GetFileTime", e);
    if (!h) return Fail(e, FALSE);
    {
        std::lock_guard lock(h->mu);
        if ((e = h->FlushBehind()) != 0) return Fail(e, FALSE);
    }
    struct stat st;
    if (fstat(h->fd, &st) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    uint64_t write = FileTimeFromTimespec(st.st_mtim), creation = 0;
    if (h->node) {
        if (uint64_t pending = h->node->pendingWrite.load()) write = pending;
        std::lock_guard lock(S().mu);
        if (!h->Stale()) creation = CreatedOf(h->node->key);
    }
    if (creation == 0) creation = write;
    if (created != nullptr) *created = ToFileTime(creation);
    if (accessed != nullptr) *accessed = ToFileTime(write);
    if (written != nullptr) *written = ToFileTime(write);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME*, const FILETIME* written) {
    DWORD e;
    auto h = FileFor(file, "SetFileTime", e);
    if (!h) return Fail(e, FALSE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (written != nullptr) {
        std::lock_guard lock(h->mu);
        // The time goes onto the host after the bytes, which would otherwise replace it.
        if ((e = h->FlushBehind()) != 0) return Fail(e, FALSE);
        struct timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(ToU64(*written))};
        if (futimens(h->fd, times) != 0) return Fail(ErrorFromErrno(errno), FALSE);
        // An explicit time holds until the next write.
        if (h->node) {
            h->node->pendingWrite = 0;
            h->node->unstamped = false;
        }
        h->dirty = false;
    }
    if (created != nullptr && h->node) {
        State& s = S();
        std::lock_guard lock(s.mu);
        if (h->Stale()) return Fail(ERROR_INVALID_HANDLE, FALSE);
        SetCreated(h->node->key, h->node->path, ToU64(*created));
    }
    return TRUE;
}

namespace sim {

HANDLE OpenHostFile(const std::filesystem::path& path, bool write, bool create) {
    std::u16string name = FromUtf8(path.string());
    if (DWORD e = faults::Check("OpenHostFile", name)) return Fail(e, INVALID_HANDLE_VALUE);
    int flags = ((write || create) ? O_RDWR : O_RDONLY) | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            std::error_code ec;
            bool folder =
                std::filesystem::is_directory(path.parent_path().empty() ? "." : path.parent_path(), ec);
            return Fail(folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        }
        return Fail(ErrorFromErrno(err), INVALID_HANDLE_VALUE);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    auto h = std::make_shared<FileHandle>();
    h->fd = fd;
    h->hostFileOpen.store(true, std::memory_order_relaxed);
    h->access = GENERIC_READ | ((write || create) ? GENERIC_WRITE : 0);
    h->readAhead = !(write || create);
    h->path = std::move(name);
    return RegisterHandle(std::move(h));
}

} // namespace sim
