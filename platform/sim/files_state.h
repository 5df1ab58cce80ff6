// The simulated file system's shared state, private to platform/sim/files*.cpp.
//
// The object store is the host folder DIR/store, the storage card DIR/card (mounted as a folder of the
// root). Each folder the phone looks into gets an index of its entries by folded name, built on first use
// and kept up to date by every call that adds, renames or removes an entry, so that resolving a path costs
// one map lookup per component; only the State::kLoadedDirs folders used last keep their index loaded.
// Attributes the host cannot hold (read-only, hidden, system, archive,
// in-ROM) and explicitly set creation times live in a map keyed by the folded phone path and are persisted
// in DIR/state/files.json at shutdown.
//
// Open files are found by their host identity (device and inode), so that a rename leaves their handles,
// share modes and sizes attached to the renamed file.
//
// Locking: one mutex (State::mu) guards the indexes, the attribute map, the open-file table and the open
// records of every node. A node's own mutex orders size changes and writes of that file; it is taken
// after State::mu when both are needed, and file contents are read and written without State::mu.
// Nothing that may destroy a FileHandle (whose destructor takes State::mu) runs under State::mu.
#pragma once

#include "platform/files.h"
#include "platform/sim/internal.h"

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace sim::files_impl {

// Order of folded names: code point order (UTF-16 unit order differs for surrogate pairs).
// Inline: every lookup in a folder's index makes a dozen of these comparisons.
struct CodePointLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return Compare(a.data(), a.size(), b.data(), b.size()) < 0;
    }
    // Negative, 0 or positive. The common prefix by plain unit comparison (names of one folder often share
    // a long one), the first differing unit by code point.
    static int Compare(const char16_t* x, size_t xn, const char16_t* y, size_t yn) {
        const size_t n = xn < yn ? xn : yn;
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint64_t u, v;
            std::memcpy(&u, x + i, sizeof u);
            std::memcpy(&v, y + i, sizeof v);
            if (u != v) break;
        }
        for (; i < n; ++i)
            if (x[i] != y[i]) return Key(x[i]) < Key(y[i]) ? -1 : 1;
        return xn < yn ? -1 : xn > yn ? 1 : 0;
    }
    // Units from U+E000 up sort after the surrogates in code point order but before them as units.
    static uint32_t Key(char16_t c) { return c >= 0xE000 ? c - 0x800u : c >= 0xD800 ? c + 0x2000u : c; }
};

// Hash of a folded path for the tables keyed by one: eight bytes a step, where std::hash takes a byte.
struct PathHash {
    size_t operator()(std::u16string_view key) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
        const char* p = reinterpret_cast<const char*>(key.data());
        size_t n = key.size() * sizeof(char16_t);
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            h = (h ^ chunk) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Equality of two texts by their bytes (char_traits<char16_t> compares unit by unit).
inline bool SameText(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

struct PathEqual {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return SameText(a, b); }
};

struct Volume {
    std::string host; // absolute host folder
    int rootFd = -1;  // O_PATH descriptor of that folder: every host call is relative to it
    std::atomic<uint64_t> capacity{0};
    std::atomic<uint64_t> used{0};

    ~Volume();
    // Takes `bytes` of free space; false (nothing taken) when they do not fit.
    bool Reserve(uint64_t bytes);
    void Release(uint64_t bytes);
    uint64_t Free() const;
};

struct Dir;
// ---- Host removals in the background (files_removals.cpp) ----
// A descriptor of a host folder that queued removals name their hidden entries in; it follows the
// folder through a rename.
struct HostFolderRef {
    int fd = -1;
    HostFolderRef() = default;
    ~HostFolderRef();
    HostFolderRef(const HostFolderRef&) = delete;
    HostFolderRef& operator=(const HostFolderRef&) = delete;
};
// ---- end of host removals ----

struct Entry {
    std::u16string name; // as stored
    std::string host;    // the host file name, byte for byte
    bool dir = false;
    bool mount = false; // the storage card's folder in the root
    std::unique_ptr<Dir> sub;
};
// ---- Folder listings ----
// A folder's entries as one listing of the host found them, in the index's order (by folded name) and
// with the index's choice among names that differ only in case: what a search hands out, shared and never
// changed, and what the folder's index is built from when a path first needs it. Texts lie in three
// buffers, so that a listing costs a few allocations in all rather than a few per entry.
struct Listing {
    struct Item {
        uint32_t nameAt = 0, nameLength = 0;     // in names, as stored
        uint32_t foldedAt = 0, foldedLength = 0; // in folded
        uint32_t hostAt = 0, hostLength = 0;     // in hosts, each ended by a NUL
        bool dir = false;
        bool mount = false; // the storage card's folder in the root
    };
    std::u16string names, folded;
    std::string hosts;
    std::vector<Item> items;

