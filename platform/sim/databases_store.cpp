// The SQLite store of one volume: schema, transactions, databases and records (layout: databases_store.h).
#include "platform/sim/databases_store.h"
#include "platform/sim/sim.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

namespace sim::databases_impl {

namespace {

// One SQLite connection keeps a volume's databases and records as rows, while memory holds the
// database list, the counters and the position indexes. Begin opens a transaction on demand and
// reloads that memory if another connection has committed. Writes run through BeginWrite, their
// statement, the change in memory and EndWrite, and gather in one transaction until Commit. A
// failed write statement goes to Recover, which rolls back and loads the memory again. Each reload
// replaces the Database objects, so a pointer kept across such a call must be looked up again by
// identifier.
constexpr int kApplicationId = 0x56544442; // "VTDB"
constexpr int kSchemaVersion = 1;
// A transaction is committed after this many writes, so that it never grows without bound.
constexpr uint64_t kMaxPendingWrites = 4096;
// Writes gather only while the file's volume has room for several times their estimated growth.
constexpr uint64_t kSpaceFactor = 3;
// A fixed margin on top of the factor: 10,000 pending bytes want 10,000 * 3 + 262,144 = 292,144
// free bytes.
constexpr uint64_t kSpaceReserve = 256 * 1024;

// Gives each Database a generation no earlier state of any database of this process had, so that a
// handle never mistakes a reloaded database for the one it saw.
uint64_t NextGeneration() {
    // Shared by all stores of the process and atomic, so that two threads never draw the same
    // number.
    static std::atomic<uint64_t> next{1};
    return next++;
}

// Statement slots.
enum Stmt {
    kSelRecord,
    kSelRecordDb,
    kInsRecord,
    kUpdRecord,
    kDelRecord,
    kOrderBySeq,
    kAllOfDb,
    kInsDb,
    kUpdDbModified,
    kSetCounter,
    kDataVersion,
    kOidInUse,
};

// Resets a cached statement on each way out of a scope, as a SELECT left in the middle would keep
// its read open. Bindings survive a reset, so each use binds all its parameters again before
// stepping.
struct ResetOnExit {
    sqlite3_stmt* s;
    ~ResetOnExit() {
        if (s != nullptr) sqlite3_reset(s);
    }
};

// Passing an earlier result as h continues that hash, which lets Configure mix in the file name
// and then the time. The bytes are taken as unsigned so that values from 0x80 up are not
// sign-extended.
uint64_t Fnv(std::string_view s, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

uint64_t Now() {
    FILETIME now = sim::clock::NowFileTime();
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

} // namespace

int64_t SqliteVersionNumber() {
    return sqlite3_libversion_number();
}

DWORD Store::Fail(int rc) {
    // Extended codes keep the primary code in their low byte: a unique violation, 2067, is 0x813,
    // and 0x13 is SQLITE_CONSTRAINT.
    switch (rc & 0xFF) {
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    // The statements are fixed texts, so a general error such as a missing table is blamed on the
    // file.
    case SQLITE_ERROR:
        return ERROR_BAD_FORMAT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_SHARING_VIOLATION;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_FILE_NOT_FOUND;
    // A second database with the same folded name ends here, and so would a repeated primary key.
    case SQLITE_CONSTRAINT:
        return ERROR_DUP_NAME;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD Store::Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? 0 : Fail(rc);
}

// Once a slot is filled the text is ignored, so a slot must always be used with the same SQL. The
// statement stays owned by the store, which finalizes it in the destructor; callers only reset it.
sqlite3_stmt* Store::Prepare(int slot, const char* sql) {
    sqlite3_stmt*& s = statements_[static_cast<size_t>(slot)];
    if (s == nullptr &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        // Leaves the slot empty after a failure, so that the next call tries again.
        sqlite3_finalize(s);
        s = nullptr;
    }
    return s;
}

// SQLite takes a file shorter than one page for an empty database and would write over it: anything
// but an empty file or an SQLite file is refused before SQLite sees it.
static DWORD CheckHeader(const std::filesystem::path& host) {
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(host, ec);
    // A missing or unreadable file passes too: SQLite's own open then creates it or reports the
    // error.
    if (ec || size == 0) return 0;
    std::ifstream in(host, std::ios::binary);
    char head[16] = {};
    static const char magic[16] = "SQLite format 3";
    // An SQLite header is 100 bytes long and begins with these 15 characters and a zero byte,
    // which together fill magic exactly.
    if (size < 100 || !in.read(head, sizeof head) || std::memcmp(head, magic, sizeof magic) != 0)
        return ERROR_BAD_FORMAT;
    return 0;
}

DWORD Store::Open(const std::filesystem::path& host, std::unique_ptr<SpaceAccount> account, bool create,
                  std::unique_ptr<Store>& out) {
    if (DWORD e = CheckHeader(host); e != 0) return e;
    std::unique_ptr<Store> store(new Store);
    // The store takes the account before the file is opened, because the VFS keeps a bare pointer
    // to it for as long as the connection lives.
    store->account_ = std::move(account);
    // NOMUTEX means SQLite does no locking of its own for the connection, so two threads must not
    // use one store at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = OpenAccounted(host, flags, store->account_.get(), &store->db_);
    // SQLite may leave a handle behind even when opening fails; the store's destructor closes it.
    // out is set only after everything succeeded.
    if (rc != SQLITE_OK) return Fail(rc);
    if (DWORD e = store->Configure(true); e != 0) return e;
    out = std::move(store);
    return 0;
}

DWORD Store::OpenReadOnly(const std::filesystem::path& host, std::unique_ptr<Store>& out) {
    if (DWORD e = CheckHeader(host); e != 0) return e;
    std::unique_ptr<Store> store(new Store);
    store->readOnly_ = true;
    // Uses the default VFS and leaves account_ null, so no space is counted for a store that
    // cannot write.
    int rc = sqlite3_open_v2(host.c_str(), &store->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return Fail(rc);
    if (DWORD e = store->Configure(false); e != 0) return e;
    out = std::move(store);
    return 0;
}

Store::~Store() {
    if (db_ == nullptr) return;
    // Writes not yet committed are lost here, so an owner who wants them kept calls Commit first.
    if (inTransaction_) Exec("ROLLBACK");
    for (sqlite3_stmt*& s : statements_) {
        // Statements go before the connection: sqlite3_close_v2 would otherwise keep it open until
        // the last one is finalized. The account is still alive then, as members are destroyed
        // after this body.
        sqlite3_finalize(s);
        s = nullptr;
    }
    sqlite3_close_v2(db_);
}

DWORD Store::Configure(bool writable) {
    // Waits up to five seconds for another connection's lock before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    // No write-ahead log and a journal that never reaches the disk: the file itself is always the last
    // commit. Nothing is synced: the simulated phone's power loss is a detach, not a host crash.
    if (DWORD e = Exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;"
                       "PRAGMA cache_spill=OFF; PRAGMA cache_size=-16384;");
        e != 0)
        return e;
    // Reads three marks at once to tell an empty file, a store of this layout and a foreign
    // database apart.
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version),"
                                " (SELECT count(*) FROM sqlite_master)",
                                -1, &s, nullptr);
    if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) {
        // The code is fetched before sqlite3_finalize can change it. If there was no row and no
        // error either, the file counts as not being a database.
        rc = sqlite3_errcode(db_);
        sqlite3_finalize(s);
        return Fail(rc == SQLITE_OK ? SQLITE_NOTADB : rc);
    }
    int app = sqlite3_column_int(s, 0), version = sqlite3_column_int(s, 1),
        objects = sqlite3_column_int(s, 2);
    sqlite3_finalize(s);
    // Both must be zero: a file that already has tables but no application id is someone else's
    // and is refused below.
    if (app == 0 && objects == 0) {
        if (!writable) return 0; // an empty file: an empty volume
        // A new volume's identifiers start at a place of their own.
        const char* file = sqlite3_db_filename(db_, "main");
        uint64_t h = Fnv(file != nullptr ? file : "");
        uint64_t now = Now();
        h = Fnv(std::string_view(reinterpret_cast<const char*>(&now), sizeof now), h);
        // The remainder plus one lies between 1 and 0x7E00, so the first identifier lies between
        // 0x00010001 and 0x7E000001; a remainder of 4 gives 0x00050001. It is never zero and
        // leaves room to count up within 32 bits.
        uint64_t firstOid = (((h % 0x7E00u) + 1u) << 16) | 1u;
        // Tables, counters and marks are written in one transaction, so the file holds either the
        // complete layout or nothing of it.
        std::string sql =
            "BEGIN;"
            "CREATE TABLE volume(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
            "CREATE TABLE databases(oid INTEGER PRIMARY KEY, seq INTEGER NOT NULL, name BLOB NOT NULL,"
            " folded BLOB NOT NULL UNIQUE, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
            " modified INTEGER NOT NULL, sortorders BLOB NOT NULL);"
            "CREATE TABLE records(oid INTEGER PRIMARY KEY, db INTEGER NOT NULL, seq INTEGER NOT NULL,"
            " props BLOB NOT NULL);"
            "CREATE INDEX records_by_db ON records(db, seq);"
            "INSERT INTO volume VALUES('nextOid', " +
            std::to_string(firstOid) +
            ");"
            "INSERT INTO volume VALUES('nextSeq', 1);"
            "PRAGMA application_id=" +
            std::to_string(kApplicationId) + ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
            ";COMMIT;";
        if (DWORD e = Exec(sql.c_str()); e != 0) {
            // Some errors make SQLite roll back by itself, and a second ROLLBACK would fail, so
            // the connection is asked first.
            if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
            return e;
        }
        if (account_) account_->Written();
    } else if (app != kApplicationId || version != kSchemaVersion) {
        return ERROR_BAD_FORMAT;
    }
    return LoadAll();
}

// Discards every Database object with its cached indexes, even where the rows are unchanged, and
// builds new ones from the file. After an error the memory may be only partly filled.
DWORD Store::LoadAll() {
    databases_.clear();
    byName_.clear();
    nextOid_ = 1;
    nextSeq_ = 1;
    countersDirty_ = false;
    sqlite3_stmt* s = nullptr;
    // Ends the current statement so that s can be used for the next one, and turns a normal end
    // into 0.
    auto finish = [&](int rc) {
        sqlite3_finalize(s);
        s = nullptr;
        return rc == SQLITE_DONE || rc == SQLITE_OK ? DWORD{0} : Fail(rc);
    };
    bool empty =
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 0;
    // The result does not matter here; the call only finalizes the statement.
    finish(SQLITE_DONE);
    if (empty) return 0; // an empty read-only file

    int rc = sqlite3_prepare_v2(db_, "SELECT key, value FROM volume", -1, &s, nullptr);
    if (rc != SQLITE_OK) return finish(rc);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        int64_t value = sqlite3_column_int64(s, 1);
        if (key == "nextOid") nextOid_ = static_cast<uint64_t>(value);
        if (key == "nextSeq") nextSeq_ = value;
    }
    if (DWORD e = finish(rc); e != 0) return e;

