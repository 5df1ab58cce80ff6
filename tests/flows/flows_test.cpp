// Vantrell2 and Dovrik2 as a user meets them: the programs devsim new put on the card, run by devsim with
// a script for their user, on phones made by devsim new. A backup and a restore through the screens must
// leave the phone as the headless jobs leave a twin of it; the start gate and the backup list answer as
// their screens say.
#include "tests/support/script_run.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vt::test::ProgramRun;
using vt::test::RunCapturing;
using vt::test::RunScript;
using vt::test::ScriptRun;

const std::u16string kProgram = u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\vantrell2.exe";

// The size calculation warns of the files a phone in use holds open (string 37); then the screen is
// ready. A backup of all data names the mail volume the phone keeps open in its warning list.
constexpr char kBackupScript[] = R"(expect dialog 131
timeout 120000
expect box string 37 -> ok
expect enabled 1000
expect checked 1018
tap 1000
expect dialog 141
expect text 1025 "バックアップの作成を開始します。"
tap 1
expect dialog 136
expect box prefix "バックアップできないファイルがありました。\n" -> ok
expect box string 12 -> ok
)";

constexpr char kRestoreScript[] = R"(expect dialog 131
timeout 120000
expect box string 37 -> ok
expect enabled 102
tap 102
expect dialog 141
expect text 1025 "バックアップの復元を開始します。"
tap 1
expect dialog 136
expect box string 41 -> ok
)";

class FlowTest : public ::testing::Test {
  protected:
    void SetUp() override { work = vt::test::MakeTempDir("flows"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work, ec);
    }

    static ProgramRun Devsim(const std::vector<std::string>& args) {
        return RunCapturing(VT_DEVSIM_PATH, args);
    }
    // A phone in use, and a twin of it with the same files, times and state.
    fs::path NewPhone(const std::string& name, int seed = 1) {
        const fs::path image = work / name;
        const ProgramRun made = Devsim({"new", image.string(), "--seed", std::to_string(seed)});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return image;
    }
    fs::path Twin(const fs::path& image, const std::string& name) {
        const fs::path twin = work / name;
        vt::test::CopyImage(image, twin);
        return twin;
    }
    static std::vector<fs::path> Backups(const fs::path& image) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(image / "card" / "CEBACKUP", ec))
            if (entry.path().extension() == ".BK1") found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    static json Json(const std::vector<std::string>& args) {
        const ProgramRun run = Devsim(args);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        return json::parse(run.out, nullptr, false);
    }
    // What a user finds on the phone: every entry of the object store with its size and attributes and a
    // digest of a file's bytes (times left out: two runs never share their clock); the registry, the
    // message stores with each message in its folder and the databases' records come beside it.
    static std::map<std::string, std::string> Entries(const fs::path& image) {
        std::map<std::string, std::string> entries;
        for (const json& e : Json({"ls", "-r", "--json", image.string(), "\\"})) {
            const std::string path = e["path"];
            std::string what = std::to_string(e["size"].get<uint64_t>()) + " " +
                               std::to_string(e["attributes"].get<unsigned>());
            entries[path] = what;
        }
        for (const auto& file : fs::recursive_directory_iterator(image / "store")) {
            // A database volume's bytes are the database engine's own layout: its records are compared.
            if (!file.is_regular_file() || file.path().extension() == ".vol") continue;
            std::ifstream in(file.path(), std::ios::binary);
            uint64_t digest = 1469598103934665603ull;
            for (char c; in.get(c);)
                digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            entries["bytes of " + fs::relative(file.path(), image).string()] = std::to_string(digest);
        }
        return entries;
    }
    // Every record of every database of every mounted volume.
    static json Databases(const fs::path& image) {
        json all = json::object();
        const json volumes = Json({"db", "--json", image.string()});
        for (const json& volume : volumes["volumes"]) {
            const std::string name = volume["name"];
            const json databases = Json({"db", "--json", image.string(), name});
            for (const json& database : databases["databases"]) {
                const std::string table = database["name"];
                all[name + " " + table] = Json({"db", "--json", image.string(), name, table});
            }
        }
        return all;
    }
    static void ExpectSamePhone(const fs::path& a, const fs::path& b) {
        auto entriesA = Entries(a);
        auto entriesB = Entries(b);
        // Each backup is named after the second it was made in.
        std::erase_if(entriesA, [](const auto& e) { return e.first.ends_with(".BK1"); });
        std::erase_if(entriesB, [](const auto& e) { return e.first.ends_with(".BK1"); });
        std::vector<std::string> differing;
        for (const auto& [path, what] : entriesA)
            if (!entriesB.contains(path) || entriesB[path] != what) differing.push_back(path);
        for (const auto& [path, what] : entriesB)
            if (!entriesA.contains(path)) differing.push_back(path);
        EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
        EXPECT_EQ(Json({"reg", "--json", a.string()}), Json({"reg", "--json", b.string()}));
        EXPECT_EQ(Json({"mail", "--json", a.string()}), Json({"mail", "--json", b.string()}));
        EXPECT_EQ(Databases(a), Databases(b));
    }
    static void ChangeThePhone(const fs::path& image) {
        const ProgramRun edit = Devsim({"edit", image.string(), "--rm", "\\My Documents\\メモ.txt", "--write",
                                        "\\My Documents\\あとで.txt", "written after the backup",
                                        "--set-string", "HKCU\\Software\\JBlend", "Version", "9.9"});
        ASSERT_EQ(edit.code, 0) << edit.out << edit.err;
    }

    fs::path work;
};