    std::u16string_view Name(const Item& i) const {
        return std::u16string_view(names).substr(i.nameAt, i.nameLength);
    }
    std::u16string_view Folded(const Item& i) const {
        return std::u16string_view(folded).substr(i.foldedAt, i.foldedLength);
    }
    std::string_view Host(const Item& i) const {
        return std::string_view(hosts).substr(i.hostAt, i.hostLength);
    }
    const char* HostText(const Item& i) const { return hosts.c_str() + i.hostAt; }
    void Add(std::u16string_view folded, std::u16string_view name, std::string_view host, bool dir,
             bool mount);
};
// ---- end of folder listings ----

struct Dir {
    // The index below is built (else a path that needs it builds it, from `listing` when there is one).
    bool loaded = false;
    std::map<std::u16string, Entry, CodePointLess> entries; // by folded name
    // The folder's last listing while no path has needed the index since (never with `loaded`): a walk's
    // second pass over a folder lists it and looks at no entry by name.
    std::shared_ptr<const Listing> listing;
    // O_PATH descriptor of the host folder while it is among the most recently used (State::folderFds);
    // it names the folder itself, not its path, so it follows the folder through a rename and goes with
    // the index entry when the folder is removed.
    int fd = -1;
    std::list<Dir*>::iterator recent;
    // Place among State::loadedDirs while the index is loaded (never for the root).
    bool listed = false;
    std::list<Dir*>::iterator loadedAt;
    // The folder's descriptor for removals queued in it, while its own descriptor is kept.
    std::shared_ptr<const HostFolderRef> removals;

