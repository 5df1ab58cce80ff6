/*
 * Walks a backup's sections and turns the events of the restore steps into one summary per section
 * and, on request, a full state for comparison. ReadContents hands Walk an observer whose
 * callbacks forward to a ContentsListener, which fills a pending summary and remembers the file,
 * key, database and record that later data belongs to. When a section has been read, SectionRead
 * closes what is still open, appends the summary and starts a new one. Data events don't name
 * their owner, so the order of events decides where they are stored.
 */
#include "tools/bk1/backup_contents.h"

#include "platform/sim/sim.h"
#include "sections/files/files_section.h"
#include "tools/common/categories.h"
#include "tools/common/file_time.h"

#include <nlohmann/json.hpp>

namespace bk1 {

void Digest::Add(const BYTE* bytes, size_t n) {
    for (size_t i = 0; i < n; i++) {
        fnv_ = (fnv_ ^ bytes[i]) * 0x100000001B3ull;
        // The added 1 makes even a zero byte change the sum. The shift then brings high bits down
        // into the low ones, since a multiplication carries changes upwards only.
        poly_ = (poly_ + bytes[i] + 1) * 0x9E3779B97F4A7C15ull;
        poly_ ^= poly_ >> 29;
    }
}

namespace {

// Indexed by the root number of the registry event, so the order of the names matters.
constexpr const char16_t* kRootNames[] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE",
                                          u"HKEY_USERS"};

// Whether `path` is `within` or lies below it, letter case aside.
bool Within(std::u16string_view path, std::u16string_view within) {
    if (within.empty() || path.size() < within.size()) return false;
    if (!sim::EqualFolded(path.substr(0, within.size()), within)) return false;
    // The match has to end at a path separator: \Docs holds \Docs\a.txt but not \Docs2. An entry
    // that itself ends in a backslash has already matched its separator.
    return path.size() == within.size() || path[within.size()] == u'\\' || within.back() == u'\\';
}

// The category whose table rows hold `path`; "" when none does.
std::string CategoryOf(std::u16string_view path) {
    // An empty path ends a category's rows. The first category that matches wins, so the order of
    // the table decides when two of them hold the same path.
    for (int k = 0; k < CATEGORY_COUNT; k++)
        for (int row = 0; row < CATEGORY_ROWS && CategoryPaths[k][row].path[0]; row++)
            if (Within(path, CategoryPaths[k][row].path)) return std::string(vt::tools::kCategoryNames[k]);
    return "";
}

// The observer's context points back at this object, so it must stay at its address while the walk
// runs, and the ContentsReading it fills must outlive it.
class ContentsListener {
  public:
    ContentsListener(ContentsReading& out, bool keepState) : out_(out), keep_(keepState) {
        observer_.context = this;
        observer_.directory = [](void* c, LPCWSTR path, DWORD) { Self(c)->Directory(path); };
        observer_.fileRecord = [](void* c, LPCWSTR name, DWORD units, DWORD attributes, DWORD size,
                                  const FILETIME* lastWrite) {
            Self(c)->FileRecord(std::u16string(name, units), attributes, size, *lastWrite);
        };
        observer_.fileData = [](void* c, const BYTE* bytes, DWORD n) { Self(c)->FileData(bytes, n); };
        observer_.registryRoot = [](void* c, DWORD root) { Self(c)->Root(root); };
        observer_.registryKey = [](void* c, DWORD depth, LPCWSTR name, LPCWSTR keyClass) {
            Self(c)->Key(depth, name, keyClass);
        };
        observer_.registryValue = [](void* c, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
            Self(c)->Value(name, type, data, size);
        };
        observer_.database = [](void* c, LPCWSTR volume, LPCWSTR name, DWORD type, DWORD records,
                                const SORTORDERSPEC* sorts, WORD sortCount) {
            Self(c)->Database(volume, name, type, records, sorts, sortCount);
        };
        observer_.record = [](void* c, WORD) { Self(c)->Record(); };
        observer_.property = [](void* c, const CEPROPVAL* v) { Self(c)->Property(v); };
    }
    RestoreObserver* Observer() { return &observer_; }

    // The section just read: what was heard since the one before.
    void SectionRead(int number, const SectionFailure* failure) {
        // A record ends only when another event follows it, and the last one of a section has no
        // follower. Without this call it would be missing from its database's counts.
        EndRecord();
        EndFile();
        current_.number = number;
        current_.damaged = failure != nullptr;
        out_.sections.push_back(current_);
        current_ = SectionContents{};
        keyPath_.clear();
        database_ = nullptr;
    }