    rc = sqlite3_prepare_v2(db_,
                            "SELECT oid, seq, name, folded, type, flags, modified, sortorders FROM databases",
                            -1, &s, nullptr);
    if (rc != SQLITE_OK) return finish(rc);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto d = std::make_unique<Database>();
        d->oid = static_cast<CEOID>(sqlite3_column_int64(s, 0));
        d->seq = sqlite3_column_int64(s, 1);
        d->name = Utf16FromBytes(sqlite3_column_blob(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)));
        d->folded =
            Utf16FromBytes(sqlite3_column_blob(s, 3), static_cast<size_t>(sqlite3_column_bytes(s, 3)));
        d->type = static_cast<DWORD>(sqlite3_column_int64(s, 4));
        d->flags = static_cast<DWORD>(sqlite3_column_int64(s, 5));
        d->modified = static_cast<uint64_t>(sqlite3_column_int64(s, 6));
        const void* sorts = sqlite3_column_blob(s, 7);
        // An empty list of sort orders still takes 2 bytes, so a null blob is as invalid as one
        // that does not decode. Either makes the whole volume unreadable, unlike a broken record,
        // which Index tolerates.
        if (sorts == nullptr || !DecodeSorts(static_cast<const uint8_t*>(sorts),
                                             static_cast<size_t>(sqlite3_column_bytes(s, 7)), d->sorts)) {
            finish(SQLITE_DONE);
            return ERROR_BAD_FORMAT;
        }
        d->generation = NextGeneration();
        byName_[d->folded] = d->oid;
        CEOID oid = d->oid;
        databases_[oid] = std::move(d);
    }
    if (DWORD e = finish(rc); e != 0) return e;

    // Counts and sizes are not stored but added up here. A database without records yields no row
    // and keeps its initial values.
    rc = sqlite3_prepare_v2(db_, "SELECT db, count(*), sum(length(props)) FROM records GROUP BY db", -1, &s,
                            nullptr);
    if (rc != SQLITE_OK) return finish(rc);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto it = databases_.find(static_cast<CEOID>(sqlite3_column_int64(s, 0)));
        if (it == databases_.end()) continue; // records of a database that is gone are never reached
        it->second->count = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
        it->second->bytes = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
    }
    if (DWORD e = finish(rc); e != 0) return e;

    // Notes which state of the file the memory now matches. SQLite changes this number when
    // another connection commits, not for this connection's own commits, so Begin need not reload
    // after those.
    if (sqlite3_stmt* v = Prepare(kDataVersion, "PRAGMA data_version")) {
        ResetOnExit reset{v};
        if (sqlite3_step(v) == SQLITE_ROW) dataVersion_ = sqlite3_column_int64(v, 0);
    }
    return 0;
}

