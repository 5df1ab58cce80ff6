// The simulated database volumes' storage, private to platform/sim/databases*.cpp: one SQLite database
// per volume, the record codec, and the position indexes that make every record position equally cheap.
//
// A volume file (SQLite, application_id 0x56544442 "VTDB", user_version 1) holds:
//   volume(key TEXT PRIMARY KEY, value INTEGER)   'nextOid': the next object identifier to give out;
//                                                 'nextSeq': the next creation number
//   databases(oid INTEGER PRIMARY KEY, seq INTEGER, name BLOB, folded BLOB UNIQUE, type INTEGER,
//             flags INTEGER, modified INTEGER, sortorders BLOB)
//   records(oid INTEGER PRIMARY KEY, db INTEGER, seq INTEGER, props BLOB), indexed by (db, seq)
// Names are UTF-16LE without terminator (folded: by the simulation's one case rule); `modified` is a
// FILETIME as one 64-bit number; `seq` is the creation number that orders databases and records
// (newest first). All integers inside blobs are little-endian:
//   sortorders: u16 count, then per sort order u16 key flags, u16 key count, keys of u32 property
//               identifier and u32 sort flags
//   props:      u16 count, then per property u32 property identifier and its value: CEVT_I2, CEVT_UI2
//               2 bytes; CEVT_I4, CEVT_UI4, CEVT_BOOL, CEVT_RECID, CEVT_AUTO_I4 4 bytes; CEVT_R8,
//               CEVT_FILETIME (low half first), CEVT_AUTO_I8 8 bytes; CEVT_LPWSTR u32 units and the units
//               (no terminator); CEVT_BLOB, CEVT_STREAM u32 bytes and the bytes
//
// Object identifiers are never given out twice by a volume: the counter only grows, and it starts for a
// new volume at a place of its own (so that identifiers of different volumes rarely meet).
//
// Transactions: reads and writes happen in one open transaction, started by the first of them and
// committed at a flush, an unmount, the close of a database handle, the end of a call that leaves no
// handle open on the volume, shutdown, every 4096 writes, and after each write when the file's volume is
// short of space, so that a write that does not fit fails by itself with ERROR_DISK_FULL. One lock thus
// covers a whole pass over a database instead of one lock per record read. The journal
// is kept in memory and the cache never spills into the file before a commit, so the file on disk always
// holds the last commit, complete: a copy of it is a working volume. A failed commit rolls back what was
// gathered, and the in-memory view is read again from the file.
//
// Not thread-safe: the caller (databases.cpp) serialises every use.
#pragma once

#include "platform/databases.h"
#include "platform/sim/databases_host.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sim::databases_impl {

// ---- Records --------------------------------------------------------------------------------------------

bool KnownType(WORD type);
// Bytes of a fixed-width value, 0 for the variable ones (strings, blobs, streams).
size_t FixedWidth(WORD type);
bool IsText(WORD type);
bool IsBytes(WORD type);

// A property as stored, viewing the bytes it came from.
struct PropView {
    CEPROPID id = 0;
    uint64_t bits = 0;             // fixed-width values: their bytes, little-endian
    const uint8_t* data = nullptr; // strings (UTF-16LE units) and blobs
    uint32_t length = 0;           // units for strings, bytes for blobs
};
// Parses a props blob; false when it is damaged.
bool DecodeRecord(const uint8_t* data, size_t size, std::vector<PropView>& out);
void EncodeRecord(const std::vector<PropView>& props, std::vector<uint8_t>& out);
// Names as the file keeps them: UTF-16LE without terminator.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s);
std::u16string Utf16FromBytes(const void* p, size_t bytes);

// ---- Sort orders ----------------------------------------------------------------------------------------

// The host interface's type: a database keeps its sort orders as builders and listings give them.
using sim::databases::SortOrder;
constexpr size_t kMaxSortKeys = 3;
std::vector<uint8_t> EncodeSorts(const std::vector<SortOrder>& sorts);
bool DecodeSorts(const uint8_t* data, size_t size, std::vector<SortOrder>& out);

// ---- Positions ------------------------------------------------------------------------------------------

// A record's value of one sort key, as the key's rules compare it (folded text for a case-insensitive key).
struct KeyValue {
    bool present = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::u16string s;
    std::vector<uint8_t> b;
};
KeyValue ExtractKey(const std::vector<PropView>& props, const SortOrder::Key& key);
// <0, 0, >0: by the key's type and direction; a record without the property goes last, or first with
// CEDB_SORT_UNKNOWNFIRST.
int CompareKey(const KeyValue& a, const KeyValue& b, const SortOrder::Key& key);

// Record identifiers in the order of one sort order, with position -> identifier and identifier ->
// position in O(log n), deletion in O(log n) and, for the creation order, a new record in O(1)
// amortised. Slots keep their identifiers in storage order (for the creation order oldest first, so
// that a new record is appended); a Fenwick tree over the live slots turns a position into a slot.
class PositionIndex {
  public:
    // `slots` in storage order; `newestFirst`: positions count from the last slot.
    PositionIndex(std::vector<CEOID> slots, bool newestFirst);
    uint32_t Size() const { return live_; }
    CEOID At(uint32_t position) const;
    std::optional<uint32_t> PositionOf(CEOID oid) const;
    void Erase(CEOID oid);
    // Only for the creation order.
    void AddNewest(CEOID oid);
    bool NewestFirst() const { return newestFirst_; }

