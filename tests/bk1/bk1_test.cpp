// bk1 info and check, run as the built program on hand-made containers.
#include "platform/files.h"
#include "tests/support/testkit.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::Append;
using vt::test::Ascii;
using vt::test::Bytes;
using vt::test::Le16;
using vt::test::Le32;
using vt::test::Utf16;

DWORD Sum(const Bytes& b, size_t from, size_t to) {
    DWORD s = 0;
    for (size_t i = from; i < to; i++)
        s += b[i];
    return s;
}

const Bytes kFilesTag = [] {
    Bytes t = Ascii("Wce FilesData");
    Append(t, {0, 1, 0});
    return t;
}();
const Bytes kRegistryTag = [] {
    Bytes t = Ascii("Wce Registry ");
    Append(t, {0, 1, 0});
    return t;
}();

// The index as fields, before it is laid out; a test changes what it damages.
struct IndexFields {
    unsigned length, count, files, databases, registry;
    std::string mark = "Data";
    std::vector<std::array<DWORD, 2>> entries; // start, sum
    int sumDelta = 0;
};

// A container built byte by byte: file tag, a 144-byte header with its sum, the sections, the index and
// the trailer. `damage` may change the index fields before they are laid out.
Bytes Container(const std::vector<Bytes>& sections, const std::vector<int>& kinds,
                const std::function<void(IndexFields&)>& damage = {}) {
    Bytes file = Ascii("Wce BackupDat");
    Append(file, {0, 1, 0});
    Bytes header(144, 0);
    header[0] = 144;
    header[16] = 0xD7; // 2007
    header[17] = 0x07;
    header[32] = 0x02; // PIM
    const char* oem = "TALMO MV310KA";
    for (size_t i = 0; oem[i]; i++)
        header[80 + 2 * i] = BYTE(oem[i]);
    const DWORD headerSum = Sum(header, 4, 144);
    vt::test::SetLe16At(header, 2, uint16_t(headerSum));
    Append(file, header);

    IndexFields x{};
    x.count = unsigned(sections.size());
    x.length = 16 + 8 * x.count;
    for (size_t i = 0; i < sections.size(); i++) {
        x.entries.push_back({DWORD(file.size()), Sum(sections[i], 0, sections[i].size())});
        Append(file, sections[i]);
        (kinds[i] == 0 ? x.files : kinds[i] == 1 ? x.databases : x.registry)++;
    }
    const DWORD indexOffset = DWORD(file.size());
    if (damage) damage(x);
    Bytes index;
    Le16(index, x.length);
    Le16(index, 0);
    Append(index, Ascii(x.mark.c_str()));
    Le16(index, x.count);
    Le16(index, x.files);
    Le16(index, x.databases);
    Le16(index, x.registry);
    for (const auto& e : x.entries) {
        Le32(index, e[0]);
        Le32(index, e[1]);
    }
    const DWORD indexSum = Sum(index, 4, index.size()) + x.sumDelta;
    vt::test::SetLe16At(index, 2, uint16_t(indexSum));
    Append(file, index);
    Le32(file, indexOffset);
    return file;
}

Bytes Section(const Bytes& tag, const char* payload) {
    Bytes s = tag;
    Le32(s, unsigned(strlen(payload)));
    Append(s, Ascii(payload));
    Le32(s, 0);
    return s;
}

