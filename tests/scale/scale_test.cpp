// The tools on phones at the sizes the format and the platform allow: a tree of 50,000 files in 3,000
// folders, a registry of 200,000 more values, a database of 65,535 records (the most one holds), a
// backup just under 4 GiB (the most 32-bit offsets address) and one just over, and a tree of as many
// sections as the index holds and one more. Every row runs the backup with its verification, a second
// verification, the restore and each bk1 command, and each command's peak memory stays within a margin of
// the same command's on an ordinary phone: the engine streams with buffers of a fixed size.
#include "platform/sim/databases_host.h"
#include "platform/sim/files_host.h"
#include "platform/sim/registry_host.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::ProgramRun;
using vt::test::RunCapturing;

// A sanitizer's shadow memory grows with what the program touches, so peaks say nothing under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Under the sanitizers the tools run several times slower and their memory holds shadow and quarantine:
// the rows shrink to a tenth, and peaks are not compared.
constexpr unsigned Scaled(unsigned full) {
    return kSanitized ? full / 10 : full;
}

constexpr uint64_t kLargestBackup = 0xFFFFFFFFu;
// The card check wants the selection and 32 KiB more within the card's free space, which reads 4 GiB - 1
// at most: the largest backup that passes it.
constexpr uint64_t kJustUnder = kLargestBackup - 0x8000;
constexpr uint64_t kPeakMarginKiB = 32 * 1024;
constexpr unsigned kMaxSections = 4000;

// One run of a tool under /usr/bin/time: its output, its peak resident memory and its wall time.
struct Measured {
    ProgramRun run;
    uint64_t peakKiB = 0;
    double seconds = 0;
};