TEST_F(FlowTest, BackupAndRestoreThroughTheScreensLeaveThePhoneAsTheHeadlessJobsDo) {
    const fs::path screens = NewPhone("screens");
    const fs::path headless = Twin(screens, "headless");

    // The backup: the start confirmation, the progress dialog, the warning list, the closing message and
    // the reboot it ends in.
    const ScriptRun backup = RunScript(screens, kProgram, {}, kBackupScript);
    ASSERT_EQ(backup.exitCode, 0) << backup.transcript << backup.errors;
    EXPECT_EQ(backup.journal["outcome"], "rebooted") << backup.transcript;
    const ProgramRun job = Devsim({"job", headless.string(), "backup"});
    ASSERT_EQ(job.code, 3) << job.out << job.err; // the mail volume the phone holds open
    ASSERT_EQ(Backups(screens).size(), 1u);
    ASSERT_EQ(Backups(headless).size(), 1u);
    const ProgramRun diff =
        RunCapturing(VT_BK1_PATH, {"diff", Backups(screens)[0].string(), Backups(headless)[0].string()});
    EXPECT_EQ(diff.code, 0) << "the two backups hold the same\n" << diff.out << diff.err;

    ChangeThePhone(screens);
    ChangeThePhone(headless);

    // The restore ends in a reboot, after which the boot starts Dovrik2 from the Startup folder; on the
    // twin the headless restore and a boot do the same. They run side by side: each takes about a minute.
    auto viaScreens =
        std::async(std::launch::async, [&] { return RunScript(screens, kProgram, {}, kRestoreScript); });
    const ProgramRun restore = Devsim({"job", headless.string(), "restore"});
    const ProgramRun boot = Devsim({"boot", headless.string()});
    const ScriptRun run = viaScreens.get();
    ASSERT_EQ(run.exitCode, 0) << run.transcript << run.errors;
    EXPECT_EQ(run.journal["outcome"], "rebooted") << run.transcript;
    EXPECT_NE(run.transcript.find("ran \\Windows\\dovrik2.exe -O: exit code 0"), std::string::npos)
        << run.transcript;
    ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;

    ExpectSamePhone(screens, headless);
    // What changed after the backup is undone, and Dovrik2 left nothing that would start it again.
    const fs::path documents = screens / "store" / "My Documents";
    EXPECT_TRUE(fs::exists(documents / "メモ.txt"));
    EXPECT_FALSE(fs::exists(documents / "あとで.txt"));
    EXPECT_FALSE(fs::exists(screens / "store" / "Windows" / "スタートアップ" / "dovrik2.lnk"));
    EXPECT_FALSE(fs::exists(screens / "store" / "Windows" / "dovrik2.exe"));
}

TEST_F(FlowTest, TheProgramRunsOnlyFromTheCardAndItsListShowsTheCardsBackups) {
    const fs::path phone = NewPhone("phone");
    // Installed in the device's memory: the gate refuses it, and the program ends.
    const fs::path card = phone / "card" / "Program Files" / "Vantrell2" / "vantrell2.exe";
    const fs::path memory = phone / "store" / "Program Files" / "Vantrell2" / "vantrell2.exe";
    fs::create_directories(memory.parent_path());
    fs::copy_file(card, memory);
    const ScriptRun refused =
        RunScript(phone, u"\\Program Files\\Vantrell2\\vantrell2.exe", {}, "expect box string 134 -> ok\n");
    EXPECT_EQ(refused.exitCode, 0) << refused.transcript << refused.errors;
    EXPECT_EQ(refused.journal["outcome"], "exit code 0") << refused.transcript;
    EXPECT_EQ(refused.transcript.find("dialog 131"), std::string::npos) << refused.transcript;

    // From the card, with a backup on it: the list opens from the soft key and shows it; OK takes it.
    const ProgramRun job = Devsim({"job", phone.string(), "backup", "--no-verify"});
    ASSERT_EQ(job.code, 3) << job.out << job.err;
    const std::string name = Backups(phone).at(0).stem().string();
    const ScriptRun listed = RunScript(phone, kProgram, {}, R"(expect dialog 131
timeout 60000
expect box string 37 -> ok
expect enabled 102
soft-right
expect dialog 137
expect text 1026 "バックアップデータ（最新１０件）"
title-ok
expect dialog 131
expect enabled 102
title-ok
)");
    EXPECT_EQ(listed.exitCode, 0) << listed.transcript << listed.errors;
    EXPECT_EQ(listed.journal["outcome"], "exit code 0") << listed.transcript;
    EXPECT_NE(listed.transcript.find(name), std::string::npos) << "the list's row\n" << listed.transcript;
}

