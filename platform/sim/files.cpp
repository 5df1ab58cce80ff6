// The simulated file system's state: path resolution over per-folder indexes, the attributes the host
// cannot hold, the open-file table, and boot and shutdown.
#include "platform/sim/files_host.h"
#include "platform/sim/files_state.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim::files_impl {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

// Calls each(name, d_type) for every entry of an open folder but "." and "..", straight from
// getdents64 (no DIR stream: that would stat and flag the descriptor first). False on a read error.
template <class Each> bool ListFolder(int fd, Each&& each) {
    alignas(8) char buffer[32768];
    for (;;) {
        ssize_t n = getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            auto* de = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += de->d_reclen;
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            each(name, de->d_type);
        }
    }
}

// The bytes of the regular files below a folder: one listing of each folder and one stat of each file.
// A large tree's folders are shared out among a few threads, which start only once folders queue up, so
// that a small image costs no thread at all.
class TreeBytes {
  public:
    uint64_t Count(int rootFd) {
        std::vector<Subfolder> subfolders;
        total_ += CountFolder(std::make_shared<const Folder>(rootFd), subfolders);
        pending_ = std::move(subfolders);
        Work(true);
        for (auto& t : helpers_)
            t.join();
        return total_.load();
    }

  private:
    // The count is mostly the kernel's stat of every file, which scales with the threads that ask: up to
    // seven helpers, fewer on a host with fewer cores.
    static size_t MaxHelpers() {
        static const size_t max = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8) - 1;
        return max;
    }

    // An open folder, closed once it is listed and every subfolder queued by name in it is open.
    struct Folder {
        int fd;
        explicit Folder(int f) : fd(f) {}
        ~Folder() { close(fd); }
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
    };
    // A folder to count, queued by its name in its parent: a queued folder holds no descriptor of its
    // own, so that a folder of thousands of folders costs one descriptor, however the count is shared.
    // Taking the newest first keeps the count depth first, and the parents kept open few.
    struct Subfolder {
        std::shared_ptr<const Folder> parent;
        std::string name;
    };

    void Work(bool first) {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
            if (pending_.empty()) {
                ready_.notify_all(); // nothing left and nobody who could add more
                return;
            }
            Subfolder next = std::move(pending_.back());
            pending_.pop_back();
            ++busy_;
            // Another helper once the queue holds two folders for each thread already counting.
            if (first && pending_.size() >= 2 * (helpers_.size() + 1) && helpers_.size() < MaxHelpers()) {
                try {
                    helpers_.emplace_back([this] { Work(false); });
                } catch (const std::system_error&) {
                    // No thread to be had: the others count on without it.
                }
            }
            lock.unlock();
            std::vector<Subfolder> subfolders;
            uint64_t bytes = 0;
            int fd =
                openat(next.parent->fd, next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            next.parent.reset();
            if (fd >= 0) bytes = CountFolder(std::make_shared<const Folder>(fd), subfolders);
            lock.lock();
            total_ += bytes;
            for (auto& sub : subfolders)
                pending_.push_back(std::move(sub));
            --busy_;
            if (!subfolders.empty() || busy_ == 0) ready_.notify_all();
        }
    }

    static uint64_t CountFolder(const std::shared_ptr<const Folder>& folder,
                                std::vector<Subfolder>& subfolders) {
        uint64_t bytes = 0;
        ListFolder(folder->fd, [&](const char* name, unsigned char type) {
            struct stat st;
            if (IsHiddenHostName(name)) return RemoveLeftover(folder->fd, name);
            if (type == DT_DIR) return subfolders.push_back({folder, name});
            if (type != DT_REG && type != DT_UNKNOWN) return;
            if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISREG(st.st_mode))
                bytes += static_cast<uint64_t>(st.st_size);
            else if (S_ISDIR(st.st_mode))
                subfolders.push_back({folder, name});
        });
        return bytes;
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<Subfolder> pending_;
    size_t busy_ = 0;
    std::atomic<uint64_t> total_{0};
    std::vector<std::thread> helpers_;
};

std::shared_ptr<Volume> OpenVolume(const std::filesystem::path& host, uint64_t capacity) {
    int fd = open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto v = std::make_shared<Volume>();
    v->host = host.string();
    v->rootFd = fd;
    v->capacity = capacity;
    v->used = VolumeBytes(*v);
    return v;
}

void ResetLocked(State& s) {
    s.attached = false;
    s.generation.fetch_add(1);
    s.holds.clear();
    s.lastParent.Forget();
    s.open.clear();
    s.meta.clear();
    s.metaDirty = false;
    s.ForgetAllFacts();
    s.CloseIdle();
    s.root.Clear();
    s.store.reset();
    s.card.reset();
    s.cardOut.reset();
    s.cardName.clear();
    s.cardFolded.clear();
}

std::filesystem::path MetaFile() {
    return sim::ImageRoot() / "state" / "files.json";
}

