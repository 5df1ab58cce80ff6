// The SQLite VFS through which a volume file's growth and shrinking reach its phone volume's free space.
#include "platform/sim/databases_store.h"

#include <sqlite3.h>

#include <mutex>

namespace sim::databases_impl {

namespace {

// The VFS forwards everything to the host's default VFS; for the main database file of a file volume it
// asks the SpaceAccount before the file grows (a growth that does not fit fails with SQLITE_FULL, which
// SQLite rolls back) and tells it after the file shrank.

struct ShimFile {
    sqlite3_file base;
    // Null for files that are not counted: journals, temporary files and databases opened without
    // an account.
    SpaceAccount* account;
    // The file length last settled with the account, from which growth and shrinking are measured.
    sqlite3_int64 size;
    // The host's file record lies directly behind this one in the same block, for which szOsFile
    // asks SQLite to reserve the room.
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(ShimFile) % 8 == 0, "the host VFS's file record follows at an 8-byte boundary");

// Carries the account from OpenAccounted into ShimOpen, whose signature has no place for it. Being
// thread-local, it keeps opens on different threads apart.
thread_local SpaceAccount* openingAccount = nullptr;

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}
// The cast works because base is the first member.
ShimFile* Shim(sqlite3_file* f) {
    return reinterpret_cast<ShimFile*>(f);
}

// Here and in the methods below the host gets its own record: passing f would lead back to the
// shim's table and recurse.
int ShimClose(sqlite3_file* f) {
    return Shim(f)->Real()->pMethods->xClose(Shim(f)->Real());
}
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return Shim(f)->Real()->pMethods->xRead(Shim(f)->Real(), p, n, off);
}
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    ShimFile* s = Shim(f);
    // For a file of 8192 bytes, writing 4096 at offset 8192 ends at 12288 and asks for the growth,
    // while the same write at offset 4096 ends at 8192 and asks nothing.
    sqlite3_int64 end = off + n;
    bool grew = s->account != nullptr && end > s->size;
    // The space is taken before the write, so a refusal leaves the file untouched.
    if (grew && !s->account->Resize(static_cast<uint64_t>(s->size), static_cast<uint64_t>(end)))
        return SQLITE_FULL;
    int rc = s->Real()->pMethods->xWrite(s->Real(), p, n, off);
    if (grew) {
        if (rc == SQLITE_OK) {
            s->size = end;
        } else {
            // The write failed, so the space goes back and size keeps its old value.
            s->account->Resize(static_cast<uint64_t>(end), static_cast<uint64_t>(s->size));
        }
    }
    return rc;
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) {
    ShimFile* s = Shim(f);
    // Truncation can also lengthen a file, and that growth has to be granted first, as in
    // ShimWrite.
    if (s->account != nullptr && size > s->size &&
        !s->account->Resize(static_cast<uint64_t>(s->size), static_cast<uint64_t>(size)))
        return SQLITE_FULL;
    int rc = s->Real()->pMethods->xTruncate(s->Real(), size);
    if (s->account != nullptr) {
        // Space is given back only once the file really shrank. A failed lengthening returns what
        // was taken above.
        if (rc == SQLITE_OK && size < s->size) {
            s->account->Resize(static_cast<uint64_t>(s->size), static_cast<uint64_t>(size));
        } else if (rc != SQLITE_OK && size > s->size) {
            s->account->Resize(static_cast<uint64_t>(size), static_cast<uint64_t>(s->size));
        }
    }
    // Comes last because the calls above still need the old size.
    if (rc == SQLITE_OK) s->size = size;
    return rc;
}
int ShimSync(sqlite3_file* f, int flags) {
    return Shim(f)->Real()->pMethods->xSync(Shim(f)->Real(), flags);
}
// Asks the host file, not the size member, which serves only the accounting.
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Shim(f)->Real()->pMethods->xFileSize(Shim(f)->Real(), size);
}
int ShimLock(sqlite3_file* f, int level) {
    return Shim(f)->Real()->pMethods->xLock(Shim(f)->Real(), level);
}
int ShimUnlock(sqlite3_file* f, int level) {
    return Shim(f)->Real()->pMethods->xUnlock(Shim(f)->Real(), level);
}
int ShimCheckReserved(sqlite3_file* f, int* out) {
    return Shim(f)->Real()->pMethods->xCheckReservedLock(Shim(f)->Real(), out);
}
int ShimFileControl(sqlite3_file* f, int op, void* arg) {
    return Shim(f)->Real()->pMethods->xFileControl(Shim(f)->Real(), op, arg);
}
int ShimSectorSize(sqlite3_file* f) {
    return Shim(f)->Real()->pMethods->xSectorSize(Shim(f)->Real());
}
int ShimDevice(sqlite3_file* f) {
    return Shim(f)->Real()->pMethods->xDeviceCharacteristics(Shim(f)->Real());
}

