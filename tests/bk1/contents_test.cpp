// bk1 ls, extract, reg, db and check on a backup that devsim makes of one of its phones; what bk1 says
// is compared with a second reading of the phone: its host folder, and devsim's own reg and db.
#include "tests/bk1/started_bk1.h"
#include "tests/support/testkit.h"

#include "platform/registry.h"
#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::EndingSignal;
using vt::test::StartBk1;

using vt::test::ReadHost;

// bk1 and devsim with their standard output; bk1's standard error too, after it, when asked for.
vt::test::ProgramRun Bk1(const std::vector<std::string>& args, bool withErrors = false) {
    return vt::test::RunCapturing(VT_BK1_PATH, args,
                                  withErrors ? vt::test::Streams::Merged : vt::test::Streams::Apart);
}
vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
    return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
}

// Last-write time of a host file in 100 ns units since 1601, as the phone counts it.
unsigned long long HostTicks(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return (unsigned long long)st.st_mtim.tv_sec * 10000000ull + st.st_mtim.tv_nsec / 100 +
           116444736000000000ull;
}
// A phone path ("\My Documents\a.txt") below a host folder.
fs::path Below(const fs::path& root, std::string phonePath) {
    std::replace(phonePath.begin(), phonePath.end(), '\\', '/');
    return root / phonePath.substr(1);
}

// One phone per test program: devsim new, a file of known bytes, the registry as devsim exports it, then
// a backup of all data.
class Bk1ContentsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = vt::test::MakeTempDir("bk1-contents");
        image = work / "phone";
        ASSERT_EQ(Devsim({"new", image.string(), "--model", "MV220KA", "--seed", "3"}).code, 0);
        ASSERT_EQ(
            Devsim({"edit", image.string(), "--write", "\\My Documents\\bk1 note.txt", "note for bk1"}).code,
            0);
        sourceRegistry = Devsim({"reg", image.string()}).out;
        // 3: done with warnings, for the mail volume the phone keeps open.
        ASSERT_EQ(Devsim({"job", image.string(), "backup", "--no-verify"}).code, 3);
        for (const auto& e : fs::directory_iterator(image / "card" / "CEBACKUP"))
            if (e.path().extension() == ".BK1") backup = e.path();
        ASSERT_FALSE(backup.empty());
    }
    static void TearDownTestSuite() { fs::remove_all(work); }

    static nlohmann::json Listing(const std::string& path = "") {
        std::vector<std::string> args = {"ls", "--json", backup.string()};
        if (!path.empty()) args.push_back(path);
        vt::test::ProgramRun r = Bk1(args);
        EXPECT_EQ(r.code, 0);
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    static inline fs::path work, image, backup;
    static inline std::string sourceRegistry;
};

