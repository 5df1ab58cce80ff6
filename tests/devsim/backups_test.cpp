// devsim backups on a devsim phone with copies of one real backup, some damaged, beside files that are not
// backups. The listing is checked against the card's folder read on the host; the deletions against the
// phone's own deletion routines run in this process on a copy of the same image.
#include "tests/support/testkit.h"

#include "device/device.h"
#include "engine/job.h"
#include "platform/files.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "ui/catalogue/catalogue.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include <sys/time.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const time_t kBaseTime = 1700000000; // a fixed time in 2023, UTC

// A backup as the host's file system shows it, independent of what devsim reports, so that the two
// can be compared.
struct HostBackup {
    std::string name; // file name
    time_t written;
    uintmax_t size;
};

// Formats in UTC, so the result does not depend on the host's time zone. kBaseTime + 60 gives
// "2023-11-14 22:14:20".
std::string UtcText(time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Sets the access and write times to a whole second, so no fraction is lost when they are compared
// as time_t. It returns void because ASSERT_EQ needs that, and a failure leaves this helper but
// not its caller.
void SetWritten(const fs::path& file, time_t t) {
    const timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0) << file;
}

// Builds one phone image for the suite, which the tests treat as read-only. A test takes its own
// copy through Copy, runs devsim on it and compares the result with HostBackups or with the phone
// routines.
class BackupsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        base = vt::test::MakeTempDir("devsim-backups");
        const fs::path phone = base / "phone";
        ASSERT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, {"new", phone.string(), "--model", "MV220KA"}));
        vt::test::ProgramRun backup =
            vt::test::RunCapturing(VT_DEVSIM_PATH, {"job", phone.string(), "backup", "--categories", "1"});
        ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
        const fs::path folder = phone / "card" / "CEBACKUP";
        // The folder is expected to hold just the backup made above, so the loop ends with its
        // path. That file is removed once its bytes are read, leaving the named copies as the
        // folder's only backups.
        fs::path made;
        for (const auto& e : fs::directory_iterator(folder))
            made = e.path();
        const std::string bytes = vt::test::ReadHost(made);
        fs::remove(made);
        // Twelve sound copies, one cut short, one with a changed payload byte, and files that are not
        // backups; every last-write time a minute apart, the names in no time order.
        const char* const names[] = {
            "MV220KA_231114_010000", "A", "Z", "b", "Y", "c", "X", "d", "W", "e", "V", "f"};
        // The clock goes up by 60 before each use: the first name is written at kBaseTime + 60, f
        // at + 720, cut at + 780 and changed at + 840. These distinct times settle the order the
        // tests expect.
        time_t t = kBaseTime;
        for (const char* name : names) {
            vt::test::WriteHost(folder / (std::string(name) + ".BK1"), bytes);
            // Must follow the write, which would otherwise put the current time back on the file.
            SetWritten(folder / (std::string(name) + ".BK1"), t += 60);
        }
        vt::test::WriteHost(folder / "cut.BK1", bytes.substr(0, bytes.size() / 2));
        SetWritten(folder / "cut.BK1", t += 60);
        std::string changed = bytes;
        // Flips one bit in the middle and keeps the length. A plain listing still calls this
        // backup usable; it takes --verify to find the damage.
        changed[changed.size() / 2] ^= 0x01;
        // The lower-case extension checks that a backup is recognised whatever the case of its
        // extension.
        vt::test::WriteHost(folder / "changed.bk1", changed);
        SetWritten(folder / "changed.bk1", t += 60);
        vt::test::WriteHost(folder / "notes.txt", "not a backup");
        // The content is a complete backup, so the extension alone keeps this file out of the
        // listing.
        vt::test::WriteHost(folder / "left.TMP", bytes);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    void SetUp() override { work = vt::test::MakeTempDir("devsim-backups-case"); }
    // Runs after a failed assertion too, so a test that stops with an image booted is still shut
    // down before its folder is removed.
    void TearDown() override {
        sim::Shutdown();
        std::error_code ec;
        fs::remove_all(work, ec);
    }

    // Copies the suite's image into this test's folder. The name must be new within the test,
    // since fs::copy reports an error on files that already exist.
    fs::path Copy(const std::string& name) {
        const fs::path to = work / name;
        fs::copy(base / "phone", to, fs::copy_options::recursive);
        // The copies keep the backups' last-write times, which give their order.
        for (const auto& e : fs::directory_iterator(base / "phone" / "card" / "CEBACKUP"))
            fs::last_write_time(to / "card" / "CEBACKUP" / e.path().filename(),
                                fs::last_write_time(e.path()));
        return to;
    }
    // Reads the expected listing from the host: files with the extension BK1 in either case,
    // newest first. The minute between any two write times means the sort meets no ties.
    static std::vector<HostBackup> HostBackups(const fs::path& image) {
        std::vector<HostBackup> found;
        for (const auto& e : fs::directory_iterator(image / "card" / "CEBACKUP")) {
            std::string ext = e.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), ::toupper);
            if (ext != ".BK1") continue;
            // st_mtime is a time_t, which UtcText can format, unlike the file clock's own time
            // type that std::filesystem returns.
            struct stat st {};
            stat(e.path().c_str(), &st);
            found.push_back({e.path().filename().string(), st.st_mtime, e.file_size()});
        }
        std::sort(found.begin(), found.end(),
                  [](const HostBackup& a, const HostBackup& b) { return a.written > b.written; });
        return found;
    }
    // Runs devsim with the image first, then the given arguments, then --json, for example
    // "backups <image> --delete Z.BK1 --json". Unreadable output is reported as a test failure and
    // gives a discarded document, because the parser is told not to throw. The exit code is stored
    // when the caller asks for it.
    static json Backups(const fs::path& image, std::vector<std::string> args, int* code = nullptr) {
        args.insert(args.begin(), {"backups", image.string()});
        args.push_back("--json");
        const vt::test::ProgramRun run = vt::test::RunCapturing(VT_DEVSIM_PATH, args);
        if (code) *code = run.code;
        json doc = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << run.out << run.err;
        return doc;
    }

    static fs::path base;
    fs::path work;
};
fs::path BackupsTest::base;