Measured RunMeasured(const fs::path& scratch, const std::string& program,
                     const std::vector<std::string>& args) {
    const fs::path peakFile = scratch / "peak.txt";
    std::vector<std::string> all = {"-f", "%M", "-o", peakFile.string(), program};
    all.insert(all.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    Measured m;
    m.run = RunCapturing("/usr/bin/time", all);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A non-zero exit adds a "Command exited" line before the figure.
    const std::vector<std::string> lines = vt::test::Lines(vt::test::ReadHost(peakFile));
    if (!lines.empty()) m.peakKiB = std::strtoull(lines.back().c_str(), nullptr, 10);
    return m;
}

std::string Describe(const Measured& m) {
    return "exit " + std::to_string(m.run.code) + "\n" + m.run.out.substr(0, 4000) +
           m.run.err.substr(0, 4000);
}

uint64_t FreeDiskBytes(const fs::path& path) {
    struct statvfs s {};
    if (statvfs(path.c_str(), &s) != 0) return 0;
    return uint64_t(s.f_bavail) * s.f_frsize;
}

// Which steps a row runs, and what it passes to them.
struct Steps {
    std::string categories;           // devsim's --categories LIST
    std::vector<std::string> extract; // the PATHs bk1 extract is given; none: everything
};

// The commands of one row by name, each with its measurement.
using Row = std::map<std::string, Measured>;

// A phone made by devsim in `work`, and the tools run on it.
struct Phone {
    Phone(fs::path folder) : work(std::move(folder)), image(work / "phone") {
        EXPECT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, {"new", image.string()}));
    }

    // Room on the object store and the card for a tree of `bytes` bytes, two backups of it and its
    // restored copy; the phone is booted in this process for it.
    void MakeRoomFor(uint64_t bytes) {
        std::string error;
        ASSERT_TRUE(sim::Boot(image, &error)) << error;
        sim::files::Refresh();
        const uint64_t storeUsed = sim::files::UsedBytes(sim::files::Volume::Store);
        sim::files::SetCapacity(sim::files::Volume::Store, storeUsed + 2 * bytes + (64u << 20));
        const uint64_t cardUsed = sim::files::UsedBytes(sim::files::Volume::Card);
        sim::files::SetCapacity(sim::files::Volume::Card, cardUsed + 3 * bytes + (64u << 20));
        sim::SaveDeviceConfig();
        sim::Shutdown();
    }

    // The benchmark's tree generator: `files` files of `mib` MiB together in `folders` folders below
    // "\My Documents\<folder>".
    void AddTree(unsigned files, unsigned folders, unsigned mib, const std::string& folder = "scale") {
        EXPECT_TRUE(
            vt::test::RunQuietly(VT_WHOLE_RUNS_TREE_PATH, {image.string(), "--files", std::to_string(files),
                                                           "--folders", std::to_string(folders), "--mib",
                                                           std::to_string(mib), "--folder", folder}));
    }

    std::vector<fs::path> Backups() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(image / "card" / "CEBACKUP"))
            found.push_back(entry.path());
        return found;
    }

    Measured Devsim(const std::vector<std::string>& args) { return RunMeasured(work, VT_DEVSIM_PATH, args); }
    Measured Bk1(const std::vector<std::string>& args) { return RunMeasured(work, VT_BK1_PATH, args); }

    Measured Backup(const std::string& categories) {
        return Devsim({"job", image.string(), "backup", "--categories", categories, "--overwrite"});
    }

    // The backup with its verification, each bk1 command on it, a second verification and the restore;
    // each must succeed. The backup is left on the card.
    Row RunSteps(const Steps& steps) {
        Row row;
        row["backup+verify"] = Backup(steps.categories);
        EXPECT_EQ(row["backup+verify"].run.code, 0) << Describe(row["backup+verify"]);
        const std::vector<fs::path> backups = Backups();
        EXPECT_EQ(backups.size(), 1u);
        if (backups.size() != 1) return row;
        backup = backups[0].string();
        for (const char* command : {"info", "check", "ls", "reg", "db"})
            row[std::string("bk1 ") + command] = Bk1({command, backup});
        std::vector<std::string> extract = {"extract", backup, (work / "extracted").string()};
        extract.insert(extract.end(), steps.extract.begin(), steps.extract.end());
        row["bk1 extract"] = Bk1(extract);
        std::error_code ec;
        fs::remove_all(work / "extracted", ec);
        for (const char* command : {"info", "check", "ls", "extract", "reg", "db"}) {
            const Measured& m = row[std::string("bk1 ") + command];
            EXPECT_EQ(m.run.code, 0) << command << ": " << Describe(m);
        }
        // What the phone's own state costs a devsim process: the probe boots the image and reads the
        // backup's header, no more.
        row["load"] = Devsim({"job", image.string(), "probe"});
        EXPECT_EQ(row["load"].run.code, 0) << Describe(row["load"]);
        // And a process that also writes the phone's state back, as a restore does at its end.
        row["save"] = Devsim({"edit", image.string(), "--set-dword", "HKLM\\Scale", "Probe", "1"});
        EXPECT_EQ(row["save"].run.code, 0) << Describe(row["save"]);
        row["verify"] = Devsim({"job", image.string(), "verify"});
        EXPECT_EQ(row["verify"].run.code, 0) << Describe(row["verify"]);
        row["restore"] = Devsim({"job", image.string(), "restore"});
        EXPECT_EQ(row["restore"].run.code, 0) << Describe(row["restore"]);
        return row;
    }

    fs::path work;
    fs::path image;
    std::string backup; // the host path of the backup RunSteps made
};