// Leaves the transaction open until Commit or Rollback. The error is dropped; the memory then
// holds what Recover could load.
void Store::Refresh() {
    Begin();
}

DWORD Store::Begin() {
    // Within an open transaction nothing is checked again: its shared lock keeps other connections
    // from committing, so the memory stays current.
    if (inTransaction_ || db_ == nullptr) return 0;
    // A plain BEGIN takes no lock yet.
    if (DWORD e = Exec("BEGIN"); e != 0) return e;
    inTransaction_ = true;
    wrote_ = false;
    pendingWrites_ = pendingBytes_ = 0;
    // The first statement takes the shared lock; another connection may have committed since this one
    // last looked.
    sqlite3_stmt* v = Prepare(kDataVersion, "PRAGMA data_version");
    if (v == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
    int64_t version = -1;
    {
        // The inner block resets the statement before LoadAll, which steps the same cached one.
        ResetOnExit reset{v};
        int rc = sqlite3_step(v);
        if (rc != SQLITE_ROW) return Recover(Fail(rc));
        version = sqlite3_column_int64(v, 0);
    }
    if (version != dataVersion_) {
        if (DWORD e = LoadAll(); e != 0) return Recover(e);
    }
    return 0;
}

DWORD Store::BeginWrite() {
    if (readOnly_) return ERROR_ACCESS_DENIED;
    if (DWORD e = Begin(); e != 0) return e;
    wrote_ = true; // the first write statement takes the write lock
    return 0;
}

// Called before a write. If the gathered writes plus this one might not fit, the gathered ones are
// committed first, so that a full disk then costs only the new write. For 50,000 pending and
// 10,000 new bytes the limit is 60,000 * 3 + 262,144 = 442,144. With nothing pending there is
// nothing to save, and the write goes ahead.
DWORD Store::MakeRoom(uint64_t bytes) {
    if (!inTransaction_ || pendingWrites_ == 0 || !account_) return 0;
    uint64_t need = (pendingBytes_ + bytes) * kSpaceFactor + kSpaceReserve;
    if (need <= account_->FreeBytes()) return 0;
    if (DWORD e = Commit(); e != 0) return e;
    // Between the commit and this call another connection may write, so the memory can be reloaded
    // here and callers must look their Database up again.
    return BeginWrite();
}

// Counts a finished write and may commit the batch. An error returned here therefore means that
// all writes since the last commit are gone, not just the latest one.
DWORD Store::EndWrite(uint64_t bytes) {
    ++pendingWrites_;
    pendingBytes_ += bytes;
    bool shortOfSpace = account_ && pendingBytes_ * kSpaceFactor + kSpaceReserve > account_->FreeBytes();
    if (shortOfSpace || pendingWrites_ >= kMaxPendingWrites) return Commit();
    return 0;
}

// Counters and modification times go into the same transaction as the records, so the file never
// holds a record with a counter from before it.
DWORD Store::Commit() {
    if (!inTransaction_) return 0;
    if (!wrote_) {
        // Only read: ends the transaction and lets go of the shared lock.
        inTransaction_ = false;
        if (DWORD e = Exec("COMMIT"); e != 0) return Recover(e);
        return 0;
    }
    if (countersDirty_) {
        sqlite3_stmt* s = Prepare(kSetCounter, "INSERT OR REPLACE INTO volume(key, value) VALUES(?1, ?2)");
        if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
        for (auto [key, value] : {std::pair<const char*, int64_t>{"nextOid", static_cast<int64_t>(nextOid_)},
                                  {"nextSeq", nextSeq_}}) {
            // Sits inside the loop because the statement must be reset between the two rows.
            ResetOnExit reset{s};
            sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
            sqlite3_bind_int64(s, 2, value);
            if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
        }
        countersDirty_ = false;
    }
    // Modification times are written once for each commit and not for each record: a thousand
    // inserts into one database cost one UPDATE.
    for (auto& [oid, d] : databases_) {
        if (!d->dirty) continue;
        sqlite3_stmt* s = Prepare(kUpdDbModified, "UPDATE databases SET modified=?2 WHERE oid=?1");
        if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, oid);
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(d->modified));
        if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
        d->dirty = false;
    }
    // With cache spilling off, changed pages wait in memory until this point, so a lack of space
    // usually shows here, and Recover then drops the whole batch.
    if (DWORD e = Exec("COMMIT"); e != 0) return Recover(e);
    inTransaction_ = false;
    pendingWrites_ = pendingBytes_ = 0;
    if (account_) account_->Written();
    return 0;
}

