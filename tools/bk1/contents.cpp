// What a backup holds, read through the restore steps: the file listing, the extraction into a host
// folder, the registry export and the databases.
#include "tools/bk1/contents.h"

#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tools/bk1/scratch.h"
#include "tools/bk1/walk.h"
#include "tools/common/file_time.h"
#include "tools/common/json_stream.h"
#include "tools/common/registry_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace bk1 {
namespace fs = std::filesystem;

namespace {

using vt::tools::FileTimeValue;
using vt::tools::kFileTimeUnitsPerSecond;
using vt::tools::kUnixEpochAsFileTime;

// UTC; every time before 1970 shows as the FILETIME epoch.
std::string FormatFileTime(const FILETIME& t) {
    return vt::tools::FormatUtc(t, "%Y-%m-%d %H:%M:%S").value_or("1601-01-01 00:00:00");
}

std::string AttributeLetters(DWORD a) {
    std::string s = "-----";
    if (a & FILE_ATTRIBUTE_DIRECTORY) s[0] = 'd';
    if (a & FILE_ATTRIBUTE_READONLY) s[1] = 'r';
    if (a & FILE_ATTRIBUTE_HIDDEN) s[2] = 'h';
    if (a & FILE_ATTRIBUTE_SYSTEM) s[3] = 's';
    if (a & FILE_ATTRIBUTE_ARCHIVE) s[4] = 'a';
    return s;
}

char16_t Fold(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// A path given on the command line as the backup writes them: "\"-separated from the root, no trailing
// separator; "/" accepted for "\".
std::u16string NormalisePath(const std::string& text) {
    std::u16string p = sim::FromUtf8(text);
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    if (p.empty() || p[0] != u'\\') p.insert(p.begin(), u'\\');
    while (p.size() > 1 && p.back() == u'\\')
        p.pop_back();
    return p;
}

// Whether `path` is `filter` or lies below it, without regard to letter case as on the phone.
bool Within(const std::u16string& path, const std::u16string& filter) {
    if (filter == u"\\") return true;
    if (path.size() < filter.size()) return false;
    for (size_t i = 0; i < filter.size(); i++)
        if (Fold(path[i]) != Fold(filter[i])) return false;
    return path.size() == filter.size() || path[filter.size()] == u'\\';
}
// Whether `path` is a folder on the way to `filter`.
bool Above(const std::u16string& path, const std::u16string& filter) {
    return path == u"\\" || Within(filter, path);
}

void ReportFailures(const WalkResult& r) {
    for (const SectionFailure& f : r.failures)
        std::cerr << "bk1: damaged: " << Describe(f) << "\n";
}

int WalkProblem(const std::string& file, const WalkResult& r) {
    std::cerr << "bk1: " << file << ": " << r.error << "\n";
    return r.ExitCode();
}

// ---- Files as the restore steps read them -------------------------------------------------------------

struct Entry {
    std::u16string path; // full backup path, "\"-separated
    std::u16string name;
    DWORD nameUnits = 0; // as the record gives it; differs from name.size() when the name holds a NUL
    DWORD attributes = 0;
    DWORD size = 0;
    FILETIME lastWrite{};
};

// Turns the file-section callbacks into entries with their full paths; a derived listener handles them.
class FileListener {
  public:
    FileListener() {
        observer_.context = this;
        observer_.directory = [](void* c, LPCWSTR path, DWORD count) {
            static_cast<FileListener*>(c)->Directory(path, count);
        };
        observer_.fileRecord = [](void* c, LPCWSTR name, DWORD units, DWORD attributes, DWORD size,
                                  const FILETIME* lastWrite) {
            auto* self = static_cast<FileListener*>(c);
            Entry e;
            e.nameUnits = units;
            e.name.assign(name, units);
            e.path = self->block_ + e.name;
            e.attributes = attributes;
            e.size = size;
            e.lastWrite = *lastWrite;
            self->OnEntry(e);
        };
        observer_.fileData = [](void* c, const BYTE* bytes, DWORD n) {
            static_cast<FileListener*>(c)->OnData(bytes, n);
        };
    }
    virtual ~FileListener() = default;
    RestoreObserver* Observer() { return &observer_; }

  protected:
    virtual void OnBlock(const std::u16string& path) { (void)path; }
    virtual void OnEntry(const Entry& entry) = 0;
    virtual void OnData(const BYTE* bytes, DWORD n) {
        (void)bytes;
        (void)n;
    }
    std::u16string block_; // the block's directory with its trailing "\"

  private:
    void Directory(LPCWSTR path, DWORD) {
        block_ = path;
        if (block_.empty() || block_.back() != u'\\') block_ += u'\\';
        OnBlock(block_);
    }
    RestoreObserver observer_{};
};

class Lister : public FileListener {
  public:
    explicit Lister(std::u16string filter) : filter_(std::move(filter)) {}
    std::vector<Entry> entries;

  private:
    void OnEntry(const Entry& e) override {
        if (Within(e.path, filter_)) entries.push_back(e);
    }
    std::u16string filter_;
};

// ---- Extraction ---------------------------------------------------------------------------------------

// Host file descriptors closed on every path.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Longest name (UTF-8 bytes) and path (units below the root) the extraction writes.
constexpr size_t kMaxNameBytes = NAME_MAX;
constexpr size_t kMaxPathUnits = 259;

// Why a name from the backup may not become a host name, or "" when it may.
std::string RefuseName(const std::u16string& name, DWORD recordUnits) {
    if (recordUnits != name.size() || name.find(u'\0') != std::u16string::npos) return "holds a NUL";
    if (name.empty()) return "is empty";
    if (name == u"." || name == u"..") return "is \"" + sim::ToUtf8(name) + "\"";
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\') return "holds a path separator";
        if (c == u':') return "holds a drive or stream colon";
        if (c < 0x20) return "holds a control character";
    }
    if (sim::ToUtf8(name).size() > kMaxNameBytes) return "is longer than a host name may be";
    return "";
}

// The components of a block path ("\a\b\"), or the reason it cannot be a folder below DIR.
std::string SplitBlock(const std::u16string& block, std::vector<std::u16string>* parts) {
    parts->clear();
    if (block.empty() || block[0] != u'\\') return "does not start at the root";
    if (block.size() > kMaxPathUnits) return "is longer than a path may be";
    size_t from = 1;
    while (from < block.size()) {
        const size_t end = block.find(u'\\', from);
        const std::u16string part = block.substr(from, end - from);
        const std::string why = RefuseName(part, DWORD(part.size()));
        if (!why.empty()) return "has a component that " + why;
        parts->push_back(part);
        if (end == std::u16string::npos) break;
        from = end + 1;
    }
    return "";
}

class Extractor : public FileListener {
  public:
    Extractor(int root, std::vector<std::u16string> filters)
        : root_(root), filters_(std::move(filters)), matched_(filters_.size(), false) {}
    ~Extractor() override { Abandon("the section ends before its contents"); }

