// The database volumes of a devsim image, read back through the platform's database calls, and the
// `devsim db` listings checked against that reading.
#include "tests/support/testkit.h"

#include "platform/databases.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::Lines;

// Runs the tool as a separate program on the image folder, so its output is independent of the
// simulation booted in this process.
vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
    return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
}

// ---- The volumes as a program sees them
// --------------------------------------------------------------------

struct Volume {
    // The GUID is what the database calls take to name a volume; the name is its path on the
    // phone.
    CEGUID guid;
    std::u16string name;
};

// Walks the mounted volumes. The invalid GUID starts the enumeration, and each successful call
// overwrites it with the volume found, which is where the next call continues. The order is kept,
// and later tests count on \cemail.vol being at index 1.
std::vector<Volume> MountedVolumes() {
    std::vector<Volume> out;
    CEGUID g;
    CREATE_INVALIDGUID(&g);
    WCHAR name[MAX_PATH];
    while (CeEnumDBVolumes(&g, name, MAX_PATH))
        out.push_back({g, name});
    return out;
}

// Keeps the object identifier needed to open a database next to the information read about it.
struct Database {
    CEOID oid = 0;
    CEDBASEINFOEX info{};
};

// Lists a volume's databases in enumeration order. Type 0 asks for databases of any type. A volume
// that cannot be searched gives an empty list, so callers that need contents must check for them.
std::vector<Database> Databases(CEGUID guid) {
    std::vector<Database> out;
    HANDLE find = CeFindFirstDatabaseEx(&guid, 0);
    if (find == INVALID_HANDLE_VALUE) return out;
    // An identifier of 0 marks the end of the enumeration.
    for (CEOID oid; (oid = CeFindNextDatabaseEx(find, nullptr)) != 0;) {
        CEOIDINFOEX info{};
        // The version has to be filled in before the call, which uses it to tell the structure's
        // layout.
        info.wVersion = CEOIDINFOEX_VERSION;
        if (CeOidGetInfoEx2(&guid, oid, &info) && info.wObjType == OBJTYPE_DATABASE)
            out.push_back({oid, info.infDatabase});
    }
    CloseHandle(find);
    return out;
}

// Every record of a database in its default order, as the property types of each.
std::vector<std::vector<WORD>> RecordTypes(CEGUID guid, CEOID db) {
    std::vector<std::vector<WORD>> out;
    // With no name given, the database is opened by its identifier. CEDB_AUTOINCREMENT moves on to
    // the next record after each read; without it the loop would read the same record again and
    // again.
    HANDLE h = CeOpenDatabaseEx(&guid, &db, nullptr, 0, CEDB_AUTOINCREMENT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    for (;;) {
        WORD count = 0;
        // Starting from a null buffer with CEDB_ALLOWREALLOC makes the call allocate one for the
        // record. It belongs to the caller, hence the LocalFree on each pass.
        BYTE* buffer = nullptr;
        DWORD size = 0;
        // A return of 0 ends the loop, at the last record as well as on an error. Callers
        // therefore compare the number of records with a second source.
        if (CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) == 0) break;
        std::vector<WORD> types;
        // The buffer starts with an array of count properties. The low word of a property
        // identifier holds its type.
        for (WORD i = 0; i < count; ++i)
            types.push_back(TypeFromPropID(reinterpret_cast<CEPROPVAL*>(buffer)[i].propid));
        out.push_back(types);
        LocalFree(buffer);
    }
    CloseHandle(h);
    return out;
}

// Shares one generated image among the tests and boots it afresh for each. Tests that run devsim
// on the image first copy what they need into vectors and shut the simulation down.
class DevsimVolumes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = vt::test::MakeTempDir("devsim-volumes");
        image_ = root_ / "phone";
        // The exit code is only stored here; SetUp asserts it, so a failed creation fails each
        // test with a clear cause. The seed is fixed, so the tests start from the same request
        // each time.
        made_ = Devsim({"new", image_.string(), "--seed", "3"}).code;
    }
    static void TearDownTestSuite() {
        sim::Shutdown();
        fs::remove_all(root_);
    }
    void SetUp() override {
        ASSERT_EQ(made_, 0);
        std::string error;
        ASSERT_TRUE(sim::Boot(image_, &error)) << error;
    }
    // Some tests have already shut the simulation down themselves, so this second call must do no
    // harm.
    void TearDown() override { sim::Shutdown(); }
    static fs::path root_, image_;
    static int made_;
};
fs::path DevsimVolumes::root_, DevsimVolumes::image_;
// Starts at a failing value, so an image that was not created cannot pass for a good one.
int DevsimVolumes::made_ = -1;