class ScaleTest : public vt::test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        phone.emplace(work);
    }
    void TearDown() override {
        phone.reset();
        SimTest::TearDown();
    }

    // The phone booted in this process, for changes through the simulation's host calls; the tools run
    // on it only after Release.
    void Hold() { Boot(phone->image); }
    void Release() { sim::Shutdown(); }

    // The same steps on an ordinary phone, for the peaks to compare with.
    Row Baseline(const Steps& steps) {
        Phone small(work / "ordinary");
        Steps plain = steps;
        plain.extract.clear();
        return small.RunSteps(plain);
    }

    // Prints each command's time and peak, and fails where a command's peak above what the image costs a
    // process (its load, and for a restore its load and save) passes the ordinary phone's by more than
    // the margin: the simulation holds the registry and the databases in memory, the engine only its
    // buffers.
    static void Compare(const std::string& what, const Row& large, const Row& small,
                        const std::string& unchecked = "") {
        const auto Reference = [](const Row& row, const std::string& command) {
            const auto found = row.find(command == "restore" ? "save" : "load");
            return found == row.end() ? 0 : found->second.peakKiB;
        };
        for (const auto& [command, m] : large) {
            const auto base = small.find(command);
            const uint64_t basePeak = base == small.end() ? 0 : base->second.peakKiB;
            std::printf("[scale] %-24s %-14s %7.2f s  peak %7llu KiB (ordinary phone %7llu KiB)\n",
                        what.c_str(), command.c_str(), m.seconds, static_cast<unsigned long long>(m.peakKiB),
                        static_cast<unsigned long long>(basePeak));
            if (kSanitized || base == small.end() || command == unchecked) continue;
            EXPECT_GT(m.peakKiB, 0u) << command;
            EXPECT_LE(int64_t(m.peakKiB) - int64_t(Reference(large, command)),
                      int64_t(basePeak) - int64_t(Reference(small, command)) + int64_t(kPeakMarginKiB))
                << what << ", " << command << ": the peak grows with the data";
        }
    }

    std::optional<Phone> phone;
};

uint64_t CountLines(const std::string& text, std::string_view prefix) {
    uint64_t n = 0;
    for (const std::string& line : vt::test::Lines(text))
        if (line.starts_with(prefix)) n++;
    return n;
}

// ---- Rows ----------------------------------------------------------------------------------------------

TEST_F(ScaleTest, TreeOf50000FilesIn3000Folders) {
    const unsigned files = Scaled(50000), folders = Scaled(3000), mib = 256;
    phone->AddTree(files, folders, mib);
    phone->MakeRoomFor(uint64_t(mib) << 20);
    const Steps steps{"my-documents", {"\\My Documents\\scale\\d000"}};
    const Row row = phone->RunSteps(steps);
    ASSERT_FALSE(HasFailure());

    // Every file and folder is listed, every folder its own section.
    const std::string& listing = row.at("bk1 ls").run.out;
    uint64_t listed = 0;
    for (const std::string& line : vt::test::Lines(listing))
        if (line.find("\\My Documents\\scale\\d") != std::string::npos) listed++;
    EXPECT_EQ(listed, files + folders);
    // The restore put the tree back whole.
    uint64_t restored = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(phone->image / "store" / "My Documents" / "scale"))
        restored += entry.is_regular_file();
    EXPECT_EQ(restored, files);

    Compare("50,000 files", row, Baseline(steps));
}

TEST_F(ScaleTest, Registry200000Values) {
    const unsigned keys = Scaled(2000), perKey = 100;
    Hold();
    for (unsigned k = 0; k < keys; k++) {
        const std::u16string key =
            u"HKCU\\Software\\JBlend\\Scale\\Application" + sim::FromUtf8(std::to_string(k));
        for (unsigned v = 0; v < perKey; v++) {
            const std::u16string name = u"Setting" + sim::FromUtf8(std::to_string(v));
            ASSERT_TRUE(v % 2 ? sim::registry::SetDword(key, name, k * perKey + v)
                              : sim::registry::SetString(
                                    key, name, u"値 " + sim::FromUtf8(std::to_string(k * perKey + v))));
        }
    }
    Release();
    const Steps steps{"java", {}};
    const Row row = phone->RunSteps(steps);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(CountLines(row.at("bk1 reg").run.out, "\"Setting"), uint64_t(keys) * perKey);
    Hold();
    const auto last = vt::test::ReadRegistryValue(
        HKEY_CURRENT_USER, u"Software\\JBlend\\Scale\\Application" + sim::FromUtf8(std::to_string(keys - 1)),
        u"Setting99");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->type, DWORD(REG_DWORD));
    Release();

    // The restore wipes and rewrites 200,000 values of the simulated registry, held in memory: its peak
    // stays at what its load and save cost.
    Compare("200,000 registry values", row, Baseline(steps));
}

