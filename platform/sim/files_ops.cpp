// File system calls by path: enumeration, attributes, copy, move, delete, folders, free space.
#include "platform/sim/files_state.h"

#include <cerrno>
#include <cstdio>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim::files_impl;
using sim::internal::Fail;

namespace sim::files_impl {

DWORD UnlinkLocked(Target& t) {
    Place parent;
    if (!PlaceOf(t, parent)) return ErrorFromErrno(errno);
    // A file the folder's listing noted is known without asking the host: a restore's wipe lists a
    // folder and deletes its files one by one.
    struct stat st {};
    if (const State::Facts* known = S().KnownFacts(t.key)) {
        st.st_mode = S_IFREG;
        st.st_dev = known->dev;
        st.st_ino = known->ino;
        st.st_size = static_cast<off_t>(known->size);
    } else if (fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return ErrorFromErrno(errno);
    }
    if (IsOpen(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;
    S().ForgetFacts(t.key);
    const uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    // Where the host will not hide the file, it is unlinked in the call, which says why it cannot go.
    if (RemoveInBackground(*t.parent, parent.fd, parent.name, false, t.volume, bytes) != 0 &&
        unlinkat(parent.fd, parent.name.c_str(), 0) != 0)
        return ErrorFromErrno(errno);
    if (int idle = S().TakeIdle(st.st_dev, st.st_ino); idle >= 0) close(idle);
    t.volume->Release(bytes);
    EraseMeta(t.key);
    S().lastParent.hasLastFound = false; // it may name the entry that goes
    t.parent->entries.erase(t.folded);
    t.entry = nullptr;
    return 0;
}

DWORD CopyFile(std::u16string_view source, std::u16string_view target, bool failIfExists) {
    State& s = S();
    OpenResult rs, rt;
    uint64_t lastWrite;
    DWORD attributes;
    std::u16string sourcePath, targetPath;
    {
        std::lock_guard lock(s.mu);
        if (!s.attached) return ERROR_NOT_READY;
        Target a, b;
        if (DWORD e = Resolve(source, a)) return e;
        if (DWORD e = Resolve(target, b)) return e;
        if (!a.Exists()) return ERROR_FILE_NOT_FOUND;
        if (a.IsDir() || b.IsDir()) return ERROR_ACCESS_DENIED;
        if (a.trailingSlash || b.trailingSlash) return ERROR_INVALID_NAME;
        uint64_t replaced = 0;
        if (b.entry != nullptr) {
            if (b.entry == a.entry) return ERROR_SHARING_VIOLATION;
            if (failIfExists) return ERROR_FILE_EXISTS;
            if (ExtraAttributes(b.key) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM))
                return ERROR_ACCESS_DENIED;
            struct stat st;
            if (StatTarget(b, st)) replaced = static_cast<uint64_t>(st.st_size);
        }
        // The source only needs to share reading: a file the system keeps open for writing is copied.
        if (DWORD e = OpenLocked(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, rs))
            return e;
        struct stat st;
        fstat(rs.fd, &st);
        lastWrite = LastWriteOf(st);
        attributes = ExtraAttributes(a.key) & ~FILE_ATTRIBUTE_INROM;
        uint64_t size = rs.node->size.load();
        // Replacing a file frees its bytes on the target's volume first.
        uint64_t need = size > replaced ? size - replaced : 0;
        if (need > b.volume->Free()) {
            AbandonLocked(rs);
            return ERROR_DISK_FULL;
        }
        if (DWORD e = OpenLocked(b, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, rt)) {
            AbandonLocked(rs);
            return e;
        }
        sourcePath = a.path;
        targetPath = b.path;
    }
    auto in = MakeHandle(rs, GENERIC_READ, sourcePath);
    auto out = MakeHandle(rt, GENERIC_WRITE, targetPath);
    std::vector<char> buffer(1 << 20);
    DWORD error = 0;
    for (;;) {
        size_t got = 0;
        if ((error = in->Read(buffer.data(), buffer.size(), got)) != 0 || got == 0) break;
        if ((error = out->Write(buffer.data(), got)) != 0) break;
    }
    if (error == 0) {
        struct timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(lastWrite)};
        futimens(out->fd, times);
        out->node->pendingWrite = 0;
        out->node->unstamped = false;
        out->dirty = false;
        std::lock_guard lock(s.mu);
        if (!out->Stale()) SetExtraAttributes(out->node->key, out->node->path, attributes);
    }
    in.reset();
    out.reset();
    if (error != 0) {
        // A copy that did not complete leaves nothing behind.
        std::lock_guard lock(s.mu);
        Target b;
        if (s.attached && Resolve(targetPath, b) == 0 && b.entry != nullptr && !b.entry->dir) UnlinkLocked(b);
    }
    return error;
}

} // namespace sim::files_impl

