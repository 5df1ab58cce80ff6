// devsim job, edit and boot, run as the user runs them on fresh devsim images. What the jobs did is read
// back without the code under test: the backup's bytes unscrambled here, the image through the platform
// calls in this process, the shortcut's bytes as the shell's format spells them.
#include "tests/support/testkit.h"

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one devsim run left behind. doc stays null for text output and turns into a discarded value
// when the output begins like JSON but does not parse. contains() is false for both, so HasMessage
// and FindJob answer "not there" instead of throwing.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
    json doc; // the --json document, when there is one
};

// Runs the program as a process of its own, so a test sees what a user sees: exit status, both
// streams, and the files left in the image.
RunResult Devsim(const std::vector<std::string>& args) {
    vt::test::ProgramRun run = vt::test::RunCapturing(VT_DEVSIM_PATH, args);
    RunResult r;
    r.code = run.code;
    r.out = std::move(run.out);
    r.err = std::move(run.err);
    // An opening brace is what tells a JSON document from text output. Parsing with exceptions off
    // lets a broken document fail the checks of the test, whose message can then show the raw
    // output.
    if (!r.out.empty() && r.out.front() == '{') r.doc = json::parse(r.out, nullptr, false);
    return r;
}

std::string Describe(const RunResult& r) {
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Searches by message number, so the tests do not depend on the wording or the order of the
// messages.
bool HasMessage(const RunResult& r, int id) {
    if (!r.doc.contains("messages")) return false;
    for (const auto& m : r.doc["messages"])
        if (m["id"] == id) return true;
    return false;
}

// Finds the first step of that name. The pointer leads into r.doc, so r must outlive it. A null
// result is also what the tests use as proof that a step did not run.
const json* FindJob(const RunResult& r, const std::string& name) {
    if (!r.doc.contains("jobs")) return nullptr;
    for (const auto& j : r.doc["jobs"])
        if (j["job"] == name) return &j;
    return nullptr;
}

using vt::test::Le16At;
using vt::test::Le32At;

// The number of sections, from the index that the trailer points at.
uint16_t SectionCount(const std::vector<uint8_t>& plain) {
    // The last four bytes of the unscrambled file are the index's offset from the start of the
    // file, little-endian; the 16-bit count stands 8 bytes into the index. The data must hold at
    // least those four bytes, or size() - 4 wraps.
    const uint32_t index = Le32At(plain, plain.size() - 4);
    return Le16At(plain, index + 8);
}

// Gives a test a temporary folder of its own with the path of an image in it, but no image yet: a
// test calls MakePhone first, and may do so again after removing the image. Commands run in child
// processes, while PhoneNow and Look boot the same image in this process and shut it down before
// the next command.
class JobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = vt::test::MakeTempDir("devsim-jobs");
        image = work / "phone";
    }
    void TearDown() override {
        // Runs for tests that did not boot the image here as well. It comes before the removal, so
        // that the simulator is done with the folder when the folder goes.
        sim::Shutdown();
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        fs::remove_all(work, ec);
    }

    // Returns nothing because ASSERT_EQ needs a void function. A failure leaves this helper and
    // marks the test as failed, but does not by itself end the test that called it.
    void MakePhone(const std::string& model = "MV220KA") {
        const RunResult r = Devsim({"new", image.string(), "--model", model});
        ASSERT_EQ(r.code, 0) << Describe(r);
    }
    // Wraps the arguments as "job IMAGE ... --json", so doc is filled. Tests of the text output,
    // or of an option that must stand last without its value, call Devsim directly, since --json
    // would come after it here.
    RunResult Job(std::vector<std::string> args) {
        args.insert(args.begin(), {"job", image.string()});
        args.push_back("--json");
        return Devsim(args);
    }
    fs::path BackupFolder() const { return image / "card" / "CEBACKUP"; }
    // Lists whatever the folder holds, not just .BK1 files, so a left .TMP shows up in the counts.
    // A missing folder gives an empty list through the error code, and sorting removes the
    // unspecified order of the directory iterator.
    std::vector<std::string> BackupFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(BackupFolder(), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The phone's local time now, read in this process.
    SYSTEMTIME PhoneNow() {
        // Boots the image just long enough to read its clock. The check is an EXPECT because a
        // function that returns a value cannot use ASSERT.
        std::string why;
        EXPECT_TRUE(sim::Boot(image, &why)) << why;
        SYSTEMTIME t{};
        GetLocalTime(&t);
        sim::Shutdown();
        return t;
    }

    fs::path work, image;
};

