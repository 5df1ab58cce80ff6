// bk1 diff and what bk1 info says each section holds, on backups of devsim phones: a backup compared with
// the image it was made from, and with a copy of it that the test changes in known ways; each figure and
// each change checked against the test's own reading of the image.
#include "tests/bk1/started_bk1.h"
#include "tests/support/testkit.h"

#include "platform/sim/databases_host.h"
#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

vt::test::ProgramRun Bk1(const std::vector<std::string>& args) {
    return vt::test::RunCapturing(VT_BK1_PATH, args);
}
vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
    return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
}

// One difference as the test names it: kind, change, the entry ("path", "key: name", "volume name") and
// what changed ("" for an addition or removal).
using Named = std::tuple<std::string, std::string, std::string>;

std::string EntryOf(const nlohmann::json& d) {
    if (d["kind"] == "value") return d["key"].get<std::string>() + ": " + d["name"].get<std::string>();
    if (d["kind"] == "database") return d["volume"].get<std::string>() + " " + d["name"].get<std::string>();
    return d["path"];
}

std::set<Named> NamedDifferences(const nlohmann::json& doc) {
    std::set<Named> out;
    for (const auto& d : doc["differences"])
        out.insert({d["kind"], d["change"], EntryOf(d)});
    return out;
}

const nlohmann::json* Find(const nlohmann::json& doc, const Named& which) {
    for (const auto& d : doc["differences"])
        if (Named{d["kind"], d["change"], EntryOf(d)} == which) return &d;
    return nullptr;
}

class Bk1DiffTest : public vt::test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        image = work / "phone";
        ASSERT_EQ(Devsim({"new", image.string(), "--seed", "5"}).code, 0);
        ASSERT_EQ(Devsim({"edit",
                          image.string(),
                          "--write",
                          "\\My Documents\\removed.txt",
                          "going",
                          "--write",
                          "\\My Documents\\grown.txt",
                          "short",
                          "--write",
                          "\\My Documents\\same size.txt",
                          "twelve bytes",
                          "--set-dword",
                          "HKCU\\Software\\Kept",
                          "Changed",
                          "1",
                          "--set-dword",
                          "HKCU\\Software\\Kept",
                          "Gone",
                          "1",
                          "--set-dword",
                          "HKCU\\Software\\Kept",
                          "Typed",
                          "1"})
                      .code,
                  0);
        backup = BackupOf(image);
    }

    // A backup of all data of `phone` (3: done with warnings, for the mail volume the phone keeps open).
    static fs::path BackupOf(const fs::path& phone) {
        const fs::path folder = phone / "card" / "CEBACKUP";
        std::error_code ec;
        fs::remove_all(folder, ec);
        EXPECT_EQ(Devsim({"job", phone.string(), "backup", "--no-verify"}).code, 3);
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".BK1") return e.path();
        ADD_FAILURE() << "no backup in " << folder;
        return {};
    }

    static nlohmann::json Json(const vt::test::ProgramRun& run) {
        const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << run.out;
        return doc;
    }

    fs::path image, backup;
};

TEST_F(Bk1DiffTest, ABackupEqualsItselfAndTheImageItWasMadeFrom) {
    const std::string before = vt::test::SnapshotImageLessClock(image);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", backup.string(), backup.string(), "--json"},
          {"diff", backup.string(), "--image", image.string(), "--json"}}) {
        const vt::test::ProgramRun run = Bk1(args);
        EXPECT_EQ(run.code, 0) << args[2] << "\n" << run.out << run.err;
        const nlohmann::json doc = Json(run);
        EXPECT_EQ(doc["equal"], true);
        EXPECT_EQ(doc["differences"].size(), 0u) << doc.dump(2);
    }
    EXPECT_EQ(Bk1({"diff", backup.string(), "--image", image.string()}).out, "no differences\n");
    // Reading the image leaves it as it was: its files, its registry, its databases.
    std::string after = vt::test::SnapshotImageLessClock(image);
    EXPECT_EQ(after, before);
}