TEST_F(Bk1ContentsTest, LsListsTheImagesFilesWithTheirSizesAndTimes) {
    const nlohmann::json all = Listing();
    ASSERT_TRUE(all.is_array());
    int files = 0;
    bool noteSeen = false;
    for (const auto& e : all) {
        const fs::path host = Below(image / "store", e["path"]);
        if (e["folder"]) {
            EXPECT_TRUE(fs::is_directory(host)) << e["path"];
            continue;
        }
        files++;
        ASSERT_TRUE(fs::is_regular_file(host)) << e["path"];
        EXPECT_EQ(e["size"].get<unsigned long long>(), fs::file_size(host)) << e["path"];
        EXPECT_EQ(e["lastWriteTicks"].get<unsigned long long>(), HostTicks(host)) << e["path"];
        if (e["path"] == "\\My Documents\\bk1 note.txt") noteSeen = e["size"] == 12;
    }
    EXPECT_GT(files, 20);
    EXPECT_TRUE(noteSeen);

    // A subtree: exactly the entries of the full listing that lie below it.
    const nlohmann::json docs = Listing("/my documents");
    size_t below = 0;
    for (const auto& e : all)
        if (e["path"].get<std::string>().rfind("\\My Documents", 0) == 0) below++;
    EXPECT_EQ(docs.size(), below);
    EXPECT_GT(below, 1u);

    vt::test::ProgramRun text = Bk1({"ls", backup.string(), "\\My Documents\\bk1 note.txt"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("        12  "), std::string::npos) << text.out;
    EXPECT_EQ(Bk1({"ls", backup.string(), "\\No Such Folder"}).code, 1);
}

TEST_F(Bk1ContentsTest, ExtractReproducesEveryFilesBytesAndLastWriteTime) {
    const fs::path out = work / "extracted";
    vt::test::ProgramRun r = Bk1({"extract", backup.string(), out.string()}, true);
    ASSERT_EQ(r.code, 0) << r.out;
    int files = 0;
    for (const auto& e : Listing()) {
        if (e["folder"]) continue;
        files++;
        const fs::path source = Below(image / "store", e["path"]), copy = Below(out, e["path"]);
        ASSERT_EQ(ReadHost(copy), ReadHost(source)) << e["path"];
        EXPECT_EQ(HostTicks(copy), HostTicks(source)) << e["path"];
    }
    EXPECT_NE(r.out.find(std::to_string(files) + " files written"), std::string::npos) << r.out;

    // Named trees only.
    const fs::path some = work / "some";
    ASSERT_EQ(Bk1({"extract", backup.string(), some.string(), "\\My Documents\\bk1 note.txt"}).code, 0);
    EXPECT_EQ(ReadHost(some / "My Documents" / "bk1 note.txt"), "note for bk1");
    int written = 0;
    for (const auto& e : fs::recursive_directory_iterator(some))
        written += e.is_regular_file();
    EXPECT_EQ(written, 1);
    fs::remove_all(out);
    fs::remove_all(some);
}

TEST_F(Bk1ContentsTest, RegIsDevsimsExportOfTheSourceWithoutTheKeysABackupLeavesOut) {
    // A backup never holds HKEY_LOCAL_MACHINE\Drivers\Active, which the phone rebuilds at boot.
    std::string expected;
    std::istringstream in(sourceRegistry);
    bool skipping = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[')
            skipping = line.rfind("[HKEY_LOCAL_MACHINE\\Drivers\\Active]", 0) == 0 ||
                       line.rfind("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\", 0) == 0;
        if (!skipping) expected += line + "\n";
    }
    ASSERT_GT(expected.size(), 1000u);
    vt::test::ProgramRun r = Bk1({"reg", backup.string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out == expected) << "bk1 reg differs from devsim reg of the source";
}

TEST_F(Bk1ContentsTest, RegStoppedBySignalRemovesItsScratchImageAndEndsByThatSignal) {
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) {
        const fs::path temp = work / ("temp-" + std::to_string(stop));
        fs::create_directories(temp);
        // The export is far longer than the pipe holds, and nobody reads it: bk1 waits in its write,
        // scratch image and all, until the signal comes.
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        fcntl(pipe[1], F_SETPIPE_SZ, 4096);
        const pid_t pid = StartBk1({"reg", backup.string()}, temp, pipe[1]);
        close(pipe[1]);
        // The signal comes once the export has begun: bk1 is then blocked in its write.
        pollfd output{pipe[0], POLLIN, 0};
        EXPECT_EQ(poll(&output, 1, 20000), 1) << "bk1 printed nothing";
        EXPECT_FALSE(vt::test::LeftIn(temp).empty()) << "no scratch folder appeared";
        kill(pid, stop);
        EXPECT_EQ(EndingSignal(pid), stop);
        close(pipe[0]);
        EXPECT_TRUE(vt::test::LeftIn(temp).empty())
            << strsignal(stop) << ": " << vt::test::LeftIn(temp).front();
    }
}

TEST_F(Bk1ContentsTest, RegStoppedWhileBuildingItsScratchImageLeavesNothingBehind) {
    // The signal comes at points spread over the build: as soon as the scratch folder appears, while
    // the blank image is made and booted, and while the backup's registry is restored into it.
    int stoppedBeforeTheExport = 0;
    for (const int delayUs : {0, 100, 300, 1000, 2000, 4000, 8000}) {
        const fs::path temp = work / ("temp-build-" + std::to_string(delayUs));
        fs::create_directories(temp);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t pid = StartBk1({"reg", backup.string()}, temp, pipe[1]);
        close(pipe[1]);
        const auto start = std::chrono::steady_clock::now();
        while (vt::test::LeftIn(temp).empty() &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(pid, SIGTERM);
        pollfd output{pipe[0], POLLIN, 0};
        const bool printed = poll(&output, 1, 0) == 1;
        const int ended = EndingSignal(pid);
        close(pipe[0]);
        // bk1 may have finished first; either way no scratch folder stays.
        EXPECT_TRUE(ended == SIGTERM || ended == 0) << ended;
        if (ended == SIGTERM && !printed) stoppedBeforeTheExport++;
        EXPECT_TRUE(vt::test::LeftIn(temp).empty()) << delayUs << " us: " << vt::test::LeftIn(temp).front();
    }
    EXPECT_GT(stoppedBeforeTheExport, 0) << "no signal came during the build";
}

TEST_F(Bk1ContentsTest, RegIntoAClosedPipeRemovesItsScratchImageAndEndsQuietlyBySigpipe) {
    const fs::path temp = work / "temp-pipe";
    fs::create_directories(temp);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    close(pipe[0]); // as `bk1 reg FILE | head` once head has gone
    const fs::path errors = work / "pipe-errors.txt";
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = StartBk1({"reg", backup.string()}, temp, pipe[1], err);
    close(pipe[1]);
    close(err);
    EXPECT_EQ(EndingSignal(pid), SIGPIPE);
    EXPECT_TRUE(vt::test::LeftIn(temp).empty());
    EXPECT_EQ(ReadHost(errors), "");
}

TEST_F(Bk1ContentsTest, DbListsEveryRecordOfTheBackedUpDatabases) {
    vt::test::ProgramRun r = Bk1({"db", backup.string()});
    ASSERT_EQ(r.code, 0);
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_GT(json["databases"].size(), 3u);
    const std::regex text("= \"([^\"]*)\"");
    for (const auto& db : json["databases"]) {
        const std::string volume = db["volume"], name = db["name"];
        vt::test::ProgramRun listing = Devsim({"db", image.string(), volume, name});
        ASSERT_EQ(listing.code, 0) << volume << " " << name;
        size_t records = 0;
        for (size_t at = 0; (at = listing.out.find("\nrecord ", at)) != std::string::npos; at++)
            records++;
        EXPECT_EQ(db["records"].size(), records) << name;
        EXPECT_EQ(db["recordCount"], records) << name;
        std::vector<std::string> expected, seen;
        for (std::sregex_iterator it(listing.out.begin(), listing.out.end(), text), end; it != end; ++it) {
            // devsim writes a backslash in a string as two.
            std::string value = (*it)[1];
            for (size_t at = 0; (at = value.find("\\\\", at)) != std::string::npos; at++)
                value.erase(at, 1);
            expected.push_back(value);
        }
        for (const auto& record : db["records"])
            for (const auto& p : record)
                if (p["type"] == 31) seen.push_back(p["value"]);
        std::sort(expected.begin(), expected.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected) << name;
    }
}

// The document is written as the records are read, and reads as the same document held whole would print;
// the text form has a line for each database and each record.
TEST_F(Bk1ContentsTest, DbWritesTheWholeDocumentsTextAndATextForm) {
    const vt::test::ProgramRun r = Bk1({"db", backup.string()});
    ASSERT_EQ(r.code, 0);
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(r.out, json.dump(2) + "\n");
    const vt::test::ProgramRun text = Bk1({"db", backup.string(), "--text"});
    ASSERT_EQ(text.code, 0);
    size_t records = 0, databases = 0;
    for (const std::string& line : vt::test::Lines(text.out))
        (line.starts_with("  record ") ? records : databases)++;
    size_t expected = 0;
    for (const auto& db : json["databases"])
        expected += db["records"].size();
    EXPECT_EQ(records, expected);
    EXPECT_EQ(databases, json["databases"].size());
    EXPECT_NE(text.out.find("\\cemail.vol  MailMessages  type "), std::string::npos) << text.out;
}

// Each value of bk1 reg --json as the image's registry holds it, read through the registry calls.
TEST_F(Bk1ContentsTest, RegJsonHoldsTheImagesValues) {
    const vt::test::ProgramRun r = Bk1({"reg", "--json", backup.string()});
    ASSERT_EQ(r.code, 0);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["file"], backup.string());
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
    const std::vector<std::pair<std::string, HKEY>> roots = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                                             {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                                             {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                                             {"HKEY_USERS", HKEY_USERS}};
    size_t values = 0;
    for (const auto& key : doc["keys"]) {
        const std::string path = key["path"];
        const auto root = std::find_if(roots.begin(), roots.end(),
                                       [&](const auto& r) { return path.starts_with(r.first); });
        ASSERT_NE(root, roots.end()) << path;
        const std::string below = path.size() > root->first.size() ? path.substr(root->first.size() + 1) : "";
        for (const auto& v : key["values"]) {
            const auto read = vt::test::ReadRegistryValue(root->second, sim::FromUtf8(below),
                                                          sim::FromUtf8(v["name"].get<std::string>()));
            ASSERT_TRUE(read) << path << " " << v.dump();
            std::string hex;
            char two[3];
            for (uint8_t b : read->data) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            EXPECT_EQ(v["type"], read->type) << path << " " << v.dump();
            EXPECT_EQ(v["hex"], hex) << path << " " << v.dump();
            values++;
        }
    }
    sim::PowerLoss();
    EXPECT_GT(values, 100u);
}

TEST_F(Bk1ContentsTest, CheckNamesTheKindOfASectionWithAChangedByte) {
    vt::test::ProgramRun clean = Bk1({"check", backup.string()});
    EXPECT_EQ(clean.code, 0) << clean.out;
    const auto info = nlohmann::json::parse(Bk1({"info", "--json", backup.string()}).out);
    for (const std::string kind : {"files", "database", "registry"}) {
        const auto& sections = info["sections"];
        auto it =
            std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s["kind"] == kind; });
        ASSERT_NE(it, sections.end()) << kind;
        std::string bytes = ReadHost(backup);
        bytes[(*it)["offset"].get<size_t>() + 30] ^= 0x10;
        const fs::path damaged = work / ("damaged-" + kind + ".BK1");
        vt::test::WriteHost(damaged, bytes);
        vt::test::ProgramRun r = Bk1({"check", "--json", damaged.string()});
        EXPECT_EQ(r.code, 1) << kind;
        const auto json = nlohmann::json::parse(r.out);
        ASSERT_FALSE(json["problems"].empty()) << kind;
        EXPECT_NE(json["problems"][0]["message"].get<std::string>().find("(" + kind + ")"), std::string::npos)
            << json.dump();
    }
}

// bk1 reads backups wherever they come from: each supported model's, of all data and of one category.
TEST(Bk1ModelsTest, BackupsOfEveryModelAndOfOneCategoryCheckSoundAndList) {
    const fs::path work = vt::test::MakeTempDir("bk1-models");
    for (const std::string model : {"MV110KA", "MV220KA"}) { // the models the backup program runs on
        const fs::path image = work / model;
        ASSERT_EQ(Devsim({"new", image.string(), "--model", model}).code, 0) << model;
        for (const std::string categories : {"", " --categories 1"}) {
            std::vector<std::string> args = {"job", image.string(), "backup", "--no-verify", "--overwrite"};
            if (!categories.empty()) args.insert(args.end(), {"--categories", "1"});
            const vt::test::ProgramRun job = Devsim(args);
            // All data ends with warnings (3) for the mail volume the phone keeps open.
            ASSERT_EQ(job.code, categories.empty() ? 3 : 0) << model << categories << "\n" << job.out;
            fs::path backup;
            for (const auto& e : fs::directory_iterator(image / "card" / "CEBACKUP"))
                if (e.path().extension() == ".BK1") backup = e.path();
            vt::test::ProgramRun check = Bk1({"check", backup.string()}, true);
            EXPECT_EQ(check.code, 0) << model << categories << "\n" << check.out;
            const auto listing =
                nlohmann::json::parse(Bk1({"ls", "--json", backup.string()}).out, nullptr, false);
            ASSERT_TRUE(listing.is_array()) << model << categories;
            EXPECT_FALSE(listing.empty()) << model << categories;
            // One category: only what lies in My Documents.
            if (!categories.empty()) {
                for (const auto& e : listing)
                    EXPECT_EQ(e["path"].get<std::string>().rfind("\\My Documents", 0), 0u) << e["path"];
            }
            fs::remove(backup);
        }
    }
    fs::remove_all(work);
}

} // namespace