TEST_F(DevsimVolumes, SystemMountsTheVolumesAtBootAndTheyHoldRecords) {
    std::map<std::u16string, Volume> byName;
    for (const Volume& v : MountedVolumes())
        byName[v.name] = v;
    for (const char16_t* name :
         {u"\\cemail.vol", u"\\mxip_initdb.vol", u"\\mxip_system.vol", u"\\mxip_notify.vol",
          u"\\mxip_lang.vol", u"\\pim.vol", u"\\Documents and Settings\\default.vol",
          u"\\Application Data\\zimlamail\\zimlamail.vol", u"\\mxip_runtime.vol"}) {
        SCOPED_TRACE(sim::ToUtf8(name));
        // Checked before the map is indexed, since operator[] would quietly insert a volume with
        // an empty GUID for a missing name.
        ASSERT_TRUE(byName.count(name));
        const auto databases = Databases(byName[name].guid);
        EXPECT_FALSE(databases.empty());
        // Summed over the volume's databases: a single database may be empty, but the volume as a
        // whole must hold records.
        DWORD records = 0;
        for (const auto& d : databases)
            records += d.info.dwNumRecords;
        EXPECT_GT(records, 0u);
        // A volume file in use by the system: an exclusive open fails.
        if (std::u16string(name) != u"\\mxip_runtime.vol") {
            // \mxip_runtime.vol is left out because it has no file, so opening it would fail for a
            // different reason and prove nothing about sharing.
            HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    // One mounted volume has no file.
    EXPECT_EQ(GetFileAttributesW(u"\\mxip_runtime.vol"), INVALID_FILE_ATTRIBUTES);
}

// Goes through the mail volume twice per database: RecordTypes collects the property types, then a
// second pass looks at the text itself.
TEST_F(DevsimVolumes, MailStoreHoldsEveryPropertyTypeJapaneseTextAndAnEmptyDatabase) {
    CEGUID mail{};
    for (const Volume& v : MountedVolumes())
        if (v.name == u"\\cemail.vol") mail = v.guid;
    std::set<WORD> types;
    bool japanese = false, empty = false;
    for (const auto& d : Databases(mail)) {
        if (d.info.dwNumRecords == 0) empty = true;
        for (const auto& record : RecordTypes(mail, d.oid))
            types.insert(record.begin(), record.end());
        // A copy, because the call takes a pointer to a writable identifier and d is const.
        CEOID oid = d.oid;
        HANDLE h = CeOpenDatabaseEx(&mail, &oid, nullptr, 0, CEDB_AUTOINCREMENT, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        WORD count = 0;
        // Unlike in RecordTypes, one buffer serves the whole loop. The call enlarges it when a
        // record needs more room, and it is freed once at the end.
        BYTE* buffer = nullptr;
        DWORD size = 0;
        while (CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) != 0)
            for (WORD i = 0; i < count; ++i) {
                // The strings point into the record's buffer, so they must be examined before the
                // next read overwrites it.
                const CEPROPVAL& v = reinterpret_cast<CEPROPVAL*>(buffer)[i];
                // The type is checked first because val is a union, whose string member is valid
                // for this type alone. U+3040 is where the Hiragana block starts: あ is U+3042 and
                // the kanji lie above it, while Latin letters lie far below.
                if (TypeFromPropID(v.propid) == CEVT_LPWSTR)
                    for (const WCHAR* c = v.val.lpwstr; *c; ++c)
                        if (*c >= 0x3040) japanese = true;
            }
        LocalFree(buffer);
        CloseHandle(h);
    }
    // Compared as whole sets, so an unexpected type fails the test just as a missing one does.
    EXPECT_EQ(types, (std::set<WORD>{CEVT_I2, CEVT_I4, CEVT_R8, CEVT_BOOL, CEVT_UI2, CEVT_UI4, CEVT_LPWSTR,
                                     CEVT_FILETIME, CEVT_BLOB}));
    EXPECT_TRUE(japanese);
    EXPECT_TRUE(empty);
}

// Reads the volumes, databases and messages through the platform calls first, then checks devsim's
// text output against them at each of its three levels.
TEST_F(DevsimVolumes, DbCommandListsWhatTheDatabaseCallsRead) {
    const std::vector<Volume> volumes = MountedVolumes();
    const std::vector<Database> mail = Databases(volumes.at(1).guid);
    ASSERT_EQ(volumes.at(1).name, u"\\cemail.vol");
    std::vector<std::vector<WORD>> messages;
    DWORD messageCount = 0;
    for (const auto& d : mail)
        if (std::u16string(d.info.szDbaseName) == u"MailMessages") {
            // The types come from reading the records, the count from the database's information.
            // The listing is later held against both.
            messages = RecordTypes(volumes[1].guid, d.oid);
            messageCount = d.info.dwNumRecords;
        }
    // The expected values are already in vectors, so the image can be released before devsim opens
    // it.
    sim::Shutdown();

    // The volumes, one line each after the heading, in mount order.
    vt::test::ProgramRun all = Devsim({"db", image_.string()});
    ASSERT_EQ(all.code, 0);
    std::vector<std::string> lines = Lines(all.out);
    ASSERT_EQ(lines.size(), volumes.size() + 1);
    for (size_t i = 0; i < volumes.size(); ++i)
        EXPECT_TRUE(lines[i + 1].starts_with(sim::ToUtf8(volumes[i].name) + " ")) << lines[i + 1];

    // A volume's databases in enumeration order, with type and record count.
    vt::test::ProgramRun dbs = Devsim({"db", image_.string(), "cemail.vol"});
    ASSERT_EQ(dbs.code, 0);
    lines = Lines(dbs.out);
    // This listing has no heading, so the line index is the database index, unlike in the volume
    // listing above.
    ASSERT_EQ(lines.size(), mail.size());
    for (size_t i = 0; i < mail.size(); ++i) {
        char type[16];
        std::snprintf(type, sizeof type, "0x%08X", static_cast<unsigned>(mail[i].info.dwDbaseType));
        // The name, type and record count are built from the database calls. The part from " sort
        // " onwards is taken from the line itself and so is not compared here; a line without that
        // word makes substr throw, which also fails the test.
        EXPECT_EQ(lines[i], "\"" + sim::ToUtf8(mail[i].info.szDbaseName) + "\" type " + type + " records " +
                                std::to_string(mail[i].info.dwNumRecords) +
                                lines[i].substr(lines[i].find(" sort ")));
    }
    // Checks one sort order as printed. In 0x00060040 the high word 6 is the property's number and
    // the low word 0x0040 is the FILETIME type.
    EXPECT_NE(dbs.out.find("0x00060040 (6 FILETIME) desc"), std::string::npos);

    // A database's records: a record line, then one line per property with its identifier and type.
    vt::test::ProgramRun records = Devsim({"db", image_.string(), "\\cemail.vol", "MailMessages"});
    ASSERT_EQ(records.code, 0);
    lines = Lines(records.out);
    std::vector<std::vector<std::string>> listed;
    // Starts at 1 to pass over the heading. A line beginning with "record 0x" opens a new group,
    // and the lines after it are that record's properties.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("record 0x")) {
            listed.emplace_back();
        } else {
            // back() on an empty vector is undefined, so a property line ahead of the first record
            // must stop the test here.
            ASSERT_FALSE(listed.empty()) << lines[i];
            listed.back().push_back(lines[i]);
        }
    }
    ASSERT_EQ(listed.size(), messageCount);
    ASSERT_EQ(listed.size(), messages.size());
    const std::map<WORD, std::string> names = {
        {CEVT_I2, "I2"},    {CEVT_I4, "I4"},   {CEVT_R8, "R8"},         {CEVT_BOOL, "BOOL"},
        {CEVT_UI2, "UI2"},  {CEVT_UI4, "UI4"}, {CEVT_LPWSTR, "LPWSTR"}, {CEVT_FILETIME, "FILETIME"},
        {CEVT_BLOB, "BLOB"}};
    for (size_t r = 0; r < listed.size(); ++r) {
        ASSERT_EQ(listed[r].size(), messages[r].size());
        // Looks for the type's name right before the value, as in " I4) = ". The leading space and
        // closing bracket keep I4 from matching inside UI4.
        for (size_t p = 0; p < listed[r].size(); ++p)
            EXPECT_NE(listed[r][p].find(" " + names.at(messages[r][p]) + ") = "), std::string::npos)
                << listed[r][p];
    }

    // Exit code 1 means the image was read but the volume or database is not in it; 2 is the
    // answer when the image itself does not exist.
    EXPECT_EQ(Devsim({"db", image_.string(), "\\nothere.vol"}).code, 1);
    EXPECT_EQ(Devsim({"db", image_.string(), "\\cemail.vol", "NoSuchDatabase"}).code, 1);
    EXPECT_EQ(Devsim({"db", (root_ / "missing").string()}).code, 2);
}