// Short flows, each on a phone of its own: how it is set up, the user's script, and how the run must end
// and leave the card.
struct ShortFlow {
    const char* name;
    const char* model;   // for devsim new
    int headlessBackups; // made by devsim job before the run, a second apart
    const char* removed; // a file of the card's program folder taken away first, or null
    const char* script;
    const char* outcome; // of the journal
    size_t backupsAfter;
};

const ShortFlow kShortFlows[] = {
    {"UnsupportedModelIsRefused", "MV310KA", 0, nullptr, "expect box string 135 -> ok\n", "exit code 0", 0},
    {"ModelCheckComesBeforeTheFiles", "MV310KA", 0, "dovrik2.exe", "expect box string 135 -> ok\n",
     "exit code 0", 0},
    {"MissingCompanionIsRefused", "MV220KA", 0, "Stelvan2.dll", "expect box string 136 -> ok\n",
     "exit code 0", 0},
    {"SelectionRulesOfTheMainScreen", "MV220KA", 0, nullptr, R"(expect dialog 131
timeout 60000
expect box string 37 -> ok
expect enabled 1000
expect disabled 102
tap 1019
expect checked 1019
expect enabled 1003
expect enabled 1004
expect disabled 1005
expect disabled 1008
tap 1003
expect enabled 1000
tap 1003
expect text 1013 "0 KB"
expect disabled 1000
rotate
expect text 1013 "0 KB"
expect checked 1019
tap 1018
expect enabled 1000
expect disabled 1003
soft-right
expect box string 122 -> ok
title-ok
)",
     "exit code 0", 0},
    {"DeleteAllFromTheList", "MV220KA", 2, nullptr, R"(expect dialog 131
timeout 60000
expect box string 37 -> ok
expect enabled 102
soft-right
expect dialog 137
soft-right
menu "全て削除"
expect box string 107 -> yes
expect box string 119 -> ok
expect dialog 131
expect disabled 102
title-ok
)",
     "exit code 0", 0},
    {"CancelledBackupEndsInARestartAndLeavesNoBackup", "MV220KA", 0, nullptr, R"(expect dialog 131
timeout 60000
expect box string 37 -> ok
tap 1000
expect dialog 141
tap 1
expect dialog 136
tap 2
expect text 2 "キャンセル中です"
expect box string 129 -> ok
)",
     "rebooted", 0},
};

void PrintTo(const ShortFlow& flow, std::ostream* out) {
    *out << flow.name;
}

class ShortFlowTest : public FlowTest, public ::testing::WithParamInterface<ShortFlow> {};

TEST_P(ShortFlowTest, EndsAsItsScreensSay) {
    const ShortFlow& flow = GetParam();
    const fs::path phone = work / "phone";
    const ProgramRun made = Devsim({"new", phone.string(), "--seed", "2", "--model", flow.model});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    for (int i = 0; i < flow.headlessBackups; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // names carry the second
        const ProgramRun job = Devsim({"job", phone.string(), "backup", "--categories", "1", "--no-verify"});
        ASSERT_EQ(job.code, 0) << job.out << job.err;
    }
    if (flow.removed) {
        ASSERT_TRUE(fs::remove(phone / "card" / "Program Files" / "Vantrell2" / flow.removed));
    }

    const ScriptRun run = RunScript(phone, kProgram, {}, flow.script);
    EXPECT_EQ(run.exitCode, 0) << run.transcript << run.errors;
    EXPECT_EQ(run.journal["outcome"], flow.outcome) << run.transcript;
    EXPECT_EQ(Backups(phone).size(), flow.backupsAfter) << run.transcript;
}

INSTANTIATE_TEST_SUITE_P(Flows, ShortFlowTest, ::testing::ValuesIn(kShortFlows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