    int refused = 0, written = 0, failed = 0;

    // After each section: the files written from a damaged one go again, each named, since its sum
    // covers them all and cannot tell which of them holds the damage.
    void SectionRead(int number, const SectionFailure* failure) {
        if (failure) {
            const std::string why =
                "its contents lie in section " + std::to_string(number) + " (files), which is damaged";
            Abandon(why);
            RemoveUnconfirmed(why);
        }
        unconfirmed_.clear();
    }

    // The paths given that named nothing in the backup.
    std::vector<std::u16string> Unmatched() const {
        std::vector<std::u16string> out;
        for (size_t i = 0; i < filters_.size(); i++)
            if (!matched_[i]) out.push_back(filters_[i]);
        return out;
    }

    // Gives the folders their times once nothing more is written into them, deepest first. Files of a
    // section that was not read through are not left looking sound.
    void Finish() {
        Abandon("the section ends before its contents");
        RemoveUnconfirmed("its section could not be read through");
        for (auto it = folderTimes_.rbegin(); it != folderTimes_.rend(); ++it) {
            Fd dir = OpenChain(it->first, false);
            if (dir.fd >= 0) SetTime(dir.fd, it->second);
        }
    }

  private:
    void RemoveUnconfirmed(const std::string& why) {
        for (const auto& [parts, entry] : unconfirmed_) {
            Fd dir = OpenChain(parts, false);
            if (dir.fd >= 0) unlinkat(dir.fd, sim::ToUtf8(entry.name).c_str(), 0);
            written--;
            failed++;
            std::cerr << "bk1: not extracted: " << Printable(entry.path) << ": " << why << "\n";
        }
        unconfirmed_.clear();
    }