  private:
    static ContentsListener* Self(void* c) { return static_cast<ContentsListener*>(c); }

    // ---- Files
    void Directory(LPCWSTR path) {
        EndFile();
        block_ = path;
        if (block_.empty() || block_.back() != u'\\') block_ += u'\\';
        // Only the first directory names the section and sets its category. This also gives
        // entryCategory_ its starting value for each files section, as SectionRead leaves it
        // alone.
        if (current_.kind.empty()) {
            current_.kind = "files";
            current_.folder = Printable(block_);
            current_.category = CategoryOf(std::u16string_view(block_).substr(0, block_.size() - 1));
            entryCategory_ = current_.category.empty() ? EntryCategory::None : EntryCategory::Folder;
        }
    }
    void FileRecord(const std::u16string& name, DWORD attributes, DWORD size, const FILETIME& lastWrite) {
        EndFile();
        const std::u16string path = block_ + name;
        // A folder outside every category holds a category's entries when all of them lie in one (the
        // single files of a category, or its folders below the folder).
        if (entryCategory_ == EntryCategory::None) {
            current_.category = CategoryOf(path);
            entryCategory_ = current_.category.empty() ? EntryCategory::Mixed : EntryCategory::Entries;
        } else if (entryCategory_ == EntryCategory::Entries && CategoryOf(path) != current_.category) {
            // Mixed is final for the section: entries of categories X, X and Y go from Entries to
            // Mixed at the third, and a later X doesn't bring the category back.
            current_.category.clear();
            entryCategory_ = EntryCategory::Mixed;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            current_.folders++;
        } else {
            current_.files++;
            current_.bytes += size;
        }
        // The counts above are kept in either mode. With file_ left null, FileData and EndFile
        // then do nothing.
        if (!keep_) return;
        FileState f;
        f.path = Printable(path);
        f.attributes = attributes;
        f.size = size;
        f.lastWrite = vt::tools::FileTimeValue(lastWrite);
        const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        f.complete = folder || size == 0;
        // A std::map doesn't move its elements, so this pointer stays good while further files are
        // added. A path that comes twice replaces the earlier entry.
        file_ = &(out_.state.files[sim::Fold(path)] = f);
        left_ = folder ? 0 : size;
        digest_ = Digest{};
        // A folder or an empty file has no data to wait for, so it is closed at once with the
        // digest of zero bytes.
        if (left_ == 0) EndFile();
    }
    void FileData(const BYTE* bytes, DWORD n) {
        if (!file_) return;
        digest_.Add(bytes, n);
        // Kept from wrapping below zero when more bytes arrive than the record announced: with 100
        // left, pieces of 60 and 60 leave 40 and then 0.
        left_ = n >= left_ ? 0 : left_ - n;
        if (left_ == 0) {
            file_->complete = true;
            EndFile();
        }
    }
    void EndFile() {
        // A file closed before all its bytes came keeps the digest of those that did, and its
        // complete flag stays false.
        if (file_) file_->digest = digest_.Value();
        file_ = nullptr;
    }

    // ---- Registry
    void Root(DWORD root) {
        keyPath_ = {kRootNames[root < 4 ? root : 0]};
        if (current_.kind.empty()) {
            current_.kind = "registry";
            current_.root = sim::ToUtf8(keyPath_[0]);
        }
        EnterKey(nullptr);
    }
    void Key(DWORD depth, LPCWSTR name, LPCWSTR keyClass) {
        if (keyPath_.empty()) keyPath_ = {u"?"};
        // Cuts the path back to the parent before the name is added: with root, A and B on the
        // path, C at depth 1 gives root\C. A depth beyond the path is held to its length, so no
        // empty parts appear.
        keyPath_.resize(depth < keyPath_.size() ? depth : keyPath_.size());
        keyPath_.push_back(name);
        current_.keys++;
        EnterKey(keyClass);
    }
    void EnterKey(LPCWSTR keyClass) {
        if (!keep_) return;
        std::u16string path;
        for (const auto& part : keyPath_)
            path += (path.empty() ? u"" : u"\\") + part;
        // Finds the key again if it was entered before, so values from several visits gather in
        // one KeyState.
        KeyState& key = out_.state.keys[sim::Fold(path)];
        key.path = Printable(path);
        if (keyClass) key.keyClass = sim::ToUtf8(keyClass);
        key_ = &key;
    }
    void Value(LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
        current_.values++;
        if (!keep_ || !key_) return;
        ValueState v;
        v.name = Printable(name);
        v.type = type;
        v.size = size;
        Digest d;
        d.Add(data, size);
        v.digest = d.Value();
        key_->values[sim::Fold(name)] = v;
    }