// Builds the name, without extension, that a backup made plusSeconds after t would have. The year
// is written as two digits counted from 2000.
std::string NameAt(const std::string& model, const SYSTEMTIME& t, int plusSeconds) {
    FILETIME f;
    SystemTimeToFileTime(&t, &f);
    // Adding in FILETIME units, 10,000,000 to the second, lets the conversion back carry into
    // minutes, days and months: 2007-04-20 23:59:58 plus 3 seconds gives 070421_000001.
    uint64_t v = (uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime) + uint64_t(plusSeconds) * 10000000ull;
    f = {DWORD(v), DWORD(v >> 32)};
    SYSTEMTIME s{};
    FileTimeToSystemTime(&f, &s);
    char name[64];
    std::snprintf(name, sizeof name, "%s_%02d%02d%02d_%02d%02d%02d", model.c_str(), s.wYear - 2000, s.wMonth,
                  s.wDay, s.wHour, s.wMinute, s.wSecond);
    return name;
}

// ---- Reading the image back -----------------------------------------------------------------------------

// Every entry below a phone folder: files with attributes, size, last-write time and bytes; folders with
// their attributes only (a restore makes them anew).
void Walk(const std::u16string& folder, std::map<std::u16string, std::string>& out) {
    // Puts what is compared about an entry into one string, so that comparing two maps compares
    // whole trees. An entry missing on one side shows as a missing key.
    vt::test::WalkPhoneTree(folder, [&](const std::u16string& path, const WIN32_FIND_DATAW& d) {
        std::ostringstream line;
        // std::hex stays in force on the stream, so it is set back before the sizes and times are
        // written.
        line << std::hex << d.dwFileAttributes << std::dec;
        if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            line << " " << d.nFileSizeLow << " " << d.ftLastWriteTime.dwHighDateTime << ":"
                 << d.ftLastWriteTime.dwLowDateTime << " " << vt::test::ReadPhoneFile(path);
        // The key is the folded path, so two snapshots match by that form and not by the exact
        // spelling of a name.
        out[sim::Fold(path)] = line.str();
        return true;
    });
}

// A value's data, read through the registry calls.
std::optional<std::vector<uint8_t>> Value(HKEY root, const std::u16string& key, const std::u16string& name) {
    // Keeps a missing value (nullopt) apart from a value with no data (an empty vector). The type
    // of the value is dropped.
    const auto value = vt::test::ReadRegistryValue(root, key, name);
    if (!value) return std::nullopt;
    return value->data;
}

// The parts of the phone that the restore test compares before and after. version and demo are
// optional so that an absent value can be told from an empty one; helperOnCard is the source that
// helper is compared with.
struct PhoneView {
    std::map<std::u16string, std::string> documents;
    std::optional<std::vector<uint8_t>> version, demo;
    std::string helper, helperOnCard, shortcut;
    bool idleLibrary = false;
};