  private:
    void Rebuild();
    uint32_t Prefix(uint32_t slots) const; // live slots among the first `slots`
    std::vector<CEOID> slots_;             // 0 marks a deleted slot
    std::vector<uint32_t> tree_;           // 1-based Fenwick tree of live slots
    std::unordered_map<CEOID, uint32_t> slotOf_;
    uint32_t live_ = 0;
    bool newestFirst_;
};

// ---- Space accounting -----------------------------------------------------------------------------------

// Space on the phone's volume for the file's growth (file volumes only).
struct SpaceAccount {
    virtual ~SpaceAccount() = default;
    // Moves the file's accounted size to `newSize`; false (nothing taken) when growth does not fit.
    virtual bool Resize(uint64_t oldSize, uint64_t newSize) = 0;
    virtual uint64_t FreeBytes() = 0;
    // Called after each commit that wrote something.
    virtual void Written() = 0;
};

// sqlite3_open_v2 through a VFS that asks `account` (unless null) before the main database file grows and
// tells it after the file shrank: a growth that does not fit fails with SQLITE_FULL, which SQLite rolls
// back.
int OpenAccounted(const std::filesystem::path& host, int flags, SpaceAccount* account, sqlite3** db);

// ---- A volume's storage ---------------------------------------------------------------------------------

struct Database {
    CEOID oid = 0;
    int64_t seq = 0;
    std::u16string name, folded;
    DWORD type = 0;
    DWORD flags = 0;
    uint64_t modified = 0;
    std::vector<SortOrder> sorts;
    uint32_t count = 0;
    uint64_t bytes = 0;
    bool dirty = false;      // modified time still to be written
    uint64_t generation = 0; // changes with every change of its records
    // [0]: creation order; [1 + k]: sort order k. Built on first use.
    std::array<std::unique_ptr<PositionIndex>, 1 + CEDB_MAXSORTORDER> index;
};

class Store {
  public:
    // Opens (or, with `create`, makes) the SQLite file at `host`. A new or empty file gets the schema.
    // 0 or the error: ERROR_BAD_FORMAT for a file that is not a volume.
    static DWORD Open(const std::filesystem::path& host, std::unique_ptr<SpaceAccount> account, bool create,
                      std::unique_ptr<Store>& out);
    // Opens an existing file for reading only, without accounting (host tools, other images).
    static DWORD OpenReadOnly(const std::filesystem::path& host, std::unique_ptr<Store>& out);
    ~Store(); // rolls back what was not committed
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Starts the transaction in which every read and write happens until the next commit (so that one
    // lock covers them all), and reads the file's state again when another connection changed it since:
    // Database pointers are valid from here to the next Begin that starts a transaction.
    DWORD Begin();
    void Refresh();
    // Ends the transaction: writes what was written, or just lets go of the lock.
    DWORD Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }

    Database* Find(CEOID oid);
    Database* FindByName(std::u16string_view name);
    // Databases newest first, only those of `type` unless 0.
    std::vector<CEOID> DatabasesNewestFirst(DWORD type) const;
    DWORD CreateDatabase(std::u16string_view name, DWORD type, DWORD flags, std::vector<SortOrder> sorts,
                         CEOID& out);

    // The database of a record; 0 when the identifier is no record.
    CEOID RecordDatabase(CEOID oid);
    // Calls `use(data, size)` with the record's props blob while it is valid and gives the record's
    // database in `db`. 0, ERROR_INVALID_PARAMETER when the record does not exist, or another error.
    DWORD WithRecord(CEOID oid, CEOID& db, const std::function<void(const uint8_t*, size_t)>& use);
    DWORD InsertRecord(Database& db, const std::vector<uint8_t>& props, CEOID& out);
    DWORD UpdateRecord(Database& db, CEOID oid, const std::vector<uint8_t>& props, size_t oldSize);
    DWORD DeleteRecord(Database& db, CEOID oid, size_t size);
    // The index of one order of a database, built when needed; null with *error on failure. Like every
    // use of a Database, it needs the transaction begun before the Database was looked up.
    PositionIndex* Index(Database& db, int order, DWORD* error);
    // Every record of a database in one order (host listings).
    DWORD ForEachRecord(Database& db, int order,
                        const std::function<void(CEOID, const uint8_t*, size_t)>& use);

    bool ReadOnly() const { return readOnly_; }

  private:
    Store() = default;
    DWORD Configure(bool create);
    DWORD LoadAll();
    DWORD BeginWrite();
    // After a write of about `bytes`: commits when the policy says so.
    DWORD EndWrite(uint64_t bytes);
    // Before a write of about `bytes`: commits what is gathered when it might not fit with it.
    DWORD MakeRoom(uint64_t bytes);
    DWORD AllocateOid(CEOID& out);
    static DWORD Fail(int rc);
    DWORD Exec(const char* sql);
    sqlite3_stmt* Prepare(int slot, const char* sql);
    DWORD Recover(DWORD error);

    sqlite3* db_ = nullptr;
    std::unique_ptr<SpaceAccount> account_;
    bool readOnly_ = false;
    bool inTransaction_ = false;
    bool wrote_ = false;
    uint64_t pendingWrites_ = 0;
    uint64_t pendingBytes_ = 0;
    uint64_t nextOid_ = 1; // counts on past 2^32: identifiers then wrap round and skip those in use
    int64_t nextSeq_ = 1;
    bool countersDirty_ = false;
    int64_t dataVersion_ = -1;
    std::map<CEOID, std::unique_ptr<Database>> databases_;
    std::map<std::u16string, CEOID> byName_;
    std::array<sqlite3_stmt*, 16> statements_{};
};

int64_t SqliteVersionNumber();

} // namespace sim::databases_impl