TEST_F(ScaleTest, DatabasesOf65535Records) {
    const unsigned records = kSanitized ? 6553 : 65535;
    const std::u16string database = u"ScaleMessages";
    Hold();
    std::vector<std::vector<sim::databases::Property>> all;
    for (unsigned i = 0; i < records; i++) {
        using sim::databases::Property;
        all.push_back({Property::UI4(1, i),
                       Property::Text(3, u"会議の件について " + sim::FromUtf8(std::to_string(i))),
                       Property::Time(6, FILETIME{i * 10000000u, 0x01C7B000u}),
                       Property::Blob(13, std::vector<uint8_t>(32, uint8_t(i)))});
    }
    std::string error;
    ASSERT_TRUE(sim::databases::CreateDatabase(u"\\cemail.vol", {database, 0x00010003u, {}, 0}, &error))
        << error;
    ASSERT_TRUE(sim::databases::AddRecords(u"\\cemail.vol", database, all, &error)) << error;
    Release();
    const Steps steps{"pim", {}};
    const Row row = phone->RunSteps(steps);
    ASSERT_FALSE(HasFailure());

    const nlohmann::json db = nlohmann::json::parse(row.at("bk1 db").run.out, nullptr, false);
    ASSERT_FALSE(db.is_discarded());
    unsigned found = 0;
    for (const auto& d : db["databases"])
        if (d["name"] == "ScaleMessages") {
            EXPECT_EQ(d["recordCount"], records);
            EXPECT_EQ(d["records"].size(), records);
            found++;
        }
    EXPECT_EQ(found, 1u);

    Compare("65,535 records", row, Baseline(steps));
}