    void Refuse(const std::u16string& path, const std::string& why) {
        refused++;
        std::cerr << "bk1: refused: " << Printable(path) << ": " << why << "\n";
    }

    bool Selected(const std::u16string& path, bool folder) {
        if (filters_.empty()) return true;
        bool selected = false;
        for (size_t i = 0; i < filters_.size(); i++) {
            const bool within = Within(path, filters_[i]);
            if (within) matched_[i] = true;
            selected = selected || within || (folder && Above(path, filters_[i]));
        }
        return selected;
    }

    // Opens (and with create, makes) each folder of parts below the root, following no symbolic link.
    Fd OpenChain(const std::vector<std::u16string>& parts, bool create, std::string* why = nullptr) {
        Fd dir(dup(root_));
        for (const auto& part : parts) {
            const std::string name = sim::ToUtf8(part);
            if (create) mkdirat(dir.fd, name.c_str(), 0755);
            Fd next(openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0) {
                if (why)
                    *why = "\"" + name + "\" cannot be made a folder (something else, or a link, is there)";
                return Fd();
            }
            dir = std::move(next);
        }
        return dir;
    }

    static void SetTime(int fd, const FILETIME& t) {
        const uint64_t ticks = FileTimeValue(t);
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        if (ticks >= kUnixEpochAsFileTime) {
            times[1].tv_sec = time_t((ticks - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond);
            times[1].tv_nsec = long((ticks - kUnixEpochAsFileTime) % kFileTimeUnitsPerSecond * 100);
        } else {
            times[1].tv_sec = 0;
            times[1].tv_nsec = 0;
        }
        futimens(fd, times);
    }

    void OnBlock(const std::u16string& block) override {
        Abandon("the section ends before its contents");
        blockWhy_ = SplitBlock(block, &blockParts_);
        if (!blockWhy_.empty()) Refuse(block, "the folder path " + blockWhy_);
    }

    void OnEntry(const Entry& e) override {
        Abandon("the record after it begins before its contents end");
        if (!blockWhy_.empty()) {
            Refuse(e.path, "it lies in a refused folder");
            return;
        }
        const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        std::string why = RefuseName(e.name, e.nameUnits);
        if (why.empty() && block_.size() + e.name.size() > kMaxPathUnits)
            why = "is longer than a path may be";
        if (!why.empty()) {
            Refuse(e.path, "the name " + why);
            return;
        }
        if (!Selected(e.path, folder)) return;
        Fd dir = OpenChain(blockParts_, true, &why);
        if (dir.fd < 0) {
            Refuse(e.path, why);
            return;
        }
        const std::string name = sim::ToUtf8(e.name);
        if (folder) {
            mkdirat(dir.fd, name.c_str(), 0755);
            Fd made(openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.fd < 0) {
                Refuse(e.path,
                       "\"" + name + "\" cannot be made a folder (something else, or a link, is there)");
                return;
            }
            auto parts = blockParts_;
            parts.push_back(e.name);
            folderTimes_.emplace_back(std::move(parts), e.lastWrite);
            return;
        }
        // A file already there goes first and a new one is made in its place: writing into it could
        // reach, through a hard link, a file outside the folder.
        unlinkat(dir.fd, name.c_str(), 0);
        Fd out(openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.fd < 0) {
            Refuse(e.path, "it cannot be written there (a link, a folder or no permission)");
            return;
        }
        file_ = std::move(out);
        dir_ = std::move(dir);
        current_ = e;
        received_ = 0;
        if (e.size == 0) Complete();
    }

    void OnData(const BYTE* bytes, DWORD n) override {
        if (file_.fd < 0) return;
        for (DWORD done = 0; done < n;) {
            const ssize_t w = write(file_.fd, bytes + done, n - done);
            if (w <= 0) {
                failed++;
                std::cerr << "bk1: cannot write " << Printable(current_.path) << "\n";
                Drop();
                return;
            }
            done += DWORD(w);
        }
        received_ += n;
        if (received_ >= current_.size) Complete();
    }

    void Complete() {
        SetTime(file_.fd, current_.lastWrite);
        file_ = Fd();
        dir_ = Fd();
        written++;
        unconfirmed_.emplace_back(blockParts_, current_);
    }
    // A file whose contents were cut short is not left half written.
    void Drop() {
        unlinkat(dir_.fd, sim::ToUtf8(current_.name).c_str(), 0);
        file_ = Fd();
        dir_ = Fd();
    }
    void Abandon(const std::string& why) {
        if (file_.fd < 0) return;
        failed++;
        std::cerr << "bk1: not extracted: " << Printable(current_.path) << ": " << why << "\n";
        Drop();
    }

    int root_;
    std::vector<std::u16string> filters_;
    std::vector<bool> matched_;
    std::string blockWhy_;
    std::vector<std::u16string> blockParts_;
    std::vector<std::pair<std::vector<std::u16string>, FILETIME>> folderTimes_;
    Fd file_, dir_;
    Entry current_;
    DWORD received_ = 0;
    // The files written from the section being read, until its sum is known.
    std::vector<std::pair<std::vector<std::u16string>, Entry>> unconfirmed_;
};

// ---- Databases ----------------------------------------------------------------------------------------

nlohmann::json PropertyJson(const CEPROPVAL* v) {
    const WORD type = TypeFromPropID(v->propid);
    nlohmann::json p = {{"id", v->propid >> 16}, {"type", type}};
    auto blob = [&] {
        std::string hex;
        char two[3];
        for (DWORD i = 0; i < v->val.blob.dwCount; i++) {
            std::snprintf(two, sizeof two, "%02x", v->val.blob.lpb[i]);
            hex += two;
        }
        return hex;
    };
    switch (type) {
    case CEVT_I2:
        p["value"] = v->val.iVal;
        break;
    case CEVT_UI2:
        p["value"] = v->val.uiVal;
        break;
    case CEVT_I4:
        p["value"] = v->val.lVal;
        break;
    case CEVT_UI4:
    case CEVT_RECID:
        p["value"] = v->val.ulVal;
        break;
    case CEVT_BOOL:
        p["value"] = v->val.boolVal != 0;
        break;
    case CEVT_R8:
        p["value"] = v->val.dblVal;
        break;
    case CEVT_FILETIME:
        p["value"] = FileTimeValue(v->val.filetime);
        p["time"] = FormatFileTime(v->val.filetime);
        break;
    case CEVT_LPWSTR:
        p["value"] = sim::ToUtf8(std::u16string_view(v->val.lpwstr));
        break;
    case CEVT_BLOB:
    case CEVT_STREAM:
        p["value"] = blob();
        break;
    default:
        break;
    }
    return p;
}

// What the database restore steps read, in their order. A record or property before any info block
// starts a database of its own, without name; a record passed over counts for the last database begun.
class DatabaseListener {
  public:
    struct Database {
        bool named = false; // begun by an info block
        std::string volume, name;
        DWORD type = 0, records = 0;
        nlohmann::json sortOrders = nlohmann::json::array();
    };
    DatabaseListener() {
        observer_.context = this;
        observer_.database = [](void* c, LPCWSTR volume, LPCWSTR name, DWORD type, DWORD records,
                                const SORTORDERSPEC* sorts, WORD sortCount) {
            Database d;
            d.named = true;
            d.volume = sim::ToUtf8(volume);
            d.name = sim::ToUtf8(name);
            d.type = type;
            d.records = records;
            for (WORD k = 0; k < sortCount; k++)
                d.sortOrders.push_back({{"property", sorts[k].propid >> 16},
                                        {"type", TypeFromPropID(sorts[k].propid)},
                                        {"flags", sorts[k].dwFlags}});
            static_cast<DatabaseListener*>(c)->Begin(d);
        };
        observer_.record = [](void* c, WORD) {
            auto* self = static_cast<DatabaseListener*>(c);
            self->EnsureDatabase();
            self->OnRecord();
        };
        observer_.property = [](void* c, const CEPROPVAL* v) {
            auto* self = static_cast<DatabaseListener*>(c);
            self->EnsureDatabase();
            self->OnProperty(v);
        };
        observer_.recordPassedOver = [](void* c) {
            auto* self = static_cast<DatabaseListener*>(c);
            if (self->begun_) self->OnPassedOver();
        };
    }
    virtual ~DatabaseListener() = default;
    RestoreObserver* Observer() { return &observer_; }