bool LoadMeta(State& s, std::string* error) {
    std::ifstream in(MetaFile(), std::ios::binary);
    if (!in) return true; // a fresh image
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    auto damaged = [&](const std::string& why) {
        if (error) *error = "state/files.json: " + why;
        return false;
    };
    if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
    auto files = j.find("files");
    if (files == j.end()) return true;
    if (!files->is_object()) return damaged("\"files\" is not an object");
    for (auto& [path, value] : files->items()) {
        if (!value.is_object()) return damaged("entry for " + path + " is not an object");
        DWORD attributes = 0;
        uint64_t created = 0;
        if (auto a = value.find("attributes"); a != value.end()) {
            if (!a->is_number_unsigned()) return damaged("bad attributes for " + path);
            attributes = a->get<DWORD>();
        }
        if (auto c = value.find("created"); c != value.end()) {
            if (!c->is_number_unsigned()) return damaged("bad creation time for " + path);
            created = c->get<uint64_t>();
        }
        // An entry for a file that is gone (removed on the host) is dropped, so that a later file of the
        // same name does not inherit it.
        Target t;
        if (Resolve(FromUtf8(path), t) != 0 || !t.Exists() || t.root || t.IsMount()) {
            s.metaDirty = true;
            continue;
        }
        s.meta[t.key] = Meta{t.path, attributes, created};
    }
    return true;
}

void SaveMeta(State& s) {
    nlohmann::json files = nlohmann::json::object();
    for (auto& [key, m] : s.meta) {
        nlohmann::json e = {{"attributes", m.attributes}};
        if (m.created != 0) e["created"] = m.created;
        files[ToUtf8(m.path)] = std::move(e);
    }
    nlohmann::json j = {{"version", 1}, {"files", std::move(files)}};
    sim::WriteFileAtomically(MetaFile(), j.dump(1) + "\n");
    s.metaDirty = false;
}

DWORD AccessFromLetters(const std::string& letters) {
    DWORD v = 0;
    if (letters.find('r') != std::string::npos) v |= GENERIC_READ;
    if (letters.find('w') != std::string::npos) v |= GENERIC_WRITE;
    return v;
}

DWORD ShareFromLetters(const std::string& letters) {
    DWORD v = 0;
    if (letters.find('r') != std::string::npos) v |= FILE_SHARE_READ;
    if (letters.find('w') != std::string::npos) v |= FILE_SHARE_WRITE;
    return v;
}

bool LoadHolds(State& s, std::string* error) {
    auto& cfg = sim::DeviceConfig();
    auto procs = cfg.find("processes");
    if (procs == cfg.end() || procs->is_null()) return true;
    if (!procs->is_array()) {
        if (error) *error = "device.json: \"processes\" is not an array";
        return false;
    }
    for (auto& p : *procs) {
        if (!p.is_object()) continue;
        uint32_t id = p.value("id", 0u);
        auto files = p.find("openFiles");
        if (files == p.end() || !files->is_array()) continue;
        for (auto& f : *files) {
            if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
            std::string access = f.value("access", std::string("rw"));
            std::string share = f.value("share", std::string("rw"));
            std::shared_ptr<FileNode> node;
            uint64_t record = HoldLocked(FromUtf8(f["path"].get<std::string>()), AccessFromLetters(access),
                                         ShareFromLetters(share), false, node);
            if (record != 0) s.holds.push_back(Hold{id, node, record});
        }
    }
    return true;
}

} // namespace

bool OnlyHiddenEntries(int fd) {
    int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return false;
    bool only = true;
    const bool read =
        ListFolder(listed, [&](const char* name, unsigned char) { only &= IsHiddenHostName(name); });
    close(listed);
    return read && only;
}