// Sections that the restore steps also read as sound: the root folder with no entries, and
// HKEY_LOCAL_MACHINE with no values and no keys.
Bytes EmptyRootFolder() {
    Bytes s = kFilesTag;
    Append(s, {8, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0, 0, 0, 0, 0});
    return s;
}
Bytes EmptyMachineRoot() {
    Bytes s = kRegistryTag;
    Append(s, {12, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return s;
}

Bytes Sound() {
    return Container({EmptyRootFolder(), EmptyMachineRoot()}, {0, 2});
}

class Bk1Test : public ::testing::Test {
  protected:
    void SetUp() override { dir = vt::test::MakeTempDir("bk1"); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path Write(const Bytes& plain, const std::string& name = "x.BK1") {
        vt::test::WriteHost(dir / name, vt::test::Scramble(plain));
        return dir / name;
    }
    // bk1 with these words as its arguments (split at spaces), its standard output and error together.
    static vt::test::ProgramRun Bk1(const std::string& args) {
        std::vector<std::string> words;
        std::istringstream in(args);
        for (std::string word; in >> word;)
            words.push_back(word);
        return vt::test::RunCapturing(VT_BK1_PATH, words, vt::test::Streams::Merged);
    }
    // The invariants `check --json` names, in order.
    static std::vector<std::string> Problems(const fs::path& file, int* exit) {
        vt::test::ProgramRun r = Bk1("check --json " + file.string());
        *exit = r.code;
        std::vector<std::string> names;
        auto json = nlohmann::json::parse(r.out, nullptr, false);
        if (json.is_discarded()) return {"unparsable output: " + r.out};
        for (const auto& p : json["problems"])
            names.push_back(p["invariant"]);
        return names;
    }

    fs::path dir;
};

TEST_F(Bk1Test, SoundBackupPassesCheckAndInfoShowsIt) {
    const fs::path file = Write(Sound());
    vt::test::ProgramRun check = Bk1("check " + file.string());
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("sound (2 sections)"), std::string::npos) << check.out;

    vt::test::ProgramRun info = Bk1("info --json " + file.string());
    ASSERT_EQ(info.code, 0) << info.out;
    auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["header"]["oemInfo"], "TALMO MV310KA");
    EXPECT_EQ(json["header"]["createdAt"], "2007-00-00 00:00:00.000");
    EXPECT_EQ(json["header"]["categories"], nlohmann::json::array({"PIM"}));
    EXPECT_EQ(json["index"]["count"], 2);
    EXPECT_EQ(json["index"]["offset"], 160 + 32 + 36);
    EXPECT_EQ(json["sections"][0]["kind"], "files");
    EXPECT_EQ(json["sections"][0]["offset"], 160);
    EXPECT_EQ(json["sections"][0]["length"], 32);
    EXPECT_EQ(json["sections"][1]["kind"], "registry");

    vt::test::ProgramRun text = Bk1("info " + file.string());
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("Categories:       PIM (mask 0x2)"), std::string::npos) << text.out;
}