// Boots, copies everything out and shuts down, so the result stays usable while later commands
// change the image.
PhoneView Look(const fs::path& image) {
    std::string why;
    EXPECT_TRUE(sim::Boot(image, &why)) << why;
    PhoneView v;
    Walk(u"\\My Documents", v.documents);
    v.version = Value(HKEY_CURRENT_USER, u"Software\\JBlend", u"Version");
    v.demo = Value(HKEY_CURRENT_USER, u"Software\\JBlend", u"Demo");
    v.helper = vt::test::ReadPhoneFile(u"\\Windows\\dovrik2.exe");
    v.helperOnCard = vt::test::ReadPhoneFile(u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\dovrik2.exe");
    v.shortcut = vt::test::ReadPhoneFile(u"\\Windows\\スタートアップ\\dovrik2.lnk");
    v.idleLibrary = vt::test::Exists(u"\\Windows\\Stelvan.dll");
    sim::Shutdown();
    return v;
}

// ---- Tests ----------------------------------------------------------------------------------------------

TEST_F(JobTest, BackupIsNamedAfterModelCodeAndPhoneTimeAndVerified) {
    MakePhone();
    // Read before and after the job, the two times bracket the moment at which the backup took its
    // name.
    const SYSTEMTIME before = PhoneNow();
    const RunResult r = Job({"backup"});
    // Done with warnings: the all-data backup leaves out a volume the system holds (below).
    ASSERT_EQ(r.code, 3) << Describe(r);
    const SYSTEMTIME after = PhoneNow();

    const auto files = BackupFiles();
    ASSERT_EQ(files.size(), 1u) << "exactly the new backup, no .TMP";
    const std::string name = files[0].substr(0, files[0].size() - 4);
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".BK1");
    FILETIME from, to;
    SystemTimeToFileTime(&before, &from);
    SystemTimeToFileTime(&after, &to);
    // Whole seconds between the two readings, rounded down, which is why the loop below goes one
    // further. From 12:00:00.900 to 12:00:03.100 span is 2, yet a name with second 03 is possible:
    // the start plus 3 seconds is 12:00:03.900, which gives it.
    const int64_t span = int64_t((uint64_t(to.dwHighDateTime) << 32 | to.dwLowDateTime) -
                                 (uint64_t(from.dwHighDateTime) << 32 | from.dwLowDateTime)) /
                         10000000;
    bool inWindow = false;
    for (int s = 0; s <= span + 1 && !inWindow; s++)
        inWindow = NameAt("MV220KA", before, s) == name;
    EXPECT_TRUE(inWindow) << name << " is not the phone's time during the job";
    EXPECT_EQ(r.doc["backup"]["name"], name);

    // The header's creation time is the time in the name (SYSTEMTIME at byte 16 of the header).
    const auto plain = vt::test::ReadUnscrambled(BackupFolder() / files[0]);
    // The header itself starts at byte 16 of the file, so its time is at byte 32.
    const size_t t = 16 + 16;
    char fromHeader[64];
    // SYSTEMTIME is a row of 16-bit fields. The one at offset 4 is the day of the week and is
    // skipped, so the day of the month comes from offset 6.
    std::snprintf(fromHeader, sizeof fromHeader, "MV220KA_%02d%02d%02d_%02d%02d%02d", Le16At(plain, t) - 2000,
                  Le16At(plain, t + 2), Le16At(plain, t + 6), Le16At(plain, t + 8), Le16At(plain, t + 10),
                  Le16At(plain, t + 12));
    EXPECT_EQ(name, fromHeader);

    // The backup job starts from mode 0 and the verification from JF_SIZE_ONLY; the all-data backup keeps
    // the system-held mail volume of the carrier's mail out and says so.
    const json* backup = FindJob(r, "backup");
    const json* verify = FindJob(r, "verification");
    ASSERT_TRUE(backup && verify) << r.out;
    EXPECT_EQ((*backup)["result"], "done");
    EXPECT_EQ((*verify)["flags"], 1);
    EXPECT_EQ((*verify)["flagNames"], json::array({"JF_SIZE_ONLY"}));
    // The bit 0x00800000 may be set or clear when the backup ends; any other bit fails the check.
    EXPECT_EQ((*backup)["flags"].get<uint32_t>() & ~0x00800000u, 0u) << (*backup)["flags"];
    EXPECT_TRUE(HasMessage(r, 12));
    EXPECT_EQ(r.doc["warnings"].size(), 2u) << "the heading and the mail volume";

    // The count and the total agree with the file written and read, and the count never passes it.
    const auto fileBytes = fs::file_size(BackupFolder() / files[0]);
    for (const json* step : {backup, verify}) {
        EXPECT_EQ((*step)["bytesDone"], fileBytes) << *step;
        EXPECT_EQ((*step)["expectedBytes"], fileBytes) << *step;
    }
    // Runs a verification once more without --json to see the same two figures in the text output.
    EXPECT_NE(Devsim({"job", image.string(), "verify"})
                  .out.find(std::to_string(fileBytes) + " of " + std::to_string(fileBytes) + " bytes"),
              std::string::npos);
}

TEST_F(JobTest, SizeJobCountsWhatTheBackupWritesLessEightBytesPerSection) {
    MakePhone();
    const RunResult size = Job({"size"});
    ASSERT_EQ(size.code, 0) << Describe(size);
    ASSERT_EQ(size.doc["sizes"]["categories"].size(), 6u);
    // The figures are taken before a backup exists, and the backup below is then measured against
    // them.
    const uint32_t full = size.doc["sizes"]["fullSize"];

    const RunResult documents = Job({"backup", "--categories", "my-documents", "--no-verify"});
    ASSERT_EQ(documents.code, 0) << Describe(documents);
    EXPECT_EQ(FindJob(documents, "verification"), nullptr) << "--no-verify leaves the verification out";
    const std::string file = documents.doc["backup"]["name"].get<std::string>() + ".BK1";
    const auto plain = vt::test::ReadUnscrambled(BackupFolder() / file);
    // As an example, an unscrambled file of 1000 bytes with 3 sections must have been announced as
    // 976 bytes.
    EXPECT_EQ(size.doc["sizes"]["categories"][0]["bytes"].get<uint64_t>(),
              plain.size() - 8u * SectionCount(plain));
    // The full size covers further categories too, so it must exceed the first one alone.
    EXPECT_GT(full, size.doc["sizes"]["categories"][0]["bytes"].get<uint32_t>());
}