    Dir() = default;
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    // Forgets the entries (the index is built again on next use) and the descriptor.
    void Clear();
    void DropFd();
    void Unlist();
};

struct Meta {
    std::u16string path;  // phone path in stored case, for files.json
    DWORD attributes = 0; // only the bits the host cannot hold
    uint64_t created = 0; // explicit creation time (FILETIME), 0 when none was set
};

struct OpenRecord {
    uint64_t id = 0;
    DWORD access = 0;
    DWORD share = 0;
};

// ---- Reuse of what an open allocates ----
// A walk opens and closes every file of a tree, each open with the same few objects: the file's node, its
// handle and their shared pointers' control blocks. A few of each, given back by their last user, are kept
// for the next open (the objects with the room of their strings), so that once warm an open allocates
// nothing. At most kKept of a kind are kept, whatever the number of files opened over a run.
inline constexpr size_t kKept = 16;

// Up to kKept pointers of one kind. Its lock is a flag: each hold is a push or a pop, so a thread that
// finds it taken only has to wait for one of those.
template <class P> class KeptList {
  public:
    KeptList() { kept_.reserve(kKept); }
    P* Take() {
        Lock();
        P* p = nullptr;
        if (!kept_.empty()) {
            p = kept_.back();
            kept_.pop_back();
        }
        busy_.clear(std::memory_order_release);
        return p;
    }
    // False when enough are kept: the caller lets `p` go.
    bool Keep(P* p) {
        Lock();
        const bool kept = kept_.size() < kKept;
        if (kept) kept_.push_back(p);
        busy_.clear(std::memory_order_release);
        return kept;
    }

  private:
    void Lock() {
        while (busy_.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    std::atomic_flag busy_;
    std::vector<P*> kept_;
};

// The control blocks of those shared pointers, from a list of raw blocks of their size.
template <class U> struct KeptBlockAllocator {
    using value_type = U;
    KeptBlockAllocator() = default;
    template <class V> KeptBlockAllocator(const KeptBlockAllocator<V>&) noexcept {}
    U* allocate(size_t n) {
        if (n == 1)
            if (void* block = Blocks().Take()) return static_cast<U*>(block);
        return std::allocator<U>().allocate(n);
    }
    void deallocate(U* p, size_t n) noexcept {
        if (n == 1 && Blocks().Keep(p)) return;
        std::allocator<U>().deallocate(p, n);
    }
    static KeptList<void>& Blocks() {
        static auto* blocks = new KeptList<void>; // never destroyed: blocks come back at static destruction
        return *blocks;
    }
    friend bool operator==(const KeptBlockAllocator&, const KeptBlockAllocator&) { return true; }
};

// Objects of one kind whose last shared pointer went. Kept::Give hands out a kept one (as Retire left it)
// or a new one; when its last pointer goes, T::Retire() does what its destructor would and readies it for
// the next use, and it is kept or deleted.
template <class T> class Kept {
  public:
    static std::shared_ptr<T> Give() {
        T* object = Objects().Take();
        if (object == nullptr) object = new T;
        return std::shared_ptr<T>(object, Return{}, KeptBlockAllocator<T>{});
    }

  private:
    struct Return {
        void operator()(T* object) const {
            object->Retire();
            if (!Objects().Keep(object)) delete object;
        }
    };
    static KeptList<T>& Objects() {
        static auto* list = new KeptList<T>; // never destroyed, as S()
        return *list;
    }
};
// ---- end of reuse ----

// A file with open handles or holds.
struct FileNode {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t generation = 0;
    std::shared_ptr<Volume> volume;
    std::u16string key;  // folded phone path, following renames (State::mu)
    std::u16string path; // phone path as stored (State::mu)
    std::mutex mu;
    std::atomic<uint64_t> size{0};
    // FILETIME of the last write through a handle; the host's own mtime says the real time of that write,
    // so queries answer this until the writer's handle stamps it on the host at close. 0 when none.
    std::atomic<uint64_t> pendingWrite{0};
    // Made or emptied by an open whose time is only in pendingWrite so far: the host gets it when the
    // handle closes, or when the image is detached with the file still open; a write or an explicit time
    // takes its place.
    std::atomic<bool> unstamped{false};
    std::vector<OpenRecord> opens; // State::mu; a file has one or a few

    // Given back to Kept<FileNode>: lets go of the volume and the records, keeps the strings' room.
    void Retire() {
        volume.reset();
        opens.clear();
    }
};

struct Hold {
    uint32_t processId = 0;
    std::shared_ptr<FileNode> node;
    uint64_t record = 0;
};

// The folder that the final component of the path resolved last lies in, by the text of that path up to
// its last backslash: the calls of a walk or a restore name one folder's files in turn, and skip the
// lookups on the way there. Forgotten whenever an index loses, renames or gains a folder, or is forgotten
// itself, since only then can the same text lead elsewhere.
struct ParentCache {
    bool valid = false;
    std::u16string prefix; // path text before the final component, without the leading backslash
    Dir* dir = nullptr;
    std::shared_ptr<Volume> volume;
    std::string rel;          // host path of the folder relative to the volume's root
    std::u16string key, path; // the folded and the stored-case "\"-path of the folder
    // Changes whenever the cache is set or forgotten: while it is what it was when a file in `dir` was
    // opened, that folder's index has lost no folder and renamed nothing, so the file's host name then is
    // its host name now.
    uint64_t epoch = 1;
    // The entry of `dir` the final component found last: a walk names a folder's files in the index's
    // order, so the next one is most often the entry after it. Dropped with the cache and by every
    // removal of an entry from an index.
    bool hasLastFound = false;
    std::map<std::u16string, Entry, CodePointLess>::iterator lastFound;
    void Forget() {
        valid = false;
        dir = nullptr;
        volume.reset();
        ++epoch;
        hasLastFound = false;
    }
};

struct State {
    std::mutex mu;
    bool attached = false;
    std::atomic<uint64_t> generation{1};
    std::shared_ptr<Volume> store, card; // card is null when no card is present
    std::shared_ptr<Volume> cardOut;     // the card taken out of its slot, until it is put back
    std::u16string cardName, cardFolded;
    Dir root;
    // Folders with an open descriptor, most recently used first; at most kFolderFds of them, so that a
    // walk over many folders does not run out of descriptors.
    std::list<Dir*> folderFds;
    static constexpr size_t kFolderFds = 64;
    // Loaded folder indexes below the root, most recently used first. Beyond kLoadedDirs the oldest are
    // forgotten (read again from the host when next needed), so that a walk over a large tree holds the
    // entries of the folders it is in, not of every folder it has seen.
    std::list<Dir*> loadedDirs;
    static constexpr size_t kLoadedDirs = 64;
    std::unordered_map<std::u16string, Meta, PathHash, PathEqual> meta; // by folded path
    bool metaDirty = false;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<FileNode>> open;
    // The entry of `open` its last removal took out, for the next insertion to reuse.
    decltype(open)::node_type spareOpen;
    uint64_t nextRecord = 1;
    std::vector<Hold> holds; // what device.json's processes hold open
    ParentCache lastParent;

    // What a listing's stat said of a regular file that was not open then, by folded path: an open for
    // reading takes its identity and size from here instead of asking the host once more (a walk lists a
    // folder, then probes and measures each of its files). Only calls through the simulation change a
    // file while the image is attached, and each of them that can (an open for writing or truncating, a
    // hold, a delete, a move) forgets the file's entry first; a file open when listed is not noted, since
    // its writers may still change it. A small table by hash of the path, where a newer file takes the
    // place of an older one: a miss costs only a stat, and once warm the table allocates nothing.
    struct Facts {
        uint64_t round = 0; // valid while it equals factsRound
        std::u16string key;
        dev_t dev = 0;
        ino_t ino = 0;
        uint64_t size = 0;
    };
    static constexpr size_t kFacts = 1024;
    std::vector<Facts> facts = std::vector<Facts>(kFacts);
    uint64_t factsRound = 1;
    void NoteFacts(const std::u16string& key, const struct stat& st);
    const Facts* KnownFacts(const std::u16string& key) const;
    void ForgetAllFacts() { ++factsRound; }

    // Host descriptors of files whose last reading handle closed, most recent last: a backup probes each
    // file of a folder with one handle and then reads it with another, and the second takes the first's
    // descriptor instead of opening the file again. Found by identity, so a rename changes nothing, and
    // a file's inode cannot be another file's while its descriptor is kept.
    struct IdleFd {
        dev_t dev = 0;
        ino_t ino = 0;
        int fd = -1;
    };
    static constexpr size_t kIdleFds = 32;
    std::vector<IdleFd> idleFds;
    // Keeps a descriptor; returns one let go to make room (-1 when none), for the caller to close.
    int KeepIdle(dev_t dev, ino_t ino, int fd);
    // The kept descriptor of a file, taken out of the list, or -1.
    int TakeIdle(dev_t dev, ino_t ino);
    void CloseIdle();
    void ForgetFacts(const std::u16string& key);
};
State& S();

// A resolved path. For an absent final component, entry is null and the other fields say where it would
// be made.
struct Target {
    bool root = false;
    Dir* parent = nullptr;
    Entry* entry = nullptr;
    std::u16string name;                 // final component as stored (as given when absent)
    std::u16string given;                // final component as the caller wrote it
    std::u16string folded;               // folded final component
    std::u16string path;                 // "\"-path, stored case
    std::u16string key;                  // folded "\"-path: the attribute map's key
    std::shared_ptr<Volume> volume;      // the volume of the folder that holds the entry
    std::shared_ptr<Volume> entryVolume; // the volume `rel` is relative to (the card for its folder)
    std::string parentRel;               // host path of that folder relative to the volume's root
    std::string rel;                     // host path of the entry relative to the volume's root
    bool trailingSlash = false;

    // Back to a fresh target; the strings keep their room, so that a target used for call after call
    // allocates nothing once it has seen long paths.
    void Reset();
    bool Exists() const { return root || entry != nullptr; }
    bool IsDir() const { return root || (entry != nullptr && entry->dir); }
    bool IsMount() const { return entry != nullptr && entry->mount; }
};

// Resolves under S().mu. 0, or ERROR_INVALID_NAME / ERROR_PATH_NOT_FOUND (a folder on the way is missing).
DWORD Resolve(std::u16string_view path, Target& t);
// The folder a directory target names (the root, a folder, the card), its volume and host path. Its
// index is loaded unless `load` is false.
Dir* DirOf(const Target& t, std::shared_ptr<Volume>& volume, std::string& rel, bool load = true);
// Loads a folder's index if needed. False when the host folder cannot be read.
bool EnsureLoaded(Dir& dir, Volume& volume, const std::string& rel, bool storeRoot);
// Marks a folder's index loaded (as a folder just made, empty) and puts it first among State::loadedDirs.
void MarkLoaded(Dir& dir);
// The entries of a folder for a search: its kept listing, a new listing of the host (kept while the
// folder is among State::loadedDirs), or one of the index where that is built. Null when the host folder
// cannot be read.
std::shared_ptr<const Listing> ListingOf(Dir& dir, Volume& volume, const std::string& rel, bool storeRoot);
// Forgets the oldest folder indexes beyond State::kLoadedDirs. Only where no Target, Dir pointer or
// borrowed folder descriptor of the caller is alive (the start of a call, under S().mu).
void TrimIndexes();
// A name the phone accepts as a path component ('*' and '?' only when `pattern`).
bool ValidComponent(std::u16string_view name, bool pattern);
std::string JoinRel(const std::string& rel, const std::string& name);

// Attribute word of a target or entry as the phone reports it (0x80 when no other bit).
DWORD AttributesOf(const Entry* entry, bool root, const std::u16string& key);
DWORD ExtraAttributes(const std::u16string& key);
// The attribute entry of a key, or null.
const Meta* MetaOf(const std::u16string& key);
void SetExtraAttributes(const std::u16string& key, const std::u16string& path, DWORD bits);
uint64_t CreatedOf(const std::u16string& key);
void SetCreated(const std::u16string& key, const std::u16string& path, uint64_t created);
// Moves the attribute entries of `from` (and, for a folder, everything below it) to `to`.
void RenameMeta(const std::u16string& fromKey, const std::u16string& fromPath, const std::u16string& toKey,
                const std::u16string& toPath, bool folder);
void EraseMeta(const std::u16string& key);

// Open-file table (State::mu).
std::shared_ptr<FileNode> FindOpen(dev_t dev, ino_t ino);
bool IsOpen(dev_t dev, ino_t ino);
// True when an open with this access and share mode may join the node's open records.
bool ShareCompatible(const FileNode& node, DWORD access, DWORD share);
// Adds an open record to a node already in the table, or puts the node into it. Returns the record id.
uint64_t AddOpen(const std::shared_ptr<FileNode>& node, DWORD access, DWORD share);
// Takes a record away (no-op after a detach); takes S().mu itself.
void RemoveOpen(const std::shared_ptr<FileNode>& node, uint64_t record);
void RemoveOpenLocked(const std::shared_ptr<FileNode>& node, uint64_t record);

// A node for a file found by stat: the open one, or a new one not yet in the table.
std::shared_ptr<FileNode> NodeFor(const struct stat& st, const Target& t);
// Puts a hold on an existing file for a process or a test (S().mu held). The record, or 0 when the file is
// not there or, with `checkShare`, the hold does not fit its current opens.
uint64_t HoldLocked(std::u16string_view path, DWORD access, DWORD share, bool checkShare,
                    std::shared_ptr<FileNode>& node);
// Bytes the files of a volume take on the host, counted by a walk over its folders.
uint64_t VolumeBytes(const Volume& volume);

// Host helpers.
int OpenBeneath(const Volume& volume, const std::string& rel, int flags, mode_t mode);
// A descriptor of an indexed folder at `rel` of `volume` (the volume's root for "."), opened beneath the
// root without following links on first use and kept in the folder cache. Borrowed: valid under S().mu
// until a later call evicts it, which is never the folder asked for last. -1 with errno on failure.
int FolderFd(Dir& dir, const Volume& volume, const std::string& rel);
// Where a target's entry is on the host: the folder that holds it (a borrowed FolderFd, or a volume's
// root) and its host name there ("." for the root and the card's own folder). What open, stat, unlink,
// mkdir and rename work on, one name beneath a folder the index reached, so that a link put into the
// image on the host cannot send them elsewhere. False with errno when the folder cannot be opened.
struct Place {
    int fd = -1;
    std::string name;
};
bool PlaceOf(const Target& t, Place& p);
// Opens one name in a folder: no link followed, nothing beneath it left. -1 with errno.
int OpenIn(int dirFd, const std::string& name, int flags, mode_t mode);
// PlaceOf for an existing file by its path alone, when the path's folder is the one the last resolve's
// final component lay in (State::lastParent): a handle's deferred open asks this right after its open
// resolved the same path. True when that folder answered: `found` says whether a file (not a folder) is
// there, and then p is its place (p.fd -1 with errno when the folder cannot be opened). False when the
// path must be resolved in full.
bool PlaceInLastFolder(std::u16string_view path, Place& p, bool& found);
// lstat of a target's entry, through PlaceOf.
bool StatTarget(const Target& t, struct stat& st);
uint64_t FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(uint64_t ft);
uint64_t ToU64(FILETIME ft);
FILETIME ToFileTime(uint64_t v);
uint64_t NowFt();
DWORD ErrorFromErrno(int err);
// Last-write time of an entry: the pending write time of an open file, else the host's mtime.
uint64_t LastWriteOf(const struct stat& st);

// The file section of the handle machinery that copy and move use too.
struct OpenResult {
    int fd = -1;
    std::shared_ptr<FileNode> node;
    uint64_t record = 0;
    bool existed = false;
    bool stamp = false; // the handle owes the host the open's time (FileNode::unstamped)
};
// Opens or creates a phone file under S().mu (the caller holds it). 0 or the error. With
// `deferHostOpen`, an existing file opened for reading only gets no host descriptor yet (out.fd is -1):
// the handle's calls open it when they first need it.
DWORD OpenLocked(const Target& t, DWORD access, DWORD share, DWORD creation, DWORD attributes,
                 OpenResult& out, bool deferHostOpen = false);
// Undoes OpenLocked under S().mu.
void AbandonLocked(OpenResult& r);
// Sets an open file's last-write time on the host by its current name, when that name still leads to
// the same file (under S().mu).
void StampByName(const FileNode& node, uint64_t ft);

struct FileHandle final : sim::Object {
    int fd = -1; // -1 for a phone file opened for reading until a call needs its contents (mu)
    // Set once fd is the host file's (with release, after fd): calls read it without a lock.
    std::atomic<bool> hostFileOpen{false};
    std::shared_ptr<FileNode> node; // null for a host file
    uint64_t record = 0;
    uint64_t generation = 0;
    DWORD access = 0;
    std::u16string path; // as opened; fault injection matches on it
    // For a deferred host open: the file's host name in the folder State::lastParent named at the open,
    // valid while that cache's epoch is still placeEpoch (0: none).
    uint64_t placeEpoch = 0;
    std::string hostName;
    std::mutex mu; // position, dirty flag and the read-ahead block
    uint64_t pos = 0;
    bool dirty = false;

    // A handle that nobody can write through while it is open (opened for reading only and not sharing
    // writing, or a host file opened for reading) serves runs of small reads from one host read of a
    // block: a backup is read as records of a few bytes each, between file contents. A small read after
    // a small read, or right where the read before it ended (the record after a file's contents), fills
    // the block; large reads go to the host directly, so that contents are not copied twice, and a lone
    // small read (a probe of a file's first byte) costs no more than before.
    static constexpr size_t kReadAhead = 16384;
    static constexpr size_t kSmallRead = kReadAhead / 2;
    struct alignas(64) AheadBlock {
        char bytes[kReadAhead];
    };
    bool readAhead = false;
    bool lastReadSmall = false;
    uint64_t lastReadEnd = UINT64_MAX; // where the last read left the position
    std::unique_ptr<AheadBlock> ahead;
    uint64_t aheadStart = 0;
    size_t aheadLength = 0;
    // A large read takes this many bytes behind it into the block in the same host read: the record
    // that follows a file's contents is then read without asking the host again, and the few bytes are
    // all that is copied twice.
    static constexpr size_t kReadTail = 512;

    // ---- Write-behind ----
    // A handle that no other handle can open while it is open (opened for writing, sharing neither
    // reading nor writing) gathers the writes that extend its file beyond its first block into one block
    // and gives the host one write of it when the block is full: the host's cost of a write grows with
    // their number, and a backup is written as pieces of at most 64 KiB. A file that stays within a
    // block, as most restored files do, gains nothing by it and has its bytes on the host at once. The file's
    // size and free space are those of every write at once; the host gets the bytes before anything can see
    // them there: a read, a change of size or times, a flush or the close of this handle, and a write
    // elsewhere in the file. Blocks end at multiples of their size in the file and lie in memory as in the
    // file, so both copies run at the host's full speed.
    static constexpr size_t kWriteBehind = size_t(1) << 20;
    struct alignas(4096) BehindBlock {
        char bytes[kWriteBehind];
    };
    bool writeBehind = false;
    std::unique_ptr<BehindBlock> behind;
    uint64_t behindStart = 0; // file offset of the gathered run, which always ends the file
    size_t behindLength = 0;
    // Hands the gathered run to the host (under mu and the node's mu). 0, or the host's error: the run is
    // then lost and the file ends where it began, as after a write that failed.
    DWORD FlushBehindLocked();
    DWORD FlushBehind();

    ~FileHandle() override;
    // What the destructor does (the bytes kept back to the host, the open's record let go, the host file
    // closed or kept idle), leaving the handle as a new one, for Kept<FileHandle> to hand out again.
    void Retire();
    std::u16string FaultPath() const override { return path; }
    DWORD Closing() override;
    bool Stale() const;
    // Writes all bytes at the position or none (phone files: within the volume's free space). 0 or error.
    DWORD Write(const void* data, size_t n);
    DWORD Read(void* data, size_t n, size_t& got);

  private:
    // Fills the block from the 64-byte boundary at or before `at`; false (block emptied) on a host error.
    bool FillAhead(uint64_t at);
    // A large read through the block, for a caller's buffer the host would copy into slowly. False, with
    // the bytes it did copy counted in `got`, when the block could not be filled from the host.
    bool ReadThroughBlock(char* p, size_t n, size_t& got);
    // A large read from the host that also fills the block with the kReadTail bytes behind it. False,
    // with the block emptied and `got` unchanged, when the host gave less than was asked for.
    bool ReadWithTail(char* p, size_t n, size_t& got);
    // Appends n bytes at the end of the file to the gathered run (under mu and the node's mu).
    DWORD Gather(const char* p, size_t n);
};
// A handle for an open that OpenLocked made (r's descriptor and node go to it).
std::shared_ptr<FileHandle> MakeHandle(OpenResult& r, DWORD access, std::u16string_view path);

// Deletes a file that is not open (the caller checked), keeping the accounting. Under S().mu.
DWORD UnlinkLocked(Target& t);
// Copies a file; used by CopyFileW and by moves across volumes. Takes S().mu itself.
DWORD CopyFile(std::u16string_view source, std::u16string_view target, bool failIfExists);

// ---- Host removals in the background (files_removals.cpp) ----
// Takes an entry of the host folder `fd` (the folder of `dir`) out of the phone's sight at once and
// removes it on the host behind the call: a file, or a folder that holds nothing but entries removed so.
// Under S().mu. 0, or the errno of the host's refusal (nothing changed then). A file's `bytes` are
// counted as used again should its host removal fail later.
int RemoveInBackground(Dir& dir, int fd, const std::string& name, bool folder, std::shared_ptr<Volume> volume,
                       uint64_t bytes);
// Lets the workers start on the removals held back for the folder of the last one (a program that
// starts making files is done deleting there).
void HandOverRemovals();
// Waits until every removal queued so far is done on the host (the workers never take S().mu).
void DrainRemovals();
// Whether a host name is one that a removal hid (no phone path can spell it).
bool IsHiddenHostName(const char* name);
// Whether the host folder `fd` holds nothing but hidden entries.
bool OnlyHiddenEntries(int fd);
// Removes what a process that ended with removals still queued left: the hidden entry `name` in `fd`
// and, for a folder, everything below it.
void RemoveLeftover(int fd, const char* name);
void RemovalsFolderGone();
// ---- end of host removals ----

constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

} // namespace sim::files_impl