// Makes the same comparison as the text test on the JSON output, where types and counts are
// numbers and can be compared without parsing lines.
TEST_F(DevsimVolumes, DbJsonHoldsWhatTheDatabaseCallsRead) {
    const std::vector<Volume> volumes = MountedVolumes();
    ASSERT_EQ(volumes.at(1).name, u"\\cemail.vol");
    const std::vector<Database> mail = Databases(volumes[1].guid);
    std::vector<std::vector<WORD>> messages;
    for (const auto& d : mail)
        if (std::u16string(d.info.szDbaseName) == u"MailMessages")
            messages = RecordTypes(volumes[1].guid, d.oid);
    sim::Shutdown();
    // Expects a successful run and a readable document. It uses EXPECT rather than ASSERT because
    // it returns a value, which ASSERT does not allow.
    const auto Json = [](const std::vector<std::string>& args) {
        const vt::test::ProgramRun run = Devsim(args);
        EXPECT_EQ(run.code, 0) << run.err;
        const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << run.out;
        return doc;
    };

    const nlohmann::json all = Json({"db", image_.string(), "--json"});
    ASSERT_EQ(all["volumes"].size(), volumes.size());
    for (size_t i = 0; i < volumes.size(); ++i)
        EXPECT_EQ(all["volumes"][i]["name"], sim::ToUtf8(volumes[i].name));

    const nlohmann::json dbs = Json({"db", image_.string(), "cemail.vol", "--json"});
    // Asked for as cemail.vol, the volume is reported under its full name with the backslash.
    EXPECT_EQ(dbs["volume"], "\\cemail.vol");
    ASSERT_EQ(dbs["databases"].size(), mail.size());
    for (size_t i = 0; i < mail.size(); ++i) {
        const nlohmann::json& d = dbs["databases"][i];
        EXPECT_EQ(d["name"], sim::ToUtf8(mail[i].info.szDbaseName));
        EXPECT_EQ(d["type"], mail[i].info.dwDbaseType);
        EXPECT_EQ(d["records"], mail[i].info.dwNumRecords);
        EXPECT_EQ(d["sortOrders"].size(), mail[i].info.wNumSortOrder);
    }

    // The records in the default order, each property's type as the database calls read it.
    const nlohmann::json records = Json({"db", image_.string(), "\\cemail.vol", "MailMessages", "--json"});
    EXPECT_EQ(records["database"]["name"], "MailMessages");
    // The sizes are asserted before indexing, here for the records and below for the properties,
    // so a short list fails cleanly.
    ASSERT_EQ(records["records"].size(), messages.size());
    for (size_t r = 0; r < messages.size(); ++r) {
        const nlohmann::json& properties = records["records"][r]["properties"];
        ASSERT_EQ(properties.size(), messages[r].size());
        for (size_t p = 0; p < messages[r].size(); ++p) {
            EXPECT_EQ(properties[p]["type"], messages[r][p]);
            // Text and blobs are written as JSON strings; the other types, FILETIME and BOOL
            // included, must not be.
            const bool text = messages[r][p] == CEVT_LPWSTR || messages[r][p] == CEVT_BLOB;
            EXPECT_EQ(properties[p]["value"].is_string(), text) << properties[p].dump();
        }
    }
    // Calls Devsim directly, since the Json helper would count the expected exit code 1 as a
    // failure.
    EXPECT_EQ(Devsim({"db", image_.string(), "\\nothere.vol", "--json"}).code, 1);
}

} // namespace