  protected:
    virtual void OnDatabase(const Database& d) = 0;
    virtual void OnRecord() = 0;
    virtual void OnProperty(const CEPROPVAL* v) = 0;
    virtual void OnPassedOver() {}

  private:
    void Begin(const Database& d) {
        begun_ = true;
        OnDatabase(d);
    }
    void EnsureDatabase() {
        if (!begun_) Begin(Database{});
    }
    RestoreObserver observer_{};
    bool begun_ = false;
};

// The first reading: how many records the restore passes over in each database, which the JSON names
// before the records.
class PassedOverCounter : public DatabaseListener {
  public:
    std::vector<unsigned> passedOver;

  private:
    void OnDatabase(const Database&) override { passedOver.push_back(0); }
    void OnRecord() override {}
    void OnProperty(const CEPROPVAL*) override {}
    void OnPassedOver() override { passedOver.back()++; }
};

// The document `{"databases": [...], "file"}`, each record written as it is read; its keys in the order
// nlohmann::json sorts them, so that the text is the dump of the whole document.
class DatabaseJsonWriter : public DatabaseListener {
  public:
    DatabaseJsonWriter(std::ostream& out, std::vector<unsigned> passedOver)
        : json_(out), passedOver_(std::move(passedOver)) {
        json_.BeginObject();
        json_.Key("databases");
        json_.BeginArray();
    }
    void Finish(const std::string& file) {
        CloseDatabase();
        json_.End();
        json_.Member("file", file);
        json_.End();
    }