// A backup the card cannot take is refused by the card check, with message 46, before any backup job
// runs: also when the card's files already use more than its capacity (0 free is a real figure), and when
// the selection holds more than one backup file can (the size calculation's figure stops at 0xFFFFFFFF
// instead of wrapping). The large files are sparse.
TEST_F(JobTest, BackupTheCardCannotTakeIsRefusedBeforeItStarts) {
    // In the first row 2 GiB of files lie on a 1 GiB card, so capacity less use would be negative
    // and must count as 0 free. In the second the file has 0xFFFF0000 bytes, which leaves 65,535
    // before a 32-bit sum reaches its top; a sum that wrapped could look small enough for the 64
    // MiB card. The store is raised to 8 GiB to hold that file.
    struct Row {
        const char* what;
        const char* path; // a sparse file of `size` bytes, below the image
        uintmax_t size;
        uint64_t storeCapacity, cardCapacity; // device.json; 0 leaves it
        std::vector<std::string> args;
    } table[] = {
        {"the card's files use more than it holds",
         "card/filler.bin",
         2ull << 30,
         0,
         1ull << 30,
         {"backup", "--categories", "my-documents"}},
        {"a file just under 4 GiB",
         "store/My Documents/big.bin",
         4294901760u,
         8ull << 30,
         64ull << 20,
         {"backup", "--no-verify"}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Each row starts from a new image, so the large file and the capacities of the row before
        // do not count in this one.
        fs::remove_all(image);
        MakePhone();
        // resize_file needs an existing file, so an empty one is written first and then extended
        // without writing its bytes.
        vt::test::WriteHost(image / row.path, "");
        fs::resize_file(image / row.path, row.size);
        json device = json::parse(vt::test::ReadHost(image / "device.json"));
        if (row.storeCapacity) device["store"]["capacity"] = row.storeCapacity;
        if (row.cardCapacity) device["card"]["capacity"] = row.cardCapacity;
        vt::test::WriteHost(image / "device.json", device.dump(2));

        const RunResult r = Job(row.args);
        EXPECT_EQ(r.code, 1) << Describe(r);
        EXPECT_TRUE(HasMessage(r, 46)) << r.out;
        EXPECT_FALSE(HasMessage(r, 13)) << r.out;
        EXPECT_EQ(FindJob(r, "backup"), nullptr) << "no backup job ran";
        // These are the flags of the document as a whole, not of a step: with no backup step there
        // is no step entry to read them from.
        EXPECT_EQ(r.doc["flags"], 0x40000000u) << "JF_NO_SPACE";
        EXPECT_TRUE(BackupFiles().empty());
    }
}

TEST_F(JobTest, ExistingNameIsRefusedUnlessOverwriteReplacesIt) {
    MakePhone();
    // A file under every name the next few seconds can give.
    const SYSTEMTIME now = PhoneNow();
    fs::create_directories(BackupFolder());
    // Twenty names cover the job only if it takes its name within 19 seconds of the reading above.
    // Both the refusal and the replacement below depend on that.
    for (int s = 0; s < 20; s++)
        vt::test::WriteHost(BackupFolder() / (NameAt("MV220KA", now, s) + ".BK1"), "old");
    const size_t before = BackupFiles().size();

    const RunResult refused = Job({"backup", "--categories", "1"});
    EXPECT_EQ(refused.code, 1) << Describe(refused);
    EXPECT_TRUE(HasMessage(refused, 103));
    EXPECT_EQ(FindJob(refused, "backup"), nullptr) << "no job ran";
    EXPECT_EQ(BackupFiles().size(), before);
    // The contents are compared as well as the count, since a file opened for writing and then
    // given up would keep its name but lose its text.
    for (const auto& f : BackupFiles())
        EXPECT_EQ(vt::test::ReadHost(BackupFolder() / f), "old") << f;

    const RunResult replaced = Job({"backup", "--categories", "1", "--overwrite"});
    ASSERT_EQ(replaced.code, 0) << Describe(replaced);
    const std::string name = replaced.doc["backup"]["name"].get<std::string>() + ".BK1";
    // An unchanged count shows that the new backup took the place of a planted file and was not
    // added beside them.
    EXPECT_EQ(BackupFiles().size(), before);
    const auto plain = vt::test::ReadUnscrambled(BackupFolder() / name);
    // The planted file has 3 bytes, so a length above 180 cannot be what is left of it.
    EXPECT_GT(plain.size(), 180u) << "the old file is a backup now";
}

TEST_F(JobTest, RestoreAfterChangesBringsFilesAndValuesBackAndInstallsTheHelper) {
    MakePhone();
    // The checks at the end need this starting state: a Version to bring back, and no Demo, so
    // that its absence after the restore means something.
    const PhoneView original = Look(image);
    ASSERT_TRUE(original.version);
    ASSERT_FALSE(original.demo);

    // Categories can be given by number or by name in one list. Limited to these two the backup
    // ends with 0, where one of all data ends with 3 for the volume it leaves out.
    const RunResult backup = Job({"backup", "--categories", "1,java"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);

    // Makes one difference of each kind a restore has to undo: a file removed, a file added, a
    // file changed, a value changed and a value added.
    const RunResult edit = Devsim(
        {"edit", image.string(), "--rm", "\\My Documents\\メモ.txt", "--write", "\\My Documents\\新しい.txt",
         "new", "--write", "\\My Documents\\Personal\\家族の予定.txt", "changed", "--set-string",
         "HKCU\\Software\\JBlend", "Version", "9.9", "--set-dword", "HKCU\\Software\\JBlend", "Demo", "7"});
    ASSERT_EQ(edit.code, 0) << Describe(edit);
    const PhoneView changed = Look(image);
    // Without these checks an edit that did nothing would let the comparison after the restore
    // pass for the wrong reason.
    ASSERT_NE(changed.documents, original.documents);
    ASSERT_NE(changed.version, original.version);
    ASSERT_TRUE(changed.demo);

    const RunResult restore = Job({"restore"});
    ASSERT_EQ(restore.code, 0) << Describe(restore);
    ASSERT_TRUE(FindJob(restore, "verification") && FindJob(restore, "restore")) << restore.out;
    EXPECT_EQ((*FindJob(restore, "restore"))["flags"], 6);
    EXPECT_EQ((*FindJob(restore, "restore"))["flagNames"], json::array({"JF_WIPE", "JF_KEEP_GOING"}));
    // 0x11 is bits 0 and 4, the two categories chosen for the backup.
    EXPECT_EQ(restore.doc["probe"]["categoryMask"], 0x11);

    const PhoneView restored = Look(image);
    // The maps hold attributes and last-write times too, so equal contents alone do not pass. The
    // file added by the edit must be gone, or it would be an extra key.
    EXPECT_EQ(restored.documents, original.documents);
    EXPECT_EQ(restored.version, original.version);
    EXPECT_FALSE(restored.demo) << "a value the backup did not hold goes with the wipe of its key";
    // The helper's copy is the card's file; a restore without PIM starts it with -N and copies no library.
    EXPECT_EQ(restored.helper, original.helperOnCard);
    // In a shell shortcut the number before # is the length of the command after it:
    // \Windows\dovrik2.exe has 20 characters, and the space and -N make 23.
    EXPECT_EQ(restored.shortcut, "23#\\Windows\\dovrik2.exe -N");
    EXPECT_FALSE(restored.idleLibrary);

    // At the next start the shortcut is found and runs the helper's copy; nothing else runs.
    const RunResult boot = Devsim({"boot", image.string(), "--json"});
    ASSERT_EQ(boot.code, 0) << Describe(boot);
    ASSERT_EQ(boot.doc["boots"].size(), 1u);
    bool found = false;
    for (const auto& s : boot.doc["boots"][0]["shortcuts"]) {
        if (s["shortcut"] == "\\Windows\\スタートアップ\\dovrik2.lnk") {
            found = true;
            EXPECT_EQ(s["command"], "\\Windows\\dovrik2.exe -N");
            EXPECT_EQ(s["status"], "program");
            EXPECT_EQ(s["exitCode"], 0);
        } else {
            // A shortcut that ran has an exit code; the others must not have one, which is how the
            // test sees that nothing else was started.
            EXPECT_FALSE(s.contains("exitCode")) << s;
        }
    }
    // The loop passes silently over an empty list, so finding the helper's shortcut has to be
    // checked separately.
    EXPECT_TRUE(found) << boot.out;
    EXPECT_NE(boot.doc["boots"][0]["activeDrivers"].dump().find("SDH1:"), std::string::npos);
    EXPECT_FALSE(boot.doc["boots"][0]["volumes"].empty());
}

TEST_F(JobTest, RestoreAfterAnInterruptedBackupWritesThePimVolumeAnewOverItsLeftWorkingCopy) {
    MakePhone();
    const fs::path live = image / "store" / "pim.vol";
    const std::string backedUp = vt::test::ReadHost(live);
    const RunResult backup = Job({"backup", "--categories", "pim"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);

    // A backup killed while it read the volume leaves its working copy; one of the restored volume's
    // size is what a restore would otherwise compare with instead of writing.
    std::ofstream(image / "store" / "pim.vol2", std::ios::binary) << std::string(backedUp.size(), 'x');
    // The planted copy is filled with x, so it would be recognised by its contents if the restore
    // took it for the volume it had just written.
    const RunResult restore = Job({"restore"});
    EXPECT_EQ(restore.code, 0) << Describe(restore);
    EXPECT_FALSE(restore.doc.contains("warnings")) << restore.out;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole volumes.
    EXPECT_TRUE(vt::test::ReadHost(live) == backedUp) << "the stale working copy was swapped in";
    EXPECT_FALSE(fs::exists(image / "store" / "pim.vol2"));
    EXPECT_FALSE(fs::exists(image / "store" / "pim.vol3"));
}

TEST_F(JobTest, RestoreThatCannotWriteAFileEndsDoneWithWarningsAndRestoresTheRest) {
    MakePhone();
    const RunResult backup = Job({"backup", "--categories", "1"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);
    const fs::path documents = image / "store" / "My Documents";
    const std::string memo = vt::test::ReadHost(documents / "メモ.txt");
    const std::string plans = vt::test::ReadHost(documents / "Personal" / "家族の予定.txt");
    // The edits must come before the open file is added to device.json below, since from then on
    // the memo cannot be written on the phone.
    ASSERT_EQ(Devsim({"edit", image.string(), "--write", "\\My Documents\\メモ.txt", "changed", "--write",
                      "\\My Documents\\Personal\\家族の予定.txt", "changed too"})
                  .code,
              0);
    // An application that the user left open holds the memo without sharing it: the wipe cannot remove
    // it and the restore cannot write or read it.
    std::ifstream in(image / "device.json");
    json device = json::parse(in);
    // Closed here because the same file is written again a few lines below.
    in.close();
    // The empty share string is what makes the open exclusive. The process exists only as this
    // entry in device.json and is read when the next command starts on the image.
    device["processes"].push_back(
        json{{"name", "memo.exe"},
             {"id", 4242},
             {"kind", "app"},
             {"openFiles", json::array({json{{"path", "\\My Documents\\メモ.txt"}, {"share", ""}}})}});
    // The temporary stream is flushed and closed at the end of this statement, so devsim finds the
    // complete file.
    std::ofstream(image / "device.json") << device.dump(2);

    const RunResult restore = Job({"restore"});
    // One file that could not be restored does not fail the job: the step still reports "done",
    // the exit code becomes 3 and the warnings name the file.
    EXPECT_EQ(restore.code, 3) << Describe(restore);
    ASSERT_TRUE(FindJob(restore, "restore")) << restore.out;
    EXPECT_EQ((*FindJob(restore, "restore"))["result"], "done");
    EXPECT_NE(restore.doc["warnings"].dump().find("メモ.txt"), std::string::npos) << restore.out;
    EXPECT_TRUE(HasMessage(restore, 41)) << restore.out;
    // Read from the host's folder, where the sharing rules of the phone do not apply.
    EXPECT_EQ(vt::test::ReadHost(documents / "メモ.txt"), "changed");
    EXPECT_EQ(vt::test::ReadHost(documents / "Personal" / "家族の予定.txt"), plans);
    // Shows that the memo in the backup differs from "changed"; otherwise finding that text above
    // would not prove that the file was left alone.
    EXPECT_NE(memo, "changed");
}

TEST_F(JobTest, DamagedBackupPassesTheProbeButFailsVerificationAndRestoreTouchesNothing) {
    MakePhone();
    const RunResult backup = Job({"backup", "--categories", "1"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);
    const fs::path file = BackupFolder() / (backup.doc["backup"]["name"].get<std::string>() + ".BK1");
    // One byte in the middle of the first section's span (file sections come first).
    auto plain = vt::test::ReadUnscrambled(file);
    const uint32_t index = Le32At(plain, plain.size() - 4);
    // The index entries read here are 8 bytes apart from byte 16 on, each beginning with a
    // section's offset. The backup must have at least two sections, as the second offset ends the
    // span of the first.
    const uint32_t first = Le32At(plain, index + 16), second = Le32At(plain, index + 24);
    // Goes three quarters into the span: with offsets 200 and 1000 it is byte 800. Flipping a bit,
    // unlike storing a fixed value, is certain to change the byte.
    plain[first + (second - first) * 3 / 4] ^= 0x01;
    // Scrambled again, so that the file still reads normally and differs in that one plain byte.
    vt::test::WriteHost(file, vt::test::Scramble(plain));

    const RunResult probe = Job({"probe"});
    EXPECT_EQ(probe.code, 0) << Describe(probe);
    EXPECT_EQ(probe.doc["probe"]["status"], "usable");
    // 0x19 is 25, the same flags that the probe of a sound backup gives, so the probe does not
    // notice the damage.
    EXPECT_EQ(probe.doc["probe"]["flags"], 0x19);

    const RunResult verify = Job({"verify"});
    EXPECT_EQ(verify.code, 1) << Describe(verify);
    const json* v = FindJob(verify, "verification");
    ASSERT_NE(v, nullptr);
    const uint32_t flags = (*v)["flags"];
    // Requires all three bits and ignores the rest.
    EXPECT_EQ(flags & (0x1u | 0x10000u | 0x10000000u), 0x1u | 0x10000u | 0x10000000u)
        << "size only, in the file sections, unusable: " << flags;
    EXPECT_TRUE(HasMessage(verify, 49));

    // Taken after the damage and the verification, so a difference later can come from the restore
    // alone.
    const std::string before = vt::test::SnapshotImage(image);
    const RunResult restore = Job({"restore"});
    EXPECT_EQ(restore.code, 1) << Describe(restore);
    // The restore job verifies first and stops there, so the step that wipes and writes does not
    // begin. The same damage is reported as message 16 here and as 49 by a plain verification.
    EXPECT_EQ(FindJob(restore, "restore"), nullptr);
    EXPECT_TRUE(HasMessage(restore, 16));
    EXPECT_EQ(vt::test::SnapshotImage(image), before);
}

TEST_F(JobTest, RestoreRefusesOnlyTheBuiltInToolsExactName) {
    MakePhone();
    const RunResult backup = Job({"backup", "--categories", "1", "--no-verify"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);
    const fs::path made = BackupFolder() / (backup.doc["backup"]["name"].get<std::string>() + ".BK1");
    // A byte-for-byte copy of a good backup, so its name is the one possible reason for the
    // refusal.
    fs::copy_file(made, BackupFolder() / "BACKUP.BK1");

    const RunResult builtIn = Job({"restore", "BACKUP"});
    EXPECT_EQ(builtIn.code, 1) << Describe(builtIn);
    EXPECT_TRUE(HasMessage(builtIn, 40));
    // The refusal comes before the verification, without checking the contents.
    EXPECT_EQ(FindJob(builtIn, "verification"), nullptr);

    // The file system finds BACKUP.BK1 under any case, but only the exact name is the built-in tool's.
    const RunResult otherCase = Job({"restore", "Backup"});
    EXPECT_EQ(otherCase.code, 0) << Describe(otherCase);
}

TEST_F(JobTest, ExitCodesTellBadImagesAndArgumentsFromFailedJobs) {
    MakePhone();
    // devsim can create an image of this model, but its jobs refuse to run on it.
    const fs::path unsupported = work / "mv310";
    ASSERT_EQ(Devsim({"new", unsupported.string(), "--model", "MV310KA"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Code 2 means that the command could not start, for a bad image, model or argument; code 1
    // means that it ran and failed. Thus removing a file that is not there gives 1, while a number
    // that does not parse gives 2.
    const std::vector<Case> cases = {
        {{"job", (work / "nothing").string(), "size"}, 2},
        {{"job", image.string(), "defrag"}, 2},
        {{"job", image.string(), "backup", "--categories", "1,mail"}, 2},
        {{"job", image.string(), "backup", "--categories", ""}, 2}, // not all data
        {{"job", image.string(), "size", "--categories", ""}, 2},
        {{"job", image.string(), "backup", "--bogus"}, 2},
        {{"job", image.string(), "size", "--categories"}, 2},
        {{"job", image.string(), "backup", "--categories", "3"}, 2}, // ③ only with all data on this model
        {{"job", image.string(), "verify", "--overwrite"}, 2},
        {{"job", image.string(), "size", "NAME"}, 2},
        {{"job", image.string(), "verify", "..\\x"}, 2},
        {{"job", image.string()}, 2},
        {{"job", unsupported.string(), "size"}, 2},
        {{"job", image.string(), "probe"}, 1}, // no backup on the card
        {{"job", image.string(), "restore", "MV220KA_000101_000000"}, 1},
        {{"boot", (work / "nothing").string()}, 2},
        {{"edit", image.string(), "--rm", "\\My Documents\\none.txt"}, 1},
        {{"edit", image.string(), "--set-dword", "HKCU\\X", "V", "x"}, 2},
        {{"edit"}, 2},
        {{"boot"}, 2},
        {{"boot", image.string(), "--bogus"}, 2},
    };
    // The rows share one image and run in order. The probe row expects an empty card, so the
    // refused backup rows before it must not have written anything.
    for (const Case& c : cases) {
        const RunResult r = Devsim(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << Describe(r);
    }
    const RunResult refused = Devsim({"job", unsupported.string(), "size", "--json"});
    // The refusal of the model still gives a JSON document with the phone's message, although the
    // exit code is 2.
    EXPECT_TRUE(HasMessage(refused, 135)) << refused.out;
}

TEST_F(JobTest, EditOptionShortOfItsValuesIsRefusedNamingWhatIsMissingAndChangesNothing) {
    MakePhone();
    const std::string file = "\\My Documents\\short.txt";
    struct Case {
        std::vector<std::string> options;
        std::string missing;
    };
    // In the second row the first --write is complete and could be carried out by itself. The file
    // must not exist afterwards, which shows that the whole command line is checked before the
    // first change is made.
    const std::vector<Case> cases = {
        {{"--write", file}, "TEXT is missing"},
        {{"--write", file, "x", "--write", file}, "TEXT is missing"}, // the last group is the short one
        {{"--set-dword", "HKCU\\X", "V"}, "NUMBER is missing"},
        {{"--set-string", "HKCU\\X", "V"}, "TEXT is missing"},
        {{"--delete-value", "HKCU\\X"}, "NAME is missing"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"edit", image.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Devsim(args);
        SCOPED_TRACE(c.options.front() + " with " + std::to_string(c.options.size() - 1) + " values");
        EXPECT_EQ(r.code, 2) << Describe(r);
        EXPECT_NE(r.err.find(c.missing), std::string::npos) << Describe(r);
        // Counting the line ends makes sure that the error is one line and not followed by a usage
        // text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_FALSE(fs::exists(image / "store" / "My Documents" / "short.txt"));
    }
}

TEST_F(JobTest, FlagsArePrintedInDecimalAndByName) {
    MakePhone();
    // The named backup does not exist, which adds 0x20000000 to the probe's usual 0x19: 536870912
    // + 25 = 536870937.
    const RunResult missing = Devsim({"job", image.string(), "probe", "MV220KA_000101_000000"});
    EXPECT_NE(missing.out.find("flags 536870937 (0x20000019: JF_SIZE_ONLY JF_ANY_DEVICE JF_HEADERS_ONLY "
                               "JF_CANNOT_OPEN)"),
              std::string::npos)
        << missing.out;
    ASSERT_EQ(Job({"backup", "--categories", "1", "--no-verify"}).code, 0);
    const RunResult verify = Devsim({"job", image.string(), "verify"});
    ASSERT_EQ(verify.code, 0) << Describe(verify);
    // The verify job prints flags for two steps: 25 (16 + 8 + 1) for the probe and, checked below,
    // 1 for the verification itself.
    EXPECT_NE(verify.out.find("flags 25 (0x00000019: JF_SIZE_ONLY JF_ANY_DEVICE JF_HEADERS_ONLY)"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("verification: done"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("flags 1 (0x00000001: JF_SIZE_ONLY)"), std::string::npos) << verify.out;
}

// Every message of the phone that a job shows carries its English gloss after the exact Japanese text.
TEST_F(JobTest, PhoneMessagesCarryAnEnglishGloss) {
    MakePhone();
    const RunResult noBackup = Devsim({"job", image.string(), "probe"});
    EXPECT_NE(noBackup.out.find("復元データが見つかりません。 (no data to restore was found)"),
              std::string::npos)
        << noBackup.out;
    // The same job runs twice, first for the list of messages as JSON and then for the text in
    // which they are looked up, so both runs have to give the same messages.
    const RunResult doc = Job({"backup"});
    ASSERT_EQ(doc.code, 3) << Describe(doc);
    // This backup may fall in the same second as the one above and get its name; without
    // --overwrite it would then be refused.
    const RunResult text = Devsim({"job", image.string(), "backup", "--overwrite"});
    ASSERT_EQ(text.code, 3) << Describe(text);
    EXPECT_NE(text.out.find("バックアップできないファイルがありました。 (some files could not be backed up)"),
              std::string::npos)
        << text.out;
    // Makes sure that the list is not empty and holds both messages about the files left out,
    // since the loop below would pass on an empty one.
    ASSERT_TRUE(HasMessage(doc, 37) && HasMessage(doc, 12)) << doc.out;
    for (const auto& m : doc.doc["messages"]) {
        const std::string japanese = m["text"], gloss = m["gloss"];
        EXPECT_FALSE(gloss.empty()) << m;
        // The last line of the text, as the text output indents it, with the gloss after it.
        const std::string last = japanese.substr(japanese.rfind('\n', japanese.size() - 2) + 1);
        // For a text of one line rfind gives npos, and npos + 1 is 0, so last is the whole text;
        // for "A\nB" it is "B". The gloss is expected once, after that last line.
        EXPECT_NE(text.out.find("    " + last + " (" + gloss + ")\n"), std::string::npos) << m << "\n"
                                                                                          << text.out;
    }
}

} // namespace
