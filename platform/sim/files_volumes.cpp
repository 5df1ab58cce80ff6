// The file system's side of the database volumes: they are files that the simulation writes on the host
// through SQLite while holding them open, so their size and time reach the file system through here.
#include "platform/sim/files_host.h"
#include "platform/sim/files_state.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace sim::files {

using namespace sim::files_impl;

std::optional<FileFacts> Inspect(std::u16string_view phonePath, DWORD* error) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto fail = [&](DWORD e) -> std::optional<FileFacts> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (!s.attached) return fail(ERROR_PATH_NOT_FOUND);
    Target t;
    if (DWORD e = Resolve(phonePath, t); e != 0) return fail(e);
    if (!t.Exists()) return fail(ERROR_FILE_NOT_FOUND);
    FileFacts facts;
    facts.path = t.path;
    facts.attributes = AttributesOf(t.entry, t.root, t.key);
    if (t.root) {
        facts.host = s.store->host;
        return facts;
    }
    facts.host = std::filesystem::path(t.entryVolume->host) / t.rel;
    struct stat st;
    if (!StatTarget(t, st)) return fail(ERROR_FILE_NOT_FOUND);
    facts.dev = static_cast<uint64_t>(st.st_dev);
    facts.ino = static_cast<uint64_t>(st.st_ino);
    return facts;
}

DWORD CreateEmptyFile(std::u16string_view phonePath) {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return ERROR_PATH_NOT_FOUND;
    Target t;
    if (DWORD e = Resolve(phonePath, t); e != 0) return e;
    if (t.Exists()) return ERROR_FILE_EXISTS;
    OpenResult r;
    if (DWORD e = OpenLocked(t, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, r);
        e != 0)
        return e;
    AbandonLocked(r);
    return 0;
}

bool ResizeHeldFile(uint64_t dev, uint64_t ino, uint64_t newSize) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto node = s.attached ? FindOpen(static_cast<dev_t>(dev), static_cast<ino_t>(ino)) : nullptr;
    if (!node) return true; // not held: nothing is accounted for it
    std::lock_guard nodeLock(node->mu);
    uint64_t old = node->size.load(std::memory_order_relaxed);
    if (newSize > old && !node->volume->Reserve(newSize - old)) return false;
    if (newSize < old) node->volume->Release(old - newSize);
    node->size.store(newSize, std::memory_order_relaxed);
    node->unstamped.store(false, std::memory_order_relaxed); // written on the host meanwhile
    return true;
}

uint64_t FreeBytesForHeldFile(uint64_t dev, uint64_t ino) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto node = s.attached ? FindOpen(static_cast<dev_t>(dev), static_cast<ino_t>(ino)) : nullptr;
    return node ? node->volume->Free() : 0;
}

void StampHeldFile(uint64_t dev, uint64_t ino) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto node = s.attached ? FindOpen(static_cast<dev_t>(dev), static_cast<ino_t>(ino)) : nullptr;
    if (!node) return;
    uint64_t now = NowFt();
    node->pendingWrite.store(now, std::memory_order_relaxed);
    node->unstamped.store(false, std::memory_order_relaxed);
    // By name, not through a descriptor: closing a descriptor of the file would drop the host locks that
    // SQLite holds on it.
    StampByName(*node, now);
}

} // namespace sim::files