  private:
    void OnDatabase(const Database& d) override {
        CloseDatabase();
        open_ = d;
        json_.BeginObject();
        if (d.named) {
            json_.Member("name", d.name);
            const size_t k = databases_;
            if (k < passedOver_.size() && passedOver_[k]) json_.Member("passedOver", passedOver_[k]);
            json_.Member("recordCount", d.records);
        } else if (databases_ < passedOver_.size() && passedOver_[databases_]) {
            json_.Member("passedOver", passedOver_[databases_]);
        }
        databases_++;
        json_.Key("records");
        json_.BeginArray();
        inDatabase_ = true;
    }
    void OnRecord() override {
        CloseRecord();
        json_.BeginArray();
        inRecord_ = true;
    }
    void OnProperty(const CEPROPVAL* v) override {
        if (!inRecord_) OnRecord();
        json_.Value(PropertyJson(v));
    }
    void CloseRecord() {
        if (inRecord_) json_.End();
        inRecord_ = false;
    }
    void CloseDatabase() {
        if (!inDatabase_) return;
        CloseRecord();
        json_.End(); // records
        if (open_.named) {
            json_.Member("sortOrders", open_.sortOrders);
            json_.Member("type", open_.type);
            json_.Member("volume", open_.volume);
        }
        json_.End();
        inDatabase_ = false;
    }
    vt::tools::JsonStream json_;
    std::vector<unsigned> passedOver_;
    size_t databases_ = 0;
    Database open_;
    bool inDatabase_ = false, inRecord_ = false;
};

// The same for people: a line for each database, then one for each record, its properties as
// ID:TYPE=VALUE.
class DatabaseTextWriter : public DatabaseListener {
  public:
    explicit DatabaseTextWriter(std::ostream& out) : out_(out) {}
    void Finish() { EndRecord(); }