TEST_F(Bk1Test, CheckNamesEachBrokenInvariant) {
    auto flip = [](size_t at) {
        return [at](Bytes b) {
            b[at] ^= 0x01;
            return b;
        };
    };
    auto index = [](std::function<void(IndexFields&)> damage) {
        return [damage](Bytes) {
            return Container({Section(kFilesTag, "abc"), Section(kRegistryTag, "HKLM")}, {0, 2}, damage);
        };
    };
    const struct {
        const char* invariant;
        std::function<Bytes(Bytes)> damage;
    } cases[] = {
        {"file-length", [](Bytes b) { return Bytes(b.begin(), b.begin() + 100); }},
        {"file-tag", flip(3)},
        {"header-length", flip(16)},
        {"header-sum", flip(16 + 40)},
        {"trailer-position",
         [](Bytes b) {
             vt::test::SetLe32At(b, b.size() - 4, DWORD(b.size() - 4));
             return b;
         }},
        {"index-length-limit",
         [](Bytes) {
             Bytes b = Container({Section(kFilesTag, std::string(40000, 'z').c_str())}, {0});
             vt::test::SetLe32At(b, b.size() - 4, 160);
             return b;
         }},
        // The field says one entry; the index in the file holds two.
        {"index-length", index([](IndexFields& x) {
             x.length = 24;
             x.count = 1;
             x.files = 0;
         })},
        {"index-count", index([](IndexFields& x) {
             x.count = 3;
             x.registry = 2;
         })},
        {"index-sum", index([](IndexFields& x) { x.sumDelta = 1; })},
        {"index-mark", index([](IndexFields& x) { x.mark = "DATA"; })},
        {"section-counts", index([](IndexFields& x) { x.databases = 1; })},
        {"section-start", index([](IndexFields& x) { x.entries[0][0] += 1; })},  // a gap after the header
        {"section-start", index([](IndexFields& x) { x.entries[1][0] = 100; })}, // out of order
        {"section-sum", flip(160 + 24)}, // the folder path "\\" becomes "]": still readable
        {"section-order",
         [](Bytes) {
             return Container({Section(kRegistryTag, "HKLM"), Section(kFilesTag, "abc")}, {0, 2});
         }},
        // Its sum is right, but the folder announces an entry that is not there.
        {"section-content",
         [](Bytes) {
             Bytes folder = kFilesTag;
             Append(folder, {8, 0, 0, 0, 1, 0, 0, 0, '\\', 0, 0, 0, 0, 0, 0, 0});
             return Container({folder, EmptyMachineRoot()}, {0, 2});
         }},
        {"section-kinds",
         [](Bytes) {
             return Container({Section(kFilesTag, "abc"), Section(kRegistryTag, "HKLM")}, {0, 0});
         }},
    };
    for (const auto& c : cases) {
        const fs::path file = Write(c.damage(Sound()));
        int exit = -1;
        EXPECT_EQ(Problems(file, &exit), std::vector<std::string>{c.invariant});
        EXPECT_EQ(exit, 1) << c.invariant;
    }

    // The failing restore step is named with its section's kind, offset and status bits: the end marker
    // read where the entry was due is no record, which the step refuses without a reason bit of its own.
    Bytes folder = kFilesTag;
    Append(folder, {8, 0, 0, 0, 1, 0, 0, 0, '\\', 0, 0, 0, 0, 0, 0, 0});
    vt::test::ProgramRun content =
        Bk1("check " + Write(Container({folder, EmptyMachineRoot()}, {0, 2})).string());
    EXPECT_EQ(content.code, 1);
    EXPECT_NE(content.out.find("section-content: section 0 (files) at offset 160: the restore step fails: "
                               "JF_IN_FILES (0x10000)"),
              std::string::npos)
        << content.out;

    // An unknown section tag, with its entry's sum made to match the changed byte.
    Bytes unknown = Section(kFilesTag, "abc");
    unknown[4] = 'X';
    int exit = -1;
    EXPECT_EQ(Problems(Write(Container({unknown, Section(kRegistryTag, "HKLM")}, {0, 2})), &exit),
              std::vector<std::string>{"section-tag"});
    EXPECT_EQ(exit, 1);
}