namespace {

// A search: the folder's listing as it was when the search began, and which of its entries match.
struct FindHandle final : sim::Object {
    std::u16string pattern; // as given: fault injection matches on it
    uint64_t generation = 0;
    int dirFd = -1;               // the folder, opened once without following links
    std::shared_ptr<Volume> card; // for the card's own folder in the root
    std::u16string prefix;        // folded "\"-path of the folder (empty for the root)
    std::shared_ptr<const Listing> listing;
    bool all = false;              // every entry of the listing matches
    std::vector<uint32_t> matches; // else those at these places in it
    size_t next = 0;
    ~FindHandle() override {
        if (dirFd >= 0) close(dirFd);
    }
    size_t Count() const { return all ? listing->items.size() : matches.size(); }
    const Listing::Item& At(size_t i) const { return listing->items[all ? i : matches[i]]; }
    // The attribute map's key of an item. The folder's part stays in `key` from item to item (S().mu).
    const std::u16string& KeyOf(const Listing::Item& item) {
        if (key.empty()) {
            key.assign(prefix);
            key += u'\\';
        }
        key.resize(prefix.size() + 1);
        key += listing->Folded(item);
        return key;
    }

  private:
    std::u16string key;
};

size_t CodePointLength(std::u16string_view s, size_t i) {
    return (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
               ? 2
               : 1;
}

// '*' matches any run of characters, '?' exactly one; both strings are folded.
bool WildMatch(std::u16string_view pattern, std::u16string_view name) {
    size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == u'?') {
            ++p;
            n += CodePointLength(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            p = starP;
            starN += CodePointLength(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// A trailing ".*" also matches names without a dot, so "*.*" is every name.
bool PatternMatches(std::u16string_view pattern, std::u16string_view name) {
    if (WildMatch(pattern, name)) return true;
    return pattern.size() >= 2 && pattern.ends_with(u".*") &&
           WildMatch(pattern.substr(0, pattern.size() - 2), name);
}

// Whether a folded name matches "*" followed by `tail`, a text without wildcards (as in "*.vol"): what
// WildMatch says, by one comparison of the name's end. The '*' steps by whole characters, so a tail that
// would begin inside a surrogate pair does not match.
bool MatchesStarTail(std::u16string_view tail, std::u16string_view name) {
    if (name.size() < tail.size()) return false;
    const size_t at = name.size() - tail.size();
    if (at > 0 && name[at - 1] >= 0xD800 && name[at - 1] <= 0xDBFF && name[at] >= 0xDC00 &&
        name[at] <= 0xDFFF)
        return false;
    return SameText(name.substr(at), tail);
}

// Fills find data for one item under S().mu; false when it has gone since the enumeration began.
bool FillFindData(FindHandle& f, const Listing::Item& item, WIN32_FIND_DATAW& data) {
    struct stat st;
    bool found = item.mount ? f.card && fstatat(f.card->rootFd, ".", &st, 0) == 0
                            : fstatat(f.dirFd, f.listing->HostText(item), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found) return false;
    if (item.dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    data = WIN32_FIND_DATAW{};
    const std::u16string& key = f.KeyOf(item);
    // One look into the attribute map and one into the open files per item.
    const Meta* meta = MetaOf(key);
    DWORD attributes = item.dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (item.mount) {
        attributes |= FILE_ATTRIBUTE_MOUNTED_VOLUME;
    } else if (meta != nullptr) {
        attributes |= meta->attributes;
    }
    data.dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    std::shared_ptr<FileNode> node = item.dir ? nullptr : FindOpen(st.st_dev, st.st_ino);
    if (!item.dir && !node) S().NoteFacts(key, st);
    uint64_t write = FileTimeFromTimespec(st.st_mtim);
    if (node) {
        if (uint64_t pending = node->pendingWrite.load()) write = pending;
    }
    uint64_t created = meta != nullptr ? meta->created : 0;
    data.ftCreationTime = ToFileTime(created != 0 ? created : write);
    data.ftLastAccessTime = ToFileTime(write);
    data.ftLastWriteTime = ToFileTime(write);
    uint64_t size = 0;
    if (!item.dir) size = node ? node->size.load() : static_cast<uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    data.dwOID = static_cast<DWORD>(st.st_ino);
    size_t n = std::min<size_t>(item.nameLength, MAX_PATH - 1);
    f.listing->Name(item).copy(data.cFileName, n);
    data.cFileName[n] = 0;
    return true;
}

bool NextItem(FindHandle& f, WIN32_FIND_DATAW& data) {
    while (f.next < f.Count()) {
        if (FillFindData(f, f.At(f.next++), data)) return true;
    }
    return false;
}

// The search a handle names, or null. FindHandle is final, so its exact type says what a dynamic cast
// would, at a fraction of the cost of one per call.
std::shared_ptr<FindHandle> SearchOf(HANDLE handle) {
    std::shared_ptr<sim::Object> object = sim::LookupHandle(handle);
    if (!object || typeid(*object) != typeid(FindHandle)) return nullptr;
    return std::static_pointer_cast<FindHandle>(std::move(object));
}

bool AnyWildcard(std::u16string_view s) {
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

// Resolves a path for a call that works on an existing entry, under S().mu.
DWORD ResolveExisting(std::u16string_view path, Target& t) {
    if (!S().attached) return ERROR_NOT_READY;
    if (DWORD e = Resolve(path, t)) return e;
    if (!t.Exists()) return ERROR_FILE_NOT_FOUND;
    if (t.trailingSlash && !t.IsDir()) return ERROR_INVALID_NAME;
    return 0;
}

std::u16string_view Arg(LPCWSTR s) {
    return s != nullptr ? std::u16string_view(s) : std::u16string_view();
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    std::u16string_view p = Arg(pattern);
    if (DWORD e = sim::faults::Check("FindFirstFileW", p)) return Fail(e, INVALID_HANDLE_VALUE);
    if (pattern == nullptr || data == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    size_t slash = p.rfind(u'\\');
    std::u16string_view folder = slash == p.npos ? std::u16string_view() : p.substr(0, slash);
    std::u16string_view name = slash == p.npos ? p : p.substr(slash + 1);
    if (!folder.empty() && folder.back() == u'\\') return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    if (!name.empty() && !ValidComponent(name, true)) return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    auto find = std::make_shared<FindHandle>();
    find->pattern = std::u16string(p);
    {
        State& s = S();
        std::lock_guard lock(s.mu);
        if (!s.attached) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
        // A walk starts a search in every folder it enters: where the indexes of the folders it left
        // are let go.
        TrimIndexes();
        Target t;
        if (DWORD e = Resolve(folder, t)) return Fail(e, INVALID_HANDLE_VALUE);
        if (!t.IsDir()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        if (name.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        std::u16string folded = sim::Fold(name);
        if (!t.root) find->prefix = t.key;
        // A plain name is looked up in the index; a pattern goes through the folder's listing.
        const bool pattern = AnyWildcard(folded);
        std::shared_ptr<Volume> volume;
        std::string rel;
        Dir* dir = DirOf(t, volume, rel, !pattern);
        if (dir == nullptr) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        if (!pattern) {
            auto one = std::make_shared<Listing>();
            if (auto it = dir->entries.find(folded); it != dir->entries.end())
                one->Add(it->first, it->second.name, it->second.host, it->second.dir, it->second.mount);
            find->listing = std::move(one);
            find->all = true;
        } else {
            find->listing = ListingOf(*dir, *volume, rel, t.root);
            if (!find->listing) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
            // "*" and "*.*" match every name: no matching per entry.
            find->all = folded == u"*" || folded == u"*.*";
            if (!find->all) {
                const std::u16string_view tail = std::u16string_view(folded).substr(1);
                const bool starTail = folded[0] == u'*' && !AnyWildcard(tail);
                const Listing& l = *find->listing;
                for (size_t i = 0; i < l.items.size(); ++i) {
                    const std::u16string_view key = l.Folded(l.items[i]);
                    if (starTail ? MatchesStarTail(tail, key) : PatternMatches(folded, key))
                        find->matches.push_back(static_cast<uint32_t>(i));
                }
            }
        }
        find->generation = s.generation.load();
        find->card = s.card;
        // Its own descriptor of the folder: the cache may drop the shared one while the search runs.
        int folder = FolderFd(*dir, *volume, rel);
        find->dirFd = folder < 0 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (find->dirFd < 0) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        if (!NextItem(*find, *data)) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    return sim::RegisterHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    auto find = SearchOf(handle);
    if (!find) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (DWORD e = sim::faults::Check("FindNextFileW", find->pattern)) return Fail(e, FALSE);
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (find->generation != s.generation.load()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!NextItem(*find, *data)) return Fail(ERROR_NO_MORE_FILES, FALSE);
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    auto find = SearchOf(handle);
    if (!find) return Fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD e = sim::faults::Check("FindClose", find->pattern);
    sim::ReleaseHandle(handle); // the enumeration ends either way
    return e != 0 ? Fail(e, FALSE) : TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("GetFileAttributesW", p)) return Fail(e, INVALID_FILE_ATTRIBUTES);
    std::lock_guard lock(S().mu);
    Target t;
    if (DWORD e = ResolveExisting(p, t)) return Fail(e, INVALID_FILE_ATTRIBUTES);
    return AttributesOf(t.entry, t.root, t.key);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("SetFileAttributesW", p)) return Fail(e, FALSE);
    std::lock_guard lock(S().mu);
    Target t;
    if (DWORD e = ResolveExisting(p, t)) return Fail(e, FALSE);
    if (t.root || t.IsMount()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    DWORD keep = ExtraAttributes(t.key) & ~kSettableAttributes; // in-ROM and the like stay
    SetExtraAttributes(t.key, t.path, (attributes & kSettableAttributes) | keep);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("DeleteFileW", p)) return Fail(e, FALSE);
    std::lock_guard lock(S().mu);
    Target t;
    if (DWORD e = ResolveExisting(p, t)) return Fail(e, FALSE);
    if (t.IsDir()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (ExtraAttributes(t.key) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM))
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (DWORD e = UnlinkLocked(t)) return Fail(e, FALSE);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("CreateDirectoryW", p)) return Fail(e, FALSE);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return Fail(ERROR_NOT_READY, FALSE);
    TrimIndexes(); // a restore makes folder after folder
    HandOverRemovals();
    Target t;
    if (DWORD e = Resolve(p, t)) return Fail(e, FALSE);
    if (t.Exists()) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    Place parent;
    if (!PlaceOf(t, parent) || mkdirat(parent.fd, parent.name.c_str(), 0755) != 0)
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno), FALSE);
    s.lastParent.Forget();
    Entry& e = t.parent->entries[t.folded];
    e = Entry{};
    e.name = t.name;
    e.host = sim::ToUtf8(t.name);
    e.dir = true;
    e.sub = std::make_unique<Dir>();
    MarkLoaded(*e.sub);
    EraseMeta(t.key);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("RemoveDirectoryW", p)) return Fail(e, FALSE);
    State& s = S();
    std::lock_guard lock(s.mu);
    Target t;
    if (DWORD e = ResolveExisting(p, t)) return Fail(e, FALSE);
    if (t.root || t.IsMount()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (!t.IsDir()) return Fail(ERROR_DIRECTORY, FALSE);
    if (ExtraAttributes(t.key) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM))
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::shared_ptr<Volume> volume;
    std::string rel;
    Dir* dir = DirOf(t, volume, rel);
    if (dir != nullptr && !dir->entries.empty()) return Fail(ERROR_DIR_NOT_EMPTY, FALSE);
    Place parent;
    if (!PlaceOf(t, parent)) return Fail(ErrorFromErrno(errno), FALSE);
    // A folder whose files were just hidden cannot go at once: the host is not asked to try.
    const bool hidden = dir != nullptr && dir->removals != nullptr;
    if (hidden || unlinkat(parent.fd, parent.name.c_str(), AT_REMOVEDIR) != 0) {
        int err = hidden ? ENOTEMPTY : errno;
        // Files deleted from it may still be going on the host: then the folder goes behind them.
        if ((err == ENOTEMPTY || err == EEXIST) && dir != nullptr) {
            int folder = FolderFd(*dir, *volume, rel);
            if (folder >= 0 && OnlyHiddenEntries(folder) && PlaceOf(t, parent))
                err = RemoveInBackground(*t.parent, parent.fd, parent.name, true, nullptr, 0);
        }
        if (err != 0)
            return Fail(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(err), FALSE);
    }
    EraseMeta(t.key);
    s.lastParent.Forget();
    t.parent->entries.erase(t.folded);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR source, LPCWSTR target, BOOL failIfExists) {
    if (DWORD e = sim::faults::Check("CopyFileW", Arg(source))) return Fail(e, FALSE);
    if (source == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DWORD e = CopyFile(source, target, failIfExists != FALSE)) return Fail(e, FALSE);
    return TRUE;
}

BOOL MoveFileW(LPCWSTR source, LPCWSTR target) {
    if (DWORD e = sim::faults::Check("MoveFileW", Arg(source))) return Fail(e, FALSE);
    if (source == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    State& s = S();
    {
        std::lock_guard lock(s.mu);
        Target a, b;
        if (DWORD e = ResolveExisting(source, a)) return Fail(e, FALSE);
        if (DWORD e = Resolve(target, b)) return Fail(e, FALSE);
        if (a.root || a.IsMount()) return Fail(ERROR_ACCESS_DENIED, FALSE);
        if (b.trailingSlash && !a.IsDir()) return Fail(ERROR_INVALID_NAME, FALSE);
        bool sameEntry = b.entry != nullptr && b.entry == a.entry;
        if (b.root || (b.entry != nullptr && !sameEntry)) return Fail(ERROR_ALREADY_EXISTS, FALSE);
        if (ExtraAttributes(a.key) & FILE_ATTRIBUTE_INROM) return Fail(ERROR_ACCESS_DENIED, FALSE);
        if (a.IsDir() && (b.key == a.key || b.key.starts_with(a.key + u'\\')) && !sameEntry)
            return Fail(ERROR_ACCESS_DENIED, FALSE); // into itself
        if (a.volume == b.volume) {
            std::u16string toPath = b.path.substr(0, b.path.size() - b.name.size()) + b.given;
            if (sameEntry && b.given == a.name) return TRUE;
            std::string host = sim::ToUtf8(b.given);
            // Both folders' descriptors stay valid here: the cache keeps at least the last two asked for.
            Place from;
            int to = PlaceOf(a, from) ? FolderFd(*b.parent, *b.volume, b.parentRel) : -1;
            if (to < 0 || renameat2(from.fd, from.name.c_str(), to, host.c_str(), RENAME_NOREPLACE) != 0)
                return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno), FALSE);
            s.lastParent.Forget();
            if (a.IsDir()) {
                s.ForgetAllFacts();
            } else {
                s.ForgetFacts(a.key);
                s.ForgetFacts(b.key);
            }
            auto node = a.parent->entries.extract(a.folded);
            node.key() = b.folded;
            node.mapped().name = b.given;
            node.mapped().host = std::move(host);
            b.parent->entries.insert(std::move(node));
            RenameMeta(a.key, a.path, b.key, toPath, a.IsDir());
            // Open files follow by identity; only the names they report change.
            for (auto& [id, open] : s.open) {
                if (open->key == a.key || open->key.starts_with(a.key + u'\\')) {
                    open->key = b.key + open->key.substr(a.key.size());
                    if (open->path.size() >= a.path.size())
                        open->path = toPath + open->path.substr(a.path.size());
                }
            }
            return TRUE;
        }
        // Across volumes a file is copied and the original deleted; a folder cannot go.
        if (a.IsDir()) return Fail(ERROR_ACCESS_DENIED, FALSE);
        struct stat st;
        if (StatTarget(a, st) && IsOpen(st.st_dev, st.st_ino)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
    }
    if (DWORD e = CopyFile(source, target, true))
        return Fail(e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e, FALSE);
    std::lock_guard lock(s.mu);
    Target a;
    if (ResolveExisting(source, a) != 0) return TRUE; // gone meanwhile: the copy is what is left
    if (DWORD e = UnlinkLocked(a)) {
        Target b;
        if (Resolve(target, b) == 0 && b.entry != nullptr) UnlinkLocked(b);
        return Fail(e, FALSE);
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    std::u16string_view p = Arg(path);
    if (DWORD e = sim::faults::Check("GetDiskFreeSpaceExW", p)) return Fail(e, FALSE);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return Fail(ERROR_NOT_READY, FALSE);
    // The volume follows from the first component alone: the path itself need not exist.
    std::u16string_view rest = p;
    if (!rest.empty() && rest[0] == u'\\') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    std::shared_ptr<Volume> volume = s.store;
    for (size_t start = 0, index = 0; !rest.empty(); ++index) {
        size_t end = rest.find(u'\\', start);
        std::u16string_view comp = rest.substr(start, end == rest.npos ? rest.npos : end - start);
        if (!ValidComponent(comp, false)) return Fail(ERROR_INVALID_NAME, FALSE);
        if (index == 0 && s.card && sim::Fold(comp) == s.cardFolded) volume = s.card;
        if (end == rest.npos) break;
        start = end + 1;
    }
    uint64_t free = volume->Free(), capacity = volume->capacity.load();
    if (freeToCaller != nullptr) freeToCaller->QuadPart = free;
    if (totalFree != nullptr) totalFree->QuadPart = free;
    if (total != nullptr) total->QuadPart = capacity;
    return TRUE;
}

BOOL GetStoreInformation(LPSTORE_INFORMATION info) {
    if (DWORD e = sim::faults::Check("GetStoreInformation")) return Fail(e, FALSE);
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return Fail(ERROR_NOT_READY, FALSE);
    info->dwStoreSize = static_cast<DWORD>(std::min<uint64_t>(s.store->capacity.load(), 0xFFFFFFFFu));
    info->dwFreeSize = static_cast<DWORD>(std::min<uint64_t>(s.store->Free(), 0xFFFFFFFFu));
    return TRUE;
}
