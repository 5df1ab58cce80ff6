// What each section of a backup holds and, for a comparison, everything it holds, read once through the
// restore steps in verification mode. File contents and value data are kept as digests only, so the
// memory follows the number of entries, not their bytes.
#pragma once

#include "tools/bk1/walk.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bk1 {

// A digest of a byte stream, fed in pieces: two 64-bit hashes with different mixing, enough to tell
// changed contents from the same.
class Digest {
  public:
    void Add(const BYTE* bytes, size_t n);
    std::array<uint64_t, 2> Value() const { return {fnv_, poly_}; }

  private:
    uint64_t fnv_ = 0xCBF29CE484222325ull;
    uint64_t poly_ = 0x84222325CBF29CE4ull;
};

// What one section holds, by its kind.
struct SectionContents {
    int number = 0;
    std::string kind; // "files", "registry", "database"; "" when nothing was read
    bool damaged = false;
    // files: the block's folder, the category whose paths hold it ("" for none), its entries
    std::string folder, category;
    uint64_t files = 0, folders = 0, bytes = 0;
    // registry: the root, keys and values below it (in this section)
    std::string root;
    uint64_t keys = 0, values = 0;
    // database: the volume and database, the records the info block gives and those the section holds
    std::string volume, database;
    uint64_t recordCount = 0, records = 0;
};

struct FileState {
    std::string path; // as the backup names it, for people
    DWORD attributes = 0;
    DWORD size = 0;
    uint64_t lastWrite = 0;
    std::array<uint64_t, 2> digest{};
    bool complete = true; // all its contents were read
};
struct ValueState {
    std::string name;
    DWORD type = 0;
    DWORD size = 0;
    std::array<uint64_t, 2> digest{};
};
struct KeyState {
    std::string path; // "HKEY_LOCAL_MACHINE\Comm"
    std::optional<std::string> keyClass;
    std::map<std::u16string, ValueState> values; // by folded name
};
struct DatabaseState {
    std::string volume, name;
    DWORD type = 0;
    std::string sortOrders; // for comparing: the sort orders as text
    // The digest of each record's properties, as a count of records with that digest: databases hold no
    // key a record keeps from one backup to the next.
    std::map<std::array<uint64_t, 2>, uint64_t> records;
    uint64_t recordTotal = 0;
};

// Everything a backup holds, keyed by folded paths (the phone compares names without letter case).
struct BackupState {
    std::map<std::u16string, FileState> files;
    std::map<std::u16string, KeyState> keys;
    std::map<std::u16string, DatabaseState> databases; // by folded "volume\name"
};

struct ContentsReading {
    WalkResult walk;
    std::vector<SectionContents> sections; // in section order, those read
    BackupState state;                     // filled only when asked for
};

// Reads every section of `file` through its restore step; with `keepState` also the whole BackupState.
ContentsReading ReadContents(const std::string& file, bool keepState);

} // namespace bk1