TEST_F(Bk1Test, UnreadableFilesAndBadArgumentsExitWithTwo) {
    const std::string missing = (dir / "missing.BK1").string();
    for (const std::string& args :
         {"check " + missing, "info " + dir.string(), std::string("check"), std::string("frobnicate x"),
          "ls " + missing, "ls " + dir.string(), "extract " + missing + " " + (dir / "out").string(),
          "extract " + missing, "reg " + missing, "db " + missing, std::string("ls --bogus x")}) {
        vt::test::ProgramRun r = Bk1(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_FALSE(r.out.empty()) << args;
    }
    vt::test::ProgramRun missingInfo = Bk1("info " + (dir / "missing.BK1").string());
    EXPECT_NE(missingInfo.out.find("no such file"), std::string::npos) << missingInfo.out;
    for (const char* help : {"--help", "ls --help", "extract --help", "reg --help", "db --help"})
        EXPECT_EQ(Bk1(help).code, 0) << help;
}

TEST_F(Bk1Test, EveryCommandExitsByOneTableAndSaysWhy) {
    const std::string sound = Write(Sound()).string(), out = (dir / "out").string();
    const struct {
        std::string args;
        int code;
        const char* says;
    } cases[] = {
        {"frobnicate " + sound, 2, "unknown command 'frobnicate'"},
        {"", 2, "subcommand is required"},
        {"info", 2, "FILE is required"},
        {"check " + sound + " extra", 2, "bk1: "},
        {"ls --bogus " + sound, 2, "--bogus"},
        {"extract " + sound, 2, "DIR is required"},
        {"reg", 2, "FILE is required"},
        {"db --json " + sound, 2, "--json"},
        {"extract " + sound + " " + out + " \\Not\\There", 1, "not in the backup: \\Not\\There"},
        {"ls " + sound + " \\Not\\There", 1, "not in the backup"},
        {"extract " + sound + " " + out, 0, "0 files written"},
    };
    for (const auto& c : cases) {
        vt::test::ProgramRun r = Bk1(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    for (const char* help : {"--help", "info --help", "check --help", "extract --help"}) {
        vt::test::ProgramRun r = Bk1(help);
        for (const char* line : {"0  done", "1  the job failed or the backup is damaged", "2  bad arguments"})
            EXPECT_NE(r.out.find(line), std::string::npos) << help << "\n" << r.out;
    }
}

} // namespace

namespace {

// One entry of a hand-made folder block: its name as UTF-16 units (NULs allowed), attributes, contents.
struct CraftedEntry {
    std::u16string name;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    std::string contents;
    DWORD lastWriteLow = 0xA9420000, lastWriteHigh = 0x01C78B83; // 2007-05-01 00:00:00 UTC
};

// A file section holding one folder block: the folder record (path with its trailing "\"), the entries
// with their contents, the end marker.
Bytes FolderSection(const std::u16string& folder, const std::vector<CraftedEntry>& entries) {
    Bytes s = kFilesTag;
    Le32(s, unsigned(4 + 2 * (folder.size() + 1)));
    Le32(s, unsigned(entries.size()));
    Utf16(s, folder);
    Le16(s, 0);
    for (const auto& e : entries) {
        Le32(s, unsigned(22 + 2 * e.name.size() + e.contents.size()));
        Le32(s, e.attributes);
        Le32(s, unsigned(e.contents.size()));
        Le32(s, e.lastWriteLow);
        Le32(s, e.lastWriteHigh);
        Le32(s, 0);
        Le16(s, unsigned(2 * e.name.size()));
        Utf16(s, e.name);
        Append(s, Bytes(e.contents.begin(), e.contents.end()));
    }
    Le32(s, 0);
    return s;
}

// Every file and folder below `root`, relative, without following links.
std::vector<std::string> TreeOf(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Bk1Test, ExtractOfCraftedNamesWritesNothingOutsideItsFolderAndReportsEachRefusal) {
    const std::u16string longName(200, u'あ'); // 600 bytes in UTF-8: longer than a host name may be
    std::u16string longFolder = u"\\";
    for (int i = 0; i < 25; i++)
        longFolder += u"abcdefghi\\"; // 251 units: with any name of 9 units past what a path may hold
    const std::u16string withNul(u"ok\0evil", 7);
    // The restore step stops a section at its first refused name, so each name has a section of its
    // own; the sound ones around them must still come out.
    const std::vector<Bytes> sections = {
        FolderSection(u"\\", {{u"good.txt", FILE_ATTRIBUTE_ARCHIVE, "good"}}),
        FolderSection(u"\\", {{u"..", FILE_ATTRIBUTE_ARCHIVE, "dotdot"}}),
        FolderSection(u"\\", {{u".", FILE_ATTRIBUTE_DIRECTORY, ""}}),
        FolderSection(u"\\", {{u"a/b", FILE_ATTRIBUTE_ARCHIVE, "slash"}}),
        FolderSection(u"\\", {{u"C:", FILE_ATTRIBUTE_ARCHIVE, "drive"}}),
        FolderSection(u"\\", {{withNul, FILE_ATTRIBUTE_ARCHIVE, "nul"}}),
        FolderSection(u"\\", {{longName, FILE_ATTRIBUTE_ARCHIVE, "long"}}),
        FolderSection(u"\\..\\..\\escape\\", {{u"x.txt", FILE_ATTRIBUTE_ARCHIVE, "up"}}),
        FolderSection(u"\\C:\\Windows\\", {{u"y.txt", FILE_ATTRIBUTE_ARCHIVE, "drive folder"}}),
        FolderSection(u"\\link\\", {{u"z.txt", FILE_ATTRIBUTE_ARCHIVE, "through a link"}}),
        FolderSection(longFolder, {{u"123456789", FILE_ATTRIBUTE_ARCHIVE, "long path"}}),
        FolderSection(u"\\sub\\", {{u"kept.txt", FILE_ATTRIBUTE_ARCHIVE, "kept"}}),
    };
    const fs::path file = Write(Container(sections, std::vector<int>(sections.size(), 0)));
    const fs::path sandbox = dir / "sandbox", target = sandbox / "out", outside = sandbox / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, target / "link");
    // A hard link in the folder to a file outside it, under the name of a file the backup holds.
    vt::test::WriteHost(outside / "victim.txt", "victim");
    fs::create_hard_link(outside / "victim.txt", target / "good.txt");

    vt::test::ProgramRun r = Bk1("extract " + file.string() + " " + target.string());
    EXPECT_EQ(r.code, 1) << r.out;
    for (const char* refused : {"refused: \\..: ", "refused: \\.: ", "refused: \\a/b: ", "refused: \\C:: ",
                                "refused: \\ok\\x00evil: ", "refused: \\..\\..\\escape\\x.txt: ",
                                "refused: \\C:\\Windows\\y.txt: ", "refused: \\link\\z.txt: "})
        EXPECT_NE(r.out.find(refused), std::string::npos) << refused << "\n" << r.out;
    EXPECT_NE(r.out.find("refused: \\" + sim::ToUtf8(longName) + ": the name is longer"), std::string::npos)
        << r.out;
    // The path too long for the phone fails its section in the restore step itself.
    EXPECT_NE(r.out.find("damaged: section 10 (files)"), std::string::npos) << r.out;

    EXPECT_EQ(TreeOf(sandbox),
              (std::vector<std::string>{"out", "out/good.txt", "out/link", "out/sub", "out/sub/kept.txt",
                                        "outside", "outside/victim.txt"}));
    EXPECT_EQ(vt::test::ReadHost(outside / "victim.txt"), "victim");
    EXPECT_EQ(vt::test::ReadHost(target / "good.txt"), "good");
    // 2007-05-01 00:00:00 UTC
    struct stat kept {};
    ASSERT_EQ(stat((target / "sub" / "kept.txt").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mtim.tv_sec, 1177977600);
}

TEST_F(Bk1Test, ExtractOfADamagedFileSectionNamesAndRemovesItsFilesAndKeepsTheRest) {
    const std::vector<Bytes> sections = {
        FolderSection(u"\\", {{u"before.txt", FILE_ATTRIBUTE_ARCHIVE, "before"}}),
        FolderSection(u"\\sub\\", {{u"hit.txt", FILE_ATTRIBUTE_ARCHIVE, "a byte of this changes"},
                                   {u"same section.txt", FILE_ATTRIBUTE_ARCHIVE, "beside it"}}),
        FolderSection(u"\\sub\\", {{u"after.txt", FILE_ATTRIBUTE_ARCHIVE, "after"}}),
    };
    Bytes plain = Container(sections, std::vector<int>(sections.size(), 0));
    const std::string marker = "a byte of this changes";
    const auto at = std::search(plain.begin(), plain.end(), marker.begin(), marker.end());
    ASSERT_NE(at, plain.end());
    at[2] ^= 0x20; // the section's sum no longer matches its index entry
    const fs::path file = Write(plain), target = dir / "out";

    vt::test::ProgramRun r = Bk1("extract " + file.string() + " " + target.string());
    EXPECT_EQ(r.code, 1) << r.out;
    // Its sum covers both files of the section: neither is left looking sound, each is named.
    for (const char* named : {"not extracted: \\sub\\hit.txt: its contents lie in section 1 (files)",
                              "not extracted: \\sub\\same section.txt: its contents lie in section 1"})
        EXPECT_NE(r.out.find(named), std::string::npos) << named << "\n" << r.out;
    EXPECT_NE(r.out.find("2 files written"), std::string::npos) << r.out;
    EXPECT_EQ(TreeOf(target), (std::vector<std::string>{"before.txt", "sub", "sub/after.txt"}));
    EXPECT_EQ(vt::test::ReadHost(target / "sub" / "after.txt"), "after");
}

} // namespace