// A sparse file in "\My Documents" that makes a backup of that category `backupSize` bytes long: the
// backup's size grows with the file's byte for byte, so two count-only passes give the rest.
class FourGiBTest : public ScaleTest {
  protected:
    uint64_t CountedSize() {
        const Measured m =
            phone->Devsim({"job", phone->image.string(), "size", "--categories", "my-documents", "--json"});
        EXPECT_EQ(m.run.code, 0) << Describe(m);
        const nlohmann::json doc = nlohmann::json::parse(m.run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << m.run.out;
        if (doc.is_discarded()) return 0;
        return doc["sizes"].value("selectedSize", uint64_t(0));
    }
    void SparseFileFor(uint64_t backupSize) {
        const fs::path big = vt::test::HostPathIn(phone->image, u"\\My Documents\\big.bin");
        vt::test::WriteHost(big, "");
        fs::resize_file(big, 1u << 20);
        const uint64_t at1MiB = CountedSize();
        fs::resize_file(big, 2u << 20);
        ASSERT_EQ(CountedSize(), at1MiB + (1u << 20)) << "the backup does not grow with the file";
        fs::resize_file(big, backupSize - (at1MiB - (1u << 20)));
        phone->MakeRoomFor(kLargestBackup);
    }
};

TEST_F(FourGiBTest, JustUnder4GiBBacksUpVerifiesAndRestores) {
    if (kSanitized) GTEST_SKIP() << "a backup of 4 GiB takes too long under the sanitizers";
    const uint64_t need = 12ull << 30;
    if (FreeDiskBytes(work) < need)
        GTEST_SKIP() << "needs 12 GiB free in " << work << " for the backup, its restore and the extraction";
    SparseFileFor(kJustUnder);
    EXPECT_EQ(CountedSize(), kJustUnder);
    const fs::path big = vt::test::HostPathIn(phone->image, u"\\My Documents\\big.bin");
    const uint64_t bigSize = fs::file_size(big);
    const Steps steps{"my-documents", {"\\My Documents\\big.bin"}};
    const Row row = phone->RunSteps(steps);
    ASSERT_FALSE(HasFailure());
    // The count-only pass leaves out the 8 bytes of each section's index entry.
    EXPECT_GE(fs::file_size(phone->backup), kJustUnder);
    EXPECT_LE(fs::file_size(phone->backup), kLargestBackup);
    EXPECT_EQ(fs::file_size(big), bigSize);
    Compare("just under 4 GiB", row, Baseline(steps));
}

TEST_F(FourGiBTest, JustOver4GiBFailsBeforeItWrites) {
    SparseFileFor(kLargestBackup + 1);
    const Measured m = phone->Backup("my-documents");
    EXPECT_EQ(m.run.code, 1) << Describe(m);
    EXPECT_NE(m.run.out.find("message 46"), std::string::npos) << m.run.out;
    EXPECT_TRUE(phone->Backups().empty());
    std::printf("[scale] %-28s %-16s %7.2f s  peak %7llu KiB\n", "just over 4 GiB", "backup", m.seconds,
                static_cast<unsigned long long>(m.peakKiB));
}

// As many sections as the index holds: the backup is sound; one more folder with a file and the backup
// fails with the phone's backup-failed message and its code, leaving nothing on the card.
TEST_F(ScaleTest, FourThousandSectionsAndOneMore) {
    const unsigned sections = kMaxSections;
    auto Sections = [&] {
        const Measured info = phone->Bk1({"info", phone->backup, "--json"});
        EXPECT_EQ(info.run.code, 0) << Describe(info);
        const nlohmann::json doc = nlohmann::json::parse(info.run.out, nullptr, false);
        return doc.is_discarded() ? 0u : unsigned(doc["sections"].size());
    };
    auto Refresh = [&] {
        for (const fs::path& old : phone->Backups())
            fs::remove(old);
        return phone->Backup("my-documents");
    };
    auto AddFolderWithAFile = [&](unsigned i) {
        const fs::path folder =
            vt::test::HostPathIn(phone->image, u"\\My Documents\\x" + sim::FromUtf8(std::to_string(i)));
        fs::create_directory(folder);
        vt::test::WriteHost(folder / "f.txt", "x");
    };
    ASSERT_EQ(Refresh().run.code, 0);
    phone->backup = phone->Backups().at(0).string();
    const unsigned ordinary = Sections();
    phone->AddTree(sections - ordinary - 10, sections - ordinary - 10, 1);
    phone->MakeRoomFor(16u << 20);
    ASSERT_EQ(Refresh().run.code, 0);
    phone->backup = phone->Backups().at(0).string();
    const unsigned missing = sections - Sections();
    ASSERT_LT(missing, 40u);
    for (unsigned i = 0; i < missing; i++)
        AddFolderWithAFile(i);

    const Measured full = Refresh();
    ASSERT_EQ(full.run.code, 0) << Describe(full);
    phone->backup = phone->Backups().at(0).string();
    EXPECT_EQ(Sections(), sections);
    const Measured check = phone->Bk1({"check", phone->backup});
    EXPECT_EQ(check.run.code, 0) << Describe(check);
    EXPECT_NE(check.run.out.find("sound (" + std::to_string(sections) + " sections)"), std::string::npos)
        << check.run.out;

    AddFolderWithAFile(missing);
    const Measured over = Refresh();
    EXPECT_EQ(over.run.code, 1) << Describe(over);
    EXPECT_NE(over.run.out.find("message 13"), std::string::npos) << over.run.out;
    EXPECT_NE(over.run.out.find("JF_TOO_MANY_SECTIONS"), std::string::npos) << over.run.out;
    EXPECT_TRUE(phone->Backups().empty());
    std::printf("[scale] %-28s %-16s %7.2f s  peak %7llu KiB\n", "4,000 sections", "backup+verify",
                full.seconds, static_cast<unsigned long long>(full.peakKiB));
    std::printf("[scale] %-28s %-16s %7.2f s  peak %7llu KiB\n", "4,001 sections", "backup", over.seconds,
                static_cast<unsigned long long>(over.peakKiB));
}

} // namespace