TEST_F(Bk1DiffTest, ReportsEachChangeMadeToTheImageByKind) {
    const fs::path changed = work / "changed";
    // A copy with every time kept, as the phone would have it.
    ASSERT_EQ(std::system(("cp -a '" + image.string() + "' '" + changed.string() + "'").c_str()), 0);
    ASSERT_EQ(Devsim({"edit",
                      changed.string(),
                      "--rm",
                      "\\My Documents\\removed.txt",
                      "--write",
                      "\\My Documents\\added.txt",
                      "new",
                      "--write",
                      "\\My Documents\\grown.txt",
                      "longer than before",
                      "--set-dword",
                      "HKCU\\Software\\DiffTest",
                      "Fresh",
                      "7",
                      "--set-dword",
                      "HKCU\\Software\\Kept",
                      "Changed",
                      "2",
                      "--set-string",
                      "HKCU\\Software\\Kept",
                      "Typed",
                      "now text",
                      "--delete-value",
                      "HKCU\\Software\\Kept",
                      "Gone"})
                  .code,
              0);
    // The same size and the same time, other bytes: only a comparison of contents finds it.
    const fs::path sameSize = changed / "store" / "My Documents" / "same size.txt";
    const auto time = fs::last_write_time(sameSize);
    vt::test::WriteHost(sameSize, "TWELVE BYTES");
    fs::last_write_time(sameSize, time);
    // One record more in a database of the mail volume.
    Boot(changed);
    ASSERT_TRUE(sim::databases::AddRecord(
        u"\\cemail.vol", u"MailFolders",
        {sim::databases::Property::UI4(1, 99), sim::databases::Property::Text(3, u"Diff folder")}));
    sim::Shutdown();

    const struct {
        Named difference;
        std::vector<std::string> changed; // what a change names
    } cases[] = {
        {{"file", "added", "\\My Documents\\added.txt"}, {}},
        {{"file", "removed", "\\My Documents\\removed.txt"}, {}},
        {{"file", "changed", "\\My Documents\\grown.txt"}, {"size", "lastWrite", "contents"}},
        {{"file", "changed", "\\My Documents\\same size.txt"}, {"contents"}},
        {{"folder", "changed", "\\My Documents"}, {"lastWrite"}},
        {{"key", "added", "HKEY_CURRENT_USER\\Software\\DiffTest"}, {}},
        {{"value", "added", "HKEY_CURRENT_USER\\Software\\DiffTest: Fresh"}, {}},
        {{"value", "changed", "HKEY_CURRENT_USER\\Software\\Kept: Changed"}, {"data"}},
        {{"value", "changed", "HKEY_CURRENT_USER\\Software\\Kept: Typed"}, {"type", "data"}},
        {{"value", "removed", "HKEY_CURRENT_USER\\Software\\Kept: Gone"}, {}},
        {{"database", "changed", "\\cemail.vol MailFolders"}, {"records"}},
    };
    const vt::test::ProgramRun run = Bk1({"diff", backup.string(), "--image", changed.string(), "--json"});
    EXPECT_EQ(run.code, 1) << run.err;
    const nlohmann::json doc = Json(run);
    EXPECT_EQ(doc["equal"], false);
    std::set<Named> expected;
    for (const auto& c : cases) {
        expected.insert(c.difference);
        const nlohmann::json* d = Find(doc, c.difference);
        ASSERT_NE(d, nullptr) << std::get<2>(c.difference) << "\n" << doc.dump(2);
        if (!c.changed.empty()) {
            EXPECT_EQ((*d)["changed"], nlohmann::json(c.changed)) << d->dump();
        }
    }
    EXPECT_EQ(NamedDifferences(doc), expected) << doc.dump(2);
    // The sides carry the figures of the change.
    EXPECT_EQ((*Find(doc, cases[0].difference))["b"]["size"], 3);
    EXPECT_EQ((*Find(doc, cases[2].difference))["a"]["size"], 5);
    EXPECT_EQ((*Find(doc, cases[2].difference))["b"]["size"], 18);
    const nlohmann::json& records = *Find(doc, cases[10].difference);
    EXPECT_EQ(records["recordsAdded"], 1);
    EXPECT_EQ(records["recordsRemoved"], 0);
    EXPECT_EQ(records["b"]["records"].get<int>(), records["a"]["records"].get<int>() + 1);

    // A backup of the changed phone differs from the first one in just the same way.
    const vt::test::ProgramRun backups = Bk1({"diff", backup.string(), BackupOf(changed).string(), "--json"});
    EXPECT_EQ(backups.code, 1);
    EXPECT_EQ(Json(backups)["differences"], doc["differences"]);

    // For people: one line for each, marked by what happened.
    const std::string text = Bk1({"diff", backup.string(), "--image", changed.string()}).out;
    for (const char* line : {"+ file     \\My Documents\\added.txt (3 bytes)\n",
                             "- file     \\My Documents\\removed.txt (5 bytes)\n",
                             "~ file     \\My Documents\\same size.txt: contents\n",
                             "~ database \\cemail.vol MailFolders: 1 records added, 0 removed\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(vt::test::Lines(text).size(), expected.size()) << text;
}

TEST_F(Bk1DiffTest, RefusesBadArgumentsAndInputsItCannotRead) {
    std::string damaged = vt::test::ReadHost(backup);
    damaged[20] ^= 1; // the header's sum no longer matches
    const fs::path broken = work / "broken.BK1";
    vt::test::WriteHost(broken, damaged);
    const std::string b = backup.string();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"diff", b}, "B or --image"},
        {{"diff", b, b, "--image", image.string()}, "excludes"},
        {{"diff", b, (work / "missing.BK1").string()}, "no such file"},
        {{"diff", b, broken.string()}, "damaged"},
        {{"diff", b, "--image", (work / "no image").string()}, "no image"},
    };
    for (const auto& c : cases) {
        const vt::test::ProgramRun run =
            vt::test::RunCapturing(VT_BK1_PATH, c.args, vt::test::Streams::Merged);
        EXPECT_EQ(run.code, 2) << c.args.back() << "\n" << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
    // An image another job holds is not read under it.
    std::string error;
    const auto lock = sim::LockImage(image, &error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(Bk1({"diff", b, "--image", image.string()}).code, 2);
}

// A stop signal that comes while the image is read ends bk1 by that signal with the image as it was (no
// working copy of a side file left in it) and the scratch backup gone.
TEST_F(Bk1DiffTest, StoppedWhileReadingTheImageLeavesItAsItWas) {
    const std::string before = vt::test::SnapshotImageLessClock(image);
    const fs::path temp = work / "temp";
    fs::create_directories(temp);
    const int quiet = open("/dev/null", O_WRONLY);
    const pid_t pid =
        vt::test::StartBk1({"diff", backup.string(), "--image", image.string()}, temp, quiet, quiet);
    close(quiet);
    // The signal comes once the scratch folder exists, just before the image is booted.
    for (int waited = 0; waited < 10000 && vt::test::LeftIn(temp).empty(); waited++)
        usleep(1000);
    kill(pid, SIGTERM);
    const int ended = vt::test::EndingSignal(pid);
    EXPECT_TRUE(ended == SIGTERM || ended == 0) << ended;
    EXPECT_TRUE(vt::test::LeftIn(temp).empty());
    for (const char* copy : {"pim.vol2", "Windows/ActiveSync/GCounterFile.mmf2"})
        EXPECT_FALSE(fs::exists(image / "store" / copy)) << copy;
    EXPECT_EQ(vt::test::SnapshotImageLessClock(image), before);
}

TEST_F(Bk1DiffTest, InfoSaysWhatEachSectionHolds) {
    const vt::test::ProgramRun run = Bk1({"info", "--json", backup.string()});
    ASSERT_EQ(run.code, 0);
    const nlohmann::json doc = Json(run);
    std::set<std::string> roots;
    int myDocuments = 0;
    for (const auto& s : doc["sections"]) {
        const nlohmann::json& holds = s["holds"];
        ASSERT_TRUE(holds.is_object()) << s.dump();
        if (s["kind"] == "files") {
            const std::string folder = holds["folder"];
            if (folder.rfind("\\My Documents\\", 0) != 0) continue;
            // Nothing in My Documents is left out of a backup: the host folder holds just these.
            myDocuments++;
            EXPECT_EQ(holds["category"], "My Documents");
            uint64_t files = 0, folders = 0, bytes = 0;
            for (const auto& e : fs::directory_iterator(vt::test::HostPathIn(image, sim::FromUtf8(folder)))) {
                if (e.is_directory()) {
                    folders++;
                } else {
                    files++;
                    bytes += e.file_size();
                }
            }
            EXPECT_EQ(holds["files"], files) << folder;
            EXPECT_EQ(holds["folders"], folders) << folder;
            EXPECT_EQ(holds["bytes"], bytes) << folder;
        } else if (s["kind"] == "database") {
            Boot(image);
            const auto databases =
                sim::databases::ListDatabases(sim::FromUtf8(holds["volume"].get<std::string>()));
            sim::PowerLoss();
            ASSERT_TRUE(databases) << holds.dump();
            const auto found = std::find_if(databases->begin(), databases->end(), [&](const auto& d) {
                return sim::ToUtf8(d.name) == holds["database"];
            });
            ASSERT_NE(found, databases->end()) << holds.dump();
            EXPECT_EQ(holds["records"], found->records) << holds.dump();
            EXPECT_EQ(holds["recordCount"], found->records) << holds.dump();
        } else if (s["kind"] == "registry") {
            roots.insert(holds["root"]);
            EXPECT_GT(holds["keys"].get<int>(), 0) << holds.dump();
        }
    }
    EXPECT_GT(myDocuments, 1);
    EXPECT_EQ(roots, (std::set<std::string>{"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS"}));
    // The text form puts the same beside each section.
    const std::string text = Bk1({"info", backup.string()}).out;
    EXPECT_NE(text.find("\\My Documents\\ (My Documents): "), std::string::npos) << text;
    EXPECT_NE(text.find("HKEY_LOCAL_MACHINE: "), std::string::npos) << text;
}

} // namespace