void RemoveLeftover(int fd, const char* name) {
    if (unlinkat(fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    int folder = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    // Everything below a hidden folder was removed by the phone.
    std::vector<std::string> names;
    ListFolder(folder, [&](const char* entry, unsigned char) { names.emplace_back(entry); });
    for (const auto& entry : names)
        RemoveLeftover(folder, entry.c_str());
    close(folder);
    unlinkat(fd, name, AT_REMOVEDIR);
}

uint64_t VolumeBytes(const Volume& volume) {
    int fd = openat(volume.rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : TreeBytes().Count(fd);
}

uint64_t HoldLocked(std::u16string_view path, DWORD access, DWORD share, bool checkShare,
                    std::shared_ptr<FileNode>& node) {
    Target t;
    if (Resolve(path, t) != 0 || t.entry == nullptr || t.entry->dir) return 0;
    S().ForgetFacts(t.key);
    struct stat st;
    if (!StatTarget(t, st) || !S_ISREG(st.st_mode)) return 0;
    node = NodeFor(st, t);
    if (checkShare && !ShareCompatible(*node, access, share)) return 0;
    return AddOpen(node, access, share);
}

void State::NoteFacts(const std::u16string& key, const struct stat& st) {
    Facts& f = facts[PathHash()(key) % kFacts];
    f.round = factsRound;
    f.key.assign(key);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = static_cast<uint64_t>(st.st_size);
}

const State::Facts* State::KnownFacts(const std::u16string& key) const {
    const Facts& f = facts[PathHash()(key) % kFacts];
    return f.round == factsRound && SameText(f.key, key) ? &f : nullptr;
}

void State::ForgetFacts(const std::u16string& key) {
    Facts& f = facts[PathHash()(key) % kFacts];
    if (SameText(f.key, key)) f.round = 0;
}

int State::KeepIdle(dev_t dev, ino_t ino, int fd) {
    int evicted = -1;
    if (idleFds.size() >= kIdleFds) {
        evicted = idleFds.front().fd;
        idleFds.erase(idleFds.begin());
    }
    idleFds.push_back(IdleFd{dev, ino, fd});
    return evicted;
}

int State::TakeIdle(dev_t dev, ino_t ino) {
    for (auto it = idleFds.rbegin(); it != idleFds.rend(); ++it) {
        if (it->dev == dev && it->ino == ino) {
            int fd = it->fd;
            idleFds.erase(std::next(it).base());
            return fd;
        }
    }
    return -1;
}

void State::CloseIdle() {
    for (auto& idle : idleFds)
        close(idle.fd);
    idleFds.clear();
}

State& S() {
    static State* state = new State; // never destroyed: handles may close during static destruction
    return *state;
}

Dir::~Dir() {
    DropFd();
    Unlist();
}

void Dir::Unlist() {
    if (!listed) return;
    S().loadedDirs.erase(loadedAt);
    listed = false;
}

void Dir::DropFd() {
    removals.reset();
    if (fd < 0) return;
    close(fd);
    fd = -1;
    S().folderFds.erase(recent);
}

void Dir::Clear() {
    S().lastParent.Forget();
    DropFd();
    entries.clear();
    listing.reset();
    loaded = false;
    Unlist();
}

void TrimIndexes() {
    State& s = S();
    while (s.loadedDirs.size() > State::kLoadedDirs)
        s.loadedDirs.back()->Clear();
}

Volume::~Volume() {
    if (rootFd >= 0) close(rootFd);
}

bool Volume::Reserve(uint64_t bytes) {
    uint64_t u = used.load(std::memory_order_relaxed);
    do {
        uint64_t cap = capacity.load(std::memory_order_relaxed);
        if (u > cap || bytes > cap - u) return false;
    } while (!used.compare_exchange_weak(u, u + bytes, std::memory_order_relaxed));
    return true;
}

void Volume::Release(uint64_t bytes) {
    uint64_t u = used.load(std::memory_order_relaxed);
    while (!used.compare_exchange_weak(u, u > bytes ? u - bytes : 0, std::memory_order_relaxed)) {
    }
}

uint64_t Volume::Free() const {
    uint64_t u = used.load(std::memory_order_relaxed), cap = capacity.load(std::memory_order_relaxed);
    return u >= cap ? 0 : cap - u;
}

bool ValidComponent(std::u16string_view name, bool pattern) {
    if (name.empty() || name == u"." || name == u"..") return false;
    // The refused units below 64 as bits of one word: the controls and '/', and '*' and '?' unless
    // `pattern`; above them only '\\'.
    constexpr uint64_t kAlways = 0xFFFFFFFFull | (uint64_t(1) << u'/');
    constexpr uint64_t kWildcards = (uint64_t(1) << u'*') | (uint64_t(1) << u'?');
    const uint64_t refused = pattern ? kAlways : kAlways | kWildcards;
    for (char16_t c : name) {
        if (c < 64 ? (refused >> c) & 1 : c == u'\\') return false;
    }
    return true;
}

std::string JoinRel(const std::string& rel, const std::string& name) {
    return rel == "." ? name : rel + "/" + name;
}

namespace {

// The folded key of an ASCII host name that is a valid phone name, in `folded`. False, with `folded`
// unspecified, for a name that is not ASCII (it needs the converter and full case folding) or that no
// phone path can spell; ValidComponent says which.
bool AsciiFoldedName(std::string_view host, std::u16string& folded) {
    if (host.empty() || host == "." || host == "..") return false;
    constexpr uint64_t kRefused =
        0xFFFFFFFFull | (uint64_t(1) << '/') | (uint64_t(1) << '*') | (uint64_t(1) << '?');
    folded.resize(host.size());
    for (size_t i = 0; i < host.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c >= 0x80 || (c < 64 ? (kRefused >> c) & 1 : c == '\\')) return false;
        folded[i] = c >= 'A' && c <= 'Z' ? char16_t(c + 32) : char16_t(c);
    }
    return true;
}

} // namespace

void Listing::Add(std::u16string_view foldedName, std::u16string_view name, std::string_view host, bool isDir,
                  bool isMount) {
    Item item;
    item.nameAt = static_cast<uint32_t>(names.size());
    item.nameLength = static_cast<uint32_t>(name.size());
    names += name;
    item.foldedAt = static_cast<uint32_t>(folded.size());
    item.foldedLength = static_cast<uint32_t>(foldedName.size());
    folded += foldedName;
    item.hostAt = static_cast<uint32_t>(hosts.size());
    item.hostLength = static_cast<uint32_t>(host.size());
    hosts += host;
    hosts += '\0';
    item.dir = isDir;
    item.mount = isMount;
    items.push_back(item);
}

namespace {

// Lists a host folder as the phone sees it: null when the folder cannot be read. The store's root leaves
// out a host entry of the card folder's name (the card is mounted there).
std::shared_ptr<Listing> ListHost(Dir& dir, Volume& volume, const std::string& rel, bool storeRoot) {
    State& s = S();
    int base = FolderFd(dir, volume, rel);
    int fd = base < 0 ? -1 : openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Gathered in the thread's own listing, which keeps its room from folder to folder; the folder's
    // listing is a copy of it that takes only the room it needs.
    static thread_local Listing scratch;
    Listing& l = scratch;
    l.names.clear();
    l.folded.clear();
    l.hosts.clear();
    l.items.clear();
    static thread_local std::u16string folded, converted;
    // A host error partway through leaves the entries read so far, as the end of the listing would.
    ListFolder(fd, [&](const char* hostName, unsigned char type) {
        bool isDir;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, hostName, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // Symbolic links, devices and the like are not part of the phone: they stay invisible, so no
        // path ever leads through them.
        if (type == DT_DIR) {
            isDir = true;
        } else if (type == DT_REG) {
            isDir = false;
        } else {
            return;
        }
        const std::string_view host(hostName);
        // Most host names are ASCII, whose units are their bytes: the folded key is made straight from
        // them, and the stored name is the host's bytes.
        if (AsciiFoldedName(host, folded)) {
            converted.assign(host.begin(), host.end());
        } else {
            converted = FromUtf8(host);
            if (!ValidComponent(converted, false)) return; // a host name no phone path can spell
            FoldInto(converted, folded);
        }
        if (storeRoot && s.card && SameText(folded, s.cardFolded)) return;
        l.Add(folded, converted, host, isDir, false);
    });
    close(fd);
    // The index's order; of two host names that differ only in case the phone sees one, always the same
    // one: the first by its bytes.
    const char16_t* const folds = l.folded.data();
    const char* const hosts = l.hosts.data();
    std::sort(l.items.begin(), l.items.end(), [folds, hosts](const Listing::Item& a, const Listing::Item& b) {
        if (int c = CodePointLess::Compare(folds + a.foldedAt, a.foldedLength, folds + b.foldedAt,
                                           b.foldedLength))
            return c < 0;
        return std::string_view(hosts + a.hostAt, a.hostLength) <
               std::string_view(hosts + b.hostAt, b.hostLength);
    });
    l.items.erase(std::unique(l.items.begin(), l.items.end(),
                              [&l](const Listing::Item& a, const Listing::Item& b) {
                                  return SameText(l.Folded(a), l.Folded(b));
                              }),
                  l.items.end());
    return std::make_shared<Listing>(l);
}

// Puts a folder among State::loadedDirs, or first among them.
void KeepRecent(Dir& dir) {
    State& s = S();
    if (&dir == &s.root) return;
    if (dir.listed) {
        s.loadedDirs.splice(s.loadedDirs.begin(), s.loadedDirs, dir.loadedAt);
        return;
    }
    s.loadedDirs.push_front(&dir);
    dir.loadedAt = s.loadedDirs.begin();
    dir.listed = true;
}

} // namespace

bool EnsureLoaded(Dir& dir, Volume& volume, const std::string& rel, bool storeRoot) {
    State& s = S();
    if (dir.loaded) {
        KeepRecent(dir);
        return true;
    }
    std::shared_ptr<const Listing> listing = std::move(dir.listing);
    if (!listing) listing = ListHost(dir, volume, rel, storeRoot);
    if (!listing) return false;
    dir.entries.clear();
    // The listing is in the index's order: each entry goes in at the end, without a search.
    const Listing& l = *listing;
    for (const Listing::Item& item : l.items) {
        auto it = dir.entries.emplace_hint(dir.entries.end(), std::piecewise_construct,
                                           std::forward_as_tuple(l.Folded(item)), std::forward_as_tuple());
        Entry& e = it->second;
        e.name.assign(l.Name(item));
        e.host.assign(l.Host(item));
        e.dir = item.dir;
    }
    if (storeRoot && s.card) {
        Entry& card = dir.entries[s.cardFolded];
        card.name = s.cardName;
        card.host.clear();
        card.dir = true;
        card.mount = true;
        if (!card.sub) card.sub = std::make_unique<Dir>();
    }
    MarkLoaded(dir);
    return true;
}

std::shared_ptr<const Listing> ListingOf(Dir& dir, Volume& volume, const std::string& rel, bool storeRoot) {
    State& s = S();
    // The root's index is always kept, with the card in it.
    if (&dir == &s.root && !EnsureLoaded(dir, volume, rel, storeRoot)) return nullptr;
    if (dir.loaded) {
        KeepRecent(dir);
        auto listing = std::make_shared<Listing>();
        size_t nameUnits = 0, foldedUnits = 0, hostBytes = 0;
        for (const auto& [key, e] : dir.entries) {
            nameUnits += e.name.size();
            foldedUnits += key.size();
            hostBytes += e.host.size() + 1;
        }
        listing->items.reserve(dir.entries.size());
        listing->names.reserve(nameUnits);
        listing->folded.reserve(foldedUnits);
        listing->hosts.reserve(hostBytes);
        for (const auto& [key, e] : dir.entries)
            listing->Add(key, e.name, e.host, e.dir, e.mount);
        return listing;
    }
    if (!dir.listing) {
        dir.listing = ListHost(dir, volume, rel, storeRoot);
        if (!dir.listing) return nullptr;
    }
    KeepRecent(dir);
    return dir.listing;
}

void MarkLoaded(Dir& dir) {
    dir.loaded = true;
    dir.listing.reset();
    KeepRecent(dir);
}

void Target::Reset() {
    root = false;
    parent = nullptr;
    entry = nullptr;
    for (std::u16string* text : {&name, &given, &folded, &path, &key})
        text->clear();
    volume.reset();
    entryVolume.reset();
    parentRel.clear();
    rel.clear();
    trailingSlash = false;
}

namespace {

// The final component of a path in the folder `dir` (at `rel` of `volume`) that the components before it
// led to; t.key and t.path hold that folder's paths (empty for the root).
DWORD ResolveFinal(std::u16string_view comp, Dir& dir, const std::string& rel,
                   const std::shared_ptr<Volume>& volume, bool storeRoot, Target& t) {
    State& s = S();
    if (!EnsureLoaded(dir, *volume, rel, storeRoot)) return ERROR_PATH_NOT_FOUND;
    t.volume = volume;
    FoldInto(comp, t.folded);
    ParentCache& cache = s.lastParent;
    const bool cached = cache.valid && cache.dir == &dir;
    auto it = dir.entries.end();
    if (cached && cache.hasLastFound) {
        if (auto next = std::next(cache.lastFound); next != it && SameText(next->first, t.folded))
            it = next;
        else if (SameText(cache.lastFound->first, t.folded))
            it = cache.lastFound;
    }
    if (it == dir.entries.end()) it = dir.entries.find(t.folded);
    if (cached && it != dir.entries.end()) {
        cache.lastFound = it;
        cache.hasLastFound = true;
    }
    Entry* e = it == dir.entries.end() ? nullptr : &it->second;
    t.key += u'\\';
    t.key += t.folded;
    t.path += u'\\';
    t.path += e != nullptr ? std::u16string_view(e->name) : comp;
    t.parent = &dir;
    t.entry = e;
    t.given.assign(comp);
    t.name = e != nullptr ? e->name : t.given;
    t.parentRel = rel;
    if (e != nullptr && e->mount) {
        t.entryVolume = s.card;
        t.rel = ".";
    } else {
        // Built in the target's own string, which keeps its room from call to call.
        t.entryVolume = volume;
        t.rel.clear();
        if (rel != ".") {
            t.rel += rel;
            t.rel += '/';
        }
        if (e != nullptr)
            t.rel += e->host;
        else
            t.rel += ToUtf8(comp);
    }
    return 0;
}

} // namespace

DWORD Resolve(std::u16string_view path, Target& t) {
    State& s = S();
    t.Reset();
    t.volume = s.store;
    t.entryVolume = s.store;
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
        if (path.empty()) return ERROR_INVALID_NAME;
        t.trailingSlash = true;
    }
    if (path.empty()) {
        t.root = true;
        t.path = u"\\";
        t.rel = ".";
        return 0;
    }
    const size_t lastSlash = path.rfind(u'\\');
    ParentCache& cache = s.lastParent;
    if (cache.valid && lastSlash != path.npos && path.substr(0, lastSlash) == cache.prefix &&
        ValidComponent(path.substr(lastSlash + 1), false)) {
        t.key = cache.key;
        t.path = cache.path;
        return ResolveFinal(path.substr(lastSlash + 1), *cache.dir, cache.rel, cache.volume, false, t);
    }
    // Every component is checked before any lookup, so that a bad name is reported as such even behind
    // a missing folder.
    for (size_t start = 0;;) {
        size_t end = path.find(u'\\', start);
        if (!ValidComponent(path.substr(start, end == path.npos ? path.npos : end - start), false))
            return ERROR_INVALID_NAME;
        if (end == path.npos) break;
        start = end + 1;
    }
    Dir* dir = &s.root;
    std::string rel = ".";
    rel.reserve(path.size() * 3); // the host names in UTF-8: at most three bytes per unit
    bool storeRoot = true;
    t.key.reserve(path.size() + 1);
    t.path.reserve(path.size() + 1);
    for (size_t start = 0;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view comp = path.substr(start, end == path.npos ? path.npos : end - start);
        if (end == path.npos) {
            if (start != 0) {
                ++cache.epoch;
                cache.hasLastFound = false;
                cache.valid = true;
                cache.prefix = path.substr(0, lastSlash);
                cache.dir = dir;
                cache.volume = t.volume;
                cache.rel = rel;
                cache.key = t.key;
                cache.path = t.path;
            }
            return ResolveFinal(comp, *dir, rel, t.volume, storeRoot, t);
        }
        if (!EnsureLoaded(*dir, *t.volume, rel, storeRoot)) return ERROR_PATH_NOT_FOUND;
        // Folded into a string of the thread's that keeps its room from call to call.
        static thread_local std::u16string folded;
        FoldInto(comp, folded);
        auto it = dir->entries.find(folded);
        Entry* e = it == dir->entries.end() ? nullptr : &it->second;
        t.key += u'\\';
        t.key += folded;
        t.path += u'\\';
        t.path += e != nullptr ? std::u16string_view(e->name) : comp;
        if (e == nullptr || !e->dir) return ERROR_PATH_NOT_FOUND;
        if (e->mount) {
            t.volume = s.card;
            rel = ".";
        } else if (rel == ".") {
            rel = e->host;
        } else {
            rel += '/';
            rel += e->host;
        }
        if (!e->sub) e->sub = std::make_unique<Dir>();
        dir = e->sub.get();
        storeRoot = false;
        start = end + 1;
    }
}

Dir* DirOf(const Target& t, std::shared_ptr<Volume>& volume, std::string& rel, bool load) {
    State& s = S();
    Dir* dir;
    if (t.root) {
        dir = &s.root;
    } else {
        if (!t.entry->sub) t.entry->sub = std::make_unique<Dir>();
        dir = t.entry->sub.get();
    }
    volume = t.entryVolume;
    rel = t.rel;
    if (load && !EnsureLoaded(*dir, *volume, rel, t.root)) return nullptr;
    return dir;
}

const Meta* MetaOf(const std::u16string& key) {
    State& s = S();
    if (s.meta.empty()) return nullptr; // most images: no hashing of the path at all
    auto it = s.meta.find(key);
    return it == s.meta.end() ? nullptr : &it->second;
}

DWORD ExtraAttributes(const std::u16string& key) {
    const Meta* m = MetaOf(key);
    return m != nullptr ? m->attributes : 0;
}

DWORD AttributesOf(const Entry* entry, bool root, const std::u16string& key) {
    if (root) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD a = entry->dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (entry->mount) {
        a |= FILE_ATTRIBUTE_MOUNTED_VOLUME;
    } else {
        a |= ExtraAttributes(key);
    }
    return a != 0 ? a : FILE_ATTRIBUTE_NORMAL;
}

void SetExtraAttributes(const std::u16string& key, const std::u16string& path, DWORD bits) {
    State& s = S();
    auto it = s.meta.find(key);
    if (it == s.meta.end()) {
        if (bits == 0) return;
        s.meta.emplace(key, Meta{path, bits, 0});
    } else {
        if (it->second.attributes == bits && it->second.path == path) return;
        it->second.attributes = bits;
        it->second.path = path;
        if (bits == 0 && it->second.created == 0) s.meta.erase(it);
    }
    s.metaDirty = true;
}

uint64_t CreatedOf(const std::u16string& key) {
    const Meta* m = MetaOf(key);
    return m != nullptr ? m->created : 0;
}

void SetCreated(const std::u16string& key, const std::u16string& path, uint64_t created) {
    State& s = S();
    Meta& m = s.meta[key];
    m.path = path;
    m.created = created;
    s.metaDirty = true;
}

void RenameMeta(const std::u16string& fromKey, const std::u16string& fromPath, const std::u16string& toKey,
                const std::u16string& toPath, bool folder) {
    State& s = S();
    std::vector<std::pair<std::u16string, Meta>> moved;
    if (auto it = s.meta.find(fromKey); it != s.meta.end()) {
        moved.emplace_back(toKey, Meta{toPath, it->second.attributes, it->second.created});
        s.meta.erase(it);
    }
    // Everything below a moved folder (a walk over the whole map: folders move seldom, lookups by path
    // happen for every file).
    std::u16string prefix = fromKey + u'\\';
    for (auto it = s.meta.begin(); folder && it != s.meta.end();) {
        if (!it->first.starts_with(prefix)) {
            ++it;
            continue;
        }
        Meta m = it->second;
        if (m.path.size() >= fromPath.size()) m.path = toPath + m.path.substr(fromPath.size());
        moved.emplace_back(toKey + it->first.substr(fromKey.size()), std::move(m));
        it = s.meta.erase(it);
    }
    for (auto& [key, m] : moved)
        s.meta[key] = std::move(m);
    if (!moved.empty()) s.metaDirty = true;
}

void EraseMeta(const std::u16string& key) {
    State& s = S();
    if (s.meta.erase(key) != 0) s.metaDirty = true;
}

std::shared_ptr<FileNode> FindOpen(dev_t dev, ino_t ino) {
    State& s = S();
    auto it = s.open.find({dev, ino});
    return it == s.open.end() ? nullptr : it->second;
}

bool IsOpen(dev_t dev, ino_t ino) {
    return FindOpen(dev, ino) != nullptr;
}

std::shared_ptr<FileNode> NodeFor(const struct stat& st, const Target& t) {
    if (auto node = FindOpen(st.st_dev, st.st_ino)) return node;
    auto node = Kept<FileNode>::Give();
    node->dev = st.st_dev;
    node->ino = st.st_ino;
    node->generation = S().generation.load();
    node->volume = t.entryVolume;
    node->key.assign(t.key);
    node->path.assign(t.path);
    node->size.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
    node->pendingWrite.store(0, std::memory_order_relaxed);
    node->unstamped.store(false, std::memory_order_relaxed);
    return node;
}

bool ShareCompatible(const FileNode& node, DWORD access, DWORD share) {
    constexpr DWORD kData = GENERIC_READ | GENERIC_WRITE;
    // An open for neither reading nor writing (attributes only) neither needs nor grants sharing.
    if ((access & kData) == 0) return true;
    for (const OpenRecord& r : node.opens) {
        if ((r.access & kData) == 0) continue;
        if ((access & GENERIC_READ) && !(r.share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(r.share & FILE_SHARE_WRITE)) return false;
        if ((r.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((r.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

uint64_t AddOpen(const std::shared_ptr<FileNode>& node, DWORD access, DWORD share) {
    State& s = S();
    uint64_t id = s.nextRecord++;
    node->opens.push_back(OpenRecord{id, access, share});
    const std::pair<dev_t, ino_t> identity{node->dev, node->ino};
    auto at = s.open.lower_bound(identity);
    if (at != s.open.end() && at->first == identity) return id;
    if (s.spareOpen.empty()) {
        s.open.emplace_hint(at, identity, node);
    } else {
        s.spareOpen.key() = identity;
        s.spareOpen.mapped() = node;
        s.open.insert(at, std::move(s.spareOpen));
    }
    return id;
}

void RemoveOpenLocked(const std::shared_ptr<FileNode>& node, uint64_t record) {
    State& s = S();
    if (node->generation != s.generation.load()) return; // the image was detached meanwhile
    auto& opens = node->opens;
    auto r = std::find_if(opens.begin(), opens.end(), [&](const OpenRecord& o) { return o.id == record; });
    if (r != opens.end()) opens.erase(r);
    if (!opens.empty()) return;
    auto it = s.open.find({node->dev, node->ino});
    if (it == s.open.end() || it->second != node) return;
    auto entry = s.open.extract(it);
    entry.mapped().reset(); // the caller still holds the node
    if (s.spareOpen.empty()) s.spareOpen = std::move(entry);
}

void RemoveOpen(const std::shared_ptr<FileNode>& node, uint64_t record) {
    std::lock_guard lock(S().mu);
    RemoveOpenLocked(node, record);
}

namespace {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, when the kernel (or a container's syscall filter)
// allows it: asked once with a harmless open of a volume's root.
bool HaveOpenat2(int rootFd) {
    static const bool have = [rootFd] {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, rootFd, ".", &how, sizeof how);
        if (fd < 0) return false;
        close(static_cast<int>(fd));
        return true;
    }();
    return have;
}

// Without openat2: one component at a time, none of them followed if it is a link.
int OpenByComponents(int rootFd, const std::string& rel, int flags, mode_t mode) {
    int dir = rootFd;
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (comp.empty() || comp == "..") {
            if (dir != rootFd) close(dir);
            errno = EACCES;
            return -1;
        }
        if (slash == std::string::npos) {
            int fd = openat(dir, comp.c_str(), flags, mode);
            int err = errno;
            if (dir != rootFd) close(dir);
            errno = err;
            return fd;
        }
        int next = openat(dir, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        if (dir != rootFd) close(dir);
        if (next < 0) {
            errno = err == ENOTDIR ? ELOOP : err;
            return -1;
        }
        dir = next;
        start = slash + 1;
    }
}

} // namespace

int OpenBeneath(const Volume& volume, const std::string& rel, int flags, mode_t mode) {
    // Every symbolic link and every path that would leave the volume's folder is refused, whatever the
    // host did to the image behind the index's back.
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (rel == ".") return openat(volume.rootFd, ".", flags, mode);
    if (HaveOpenat2(volume.rootFd)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(syscall(SYS_openat2, volume.rootFd, rel.c_str(), &how, sizeof how));
    }
    return OpenByComponents(volume.rootFd, rel, flags, mode);
}

int FolderFd(Dir& dir, const Volume& volume, const std::string& rel) {
    if (rel == ".") return volume.rootFd;
    State& s = S();
    if (dir.fd >= 0) {
        s.folderFds.splice(s.folderFds.begin(), s.folderFds, dir.recent);
        return dir.fd;
    }
    int fd = OpenBeneath(volume, rel, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    while (s.folderFds.size() >= State::kFolderFds)
        s.folderFds.back()->DropFd();
    s.folderFds.push_front(&dir);
    dir.recent = s.folderFds.begin();
    dir.fd = fd;
    return fd;
}

bool PlaceOf(const Target& t, Place& p) {
    if (t.root || t.IsMount()) {
        p.fd = t.entryVolume->rootFd;
        p.name = ".";
        return true;
    }
    p.fd = FolderFd(*t.parent, *t.volume, t.parentRel);
    if (p.fd < 0) return false;
    size_t slash = t.rel.rfind('/');
    p.name.assign(t.rel, slash == std::string::npos ? 0 : slash + 1);
    return true;
}

bool PlaceInLastFolder(std::u16string_view path, Place& p, bool& found) {
    ParentCache& cache = S().lastParent;
    if (!cache.valid) return false;
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    const size_t lastSlash = path.rfind(u'\\');
    if (lastSlash == path.npos || path.substr(0, lastSlash) != cache.prefix) return false;
    // The path's components were checked when it was resolved; only the folder's index may need loading.
    const std::u16string_view comp = path.substr(lastSlash + 1);
    if (comp.empty() || !EnsureLoaded(*cache.dir, *cache.volume, cache.rel, false)) return false;
    static thread_local std::u16string folded;
    FoldInto(comp, folded);
    auto it = cache.dir->entries.find(folded);
    found = it != cache.dir->entries.end() && !it->second.dir;
    if (!found) return true;
    // A folder the cache names is never the root, so its entries are never the card's own folder.
    p.fd = FolderFd(*cache.dir, *cache.volume, cache.rel);
    p.name = it->second.host;
    return true;
}

int OpenIn(int dirFd, const std::string& name, int flags, mode_t mode) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (name == ".") return openat(dirFd, ".", flags, mode);
    if (name.empty() || name == ".." || name.find('/') != std::string::npos) {
        errno = EACCES;
        return -1;
    }
    // One name with O_NOFOLLOW cannot leave the folder, and a link there fails with ELOOP as under
    // openat2; only O_PATH and O_DIRECTORY opens of a link would answer differently from it.
    if (!(flags & (O_PATH | O_DIRECTORY))) return openat(dirFd, name.c_str(), flags, mode);
    if (HaveOpenat2(dirFd)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
    }
    return openat(dirFd, name.c_str(), flags, mode);
}

bool StatTarget(const Target& t, struct stat& st) {
    Place p;
    return PlaceOf(t, p) && fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void StampByName(const FileNode& node, uint64_t ft) {
    Target t;
    if (Resolve(node.path, t) != 0 || t.entry == nullptr) return;
    Place place;
    struct stat st;
    if (!PlaceOf(t, place) || fstatat(place.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != node.dev || st.st_ino != node.ino)
        return;
    struct timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(ft)};
    utimensat(place.fd, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

uint64_t FileTimeFromTimespec(const struct timespec& ts) {
    int64_t v = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kUnixEpochAsFileTime;
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

struct timespec TimespecFromFileTime(uint64_t ft) {
    int64_t v = static_cast<int64_t>(ft) - kUnixEpochAsFileTime;
    int64_t sec = v / 10000000, rest = v % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --sec;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

uint64_t ToU64(FILETIME ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
FILETIME ToFileTime(uint64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
uint64_t NowFt() {
    return ToU64(sim::clock::NowFileTime());
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
    case EXDEV:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

uint64_t LastWriteOf(const struct stat& st) {
    if (auto node = FindOpen(st.st_dev, st.st_ino)) {
        if (uint64_t pending = node->pendingWrite.load()) return pending;
    }
    return FileTimeFromTimespec(st.st_mtim);
}

} // namespace sim::files_impl

namespace sim::internal {

bool FilesBoot(std::string* error) {
    using namespace sim::files_impl;
    State& s = S();
    std::lock_guard lock(s.mu);
    ResetLocked(s);
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        ResetLocked(s);
        return false;
    };
    uint64_t storeCapacity = 64ull << 20, cardCapacity = 1ull << 30;
    bool cardPresent = false;
    std::string cardFolder = "miniSDｶｰﾄﾞ";
    try {
        const auto& cfg = sim::DeviceConfig();
        if (auto st = cfg.find("store"); st != cfg.end() && st->is_object())
            storeCapacity = st->value("capacity", storeCapacity);
        if (auto c = cfg.find("card"); c != cfg.end() && c->is_object()) {
            cardPresent = c->value("present", false);
            cardCapacity = c->value("capacity", cardCapacity);
            cardFolder = c->value("folder", cardFolder);
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("device.json: ") + e.what());
    }
    const std::filesystem::path root = sim::ImageRoot();
    s.store = OpenVolume(root / "store", storeCapacity);
    if (!s.store) return fail("cannot open the object store folder " + (root / "store").string());
    if (cardPresent) {
        std::u16string name = FromUtf8(cardFolder);
        if (!ValidComponent(name, false))
            return fail("device.json: bad card folder name \"" + cardFolder + "\"");
        std::error_code ec;
        std::filesystem::create_directories(root / "card", ec);
        s.card = OpenVolume(root / "card", cardCapacity);
        if (!s.card) return fail("cannot open the card folder " + (root / "card").string());
        s.cardName = name;
        s.cardFolded = Fold(name);
    }
    if (!LoadMeta(s, error) || !LoadHolds(s, error)) {
        ResetLocked(s);
        return false;
    }
    s.attached = true;
    return true;
}

void FilesShutdown(bool persist) {
    using namespace sim::files_impl;
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return;
    // The image on the host is complete once the removals the phone already saw are done there.
    DrainRemovals();
    // Files made by a handle still open keep the phone's time of making them, as if it had been set then.
    for (auto& [id, node] : s.open) {
        if (node->unstamped.load())
            if (uint64_t ft = node->pendingWrite.load()) StampByName(*node, ft);
    }
    if (persist && s.metaDirty) SaveMeta(s);
    ResetLocked(s);
}

} // namespace sim::internal