// Undoes only what came after the last commit, and EndWrite or MakeRoom may have committed earlier
// writes already.
void Store::Rollback() {
    if (inTransaction_) Recover(0);
}

// Brings the memory back in line with the file after a failure and hands the given error through,
// so that callers can return it directly.
DWORD Store::Recover(DWORD error) {
    // SQLite may have rolled back already, for instance on a full disk.
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    inTransaction_ = wrote_ = false;
    pendingWrites_ = pendingBytes_ = 0;
    // Counts, names and indexes may include rows that were just undone, so all are read again. Its
    // own result is dropped in favour of the first error.
    LoadAll();
    return error;
}

Database* Store::Find(CEOID oid) {
    auto it = databases_.find(oid);
    return it == databases_.end() ? nullptr : it->second.get();
}

Database* Store::FindByName(std::u16string_view name) {
    // Has to fold as CreateDatabase does, since byName_ is keyed by the folded name.
    auto it = byName_.find(sim::Fold(name));
    return it == byName_.end() ? nullptr : Find(it->second);
}

std::vector<CEOID> Store::DatabasesNewestFirst(DWORD type) const {
    std::vector<const Database*> list;
    for (auto& [oid, d] : databases_) {
        // Type 0 selects databases of all types.
        if (type == 0 || d->type == type) list.push_back(d.get());
    }
    // Sorted by seq and not by oid, because identifiers can start again from low numbers while seq
    // keeps rising.
    std::sort(list.begin(), list.end(), [](const Database* a, const Database* b) { return a->seq > b->seq; });
    std::vector<CEOID> out;
    out.reserve(list.size());
    for (const Database* d : list)
        out.push_back(d->oid);
    return out;
}