  private:
    void OnDatabase(const Database& d) override {
        EndRecord();
        record_ = 0;
        if (!d.named) {
            out_ << "(records before any database)\n";
            return;
        }
        out_ << d.volume << "  " << d.name << "  type " << d.type << ", " << d.records << " records";
        for (const auto& s : d.sortOrders)
            out_ << ", sorted by " << s["property"] << ":" << s["type"] << " flags " << s["flags"];
        out_ << "\n";
    }
    void OnRecord() override {
        EndRecord();
        out_ << "  record " << ++record_ << ":";
        inRecord_ = true;
    }
    void OnProperty(const CEPROPVAL* v) override {
        if (!inRecord_) OnRecord();
        const nlohmann::json p = PropertyJson(v);
        out_ << " " << p["id"] << ":" << p["type"] << "=" << p["value"].dump();
        if (p.contains("time")) out_ << " (" << p["time"].get<std::string>() << ")";
    }
    void OnPassedOver() override {
        if (inRecord_) out_ << "  [passed over]";
    }
    void EndRecord() {
        if (inRecord_) out_ << "\n";
        inRecord_ = false;
    }
    std::ostream& out_;
    unsigned record_ = 0;
    bool inRecord_ = false;
};

// A scratch device image in a temporary folder, attached while it lives.
struct ScratchImage {
    ScratchFolder folder;
    std::string error;
    bool Make() {
        if (!folder.Make("bk1-scratch")) {
            error = "cannot make a temporary folder";
            return false;
        }
        const nlohmann::json device = {
            {"format", 1},
            {"oemInfo", "bk1 scratch"},
            {"memory", {{"totalPhys", 50331648}, {"availPhys", 20971520}}},
            {"store", {{"capacity", 1ull << 31}}},
            {"card", {{"present", false}}},
            {"processes", nlohmann::json::array()},
        };
        const fs::path dir = folder.Path() / "image";
        if (!sim::CreateBlankImage(dir, device, &error) || !sim::Boot(dir, &error)) return false;
        // Only what the backup brings is exported: the keys a blank image starts with go.
        for (const char16_t* root : {u"HKCR", u"HKCU", u"HKLM", u"HKU"})
            sim::registry::DeleteTree(root);
        return true;
    }
    // Detached before the folder goes.
    ~ScratchImage() { sim::PowerLoss(); }
};

} // namespace

int RunLs(const std::string& file, const std::string& path, bool json) {
    Lister lister(NormalisePath(path.empty() ? "\\" : path));
    const WalkResult r = Walk(file, lister.Observer(), WALK_FILES, JF_SIZE_ONLY);
    if (r.unreadable || r.damaged) return WalkProblem(file, r);
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const Entry& e : lister.entries)
            out.push_back({{"path", Printable(e.path)},
                           {"folder", (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0},
                           {"attributes", e.attributes},
                           {"size", e.size},
                           {"lastWrite", FormatFileTime(e.lastWrite)},
                           {"lastWriteTicks", FileTimeValue(e.lastWrite)}});
        std::cout << out.dump(2) << "\n";
    } else {
        for (const Entry& e : lister.entries) {
            char line[64];
            std::snprintf(line, sizeof line, "%s %10u  ", AttributeLetters(e.attributes).c_str(), e.size);
            std::cout << line << FormatFileTime(e.lastWrite) << "  " << Printable(e.path) << "\n";
        }
    }
    ReportFailures(r);
    if (!path.empty() && lister.entries.empty() && r.failures.empty()) {
        std::cerr << "bk1: not in the backup: " << path << "\n";
        return 1;
    }
    return r.ExitCode();
}