// Version 1 methods: no shared memory (no write-ahead log) and no memory mapping.
const sqlite3_io_methods shimMethods = {
    1,        ShimClose,  ShimRead,          ShimWrite,       ShimTruncate,   ShimSync,   ShimFileSize,
    ShimLock, ShimUnlock, ShimCheckReserved, ShimFileControl, ShimSectorSize, ShimDevice, nullptr,
    nullptr,  nullptr,    nullptr,           nullptr,         nullptr,
};

int ShimOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    ShimFile* s = Shim(f);
    // SQLite calls xClose after a failed open if the methods are set, so they stay null until the
    // host's open has succeeded.
    s->base.pMethods = nullptr;
    s->account = (flags & SQLITE_OPEN_MAIN_DB) ? openingAccount : nullptr;
    s->size = 0;
    sqlite3_vfs* real = RealVfs(vfs);
    int rc = real->xOpen(real, name, s->Real(), flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    s->base.pMethods = &shimMethods;
    // The existing length is the starting point and is not charged again. If it cannot be read,
    // counting starts at 0.
    if (s->Real()->pMethods->xFileSize(s->Real(), &s->size) != SQLITE_OK) s->size = 0;
    return SQLITE_OK;
}
// From here to ShimCurrentTimeInt64 the host's methods are given the host's own VFS record,
// because a VFS method expects its own structure and not the shim's.
int ShimDelete(sqlite3_vfs* v, const char* name, int sync) {
    return RealVfs(v)->xDelete(RealVfs(v), name, sync);
}
int ShimAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return RealVfs(v)->xAccess(RealVfs(v), name, flags, out);
}
int ShimFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return RealVfs(v)->xFullPathname(RealVfs(v), name, n, out);
}
void* ShimDlOpen(sqlite3_vfs* v, const char* name) {
    return RealVfs(v)->xDlOpen(RealVfs(v), name);
}
void ShimDlError(sqlite3_vfs* v, int n, char* out) {
    RealVfs(v)->xDlError(RealVfs(v), n, out);
}
void (*ShimDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return RealVfs(v)->xDlSym(RealVfs(v), h, sym);
}
void ShimDlClose(sqlite3_vfs* v, void* h) {
    RealVfs(v)->xDlClose(RealVfs(v), h);
}
int ShimRandomness(sqlite3_vfs* v, int n, char* out) {
    return RealVfs(v)->xRandomness(RealVfs(v), n, out);
}
int ShimSleep(sqlite3_vfs* v, int us) {
    return RealVfs(v)->xSleep(RealVfs(v), us);
}
int ShimCurrentTime(sqlite3_vfs* v, double* out) {
    return RealVfs(v)->xCurrentTime(RealVfs(v), out);
}
int ShimGetLastError(sqlite3_vfs* v, int n, char* out) {
    return RealVfs(v)->xGetLastError(RealVfs(v), n, out);
}
int ShimCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
    return RealVfs(v)->xCurrentTimeInt64(RealVfs(v), out);
}

constexpr const char* kVfsName = "vt-phone";

void RegisterVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Initialising first makes sure that the default VFS is registered before it is looked up.
        sqlite3_initialize();
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        // Static because SQLite keeps the pointer after registration.
        static sqlite3_vfs shim{};
        // Version 2 of the structure is the one that adds xCurrentTimeInt64.
        shim.iVersion = 2;
        shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
        shim.mxPathname = real->mxPathname;
        shim.zName = kVfsName;
        shim.pAppData = real;
        shim.xOpen = ShimOpen;
        shim.xDelete = ShimDelete;
        shim.xAccess = ShimAccess;
        shim.xFullPathname = ShimFullPathname;
        shim.xDlOpen = ShimDlOpen;
        shim.xDlError = ShimDlError;
        shim.xDlSym = ShimDlSym;
        shim.xDlClose = ShimDlClose;
        shim.xRandomness = ShimRandomness;
        shim.xSleep = ShimSleep;
        shim.xCurrentTime = ShimCurrentTime;
        shim.xGetLastError = ShimGetLastError;
        shim.xCurrentTimeInt64 = ShimCurrentTimeInt64;
        // The 0 keeps the host's VFS as the default: only connections that name this one are
        // accounted.
        sqlite3_vfs_register(&shim, 0);
    });
}

} // namespace

// The account must outlive the connection, since the open file keeps a bare pointer to it. After
// an error *db may still hold a handle that has to be closed.
int OpenAccounted(const std::filesystem::path& host, int flags, SpaceAccount* account, sqlite3** db) {
    RegisterVfs();
    openingAccount = account;
    int rc = sqlite3_open_v2(host.c_str(), db, flags, kVfsName);
    // Cleared so that a later open on this thread does not charge this account.
    openingAccount = nullptr;
    return rc;
}

} // namespace sim::databases_impl