    // ---- Databases
    void Database(LPCWSTR volume, LPCWSTR name, DWORD type, DWORD records, const SORTORDERSPEC* sorts,
                  WORD sortCount) {
        // Must come before database_ changes, or the last record of the previous database would be
        // counted in the new one.
        EndRecord();
        if (current_.kind.empty()) {
            current_.kind = "database";
            current_.volume = sim::ToUtf8(volume);
            current_.database = sim::ToUtf8(name);
            current_.recordCount = records;
        }
        if (!keep_) return;
        const std::u16string id = std::u16string(volume) + u"\\" + name;
        DatabaseState& d = out_.state.databases[sim::Fold(id)];
        d.volume = sim::ToUtf8(volume);
        d.name = sim::ToUtf8(name);
        d.type = type;
        nlohmann::json orders = nlohmann::json::array();
        for (WORD k = 0; k < sortCount; k++)
            orders.push_back({sorts[k].propid, sorts[k].dwFlags});
        // The text has the form [[propid,flags],...], or [] without sort orders, so two databases
        // can be compared by one string.
        d.sortOrders = orders.dump();
        database_ = &d;
    }
    void Record() {
        EndRecord();
        current_.records++;
        inRecord_ = true;
        record_ = Digest{};
    }
    void Property(const CEPROPVAL* v) {
        if (!keep_ || !inRecord_) return;
        const BYTE head[6] = {
            BYTE(v->propid), BYTE(v->propid >> 8), BYTE(v->propid >> 16), BYTE(v->propid >> 24), 0, 0};
        // The property id goes in ahead of the value, so equal values under different properties
        // give different digests. The order of a record's properties counts too.
        record_.Add(head, sizeof head);
        switch (TypeFromPropID(v->propid)) {
        case CEVT_LPWSTR: {
            // A null string is digested like an empty one: only the id bytes go in.
            const std::u16string_view text(v->val.lpwstr ? v->val.lpwstr : u"");
            record_.Add(reinterpret_cast<const BYTE*>(text.data()), text.size() * 2);
            break;
        }
        case CEVT_BLOB:
        case CEVT_STREAM:
            if (v->val.blob.lpb) record_.Add(v->val.blob.lpb, v->val.blob.dwCount);
            break;
        case CEVT_FILETIME:
            record_.Add(reinterpret_cast<const BYTE*>(&v->val.filetime), sizeof v->val.filetime);
            break;
        case CEVT_R8:
            record_.Add(reinterpret_cast<const BYTE*>(&v->val.dblVal), sizeof v->val.dblVal);
            break;
        case CEVT_I2:
        case CEVT_UI2:
            record_.Add(reinterpret_cast<const BYTE*>(&v->val.uiVal), sizeof v->val.uiVal);
            break;
        case CEVT_BOOL:
            record_.Add(reinterpret_cast<const BYTE*>(&v->val.boolVal), sizeof v->val.boolVal);
            break;
        default:
            record_.Add(reinterpret_cast<const BYTE*>(&v->val.ulVal), sizeof v->val.ulVal);
            break;
        }
    }
    void EndRecord() {
        if (inRecord_ && keep_ && database_) {
            // Equal records share one entry: two with the same properties give a count of 2 and
            // raise recordTotal by 2.
            database_->records[record_.Value()]++;
            database_->recordTotal++;
        }
        inRecord_ = false;
    }

    // Where the files section's category comes from.
    enum class EntryCategory { None, Folder, Entries, Mixed };
    EntryCategory entryCategory_ = EntryCategory::None;
    ContentsReading& out_;
    bool keep_;
    RestoreObserver observer_{};
    SectionContents current_;
    std::u16string block_;
    FileState* file_ = nullptr;
    DWORD left_ = 0;
    Digest digest_;
    std::vector<std::u16string> keyPath_;
    KeyState* key_ = nullptr;
    DatabaseState* database_ = nullptr;
    bool inRecord_ = false;
    Digest record_;
};

} // namespace

ContentsReading ReadContents(const std::string& file, bool keepState) {
    ContentsReading out;
    ContentsListener listener(out, keepState);
    out.walk =
        Walk(file, listener.Observer(), WALK_ALL, JF_SIZE_ONLY,
             [&](int number, const SectionFailure* failure) { listener.SectionRead(number, failure); });
    return out;
}

} // namespace bk1