// The counter is 64 bits wide and its low 32 bits are the identifier. 0x100000000 gives 0, which
// means "none" and is skipped; 0x100000005 gives 5, which is used only if no record or database
// has it. The counter is stored in full, so this check stays on once it has begun. Errors are
// returned without a rollback, which is left to the caller.
DWORD Store::AllocateOid(CEOID& out) {
    for (;;) {
        uint64_t v = nextOid_++;
        countersDirty_ = true;
        CEOID oid = static_cast<CEOID>(v);
        if (oid == 0) continue;
        if (v > 0xFFFFFFFFull) {
            // The counter went round once: skip identifiers still in use.
            sqlite3_stmt* s =
                Prepare(kOidInUse,
                        "SELECT 1 FROM records WHERE oid=?1 UNION ALL SELECT 1 FROM databases WHERE oid=?1");
            if (s == nullptr) return Fail(sqlite3_errcode(db_));
            ResetOnExit reset{s};
            sqlite3_bind_int64(s, 1, oid);
            int rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) continue;
            if (rc != SQLITE_DONE) return Fail(rc);
        }
        out = oid;
        return 0;
    }
}

DWORD Store::CreateDatabase(std::u16string_view name, DWORD type, DWORD flags, std::vector<SortOrder> sorts,
                            CEOID& out) {
    std::u16string folded = sim::Fold(name);
    if (DWORD e = BeginWrite(); e != 0) return e;
    // 512 is the estimate for a database's row, and EndWrite below is given the same figure.
    if (DWORD e = MakeRoom(512); e != 0) return e;
    // Checked only now because either call above may have reloaded the names. Nothing has been
    // changed yet, so the transaction can stay open without a rollback.
    if (byName_.count(folded) != 0) return ERROR_DUP_NAME;
    CEOID oid = 0;
    if (DWORD e = AllocateOid(oid); e != 0) return Recover(e);
    auto d = std::make_unique<Database>();
    d->oid = oid;
    d->seq = nextSeq_++;
    d->name = std::u16string(name);
    d->folded = folded;
    d->type = type;
    d->flags = flags;
    d->modified = Now();
    d->sorts = std::move(sorts);
    d->generation = NextGeneration();
    sqlite3_stmt* s = Prepare(kInsDb, "INSERT INTO databases(oid, seq, name, folded, type, flags, modified,"
                                      " sortorders) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
    // Kept in named buffers because SQLITE_STATIC binds them without a copy: they must live until
    // the statement has run.
    std::vector<uint8_t> nameBytes = Utf16Bytes(d->name), foldedBytes = Utf16Bytes(d->folded),
                         sortBytes = EncodeSorts(d->sorts);
    {
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, oid);
        sqlite3_bind_int64(s, 2, d->seq);
        sqlite3_bind_blob(s, 3, nameBytes.data(), static_cast<int>(nameBytes.size()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 4, foldedBytes.data(), static_cast<int>(foldedBytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 5, type);
        sqlite3_bind_int64(s, 6, flags);
        sqlite3_bind_int64(s, 7, static_cast<int64_t>(d->modified));
        sqlite3_bind_blob(s, 8, sortBytes.data(), static_cast<int>(sortBytes.size()), SQLITE_STATIC);
        if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
    }
    countersDirty_ = true;
    // The memory follows only after the row is in, so a failed insert leaves no name behind.
    byName_[folded] = oid;
    databases_[oid] = std::move(d);
    // Set before EndWrite, whose commit can still fail: out counts only if the result is 0.
    out = oid;
    return EndWrite(512);
}

// Returns 0 for an unknown record and for an error alike.
CEOID Store::RecordDatabase(CEOID oid) {
    if (oid == 0 || databases_.empty() || Begin() != 0) return 0;
    sqlite3_stmt* s = Prepare(kSelRecordDb, "SELECT db FROM records WHERE oid=?1");
    if (s == nullptr) return 0;
    ResetOnExit reset{s};
    sqlite3_bind_int64(s, 1, oid);
    if (sqlite3_step(s) != SQLITE_ROW) return 0;
    CEOID db = static_cast<CEOID>(sqlite3_column_int64(s, 0));
    // A record left behind by a database that no longer exists counts as not found.
    return Find(db) != nullptr ? db : 0;
}

// The bytes given to use belong to SQLite and are valid only during the call. use must not call
// WithRecord itself, because both would step the same cached statement.
DWORD Store::WithRecord(CEOID oid, CEOID& db, const std::function<void(const uint8_t*, size_t)>& use) {
    if (databases_.empty()) return ERROR_INVALID_PARAMETER;
    if (DWORD e = Begin(); e != 0) return e;
    sqlite3_stmt* s = Prepare(kSelRecord, "SELECT db, props FROM records WHERE oid=?1");
    if (s == nullptr) return Fail(sqlite3_errcode(db_));
    ResetOnExit reset{s};
    sqlite3_bind_int64(s, 1, oid);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return ERROR_INVALID_PARAMETER;
    if (rc != SQLITE_ROW) return Fail(rc);
    db = static_cast<CEOID>(sqlite3_column_int64(s, 0));
    const void* blob = sqlite3_column_blob(s, 1);
    size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    // SQLite returns null for an empty blob; the callback gets a valid pointer with size 0
    // instead.
    static const uint8_t empty = 0;
    use(blob != nullptr ? static_cast<const uint8_t*>(blob) : &empty, size);
    return 0;
}

DWORD Store::InsertRecord(Database& db, const std::vector<uint8_t>& props, CEOID& out) {
    // Copied first, because a reload in BeginWrite or MakeRoom may destroy the object db refers
    // to.
    const CEOID dbOid = db.oid;
    if (DWORD e = BeginWrite(); e != 0) return e;
    if (DWORD e = MakeRoom(props.size()); e != 0) return e;
    Database* d = Find(dbOid); // a reload above may have replaced the record
    if (d == nullptr) return ERROR_INVALID_PARAMETER;
    CEOID oid = 0;
    if (DWORD e = AllocateOid(oid); e != 0) return Recover(e);
    int64_t seq = nextSeq_++;
    sqlite3_stmt* s = Prepare(kInsRecord, "INSERT INTO records(oid, db, seq, props) VALUES(?1, ?2, ?3, ?4)");
    if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
    {
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, oid);
        sqlite3_bind_int64(s, 2, dbOid);
        sqlite3_bind_int64(s, 3, seq);
        // An encoded record has at least its 2 count bytes. An empty vector could bind as NULL,
        // which the NOT NULL column refuses.
        sqlite3_bind_blob(s, 4, props.data(), static_cast<int>(props.size()), SQLITE_STATIC);
        if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
    }
    ++d->count;
    d->bytes += props.size();
    d->modified = Now();
    d->dirty = true;
    // Tells handles that remember the old number that the database has changed.
    d->generation = NextGeneration();
    // In creation order the new record simply goes to the end. Its place in a sorted order depends
    // on its keys, so those indexes are dropped and Index builds them again when next asked.
    if (d->index[0]) d->index[0]->AddNewest(oid);
    for (size_t k = 1; k < d->index.size(); ++k)
        d->index[k].reset();
    out = oid;
    return EndWrite(props.size() + 64);
}

// The record must exist, as an UPDATE that matches no row also ends with SQLITE_DONE, and oldSize
// must be its stored size for the total to stay right.
DWORD Store::UpdateRecord(Database& db, CEOID oid, const std::vector<uint8_t>& props, size_t oldSize) {
    const CEOID dbOid = db.oid;
    if (DWORD e = BeginWrite(); e != 0) return e;
    if (DWORD e = MakeRoom(props.size()); e != 0) return e;
    Database* d = Find(dbOid);
    if (d == nullptr) return ERROR_INVALID_PARAMETER;
    sqlite3_stmt* s = Prepare(kUpdRecord, "UPDATE records SET props=?2 WHERE oid=?1");
    if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
    {
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, oid);
        sqlite3_bind_blob(s, 2, props.data(), static_cast<int>(props.size()), SQLITE_STATIC);
        if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
    }
    // The old size is capped at the total so that the unsigned result cannot wrap: 100 bytes with
    // a record going from 30 to 50 become 120.
    d->bytes = d->bytes + props.size() - std::min<uint64_t>(oldSize, d->bytes);
    d->modified = Now();
    d->dirty = true;
    d->generation = NextGeneration();
    // Starts at 1 because new properties may move the record in a sorted order, while its creation
    // order stays the same.
    for (size_t k = 1; k < d->index.size(); ++k)
        d->index[k].reset();
    return EndWrite(props.size());
}

