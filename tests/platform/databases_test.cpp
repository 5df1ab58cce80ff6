/*
 * Exercises the simulated CE database API from end to end: mounting volumes, creating and opening
 * databases, writing, seeking, reading and deleting records, and what survives a reboot or a power
 * loss. Data takes the same path in most tests: a volume is mounted for its CEGUID, a database is
 * created in it, a handle is opened, records are written, then a seek picks the current record and
 * a read returns it in one allocated buffer. The tests drive the public calls and use the
 * sim::databases functions to prepare volumes or look at them from outside. Error codes are
 * checked straight after the failing call, before another call can replace them.
 */
#include "platform/databases.h"
#include "platform/files.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::databases::Property;

// Property numbers only. A full CEPROPID also carries the type, so kId as CEVT_UI4 and kId as
// CEVT_BLOB are different properties.
constexpr WORD kId = 1, kName = 2, kRank = 3;

// The invalid GUID has two uses in the tests: it starts a volume enumeration, and where a call
// accepts it in place of a volume it means all mounted volumes.
CEGUID InvalidGuid() {
    CEGUID g;
    CREATE_INVALIDGUID(&g);
    return g;
}

bool SameGuid(const CEGUID& a, const CEGUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Zeroing the whole structure leaves wFlags at 0, so a value is a plain write unless a test sets a
// flag such as CEDB_PROPDELETE afterwards.
CEPROPVAL Value(WORD id, WORD type) {
    CEPROPVAL v;
    std::memset(&v, 0, sizeof v);
    v.propid = PropIDFromType(id, type);
    return v;
}
CEPROPVAL Ui4(WORD id, ULONG x) {
    CEPROPVAL v = Value(id, CEVT_UI4);
    v.val.ulVal = x;
    return v;
}
CEPROPVAL I2(WORD id, int16_t x) {
    CEPROPVAL v = Value(id, CEVT_I2);
    v.val.iVal = x;
    return v;
}
// Stores the pointer and copies no text, so the string must outlive the write call. The const_cast
// is needed because the field is a non-const LPWSTR. A null pointer is passed through, which one
// test uses to provoke a refusal.
CEPROPVAL Text(WORD id, const char16_t* s) {
    CEPROPVAL v = Value(id, CEVT_LPWSTR);
    v.val.lpwstr = const_cast<LPWSTR>(s);
    return v;
}
// Points into the caller's vector, which must stay alive and unresized until the write is done.
// The non-const reference keeps a temporary from being passed. An empty vector gives a count of 0.
CEPROPVAL Blob(WORD id, std::vector<uint8_t>& bytes) {
    CEPROPVAL v = Value(id, CEVT_BLOB);
    v.val.blob.dwCount = static_cast<DWORD>(bytes.size());
    v.val.blob.lpb = bytes.data();
    return v;
}

// One record as read back: its identifier and the buffer the platform allocated.
struct ReadBack {
    CEOID oid = 0;
    WORD count = 0;
    // Null at first, so the read allocates it. The string and blob pointers in the values point
    // into this same block and are valid only as long as this object lives.
    LPBYTE buffer = nullptr;
    DWORD size = 0;
    DWORD error = 0;
    ReadBack() = default;
    // A copy would hold the same buffer, and both destructors would free it.
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;
    ~ReadBack() {
        if (buffer != nullptr) LocalFree(buffer);
    }
    const CEPROPVAL* Values() const { return reinterpret_cast<const CEPROPVAL*>(buffer); }
    // Compares the whole identifier, number and type together, so a property stored under another
    // type is not found. With a count of 0 the buffer is not touched.
    const CEPROPVAL* Find(CEPROPID id) const {
        for (WORD i = 0; i < count; ++i) {
            if (Values()[i].propid == id) return &Values()[i];
        }
        return nullptr;
    }
    // The "(none)" marker makes a missing property show up in a comparison as different from an
    // empty string.
    std::u16string TextOf(WORD id) const {
        const CEPROPVAL* v = Find(PropIDFromType(id, CEVT_LPWSTR));
        return v != nullptr ? std::u16string(v->val.lpwstr) : u"(none)";
    }
};

// Reads all properties (null list) of the handle's current record, so the caller seeks first or
// relies on CEDB_AUTOINCREMENT. An oid of 0 means nothing was read, and loops end on it; only then
// is the last error taken, because after a success it could be left over from an earlier call.
void ReadCurrent(HANDLE db, ReadBack& r) {
    r.oid = CeReadRecordPropsEx(db, CEDB_ALLOWREALLOC, &r.count, nullptr, &r.buffer, &r.size, nullptr);
    r.error = r.oid == 0 ? GetLastError() : 0;
}

// Fixture with short forms of the database calls. Those that return a value check with EXPECT,
// since ASSERT works only in functions returning void; after a failure the test goes on with an
// invalid GUID, handle or identifier. Nothing is closed or unmounted here: a test does that itself
// where the order matters.
class DatabasesTest : public vt::test::ImageTest {
  protected:
    // Each call takes one more reference on the volume, also when it is already mounted. The
    // default OPEN_ALWAYS creates a missing file; pass OPEN_EXISTING to prove that it was there.
    CEGUID Mount(const char16_t* path, DWORD creation = OPEN_ALWAYS) {
        CEGUID g = InvalidGuid();
        EXPECT_TRUE(CeMountDBVol(&g, path, creation)) << sim::ToUtf8(path) << " error " << GetLastError();
        return g;
    }
    // The name array holds 32 units, so a name may have 31 at most; the zeroing above the copy
    // supplies its terminator. std::copy checks neither array's bounds, so name and sorts must
    // fit.
    CEOID Create(CEGUID& volume, const char16_t* name, DWORD type = 0,
                 std::vector<SORTORDERSPEC> sorts = {}) {
        CEDBASEINFO info;
        std::memset(&info, 0, sizeof info);
        info.dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC;
        std::u16string n(name);
        std::copy(n.begin(), n.end(), info.szDbaseName);
        info.dwDbaseType = type;
        info.wNumSortOrder = static_cast<WORD>(sorts.size());
        std::copy(sorts.begin(), sorts.end(), info.rgSortSpecs);
        CEOID oid = CeCreateDatabaseEx(&volume, &info);
        EXPECT_NE(oid, 0u) << "error " << GetLastError();
        return oid;
    }
    // Opens by identifier, hence the null name. With sort 0 on a database that has sort orders,
    // the tests expect its first one to apply.
    HANDLE Open(CEGUID& volume, CEOID db, CEPROPID sort = 0, DWORD flags = 0) {
        HANDLE h = CeOpenDatabaseEx(&volume, &db, nullptr, sort, flags, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        return h;
    }
    // Record identifier 0 asks for a new record, and the new identifier comes back. Strings and
    // blobs in the values are still the caller's memory.
    CEOID Write(HANDLE db, std::vector<CEPROPVAL> values) {
        CEOID oid = CeWriteRecordProps(db, 0, static_cast<WORD>(values.size()), values.data());
        EXPECT_NE(oid, 0u) << "error " << GetLastError();
        return oid;
    }
    // The records' identifiers from position 0 on, read by CEDB_SEEK_BEGINNING.
    std::vector<CEOID> Positions(HANDLE db) {
        std::vector<CEOID> out;
        for (DWORD i = 0;; ++i) {
            // Preset to a value no record's position can have, as 65,535 records end at position
            // 65,534; an index the call left unset would therefore be noticed.
            DWORD index = 0xFFFF;
            CEOID oid = CeSeekDatabase(db, CEDB_SEEK_BEGINNING, i, &index);
            // The seek past the last record ends the walk and leaves the handle without a current
            // record, so seek again before reading from it.
            if (oid == 0) break;
            EXPECT_EQ(index, i);
            out.push_back(oid);
        }
        return out;
    }
    std::vector<std::u16string> Volumes() {
        std::vector<std::u16string> names;
        CEGUID g = InvalidGuid();
        WCHAR name[MAX_PATH];
        // Each call moves g on to the volume it just named, and the next call continues from
        // there. The error check after the loop tells the regular end of the list from a call that
        // failed midway.
        while (CeEnumDBVolumes(&g, name, MAX_PATH))
            names.push_back(name);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return names;
    }
    // The lists are read at boot, so the configuration is saved and the phone rebooted before they
    // count. Handles and references from before the call belong to the old boot.
    void SetVolumesAtBoot(nlohmann::json files, nlohmann::json memory) {
        sim::DeviceConfig()["mountedVolumes"] = std::move(files);
        sim::DeviceConfig()["memoryVolumes"] = std::move(memory);
        sim::SaveDeviceConfig();
        Reboot();
    }
};

TEST_F(DatabasesTest, MountTakesReferencesAndTheLastUnmountLetsTheFileGo) {
    CEGUID g = InvalidGuid();
    // The two failures differ: without the folder \Sub the path is not found, with the folder but
    // no file the file is not found. The attribute check after them shows that a refused
    // OPEN_EXISTING mount creates nothing.
    EXPECT_FALSE(CeMountDBVol(&g, u"\\Sub\\x.vol", OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    ASSERT_TRUE(CreateDirectoryW(u"\\Sub", nullptr));
    EXPECT_FALSE(CeMountDBVol(&g, u"\\Sub\\x.vol", OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"\\Sub\\x.vol"), INVALID_FILE_ATTRIBUTES);

    CEGUID first = Mount(u"\\Sub\\x.vol", OPEN_ALWAYS);
    EXPECT_NE(GetFileAttributesW(u"\\Sub\\x.vol"), INVALID_FILE_ATTRIBUTES);
    // Another spelling of the same file is the same volume; it is listed once, in the file's own case.
    CEGUID second = Mount(u"SUB\\X.VOL", OPEN_EXISTING);
    EXPECT_TRUE(SameGuid(first, second));
    EXPECT_EQ(Volumes(), std::vector<std::u16string>{u"\\Sub\\x.vol"});
    // CREATE_NEW fails on a volume that is already there and takes no reference, so the count
    // stays at two for the unmounts below.
    EXPECT_FALSE(CeMountDBVol(&g, u"\\Sub\\x.vol", CREATE_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    EXPECT_FALSE(DeleteFileW(u"\\Sub\\x.vol"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Both mounts gave the same GUID, so either variable can drop either reference. The first
    // unmount leaves the volume listed, the second removes it, and a third has nothing left to
    // drop.
    EXPECT_TRUE(CeUnmountDBVol(&first));
    EXPECT_EQ(Volumes().size(), 1u);
    EXPECT_TRUE(CeUnmountDBVol(&first));
    EXPECT_TRUE(Volumes().empty());
    EXPECT_FALSE(CeUnmountDBVol(&first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeleteFileW(u"\\Sub\\x.vol"));

    // A file that is not a volume is refused, and so is a read-only one.
    HANDLE f = CreateFileW(u"\\note.vol", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD n = 0;
    // 61 bytes are the 60 characters and the terminating NUL.
    ASSERT_TRUE(
        WriteFile(f, "not a volume, just text that is long enough to have a header", 61, &n, nullptr));
    CloseHandle(f);
    EXPECT_FALSE(CeMountDBVol(&g, u"\\note.vol", OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
    ASSERT_TRUE(sim::databases::CreateVolume(u"\\ro.vol"));
    ASSERT_TRUE(SetFileAttributesW(u"\\ro.vol", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(CeMountDBVol(&g, u"\\ro.vol", OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(DatabasesTest, SystemVolumesAreMountedAtBootAndAMemoryVolumeHasNoFile) {
    // The volume files must exist before the boot that mounts them. The third name in the list has
    // no file: it is skipped with a line in the debug text, and the others still mount.
    ASSERT_TRUE(sim::databases::CreateVolume(u"\\cemail.vol"));
    ASSERT_TRUE(sim::databases::CreateVolume(u"\\mxip_initdb.vol"));
    SetVolumesAtBoot({"\\cemail.vol", "\\mxip_initdb.vol", "\\missing.vol"}, {"\\MemVol"});

    // File volumes come first, in the order of their list, then the memory volumes.
    EXPECT_EQ(Volumes(), (std::vector<std::u16string>{u"\\cemail.vol", u"\\mxip_initdb.vol", u"\\MemVol"}));
    EXPECT_NE(DebugText().find(u"\\missing.vol"), std::u16string::npos);
    // The unlisted-volume scan tells a memory volume by its name not being a file.
    EXPECT_EQ(GetFileAttributesW(u"\\MemVol"), INVALID_FILE_ATTRIBUTES);
    // The system holds its volumes like the phone: the readability probe fails, a copy works.
    HANDLE probe =
        CreateFileW(u"\\cemail.vol", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(probe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // A program's references come and go; the system's stays.
    CEGUID g = Mount(u"\\cemail.vol", OPEN_EXISTING);
    EXPECT_TRUE(CeUnmountDBVol(&g));
    // The program dropped its only reference on the line before. The system's own does not count
    // as the program's, so this call is refused and the volume stays listed.
    EXPECT_FALSE(CeUnmountDBVol(&g));
    EXPECT_EQ(Volumes().size(), 3u);

    // A memory volume keeps its databases across boots.
    CEGUID mem = Mount(u"\\memvol", OPEN_EXISTING);
    CEOID db = Create(mem, u"Notes");
    HANDLE h = Open(mem, db);
    Write(h, {Text(kName, u"kept")});
    CloseHandle(h);
    Reboot();
    auto records = sim::databases::ListRecords(u"\\MemVol", u"Notes");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().properties, std::vector<Property>{Property::Text(kName, u"kept")});

    // Names that do not fit, and the end of the list.
    CEGUID first = InvalidGuid();
    // "\cemail.vol" needs 12 units with its terminator. The failed call leaves the GUID invalid,
    // so the enumeration has not moved and can be tried again with a larger buffer.
    WCHAR tiny[5];
    EXPECT_FALSE(CeEnumDBVolumes(&first, tiny, 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(CHECK_INVALIDGUID(&first));
}

TEST_F(DatabasesTest, AMountedVolumeIsAFileInUseWhoseCopyIsAWorkingVolume) {
    CEGUID g = Mount(u"\\pim.vol");
    CEOID db = Create(g, u"Contacts");
    HANDLE h = Open(g, db);
    std::vector<CEOID> written;
    for (const char16_t* name : {u"山田太郎", u"鈴木花子", u"佐藤一郎"})
        written.push_back(Write(h, {Text(kName, name)}));
    // The flush puts the three records into the file before it is copied; records still pending
    // could be absent from the copy.
    ASSERT_TRUE(CeFlushDBVol(&g));

    HANDLE probe =
        CreateFileW(u"\\pim.vol", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(probe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Copying works while the volume is mounted, although opening the same file for reading was
    // refused just above.
    ASSERT_TRUE(CopyFileW(u"\\pim.vol", u"\\pim.vol2", FALSE));
    // The size the file system reports is the host file's.
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(u"\\pim.vol2", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(fd.nFileSizeLow, fs::file_size(HostPath("store/pim.vol2")));

    // The copy is a volume of its own with its own GUID, while the database and record identifiers
    // inside it are those of the original, as the checks below show.
    CEGUID copy = Mount(u"\\pim.vol2", OPEN_EXISTING);
    EXPECT_FALSE(SameGuid(g, copy));
    CEOID copyDb = 0;
    HANDLE c = CeOpenDatabaseEx(&copy, &copyDb, u"contacts", 0, CEDB_AUTOINCREMENT, nullptr);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(copyDb, db);
    std::vector<std::u16string> names;
    std::vector<CEOID> oids;
    for (;;) {
        ReadBack r;
        ReadCurrent(c, r);
        if (r.oid == 0) break;
        oids.push_back(r.oid);
        names.push_back(r.TextOf(kName));
    }
    // The database has no sort order, so the last record written is at position 0 and the names
    // come back in reverse order of writing.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"佐藤一郎", u"鈴木花子", u"山田太郎"}));
    EXPECT_EQ(oids, (std::vector<CEOID>{written[2], written[1], written[0]}));
    CloseHandle(c);
    CloseHandle(h);
}

TEST_F(DatabasesTest, DatabasesAreCreatedFoundAndOpenedByNameOrIdentifier) {
    CEGUID g = Mount(u"\\cemail.vol");
    CEGUID other = Mount(u"\\other.vol");
    // Inbox gets a sort order on kId only. The last check of the test opens it sorted by kName and
    // expects a refusal.
    CEOID inbox = Create(g, u"Inbox", 1, {{PropIDFromType(kId, CEVT_UI4), 0}});
    CEOID outbox = Create(g, u"Outbox", 2);
    CEOID sent = Create(g, u"送信済み", 1);
    CEOID elsewhere = Create(other, u"Elsewhere", 1);

    // Newest first, all or one type; the volume of each is given back.
    auto find = [](CEGUID* volume, DWORD type) {
        std::vector<CEOID> out;
        HANDLE f = CeFindFirstDatabaseEx(volume, type);
        EXPECT_NE(f, INVALID_HANDLE_VALUE);
        CEGUID where = InvalidGuid();
        // Identifier 0 ends the loop. The error is checked before CloseHandle, which could replace
        // it.
        while (CEOID oid = CeFindNextDatabaseEx(f, &where))
            out.push_back(oid);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        CloseHandle(f);
        return out;
    };
    EXPECT_EQ(find(&g, 0), (std::vector<CEOID>{sent, outbox, inbox}));
    EXPECT_EQ(find(&g, 1), (std::vector<CEOID>{sent, inbox}));
    CEGUID all = InvalidGuid();
    // Across all volumes the order is by volume first and newest first within each: Sent and Inbox
    // from the first volume, then Elsewhere from the second. Outbox has type 2 and is left out.
    EXPECT_EQ(find(&all, 1), (std::vector<CEOID>{sent, inbox, elsewhere}));
    HANDLE f = CeFindFirstDatabaseEx(&all, 0);
    CEGUID where = InvalidGuid();
    // Three databases in the first volume and one in the second make four steps, so the last one
    // leaves the second volume's GUID in where.
    for (int i = 0; i < 4; ++i)
        CeFindNextDatabaseEx(f, &where);
    EXPECT_TRUE(SameGuid(where, other));
    CloseHandle(f);

    // What the section code reads of a database.
    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&g, inbox, &info));
    EXPECT_EQ(info.wObjType, OBJTYPE_DATABASE);
    EXPECT_EQ(std::u16string(info.infDatabase.szDbaseName), u"Inbox");
    EXPECT_EQ(info.infDatabase.dwDbaseType, 1u);
    EXPECT_EQ(info.infDatabase.wNumRecords, 0);
    EXPECT_EQ(info.infDatabase.wNumSortOrder, 1);
    EXPECT_EQ(info.infDatabase.rgSortSpecs[0].propid, PropIDFromType(kId, CEVT_UI4));
    CEOIDINFOEX ex;
    std::memset(&ex, 0, sizeof ex);
    // Versions 2 and 1 of the structure are both accepted and filled in; version 3 is refused
    // below.
    for (WORD version : {WORD{2}, WORD{1}}) {
        ex.wVersion = version;
        ASSERT_TRUE(CeOidGetInfoEx2(&g, sent, &ex));
        EXPECT_EQ(ex.wObjType, OBJTYPE_DATABASE);
        EXPECT_EQ(std::u16string(ex.infDatabase.szDbaseName), u"送信済み");
    }
    ex.wVersion = 3;
    EXPECT_FALSE(CeOidGetInfoEx2(&g, sent, &ex));
    EXPECT_FALSE(CeOidGetInfoEx(&g, elsewhere, &info)); // not in this volume
    EXPECT_TRUE(CeOidGetInfoEx(&all, elsewhere, &info));

    // Creation errors.
    CEDBASEINFO bad;
    std::memset(&bad, 0, sizeof bad);
    bad.dwFlags = CEDB_VALIDNAME;
    // Differs from the existing Inbox only in case, so it counts as a duplicate.
    std::u16string dup = u"INBOX";
    std::copy(dup.begin(), dup.end(), bad.szDbaseName);
    EXPECT_EQ(CeCreateDatabaseEx(&g, &bad), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUP_NAME));
    std::fill(std::begin(bad.szDbaseName), std::end(bad.szDbaseName), u'x'); // 32 units, no terminator
    EXPECT_EQ(CeCreateDatabaseEx(&g, &bad), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CEDBASEINFOEX missing;
    std::memset(&missing, 0, sizeof missing);
    missing.wVersion = CEDBASEINFOEX_VERSION;
    missing.dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE;
    std::u16string longName = u"A database name of more than thirty-two units";
    std::copy(longName.begin(), longName.end(), missing.szDbaseName);
    // One sort order over two properties, name and then id. The older CEDBASEINFO, used above,
    // takes one property per order and a shorter name.
    missing.wNumSortOrder = 1;
    missing.rgSortSpecs[0].wNumProps = 2;
    missing.rgSortSpecs[0].rgPropID[0] = PropIDFromType(kName, CEVT_LPWSTR);
    missing.rgSortSpecs[0].rgPropID[1] = PropIDFromType(kId, CEVT_UI4);
    CEGUID unmounted = g;
    // Changing the GUID makes one that matches no mounted volume. Which error it gives depends on
    // the call: creating, or opening in a session, reports ERROR_NOT_FOUND, but CeOpenDatabaseEx
    // reports ERROR_INVALID_PARAMETER.
    unmounted.Data1 += 1000;
    EXPECT_EQ(CeCreateDatabaseEx2(&unmounted, &missing), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CEOID longOne = CeCreateDatabaseEx2(&g, &missing);
    ASSERT_NE(longOne, 0u);
    ex.wVersion = 2;
    ASSERT_TRUE(CeOidGetInfoEx2(&g, longOne, &ex));
    EXPECT_EQ(std::u16string(ex.infDatabase.szDbaseName), longName);
    EXPECT_EQ(ex.infDatabase.rgSortSpecs[0].wNumProps, 2);
    EXPECT_EQ(ex.infDatabase.rgSortSpecs[0].rgPropID[1], PropIDFromType(kId, CEVT_UI4));

    // Opening: by name in any case, by identifier, across volumes; what a missing one says.
    CEOID oid = 0;
    // The identifier is both input and output. At 0 the name decides, and the identifier found is
    // written back, which is why it is reset to 0 before the next open by name.
    HANDLE h = CeOpenDatabaseEx(&g, &oid, u"outbox", 0, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(oid, outbox);
    CloseHandle(h);
    oid = 0;
    h = CeOpenDatabaseEx(&all, &oid, u"Elsewhere", 0, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(oid, elsewhere);
    CloseHandle(h);
    oid = 0;
    EXPECT_EQ(CeOpenDatabaseEx(&g, &oid, u"Drafts", 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CeOpenDatabaseInSession(nullptr, &g, &oid, u"Drafts", nullptr, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CeOpenDatabaseInSession(nullptr, &unmounted, &oid, u"Inbox", nullptr, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(CeOpenDatabaseEx(&unmounted, &oid, u"Inbox", 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    oid = inbox;
    // Here the identifier is set and the name is null, so the database is found, and the missing
    // sort order is what makes the open fail.
    EXPECT_EQ(CeOpenDatabaseEx(&g, &oid, nullptr, PropIDFromType(kName, CEVT_LPWSTR), 0, nullptr),
              INVALID_HANDLE_VALUE); // no sort order on that property
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DatabasesTest, EveryPropertyTypeComesBackInOneBufferThatHoldsItsStringsAndBlobs) {
    CEGUID g = Mount(u"\\types.vol");
    HANDLE h = Open(g, Create(g, u"Types"));
    std::vector<uint8_t> bytes = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    std::vector<uint8_t> none;
    // One value of each type, with numbers that a wrong width or sign would change: 65535 read as
    // signed 16-bit is -1, and -70000 does not fit in 16 bits. The empty string and the empty blob
    // check that zero length is kept.
    std::vector<CEPROPVAL> values;
    values.push_back(I2(1, -2));
    CEPROPVAL v = Value(2, CEVT_UI2);
    v.val.uiVal = 65535;
    values.push_back(v);
    v = Value(3, CEVT_I4);
    v.val.lVal = -70000;
    values.push_back(v);
    values.push_back(Ui4(4, 0xFFFFFFFFu));
    v = Value(5, CEVT_BOOL);
    v.val.boolVal = TRUE;
    values.push_back(v);
    v = Value(6, CEVT_R8);
    v.val.dblVal = -3.25;
    values.push_back(v);
    v = Value(7, CEVT_FILETIME);
    v.val.filetime = {0x89ABCDEFu, 0x01D2E3F4u};
    values.push_back(v);
    values.push_back(Text(8, u"受信トレイ"));
    values.push_back(Blob(9, bytes));
    values.push_back(Text(10, u""));
    values.push_back(Blob(11, none));
    v = Value(12, CEVT_RECID);
    v.val.ulVal = 0x12345678u;
    values.push_back(v);
    CEOID oid = Write(h, values);

    ReadBack r;
    // Reading takes the handle's current record, so the new record is made current first.
    ASSERT_EQ(CeSeekDatabase(h, CEDB_SEEK_CEOID, oid, nullptr), oid);
    ReadCurrent(h, r);
    ASSERT_EQ(r.oid, oid) << "error " << r.error;
    ASSERT_EQ(r.count, values.size());
    const CEPROPVAL* got = r.Values();
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(got[i].propid, values[i].propid) << i;
        EXPECT_EQ(got[i].wFlags, 0) << i;
    }
    EXPECT_EQ(got[0].val.iVal, -2);
    EXPECT_EQ(got[1].val.uiVal, 65535);
    EXPECT_EQ(got[2].val.lVal, -70000);
    EXPECT_EQ(got[3].val.ulVal, 0xFFFFFFFFu);
    EXPECT_EQ(got[4].val.boolVal, TRUE);
    EXPECT_EQ(got[5].val.dblVal, -3.25);
    EXPECT_EQ(got[6].val.filetime.dwLowDateTime, 0x89ABCDEFu);
    EXPECT_EQ(got[6].val.filetime.dwHighDateTime, 0x01D2E3F4u);
    EXPECT_EQ(std::u16string(got[7].val.lpwstr), u"受信トレイ");
    // ASSERT, because the next line reads five bytes through the pointer.
    ASSERT_EQ(got[8].val.blob.dwCount, bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(got[8].val.blob.lpb, got[8].val.blob.lpb + 5), bytes);
    EXPECT_EQ(std::u16string(got[9].val.lpwstr), u"");
    EXPECT_EQ(got[10].val.blob.dwCount, 0u);
    EXPECT_EQ(got[11].val.ulVal, 0x12345678u);

    // The strings and blobs follow the value array in property order, each at a 4-byte boundary:
    // "受信トレイ" + NUL = 12 bytes at the array's end, the 5-byte blob at +12, "" (2 bytes) at +20, the
    // empty blob at +24, which is also the buffer's end.
    const size_t array = values.size() * sizeof(CEPROPVAL);
    // Offset of a pointer from the start of the buffer. An offset from 0 to r.size shows that the
    // data lies in the one allocation.
    auto at = [&](const void* p) { return static_cast<const BYTE*>(p) - r.buffer; };
    EXPECT_EQ(at(got[7].val.lpwstr), static_cast<ptrdiff_t>(array));
    EXPECT_EQ(at(got[8].val.blob.lpb), static_cast<ptrdiff_t>(array + 12));
    EXPECT_EQ(at(got[9].val.lpwstr), static_cast<ptrdiff_t>(array + 20));
    EXPECT_EQ(at(got[10].val.blob.lpb), static_cast<ptrdiff_t>(array + 24));
    EXPECT_EQ(r.size, array + 24);
    EXPECT_GE(LocalSize(r.buffer), r.size);

    // Chosen properties in the asked order, a missing one marked; a buffer that is too small.
    CEPROPID wanted[3] = {PropIDFromType(9, CEVT_BLOB), PropIDFromType(99, CEVT_I4),
                          PropIDFromType(1, CEVT_I2)};
    WORD count = 3;
    LPBYTE mine = static_cast<LPBYTE>(LocalAlloc(LPTR, 8));
    DWORD size = 8;
    // Without CEDB_ALLOWREALLOC the call fails and size reports what is needed: three values and
    // the 5 blob bytes. The end is not rounded up to 4, as nothing follows the blob.
    EXPECT_EQ(CeReadRecordPropsEx(h, 0, &count, wanted, &mine, &size, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 3 * sizeof(CEPROPVAL) + 5);
    // The failed call replaced size with the needed amount, so it is set back to the buffer's real
    // 8 bytes. The next call may move the buffer, so mine must be read again afterwards.
    size = 8;
    ASSERT_EQ(CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &count, wanted, &mine, &size, nullptr), oid);
    const CEPROPVAL* chosen = reinterpret_cast<const CEPROPVAL*>(mine);
    EXPECT_EQ(chosen[0].val.blob.dwCount, 5u);
    EXPECT_EQ(chosen[1].wFlags, CEDB_PROPNOTFOUND);
    EXPECT_EQ(chosen[1].propid, wanted[1]);
    EXPECT_EQ(chosen[2].val.iVal, -2);
    LocalFree(mine);

    // Values a record cannot hold.
    CEPROPVAL wrong[2] = {Value(1, 77), Text(2, nullptr)};
    EXPECT_EQ(CeWriteRecordProps(h, 0, 1, &wrong[0]), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CeWriteRecordProps(h, 0, 1, &wrong[1]), 0u);
    CEPROPVAL counter = Value(1, CEVT_AUTO_I4);
    EXPECT_EQ(CeWriteRecordProps(h, 0, 1, &counter), 0u);
    CloseHandle(h);
}

TEST_F(DatabasesTest, ChangingARecordKeepsItsOtherPropertiesInPlace) {
    CEGUID g = Mount(u"\\change.vol");
    HANDLE h = Open(g, Create(g, u"Mail"));
    CEOID oid = Write(h, {Ui4(kId, 1), Text(kName, u"件名"), I2(kRank, 5)});
    // A delete is matched by property identifier, so the value 0 has no effect.
    CEPROPVAL removeId = Ui4(kId, 0);
    removeId.wFlags = CEDB_PROPDELETE;
    std::vector<CEPROPVAL> change = {Text(kName, u"新しい件名"), removeId, Ui4(9, 99)};
    ASSERT_EQ(CeWriteRecordProps(h, oid, static_cast<WORD>(change.size()), change.data()), oid);
    ASSERT_EQ(CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 0, nullptr), oid);
    ReadBack r;
    ReadCurrent(h, r);
    ASSERT_EQ(r.count, 3);
    // The record was id, name, rank. With id removed, name moves up to position 0 with its new
    // text, rank keeps its place behind it, and the new property 9 goes to the end.
    EXPECT_EQ(r.Values()[0].propid, PropIDFromType(kName, CEVT_LPWSTR));
    EXPECT_EQ(std::u16string(r.Values()[0].val.lpwstr), u"新しい件名");
    EXPECT_EQ(r.Values()[1].val.iVal, 5);
    EXPECT_EQ(r.Values()[2].val.ulVal, 99u);
    CloseHandle(h);
}

TEST_F(DatabasesTest, PositionsFollowTheOpenedSortOrder) {
    CEGUID g = Mount(u"\\sorted.vol");
    const CEPROPID id = PropIDFromType(kId, CEVT_UI4), name = PropIDFromType(kName, CEVT_LPWSTR),
                   rank = PropIDFromType(kRank, CEVT_I2);
    CEOID db = Create(g, u"Sorted", 0,
                      {{id, 0},
                       {name, CEDB_SORT_CASEINSENSITIVE | CEDB_SORT_DESCENDING},
                       {rank, CEDB_SORT_UNKNOWNFIRST | CEDB_SORT_DESCENDING}});
    HANDLE w = Open(g, db);
    CEOID r1 = Write(w, {Ui4(kId, 30), Text(kName, u"beta"), I2(kRank, -5)});
    CEOID r2 = Write(w, {Ui4(kId, 10), Text(kName, u"Alpha"), I2(kRank, 7)});
    // r3 has neither id nor rank and r4 has no rank, which puts the rules for missing values to
    // the test in two of the three orders.
    CEOID r3 = Write(w, {Text(kName, u"gamma")});
    CEOID r4 = Write(w, {Ui4(kId, 20), Text(kName, u"Delta")});

    struct Case {
        CEPROPID sort;
        std::vector<CEOID> expected;
    };
    // By id ascending, the record without one last; by name ignoring case, descending (with case,
    // "Delta" would come after "beta"); by signed rank descending with the unranked first, newest first.
    for (const Case& c : {Case{0, {r2, r4, r1, r3}}, Case{id, {r2, r4, r1, r3}}, Case{name, {r3, r4, r1, r2}},
                          Case{rank, {r4, r3, r2, r1}}}) {
        HANDLE h = Open(g, db, c.sort);
        // For rank, r4 and r3 have none and come first, then 7 (r2), then -5 (r1). Read as
        // unsigned, -5 would be 65531 and come before 7.
        EXPECT_EQ(Positions(h), c.expected) << std::hex << c.sort;
        CloseHandle(h);
    }
    // A handle opened before a change sees it.
    HANDLE h = Open(g, db);
    EXPECT_EQ(CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 1, nullptr), r4);
    // Written through the other handle. Id 15 falls between 10 and 20, so the record takes
    // position 1 and r4, current on h, moves to position 2.
    CEOID r5 = Write(w, {Ui4(kId, 15)});
    EXPECT_EQ(Positions(h), (std::vector<CEOID>{r2, r5, r4, r1, r3}));
    CloseHandle(h);
    CloseHandle(w);
}

TEST_F(DatabasesTest, WithoutSortOrderTheNewestRecordComesFirstAndSeeksMoveByPosition) {
    CEGUID g = Mount(u"\\plain.vol");
    CEOID db = Create(g, u"Plain");
    CEOID otherDb = Create(g, u"Other");
    HANDLE w = Open(g, db);
    CEOID a = Write(w, {Text(kName, u"a")});
    CEOID b = Write(w, {Text(kName, u"b")});
    CEOID c = Write(w, {Text(kName, u"c")});
    HANDLE o = Open(g, otherDb);
    // A record of another database in the same volume: its identifier exists, but must not be
    // reachable or deletable through a handle on this one.
    CEOID foreign = Write(o, {Text(kName, u"x")});
    CloseHandle(o);

    HANDLE h = Open(g, db);
    EXPECT_EQ(Positions(h), (std::vector<CEOID>{c, b, a}));
    DWORD index = 99;
    struct Step {
        DWORD type;
        LONG value;
        CEOID expected;
        DWORD index;
    };
    for (const Step& s : {Step{CEDB_SEEK_BEGINNING, 1, b, 1}, Step{CEDB_SEEK_CURRENT, 1, a, 2},
                          Step{CEDB_SEEK_CURRENT, -2, c, 0}, Step{CEDB_SEEK_END, 0, a, 2},
                          Step{CEDB_SEEK_END, 2, c, 0}, Step{CEDB_SEEK_CEOID, static_cast<LONG>(b), b, 1}}) {
        // Each step starts where the one before it stopped: from b at 1, +1 reaches a at 2, then
        // -2 reaches c at 0. CEDB_SEEK_END counts backwards from the last record, so 0 is a and 2
        // is c. Negative moves travel as the DWORD with the same bits.
        EXPECT_EQ(CeSeekDatabase(h, s.type, static_cast<DWORD>(s.value), &index), s.expected) << s.type;
        EXPECT_EQ(index, s.index) << s.type;
    }
    // Past either end, or to another database's record: no record, and nothing to read.
    EXPECT_EQ(CeSeekDatabase(h, CEDB_SEEK_CURRENT, static_cast<DWORD>(-2), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    ReadBack none;
    // After a failed seek the handle has no current record, so a read reports the end and does not
    // return the record that was current before.
    ReadCurrent(h, none);
    EXPECT_EQ(none.error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 3, nullptr), 0u);
    EXPECT_EQ(CeSeekDatabase(h, CEDB_SEEK_CEOID, foreign, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Reading leaves the current record where it is, unless the database was opened to move on.
    ASSERT_EQ(CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 0, nullptr), c);
    for (int i = 0; i < 2; ++i) {
        ReadBack r;
        ReadCurrent(h, r);
        EXPECT_EQ(r.oid, c);
    }
    HANDLE walk = Open(g, db, 0, CEDB_AUTOINCREMENT);
    std::vector<std::u16string> names;
    for (;;) {
        ReadBack r;
        ReadCurrent(walk, r);
        if (r.oid == 0) break;
        names.push_back(r.TextOf(kName));
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"c", u"b", u"a"}));

    // Deleting the current record makes the next one current.
    ASSERT_EQ(CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 1, nullptr), b);
    // The order was c, b, a with b current at position 1. Once b is gone, a has position 1 and is
    // read without another seek.
    ASSERT_TRUE(CeDeleteRecord(h, b));
    ReadBack next;
    ReadCurrent(h, next);
    EXPECT_EQ(next.oid, a);
    EXPECT_FALSE(CeDeleteRecord(h, foreign));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&g, db, &info));
    EXPECT_EQ(info.infDatabase.wNumRecords, 2);
    // The same call takes a record's identifier and then names the database that holds it.
    ASSERT_TRUE(CeOidGetInfoEx(&g, a, &info));
    EXPECT_EQ(info.wObjType, OBJTYPE_RECORD);
    EXPECT_EQ(info.infRecord.oidParent, db);
    for (HANDLE x : {h, walk, w})
        EXPECT_TRUE(CloseHandle(x));
}

TEST_F(DatabasesTest, RewrittenRecordsGetIdentifiersTheVolumeNeverGaveBefore) {
    CEGUID g = Mount(u"\\cemail.vol");
    CEOID db = Create(g, u"Inbox");
    HANDLE h = Open(g, db);
    // Starts with the database's own identifier, since databases and records draw on one set of
    // identifiers. After 20 writes a size of 21 proves that no two are equal.
    std::set<CEOID> seen = {db};
    std::vector<CEOID> first;
    for (ULONG i = 0; i < 20; ++i)
        first.push_back(Write(h, {Ui4(kId, i)}));
    seen.insert(first.begin(), first.end());
    ASSERT_EQ(seen.size(), 21u);

    // As the restore empties a database: note every position, then delete each record.
    std::vector<CEOID> noted = Positions(h);
    ASSERT_EQ(noted.size(), 20u);
    for (CEOID oid : noted)
        EXPECT_TRUE(CeDeleteRecord(h, oid));
    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&g, db, &info));
    EXPECT_EQ(info.infDatabase.wNumRecords, 0);
    CloseHandle(h);
    ASSERT_TRUE(CeUnmountDBVol(&g));
    Reboot(); // the counter survives the volume's unmount and the phone's reboot

    g = Mount(u"\\cemail.vol", OPEN_EXISTING);
    // The identifier from before the reboot still opens the database, because it is stored in the
    // volume.
    h = Open(g, db);
    for (ULONG i = 0; i < 20; ++i) {
        CEOID oid = Write(h, {Ui4(kId, i)});
        // insert reports false in second when the identifier is already in the set, so one reused
        // anywhere in the test is caught here.
        EXPECT_TRUE(seen.insert(oid).second) << "identifier given twice: " << oid;
    }
    // Deleting the newest record does not give its identifier back.
    CEOID newest = CeSeekDatabase(h, CEDB_SEEK_BEGINNING, 0, nullptr);
    ASSERT_TRUE(CeDeleteRecord(h, newest));
    EXPECT_TRUE(seen.insert(Write(h, {Ui4(kId, 99)})).second);
    CloseHandle(h);
}

TEST_F(DatabasesTest, CommittedChangesSurviveABootAndAPowerLossDropsOnlyUnflushedOnes) {
    CEGUID g = Mount(u"\\keep.vol");
    CEOID db = Create(g, u"Keep");
    HANDLE h = Open(g, db);
    CEOID closed = Write(h, {Text(kName, u"closed")});
    CloseHandle(h); // closing writes
    h = Open(g, db);
    CEOID flushed = Write(h, {Text(kName, u"flushed")});
    ASSERT_TRUE(CeFlushDBVol(&g));
    // Neither a flush nor a close follows this write, so it is the one record that the power loss
    // takes away.
    Write(h, {Text(kName, u"pending")});
    sim::PowerLoss();
    CloseHandle(h); // a handle of the lost boot
    std::string error;
    // The device is already down after PowerLoss, so it is started directly, on the same image
    // directory.
    ASSERT_TRUE(sim::Boot(image, &error)) << error;

    g = Mount(u"\\keep.vol", OPEN_EXISTING);
    h = Open(g, db);
    EXPECT_EQ(Positions(h), (std::vector<CEOID>{flushed, closed}));
    CEOID later = Write(h, {Text(kName, u"later")});
    CloseHandle(h);
    Reboot(); // a program's end writes what it left pending
    auto records = sim::databases::ListRecords(u"\\keep.vol", u"Keep");
    ASSERT_TRUE(records);
    // closed, flushed and later; pending did not come back.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ(records->front().oid, later);
}

TEST_F(DatabasesTest, AWriteThatDoesNotFitFailsAloneAndSpaceFollowsTheFile) {
    CEGUID g = Mount(u"\\full.vol");
    HANDLE h = Open(g, Create(g, u"Full"));
    Write(h, {Text(kName, u"small")});
    ASSERT_TRUE(CeFlushDBVol(&g));
    // What the file system counts as used is what the host files take.
    uint64_t host = 0;
    for (auto& e : fs::recursive_directory_iterator(HostPath("store")))
        if (e.is_regular_file()) host += e.file_size();
    EXPECT_EQ(sim::files::UsedBytes(sim::files::Volume::Store), host);

    // Leaves 64 KiB free for a record of 256 KiB. The write is refused at once and not at the
    // flush, and it uses up nothing a small record needs.
    ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, 64 * 1024));
    std::vector<uint8_t> big(256 * 1024, 0x5A);
    CEPROPVAL blob = Blob(kId, big);
    EXPECT_EQ(CeWriteRecordProps(h, 0, 1, &blob), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    CEOID fits = Write(h, {Text(kName, u"still fits")});
    EXPECT_NE(fits, 0u);
    ASSERT_TRUE(CeFlushDBVol(&g));
    // The small record and the one that still fitted; the refused one left no entry behind.
    EXPECT_EQ(Positions(h).size(), 2u);
    CloseHandle(h);
}

TEST_F(DatabasesTest, ARewriteInReverseOrderDumpsAsTheOriginalExceptForIdentifiers) {
    using sim::databases::DatabaseDefinition;
    ASSERT_TRUE(sim::databases::CreateVolume(u"\\a.vol"));
    ASSERT_TRUE(sim::databases::CreateDatabase(u"\\a.vol", DatabaseDefinition{u"Inbox", 7, {}, 0}));
    ASSERT_TRUE(
        sim::databases::AddRecords(u"\\a.vol", u"Inbox",
                                   {{Property::Text(kName, u"一"), Property::UI4(kId, 1)},
                                    {Property::Text(kName, u"二\"\\\n"), Property::Blob(9, {1, 2, 3})},
                                    {Property::R8(4, 0.5), Property::I2(kRank, -1)}}));

    // Copy it record by record, as a backup and restore do: the last position first.
    CEGUID from = Mount(u"\\a.vol", OPEN_EXISTING);
    CEGUID to = Mount(u"\\b.vol");
    CEOID src = 0;
    HANDLE in = CeOpenDatabaseEx(&from, &src, u"Inbox", 0, 0, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&from, src, &info));
    // Marks the description read from the source as valid input for creating, so the new database
    // takes its name, type and sort orders from it.
    info.infDatabase.dwFlags = CEDB_VALIDCREATE;
    HANDLE out = Open(to, CeCreateDatabaseEx(&to, &info.infDatabase));
    // Position 0 is the newest record, so writing from the last position to the first recreates
    // the order. The signed index lets the loop end at -1, and it does not run at all for an empty
    // database.
    for (int i = info.infDatabase.wNumRecords - 1; i >= 0; --i) {
        ASSERT_NE(CeSeekDatabase(in, CEDB_SEEK_BEGINNING, static_cast<DWORD>(i), nullptr), 0u);
        ReadBack r;
        ReadCurrent(in, r);
        ASSERT_NE(r.oid, 0u);
        // The copied values still point into r's buffer, which lives until the end of this round,
        // after the write.
        Write(out, std::vector<CEPROPVAL>(r.Values(), r.Values() + r.count));
    }
    CloseHandle(in);
    CloseHandle(out);
    sim::databases::FlushAll();

    std::string a = sim::databases::Dump(u"\\a.vol"), b = sim::databases::Dump(u"\\b.vol");
    // Without this check, two empty dumps would pass as equal.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // With these options the same volumes dump differently, so the default dump leaves out
    // something that the rewrite changed.
    EXPECT_NE(sim::databases::Dump(u"\\a.vol", {true, false}),
              sim::databases::Dump(u"\\b.vol", {true, false}));
    EXPECT_NE(a.find("\"二\\\"\\\\\\x0A\""), std::string::npos) << a;
    // Another image with the same volume dumps the same, read from its files alone.
    sim::Shutdown();
    fs::path twin = vt::test::MakeTempDir("twin");
    // Copied only after the shutdown, so both directories hold finished files. The twin is removed
    // before the checks, so it goes away even when they fail.
    fs::copy(image, twin, fs::copy_options::recursive);
    std::string here = sim::databases::DumpImage(image), there = sim::databases::DumpImage(twin);
    fs::remove_all(twin);
    EXPECT_NE(here.find("volume \\a.vol\n"), std::string::npos);
    EXPECT_EQ(here, there);
}

TEST_F(DatabasesTest, FaultsNameTheVolumeFileAndTheDatabase) {
    CEGUID g = Mount(u"\\cemail.vol");
    Create(g, u"Inbox");
    CEOID outbox = Create(g, u"Outbox");
    HANDLE w = Open(g, outbox);
    Write(w, {Ui4(kId, 1)});
    CloseHandle(w);
    // Faults are set after the volume and both databases exist, so the setup is not hit. A
    // database is named by its volume's path, a backslash and its own name; the calls below use
    // another case and leave out the leading backslash, and the faults still apply.
    sim::faults::FailPath("CeOpenDatabaseEx", u"\\cemail.vol\\Inbox", ERROR_NOT_ENOUGH_MEMORY);
    sim::faults::FailPath("CeMountDBVol", u"\\cemail.vol", ERROR_ACCESS_DENIED);
    sim::faults::FailNth("CeReadRecordPropsEx", 1, ERROR_NOT_ENOUGH_MEMORY);

    CEOID oid = 0;
    EXPECT_EQ(CeOpenDatabaseEx(&g, &oid, u"inbox", 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    CEGUID again = InvalidGuid();
    EXPECT_FALSE(CeMountDBVol(&again, u"cemail.vol", OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The path fault names Inbox only, so Outbox opens normally.
    HANDLE h = Open(g, outbox);
    ReadBack first, second;
    ReadCurrent(h, first);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // The fault was for the first read alone; the second gets the record.
    ReadCurrent(h, second);
    EXPECT_NE(second.oid, 0u);
    CloseHandle(h);
}

// Work that grew with the position or the count would run into the test's time limit here; the cost
// per record is measured by bench/db_read.
TEST_F(DatabasesTest, ADatabaseHoldsAtMost65535RecordsAndReadsThemAllBackInOrder) {
    CEGUID g = Mount(u"\\big.vol");
    CEOID db = Create(g, u"Big");
    HANDLE h = Open(g, db);
    // The largest count a WORD can hold, which is how wNumRecords reports it.
    const DWORD n = 65535;
    for (ULONG i = 0; i < n; ++i) {
        CEPROPVAL v[2] = {Ui4(kId, i), Text(kName, u"メッセージの件名")};
        // Calls the API directly with ASSERT, so a failure stops the test at once and does not
        // repeat through the remaining records.
        ASSERT_NE(CeWriteRecordProps(h, 0, 2, v), 0u) << i;
    }
    CEPROPVAL one = Ui4(kId, n);
    EXPECT_EQ(CeWriteRecordProps(h, 0, 1, &one), 0u); // the 65,536th does not fit
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    CloseHandle(h);
    CEOIDINFO info;
    ASSERT_TRUE(CeOidGetInfoEx(&g, db, &info));
    EXPECT_EQ(info.infDatabase.wNumRecords, 65535);

    // As the backup does: every position from the last, then every record by identifier.
    h = Open(g, db);
    std::vector<CEOID> list(n);
    // At i = 0 the position is 65534, the oldest record, whose id is 0. The list therefore runs
    // from oldest to newest, and the ids read below count up from 0.
    for (DWORD i = 0; i < n; ++i)
        list[i] = CeSeekDatabase(h, CEDB_SEEK_BEGINNING, n - 1 - i, nullptr);
    ULONG expected = 0;
    for (CEOID oid : list) {
        ASSERT_EQ(CeSeekDatabase(h, CEDB_SEEK_CEOID, oid, nullptr), oid);
        ReadBack r;
        ReadCurrent(h, r);
        ASSERT_EQ(r.oid, oid);
        // The id was written first, so it is value 0 of the record.
        ASSERT_EQ(r.Values()[0].val.ulVal, expected++);
    }
    CloseHandle(h);
}

} // namespace