TEST_F(BackupsTest, ListingIsTheCardsBackupsNewestFirstWithTheTenOfTheListMarked) {
    const fs::path image = Copy("list");
    int code = 0;
    const json doc = Backups(image, {}, &code);
    EXPECT_EQ(code, 1) << "a backup cut short is damaged";
    const std::vector<HostBackup> host = HostBackups(image);
    // Twelve sound copies, cut and changed. Comparing the sizes before the loop keeps the indexing
    // in range.
    ASSERT_EQ(host.size(), 14u);
    ASSERT_EQ(doc["backups"].size(), host.size()) << doc.dump(2);
    for (size_t i = 0; i < host.size(); i++) {
        const json& b = doc["backups"][i];
        SCOPED_TRACE(host[i].name);
        // The tool's name has no extension, so the host's is appended: "changed" becomes
        // "changed.bk1".
        EXPECT_EQ(b["name"].get<std::string>() + fs::path(host[i].name).extension().string(), host[i].name);
        EXPECT_EQ(b["size"], host[i].size);
        EXPECT_EQ(b["lastWrite"], UtcText(host[i].written));
        // The ten newest are changed, cut, f, V, e, W, d, X, c and Y. That leaves b, Z, A and the
        // MV220KA backup unmarked.
        EXPECT_EQ(b["listed"], i < 10);
        const bool cut = host[i].name == "cut.BK1";
        EXPECT_EQ(b["verdict"], cut ? "unusable" : "usable");
        if (!cut) {
            // The original backup was made with --categories 1, and the copies carry the same
            // mask.
            EXPECT_EQ(b["categoryMask"], 1);
            EXPECT_EQ(b["madeOn"], "TALMO MV220KA");
            EXPECT_EQ(b["status"], "①          ");
        } else {
            EXPECT_EQ(b["status"], "扱えません");
        }
    }
}

TEST_F(BackupsTest, VerifyReadsEveryByteAndFindsTheChangedPayload) {
    const fs::path image = Copy("verify");
    // Taken before the tool runs, so that the comparison at the end can show any change it made.
    const std::string before = vt::test::SnapshotImageLessClock(image);
    const json doc = Backups(image, {"--verify"});
    size_t verified = 0;
    for (const json& b : doc["backups"]) {
        SCOPED_TRACE(b.dump());
        if (b["name"] == "changed") {
            EXPECT_EQ(b["verdict"], "damaged");
        } else if (b["name"] == "cut") {
            EXPECT_EQ(b["verdict"], "unusable");
        } else {
            EXPECT_EQ(b["verdict"], "verified");
            // The count of bytes read must equal the file's size, so a check that stopped early
            // would not pass as verified.
            EXPECT_EQ(b["verification"]["bytesDone"], b["size"]);
            verified++;
        }
    }
    // Also guards the loop above, which would check nothing if the listing came back empty.
    EXPECT_EQ(verified, 12u);
    // The listing changes nothing on the phone.
    EXPECT_TRUE(vt::test::SnapshotImageLessClock(image) == before);
}

// The phone program's records, in this process, on a booted image.
struct PhoneRecords {
    BackupJob job{};
    AppContext app{};
    // app.job points at the job in this same object, so a copy would still refer to the
    // original's. An image must be booted first. FindCard comes last, and the deletion routines
    // then work from app.cardRoot.
    PhoneRecords() {
        app.job = &job;
        job.instance = GetModuleHandleW(nullptr);
        ReadDeviceIdentity(&job.device);
        EXPECT_TRUE(CreateWorkArea(&job));
        WCHAR folder[MAX_PATH];
        EXPECT_TRUE(FindCard(&app, folder));
    }
    ~PhoneRecords() { FreeWorkArea(&job); }
};