DWORD Store::DeleteRecord(Database& db, CEOID oid, size_t size) {
    const CEOID dbOid = db.oid;
    // MakeRoom is not called, since a deletion asks for no space.
    if (DWORD e = BeginWrite(); e != 0) return e;
    Database* d = Find(dbOid);
    if (d == nullptr) return ERROR_INVALID_PARAMETER;
    sqlite3_stmt* s = Prepare(kDelRecord, "DELETE FROM records WHERE oid=?1");
    if (s == nullptr) return Recover(Fail(sqlite3_errcode(db_)));
    {
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, oid);
        if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return Recover(Fail(rc));
    }
    if (d->count > 0) --d->count;
    d->bytes -= std::min<uint64_t>(size, d->bytes);
    d->modified = Now();
    d->dirty = true;
    d->generation = NextGeneration();
    // Taking a record out does not change the order of the others, so all built indexes are kept,
    // the sorted ones too.
    for (auto& index : d->index) {
        if (index) index->Erase(oid);
    }
    return EndWrite(0);
}

// Order 0 is creation order, newest first; order n uses sorts[n - 1], and the caller keeps it in
// range. An index is built on first use and belongs to db, so the pointer lasts only until an
// insert, update or reload discards it. *error is written only when the index has to be built.
PositionIndex* Store::Index(Database& db, int order, DWORD* error) {
    auto& slot = db.index[static_cast<size_t>(order)];
    if (slot) return slot.get();
    *error = 0;
    if (order == 0) {
        std::vector<CEOID> slots;
        slots.reserve(db.count);
        sqlite3_stmt* s = Prepare(kOrderBySeq, "SELECT oid FROM records WHERE db=?1 ORDER BY seq");
        if (s == nullptr) {
            *error = Fail(sqlite3_errcode(db_));
            return nullptr;
        }
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, db.oid);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            slots.push_back(static_cast<CEOID>(sqlite3_column_int64(s, 0)));
        if (rc != SQLITE_DONE) {
            *error = Fail(rc);
            return nullptr;
        }
        // The slots run from oldest to newest and are read backwards, which lets InsertRecord
        // append a new record instead of shifting all others.
        slot = std::make_unique<PositionIndex>(std::move(slots), true);
        return slot.get();
    }
    const SortOrder& sortOrder = db.sorts[static_cast<size_t>(order - 1)];
    struct Row {
        CEOID oid;
        int64_t seq;
        std::vector<KeyValue> keys;
    };
    std::vector<Row> rows;
    rows.reserve(db.count);
    sqlite3_stmt* s = Prepare(kAllOfDb, "SELECT oid, seq, props FROM records WHERE db=?1");
    if (s == nullptr) {
        *error = Fail(sqlite3_errcode(db_));
        return nullptr;
    }
    {
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, db.oid);
        std::vector<PropView> props;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            Row row{static_cast<CEOID>(sqlite3_column_int64(s, 0)), sqlite3_column_int64(s, 1), {}};
            const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
            size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 2));
            // A record that does not decode is treated as having no properties: its keys count as
            // missing, but it keeps a position.
            if (blob == nullptr || !DecodeRecord(blob, size, props)) props.clear();
            // Keys are copied out now because props points into SQLite's blob, which the next step
            // invalidates.
            for (const SortOrder::Key& key : sortOrder.keys)
                row.keys.push_back(ExtractKey(props, key));
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            *error = Fail(rc);
            return nullptr;
        }
    }
    // The first key that differs decides. As each record has its own seq, no two rows tie, and the
    // result does not depend on std::sort being unstable.
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        for (size_t k = 0; k < sortOrder.keys.size(); ++k) {
            int c = CompareKey(a.keys[k], b.keys[k], sortOrder.keys[k]);
            if (c != 0) return c < 0;
        }
        return a.seq > b.seq; // equal keys: newest first
    });
    std::vector<CEOID> slots;
    slots.reserve(rows.size());
    for (const Row& r : rows)
        slots.push_back(r.oid);
    // The rows are already in reading order, so positions are not reversed.
    slot = std::make_unique<PositionIndex>(std::move(slots), false);
    return slot.get();
}

// Reads the records one at a time through WithRecord, so only one is held at once. use must not
// change the database, since that could discard the index being walked. The first error ends the
// walk, after use may already have seen some records.
DWORD Store::ForEachRecord(Database& db, int order,
                           const std::function<void(CEOID, const uint8_t*, size_t)>& use) {
    DWORD error = 0;
    PositionIndex* index = Index(db, order, &error);
    if (index == nullptr) return error;
    for (uint32_t i = 0; i < index->Size(); ++i) {
        CEOID oid = index->At(i), owner = 0;
        if (DWORD e = WithRecord(oid, owner, [&](const uint8_t* data, size_t size) { use(oid, data, size); });
            e != 0)
            return e;
    }
    return 0;
}

} // namespace sim::databases_impl