int RunExtract(const std::string& file, const std::string& dir, const std::vector<std::string>& paths) {
    if (const std::string why = NotARegularFile(file); !why.empty()) {
        std::cerr << "bk1: " << file << ": " << why << "\n";
        return 2;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) {
        std::cerr << "bk1: " << dir << ": cannot be opened as a folder\n";
        return 2;
    }
    std::vector<std::u16string> filters;
    for (const auto& p : paths)
        filters.push_back(NormalisePath(p));
    Extractor extractor(root.fd, filters);
    const WalkResult r =
        Walk(file, extractor.Observer(), WALK_FILES, JF_SIZE_ONLY,
             [&](int number, const SectionFailure* failure) { extractor.SectionRead(number, failure); });
    extractor.Finish();
    if (r.unreadable || r.damaged) return WalkProblem(file, r);
    ReportFailures(r);
    const std::vector<std::u16string> unmatched = extractor.Unmatched();
    for (const auto& path : unmatched)
        std::cerr << "bk1: not in the backup: " << Printable(path) << "\n";
    std::cout << extractor.written << " files written to " << dir;
    if (extractor.refused) std::cout << ", " << extractor.refused << " entries refused";
    if (extractor.failed) std::cout << ", " << extractor.failed << " not written";
    std::cout << "\n";
    return r.failures.empty() && !extractor.refused && !extractor.failed && unmatched.empty() ? 0 : 1;
}

int RunReg(const std::string& file, bool json) {
    ScratchImage image;
    WalkResult r;
    {
        // Everything bk1 writes into the scratch image it writes here: a stop signal waits for the end of
        // it, so that the image is never removed while it is still being written (the export only reads).
        StopsDeferred building;
        if (!image.Make()) {
            std::cerr << "bk1: " << image.error << "\n";
            return 2;
        }
        // A real restore of the registry sections into the empty registry of the scratch image, which
        // then exports what the backup holds.
        r = Walk(file, nullptr, WALK_REGISTRY, 0);
    }
    if (r.unreadable || r.damaged) return WalkProblem(file, r);
    if (json) {
        vt::tools::JsonStream out(std::cout);
        out.BeginObject();
        out.Member("file", file);
        out.Key("keys");
        vt::tools::WriteRegistryJson(out, u"");
        out.End();
    } else {
        std::cout << sim::registry::ExportText(u"");
    }
    ReportFailures(r);
    return r.ExitCode();
}

int RunDb(const std::string& file, bool text) {
    if (text) {
        DatabaseTextWriter writer(std::cout);
        const WalkResult r = Walk(file, writer.Observer(), WALK_DATABASES, JF_SIZE_ONLY);
        if (r.unreadable || r.damaged) return WalkProblem(file, r);
        writer.Finish();
        ReportFailures(r);
        return r.ExitCode();
    }
    // Two readings keep the memory flat however many records there are: the first counts what the
    // restore passes over, which each database names before its records; the second writes the records
    // as it reads them.
    PassedOverCounter counter;
    const WalkResult first = Walk(file, counter.Observer(), WALK_DATABASES, JF_SIZE_ONLY);
    if (first.unreadable || first.damaged) return WalkProblem(file, first);
    DatabaseJsonWriter writer(std::cout, std::move(counter.passedOver));
    const WalkResult r = Walk(file, writer.Observer(), WALK_DATABASES, JF_SIZE_ONLY);
    if (r.unreadable || r.damaged) {
        std::cout.flush();
        return WalkProblem(file, r);
    }
    writer.Finish(file);
    ReportFailures(r);
    return r.ExitCode();
}

std::vector<SectionFailure> RestoreStepFailures(const std::string& file, bool* unreadable) {
    const WalkResult r = Walk(file, nullptr, WALK_ALL, JF_SIZE_ONLY);
    *unreadable = r.unreadable || r.damaged;
    return r.failures;
}

} // namespace bk1