// Each case deletes through devsim on one copy and through the phone's routines on another, then
// compares the folders. The hand-written names guard against both sides being wrong in the same
// way.
TEST_F(BackupsTest, DeletionsLeaveWhatThePhonesDeletionRoutinesLeave) {
    using PhoneDeletion = std::function<void(AppContext*)>;
    // Builds a routine that deletes the n oldest backups by walking the catalogue from its end.
    // The names are gathered first and deleted afterwards; with fewer than n backups it takes what
    // there is.
    auto oldest = [](unsigned n) {
        return [n](AppContext* app) {
            BackupCatalogue catalogue;
            ReadBackupCatalogue(app->cardRoot, &catalogue);
            std::vector<std::u16string> names;
            for (auto it = catalogue.rbegin(); it != catalogue.rend() && names.size() < n; ++it)
                names.push_back(std::u16string(it->second.cFileName));
            // DeleteBackupFile is given the name without its extension, so Z.BK1 is cut at the
            // last dot to Z.
            for (auto& name : names)
                DeleteBackupFile(app, name.substr(0, name.rfind(u'.')).c_str());
        };
    };
    // The names in gone must be in sorted byte order, capitals before small letters, because they
    // are compared with a sorted vector.
    struct Case {
        std::vector<std::string> args;
        PhoneDeletion phone;
        std::vector<std::string> gone; // by hand, from the times the folder was given
    };
    const std::vector<Case> cases = {
        {{"--delete", "Z.BK1"}, [](AppContext* app) { DeleteBackupFile(app, u"Z"); }, {"Z"}},
        {{"--delete", "b"}, [](AppContext* app) { DeleteBackupFile(app, u"b"); }, {"b"}},
        {{"--oldest", "3"}, oldest(3), {"A", "MV220KA_231114_010000", "Z"}},
        {{"--listed"},
         [](AppContext* app) {
             // The rows are collected while the arguments are evaluated, so the array is filled
             // before DeleteBackupRows starts.
             BackupRow rows[CATALOGUE_ROWS];
             DeleteBackupRows(app, rows, CollectBackupRows(app, app->cardRoot, rows));
         },
         {"V", "W", "X", "Y", "c", "changed", "cut", "d", "e", "f"}},
        {{"--all"},
         [](AppContext* app) {
             BOOL all = FALSE;
             DeleteEveryBackup(app, &all);
         },
         {"A", "MV220KA_231114_010000", "V", "W", "X", "Y", "Z", "b", "c", "changed", "cut", "d", "e", "f"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const fs::path byTool = Copy("tool" + std::to_string(n));
        // The number goes up after the second copy, so both copies of a case share it: tool0 and
        // phone0, then tool1 and phone1.
        const fs::path byPhone = Copy("phone" + std::to_string(n++));
        const std::vector<HostBackup> before = HostBackups(byTool);
        int code = -1;
        const json doc = Backups(byTool, c.args, &code);
        // A deletion that succeeds exits with 0 even when cut.BK1 is still in the folder, whereas
        // the plain listing exits with 1 because of it.
        EXPECT_EQ(code, 0) << doc.dump(2);

        std::string why;
        ASSERT_TRUE(sim::Boot(byPhone, &why)) << why;
        {
            // The enclosing block ends the records' life, and with it frees the work area, while
            // the image is still booted. Shutdown has to come after that.
            PhoneRecords phone;
            c.phone(&phone.app);
        }
        sim::Shutdown();

        // Compares the names of all entries, so a difference in notes.txt or left.TMP would show
        // as well.
        EXPECT_EQ(vt::test::EntryNames(byTool / "card" / "CEBACKUP"),
                  vt::test::EntryNames(byPhone / "card" / "CEBACKUP"));
        const std::vector<HostBackup> after = HostBackups(byTool);
        // The names the tool says it deleted are the ones gone from the folder, and what it lists is what
        // is left.
        std::vector<std::string> gone, said, listed, left;
        for (const HostBackup& b : before)
            if (std::none_of(after.begin(), after.end(),
                             [&](const HostBackup& a) { return a.name == b.name; }))
                gone.push_back(fs::path(b.name).stem().string());
        for (const json& name : doc["deleted"])
            said.push_back(name.get<std::string>());
        for (const json& b : doc["backups"])
            listed.push_back(b["name"].get<std::string>());
        for (const HostBackup& b : after)
            left.push_back(fs::path(b.name).stem().string());
        // gone and said are sorted because their order carries no meaning here. listed and left
        // stay as they are: both should be newest first, so comparing them checks the order too.
        std::sort(gone.begin(), gone.end());
        std::sort(said.begin(), said.end());
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(said, gone);
        EXPECT_EQ(listed, left);
    }
}

// Covers a request that finds nothing, which exits with 1, and one whose options exclude each
// other, which exits with 2.
TEST_F(BackupsTest, DeletingWhatIsNotThereFailsAndChangesNothing) {
    const fs::path image = Copy("absent");
    int code = -1;
    const json doc = Backups(image, {"--delete", "nothing"}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(doc["messages"][0]["id"], 118);
    EXPECT_EQ(HostBackups(image).size(), 14u);
    // --all and --oldest cannot be combined. The exit code must appear in the document as well as
    // from the process; the default of -1 makes a missing field fail.
    EXPECT_EQ(Backups(image, {"--all", "--oldest", "2"}, &code).value("exitCode", -1), 2);
    EXPECT_EQ(code, 2);
}

} // namespace
