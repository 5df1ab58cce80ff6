// devsim, run as the user runs it: the images it makes are read back through the platform calls (a
// second reading of the image) and its listings and exports are checked against what those calls say.
#include "tests/support/testkit.h"

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::Lines;

using RunResult = vt::test::ProgramRun;

// Runs the built devsim with `args`, its output captured in files (listings are large).
RunResult RunDevsim(const std::vector<std::string>& args) {
    // The program runs as a process of its own, so it shares no booted state with this test. The
    // two meet only in the image on disk and in the captured exit code, output and error text.
    return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
}

// ---- Reading the image through the platform calls ---------------------------------------------------------

struct Entry {
    // The full path on the phone, since the tests hand it straight back to CreateFileW and
    // DeleteFileW.
    std::u16string path;
    DWORD attributes;
    uint64_t size;
};

// Every entry below `folder`, depth first.
void Walk(const std::u16string& folder, std::vector<Entry>& out) {
    vt::test::WalkPhoneTree(folder, [&](const std::u16string& path, const WIN32_FIND_DATAW& d) {
        // The size comes in two 32-bit halves. The high half is widened before the shift, because
        // shifting a 32-bit value by 32 is undefined. A high half of 1 and a low half of 5 give
        // 4294967301.
        out.push_back(
            {path, d.dwFileAttributes, (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow});
        return true;
    });
}

std::vector<Entry> Tree(const std::u16string& folder) {
    std::vector<Entry> out;
    Walk(folder, out);
    return out;
}

bool IsFile(const Entry& e) {
    return !(e.attributes & FILE_ATTRIBUTE_DIRECTORY);
}
bool InRom(const Entry& e) {
    // A file can carry this bit together with the read-only bit, so a test that wants an ordinary
    // read-only file has to ask for one and rule out the other.
    return e.attributes & FILE_ATTRIBUTE_INROM;
}

using Value = vt::test::RegistryValue;

// Gives nullopt for a value that does not exist. Callers assert on the result before they
// dereference it, and the check for values a fresh phone lacks relies on the empty result.
std::optional<Value> Query(HKEY root, const std::u16string& key, const std::u16string& name) {
    return vt::test::ReadRegistryValue(root, key, name);
}

// Joins the bytes in pairs, low byte first, and drops the zeros at the end: 41 00 42 00 00 00
// gives "AB". The bound is written i + 1 < size so that empty data reads nothing and an odd last
// byte is left out.
std::u16string AsText(const Value& v) {
    std::u16string s;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2)
        s += static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    while (!s.empty() && s.back() == u'\0')
        s.pop_back();
    return s;
}

// Data shorter than four bytes reads as 0, the same as a stored 0. A test that expects 0 therefore
// has to check the length of the data as well.
DWORD AsDword(const Value& v) {
    return v.data.size() < 4 ? 0 : vt::test::Le32At(v.data, 0);
}

// ---- A reader of registry export text, written from the format, not from the exporter -------------------

struct ExportedKey {
    // The text between the brackets of a key line, so it begins with the root's name, which the
    // comparison with the registry cuts off again.
    std::string path;
    std::vector<std::pair<std::string, Value>> values; // name ("" for the default value), type and bytes
};

// Splits at commas and reads each piece as a hexadecimal number, so "01, 0a,ff" gives 1, 10 and
// 255. Text that is not hexadecimal makes std::stoul throw, which ends the test as a failure. The
// ROM test uses this too, after turning its spaces into commas.
std::vector<uint8_t> ParseHexList(const std::string& list) {
    std::vector<uint8_t> out;
    std::istringstream in(list);
    for (std::string byte; std::getline(in, byte, ',');) {
        size_t start = byte.find_first_not_of(" ");
        // A piece with nothing but spaces, as between two commas in a row, adds no byte.
        if (start == std::string::npos) continue;
        out.push_back(static_cast<uint8_t>(std::stoul(byte.substr(start), nullptr, 16)));
    }
    return out;
}

// Parses the text; fails the test (and returns what it has) at the first line that is not export text.
std::vector<ExportedKey> ParseExport(const std::string& text) {
    std::vector<ExportedKey> keys;
    std::vector<std::string> raw = Lines(text);
    // The checks in this function are EXPECT with a return of their own, because the ASSERT macros
    // return without a value and so do not compile in a function that returns a vector.
    EXPECT_FALSE(raw.empty());
    if (raw.empty()) return keys;
    EXPECT_EQ(raw[0], "Windows Registry Editor Version 5.00");
    // Join continuation lines (a line ending in "\" goes on, indented, on the next).
    std::vector<std::string> lines;
    for (size_t i = 1; i < raw.size(); ++i) {
        std::string line = raw[i];
        // A backslash at the end continues a line only where the value is written as hex. The last
        // condition stops the joining at the end of the text, when no further line is there to
        // take.
        while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos &&
               i + 1 < raw.size()) {
            line.pop_back();
            // Moving i on here keeps the outer loop from reading the continuation as a line of its
            // own. The comma before the backslash stays, so "=hex:01,02,\" followed by "  03"
            // becomes "=hex:01,02,03".
            std::string next = raw[++i];
            line += next.substr(next.find_first_not_of(' '));
        }
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            EXPECT_EQ(line.back(), ']') << line;
            // Opens a new key with no values yet. The value lines that follow go to keys.back(),
            // so the order of the lines alone decides which key a value belongs to.
            keys.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        EXPECT_FALSE(keys.empty()) << "value before any key: " << line;
        if (keys.empty()) return keys;
        std::string name;
        size_t pos = 0;
        // "@" stands for the default value. The name stays empty, which is also the name that
        // Query takes for it later.
        if (line[0] == '@') {
            pos = 1;
        } else {
            EXPECT_EQ(line[0], '"') << line;
            pos = 1;
            while (pos < line.size() && line[pos] != '"') {
                // A backslash makes the next character literal, so \" puts a quote into the name
                // instead of ending it, and a doubled backslash gives a single one.
                if (line[pos] == '\\') ++pos;
                name += line[pos++];
            }
            // Steps over the closing quote, so that in both forms of name pos now stands on the
            // equals sign.
            ++pos;
        }
        EXPECT_EQ(line[pos], '=') << line;
        std::string data = line.substr(pos + 1);
        Value v;
        if (!data.empty() && data[0] == '"') {
            std::string s;
            size_t i = 1;
            for (; i < data.size() && data[i] != '"'; ++i) {
                if (data[i] == '\\') ++i;
                s += data[i];
            }
            // The closing quote has to be the last character. This catches a quote left unescaped
            // inside the text, which would end the string too early, and a line with no closing
            // quote at all.
            EXPECT_EQ(i, data.size() - 1) << line;
            v.type = REG_SZ;
            v.data = vt::test::Sz(sim::FromUtf8(s));
        } else if (data.rfind("dword:", 0) == 0) {
            // Six characters of "dword:" and eight digits make 14. The digits are hexadecimal, so
            // dword:0000000a is 10.
            EXPECT_EQ(data.size(), 14u) << line;
            uint32_t n = static_cast<uint32_t>(std::stoul(data.substr(6), nullptr, 16));
            v.type = REG_DWORD;
            v.data = vt::test::Dword(n);
        } else if (data.rfind("hex:", 0) == 0) {
            v.type = REG_BINARY;
            v.data = ParseHexList(data.substr(4));
        } else if (data.rfind("hex(", 0) == 0) {
            size_t close = data.find("):");
            EXPECT_NE(close, std::string::npos) << line;
            if (close == std::string::npos) return keys;
            // The number in the brackets is the type, itself in hexadecimal. For "hex(7):41,00"
            // the bracket closes at 5, the type is the one character at 4, and the bytes begin at
            // 7. "hex(15):" means type 21, the type of the DisplayName values that the export of
            // the Comm key carries.
            v.type = static_cast<DWORD>(std::stoul(data.substr(4, close - 4), nullptr, 16));
            v.data = ParseHexList(data.substr(close + 2));
        } else {
            ADD_FAILURE() << "not a value line: " << line;
            return keys;
        }
        keys.back().values.emplace_back(name, std::move(v));
    }
    return keys;
}

// ---- The image every test reads ---------------------------------------------------------------------------

class DevsimImage : public ::testing::Test {
  protected:
    // One image with a fixed seed serves the whole suite, and each test boots it anew. A test that
    // changed the image would change what the tests after it read, so those here only read, or try
    // changes that have to be refused.
    static void SetUpTestSuite() {
        root_ = vt::test::MakeTempDir("devsim");
        image_ = root_ / "phone";
        made_ = RunDevsim({"new", image_.string(), "--seed", "7"});
    }
    static void TearDownTestSuite() {
        // The simulator has to let go of the image before its files are removed. By now each test
        // has already shut it down, so this call comes when nothing is booted.
        sim::Shutdown();
        fs::remove_all(root_);
    }
    void SetUp() override {
        // The result of making the image is checked here and not where it is made, so each test
        // stops with the program's own error text instead of failing at a boot of an image that is
        // not there.
        ASSERT_EQ(made_.code, 0) << made_.err;
        std::string error;
        ASSERT_TRUE(sim::Boot(image_, &error)) << error;
    }
    // Also runs after tests that have shut the simulator down themselves to let devsim open the
    // image.
    void TearDown() override { sim::Shutdown(); }

    static fs::path root_, image_;
    static RunResult made_;
};
fs::path DevsimImage::root_, DevsimImage::image_;
RunResult DevsimImage::made_;

// The file lists of the six backup categories, as the backup reads them (the Orvane mail folders come from
// its registry values, as the backup takes them).
struct CategoryRow {
    unsigned bit;
    std::u16string_view path;
    // True where the path names a file that is carried by itself, false where it names a folder
    // whose tree is carried. The test checks that the directory bit agrees.
    bool singleFile;
};
constexpr CategoryRow kCategoryPaths[] = {
    {0x01, u"\\My Documents", false},
    {0x02, u"\\pim.vol", true},
    {0x02, u"\\Windows\\Messaging", false},
    {0x02, u"\\Windows\\ActiveSync", false},
    {0x02, u"\\Windows\\System\\default.mky", true},
    {0x02, u"\\Windows\\System\\System.mky", true},
    {0x08, u"\\Application Data\\zimlamail", false},
    {0x10, u"\\Storage", false},
    {0x20, u"\\Windows\\ATOKSTAT.DAT", true},
};

TEST_F(DevsimImage, EveryCategoryFolderHoldsFilesABackupWouldCarry) {
    std::vector<std::u16string> folders;
    for (const CategoryRow& row : kCategoryPaths) {
        DWORD a = GetFileAttributesW(std::u16string(row.path).c_str());
        // Has to come before the bit tests: INVALID_FILE_ATTRIBUTES has all bits set, so a missing
        // path would look like a folder.
        ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << sim::ToUtf8(row.path);
        if (row.singleFile) {
            EXPECT_FALSE(a & FILE_ATTRIBUTE_DIRECTORY) << sim::ToUtf8(row.path);
            EXPECT_FALSE(a & FILE_ATTRIBUTE_INROM) << sim::ToUtf8(row.path);
        } else {
            EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY) << sim::ToUtf8(row.path);
            folders.emplace_back(row.path);
        }
    }
    // These two folders have no fixed path in the table. Their place is read from the registry, so
    // the test also shows that the values point at folders that hold something.
    for (const char16_t* name : {u"DataPath", u"SystemInfoPath"}) {
        auto v = Query(HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", name);
        ASSERT_TRUE(v) << sim::ToUtf8(name);
        folders.push_back(AsText(*v));
    }
    for (const std::u16string& folder : folders) {
        // Counts files that are outside ROM and not empty. A folder with nothing but ROM files,
        // subfolders or files of size 0 ends at 0 and fails, even though it exists.
        size_t carried = 0;
        for (const Entry& e : Tree(folder))
            if (IsFile(e) && !InRom(e) && e.size > 0) ++carried;
        EXPECT_GT(carried, 0u) << sim::ToUtf8(folder) << " has nothing a backup would carry";
    }
    // The single-file rows that hold data, not a volume the database layer fills.
    for (const char16_t* path : {u"\\Windows\\ATOKSTAT.DAT", u"\\Windows\\System\\default.mky"}) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
        EXPECT_GT(GetFileSize(h, nullptr), 0u) << sim::ToUtf8(path);
        CloseHandle(h);
    }
}

// Counts the kinds of entry in one pass and then sets lower bounds. The bounds are loose, so the
// content may change with the generator as long as each kind still occurs.
TEST_F(DevsimImage, MyDocumentsLooksLikeAPhoneInUse) {
    std::vector<Entry> docs = Tree(u"\\My Documents");
    size_t folders = 0, japanese = 0, kilobytes = 0, readOnly = 0, rom = 0;
    for (const Entry& e : docs) {
        if (!IsFile(e)) {
            ++folders;
            continue;
        }
        // Takes the part after the last backslash, so that a Japanese folder name higher up does
        // not count for a file with a plain name.
        std::u16string name = e.path.substr(e.path.rfind(u'\\') + 1);
        // Kana and kanji lie at U+3000 and above, as do the half-width katakana. The break makes a
        // name count once, however many such characters it has.
        for (char16_t c : name)
            if (c >= 0x3000) {
                ++japanese;
                break;
            }
        if (e.size >= 4096) ++kilobytes;
        // Files in ROM are left out, so that the check for a read-only file cannot be met by them
        // alone.
        if ((e.attributes & FILE_ATTRIBUTE_READONLY) && !InRom(e)) ++readOnly;
        if (InRom(e)) ++rom;
    }
    EXPECT_GE(folders, 3u);
    EXPECT_GT(japanese, 0u) << "no Japanese file names";
    EXPECT_GE(kilobytes, 5u) << "too few binary files of some size";
    EXPECT_GT(readOnly, 0u) << "no read-only file";
    // Looks for the folder's name anywhere in the path and also asks for a file, since the
    // pictures folder itself, when empty, would match by name.
    EXPECT_TRUE(std::any_of(docs.begin(), docs.end(), [](const Entry& e) {
        return e.path.find(u"ピクチャ") != std::u16string::npos && IsFile(e);
    })) << "no pictures";
}

TEST_F(DevsimImage, ReadOnlyFileRefusesWritingAndInRomFilesRefuseDeletion) {
    // Found by its attributes and not by a fixed name, so the test holds for whatever files the
    // seed gives. The last match is the one used.
    std::optional<Entry> readOnly;
    for (const Entry& e : Tree(u"\\My Documents"))
        if (IsFile(e) && (e.attributes & FILE_ATTRIBUTE_READONLY) && !InRom(e)) readOnly = e;
    ASSERT_TRUE(readOnly);
    // Asks for write access to an existing file. The refusal has to come at the open itself, with
    // no handle given, and not at a later write.
    HANDLE h = CreateFileW(readOnly->path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    size_t windowsRom = 0;
    std::optional<Entry> romFile;
    for (const Entry& e : Tree(u"\\Windows"))
        if (IsFile(e) && InRom(e)) {
            ++windowsRom;
            // Keeps the last ROM file seen. Which one it is does not matter, as the deletion has
            // to fail for any of them.
            romFile = e;
        }
    EXPECT_GE(windowsRom, 10u);
    ASSERT_TRUE(romFile);
    EXPECT_FALSE(DeleteFileW(romFile->path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(DevsimImage, StartupFolderHoldsAnInRomEntrySoAWipeKeepsIt) {
    std::vector<Entry> startup = Tree(u"\\Windows\\スタートアップ");
    EXPECT_TRUE(
        std::any_of(startup.begin(), startup.end(), [](const Entry& e) { return IsFile(e) && InRom(e); }));
}

// What the system keeps open for the whole boot: an exclusive open for reading (the backup's readability
// probe) fails, an open that shares writing (a copy) succeeds.
TEST_F(DevsimImage, SystemHoldsVolumesHivesAndCacheFilesOpen) {
    constexpr std::u16string_view kHeld[] = {
        u"\\Windows\\ActiveSync\\GCounterFile.mmf",
        u"\\pim.vol",
        u"\\Windows\\Profiles\\guest\\Temporary Internet Files\\Content.IE5\\index.dat",
        u"\\Windows\\Profiles\\guest\\Cookies\\index.dat",
        u"\\Windows\\Profiles\\guest\\History\\History.IE5\\index.dat",
        u"\\mxip_system.vol",
        u"\\mxip_notify.vol",
        u"\\mxip_initdb.vol",
        u"\\mxip_lang.vol",
        u"\\cemail.vol",
        u"\\Documents and Settings\\default.vol",
        u"\\Documents and Settings\\default.hv",
        u"\\Documents and Settings\\default\\user.hv",
    };
    for (std::u16string_view held : kHeld) {
        std::u16string path(held);
        // An open fails when its share mode does not cover the access that another handle already
        // has. This one shares reading alone, so a holder with write access makes it fail with a
        // sharing violation. The second open asks for the same access but shares writing too, and
        // so gets through.
        HANDLE probe =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(probe, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << sim::ToUtf8(path);
        // Closes the handle when the open succeeds against expectation, so that a failing check
        // leaves nothing open.
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        HANDLE shared = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(shared, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
        if (shared != INVALID_HANDLE_VALUE) CloseHandle(shared);
    }
}

TEST_F(DevsimImage, CardHoldsTheProgramsAndTheBackupFolder) {
    // Both bits are compared at once: the card has to be a folder and also be marked as a mounted
    // volume, since a plain folder of that name would not do.
    EXPECT_EQ(GetFileAttributesW(u"\\miniSDｶｰﾄﾞ") &
                  (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_MOUNTED_VOLUME),
              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_MOUNTED_VOLUME);
    EXPECT_TRUE(GetFileAttributesW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP") & FILE_ATTRIBUTE_DIRECTORY);
    for (const char16_t* name : {u"Vantrell2.exe", u"dovrik2.exe", u"Stelvan2.dll"}) {
        std::u16string path = std::u16string(u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\") + name;
        DWORD a = GetFileAttributesW(path.c_str());
        EXPECT_NE(a, INVALID_FILE_ATTRIBUTES) << sim::ToUtf8(path);
        EXPECT_FALSE(a & FILE_ATTRIBUTE_DIRECTORY) << sim::ToUtf8(path);
    }
}

// The values the programs read, with the types their calls need and, where the program's behaviour
// depends on it, the data.
TEST_F(DevsimImage, RegistryHoldsTheValuesTheProgramsRead) {
    // One row for each value. The type is checked for all rows. The number and the text are
    // checked only where a row gives them, because the rest of the data may differ between phones.
    struct Expect {
        HKEY root;
        const char16_t* key;
        const char16_t* name;
        DWORD type;
        std::optional<DWORD> dword = std::nullopt;
        const char16_t* text = nullptr;
    };
    const Expect kExpect[] = {
        {HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Power\\Timeouts", u"ACSuspendTimeout",
         REG_DWORD},
        {HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Power\\Timeouts", u"BattSuspendTimeout",
         REG_DWORD},
        {HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"BatteryTimeout", REG_DWORD},
        {HKEY_CURRENT_USER, u"ControlPanel\\BackLight", u"TimeoutSaved", REG_DWORD},
        {HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", REG_SZ},
        {HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", u"DefaultClientDriver", REG_SZ, std::nullopt,
         u"Serial_Class"},
        {HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", REG_DWORD, 0u},
        // Written "TALMO" by the radio code and "Talmo" by the mail keys: one key.
        {HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio", REG_DWORD, 1u},
        {HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", REG_DWORD, 1u},
        {HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", u"DataPath", REG_SZ},
        {HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail", u"SystemInfoPath", REG_SZ},
        {HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\MirLoader2", u"Inited", REG_DWORD},
        {HKEY_LOCAL_MACHINE, u"Comm\\NE20001", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\NE2000", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\PPTP1", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\PPTP", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\L2TP1", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\L2TP", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\AsyncMac1", u"DisplayName", 21},
        {HKEY_LOCAL_MACHINE, u"Comm\\AsyncMac", u"DisplayName", 21},
    };
    for (const Expect& e : kExpect) {
        // Adds the key and the name to the message of any check that fails below, which the checks
        // themselves do not print.
        SCOPED_TRACE(sim::ToUtf8(e.key) + " " + sim::ToUtf8(e.name));
        auto v = Query(e.root, e.key, e.name);
        // Stops the test on a missing value, because the lines below dereference it. The checks
        // after the loop read values from this table again without asking whether they exist, and
        // rely on this.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, e.type);
        if (e.dword) {
            EXPECT_EQ(AsDword(*v), *e.dword);
        }
        if (e.text) {
            EXPECT_EQ(sim::ToUtf8(AsText(*v)), sim::ToUtf8(e.text));
        }
        if (e.type == REG_DWORD) {
            // AsDword gives 0 for data that is too short, so without the length check a cut-off
            // "Cradled" value would pass as the 0 it is expected to be.
            EXPECT_EQ(v->data.size(), 4u);
        }
    }
    // A timeout of 0 would make saving and zeroing it around a restore invisible.
    EXPECT_NE(AsDword(*Query(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Power\\Timeouts",
                             u"ACSuspendTimeout")),
              0u);
    // The calibration is saved into 200 bytes.
    EXPECT_LE(Query(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData")->data.size(),
              200u);
    // The restore writes these; a fresh phone has none.
    for (const char16_t* name : {u"ACSuspendTimeout_bak", u"BattSuspendTimeout_bak"})
        EXPECT_FALSE(Query(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Power\\Timeouts", name));
}

TEST_F(DevsimImage, EveryCategoryKeyExistsWithContent) {
    struct KeyRow {
        HKEY root;
        const char16_t* path;
    };
    const KeyRow kCategoryKeys[] = {
        {HKEY_CURRENT_USER, u"Software\\Microsoft\\ActiveSync"},
        {HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox"},
        {HKEY_CURRENT_USER, u"System\\State\\Appointments"},
        {HKEY_CURRENT_USER, u"System\\State\\Messages"},
        {HKEY_CURRENT_USER, u"System\\State\\Tasks"},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\AddrBook"},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Calendar"},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Inbox"},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Notes"},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Pim"},
        {HKEY_LOCAL_MACHINE, u"System\\Inbox"},
        {HKEY_CURRENT_USER, u"Software\\Talmo\\OmbrelMail"},
        {HKEY_CURRENT_USER, u"Software\\Talmo\\Zimlamail"},
        {HKEY_CURRENT_USER, u"Software\\JBlend"},
    };
    for (const KeyRow& row : kCategoryKeys) {
        HKEY key = nullptr;
        // An assertion, not an expectation, since the handle is used and closed below and stays
        // null when the key cannot be opened.
        ASSERT_EQ(RegOpenKeyExW(row.root, row.path, 0, KEY_READ, &key), ERROR_SUCCESS)
            << sim::ToUtf8(row.path);
        DWORD subkeys = 0, values = 0;
        EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        // Counts the values of the key itself. A key that has subkeys but no value of its own
        // fails here.
        EXPECT_GT(values, 0u) << sim::ToUtf8(row.path);
        RegCloseKey(key);
    }
}

TEST_F(DevsimImage, RegistryHasABulkOfKeysWithClassesAndEveryValueType) {
    // The counts are gathered through the simulator's own walk of the registry and not the
    // platform calls, since it hands over class and values together for each key.
    size_t keys = 0, values = 0, withClass = 0;
    std::set<DWORD> types;
    ASSERT_TRUE(sim::registry::Walk(u"", [&](const sim::registry::KeyView& k) {
        ++keys;
        if (!k.keyClass.empty()) ++withClass;
        for (const auto& v : k.values) {
            ++values;
            types.insert(v.type);
        }
    }));
    EXPECT_GE(values, 2000u);
    EXPECT_GE(keys, 500u);
    EXPECT_GE(withClass, 20u);
    // Each type has to occur at least once, so that code that copies a registry has every one of
    // these forms to deal with in this image.
    for (DWORD type : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
                       REG_MULTI_SZ})
        EXPECT_TRUE(types.count(type)) << "no value of type " << type;
    for (const char16_t* root :
         {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE", u"HKEY_USERS"}) {
        // Looks at the four roots one by one. The totals above could otherwise be reached by a
        // single large root with the others nearly empty.
        size_t below = 0;
        sim::registry::Walk(root, [&](const sim::registry::KeyView&) { ++below; });
        EXPECT_GT(below, 1u) << sim::ToUtf8(root);
    }
}

// The export of a key, read with a parser of its own, says what the registry calls say about every key and
// value below it.
TEST_F(DevsimImage, RegExportParsesAndMatchesTheRegistry) {
    sim::Shutdown(); // devsim boots the image itself
    struct Case {
        // What devsim is given, which may use a short root name such as HKCU. The export writes
        // the long name, so that is kept apart in rootName.
        const char* arg;
        HKEY root;
        std::string rootName;
    };
    const Case kCases[] = {
        {"HKEY_LOCAL_MACHINE\\Comm", HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
        {"HKCU\\Software\\Talmo", HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Pim", HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    };
    // The work is in two halves: all exports are taken while the simulator is down, kept here by
    // argument, and compared after the image is booted again in this process.
    std::map<std::string, std::vector<ExportedKey>> exported;
    for (const Case& c : kCases) {
        RunResult r = RunDevsim({"reg", image_.string(), c.arg});
        ASSERT_EQ(r.code, 0) << r.err;
        exported[c.arg] = ParseExport(r.out);
    }
    std::string error;
    ASSERT_TRUE(sim::Boot(image_, &error)) << error;
    for (const Case& c : kCases) {
        const std::vector<ExportedKey>& keys = exported[c.arg];
        // Without this an export with no keys would pass, because the loop below would have
        // nothing to compare.
        ASSERT_GT(keys.size(), 1u) << c.arg;
        for (const ExportedKey& k : keys) {
            // The path has to begin with the long root name and a backslash. Both are cut off for
            // the open, so HKEY_LOCAL_MACHINE\Comm\PPTP is opened as Comm\PPTP below the root's
            // handle.
            ASSERT_EQ(k.path.rfind(c.rootName + "\\", 0), 0u) << k.path;
            std::u16string below = sim::FromUtf8(k.path.substr(c.rootName.size() + 1));
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(c.root, below.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << k.path;
            DWORD values = 0;
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr);
            RegCloseKey(key);
            // The equal count covers values the export leaves out, and the loop below covers
            // values it gets wrong or makes up. Neither would be enough alone.
            EXPECT_EQ(values, k.values.size()) << k.path;
            for (const auto& [name, value] : k.values) {
                auto actual = Query(c.root, below, sim::FromUtf8(name));
                ASSERT_TRUE(actual) << k.path << " " << name;
                EXPECT_EQ(actual->type, value.type) << k.path << " " << name;
                // Compares raw bytes, so a missing terminator or a different byte order shows,
                // even where both would read as the same text or number.
                EXPECT_EQ(actual->data, value.data) << k.path << " " << name;
            }
        }
    }
}

TEST_F(DevsimImage, ListingShowsAttributesAndMatchesTheImage) {
    sim::Shutdown();
    RunResult root = RunDevsim({"ls", image_.string()});
    ASSERT_EQ(root.code, 0) << root.err;
    bool cardLine = false;
    for (const std::string& line : Lines(root.out))
        if (line.find("miniSDｶｰﾄﾞ") != std::string::npos) {
            cardLine = true;
            // The first 18 characters are seven attribute letters, a space and the ten characters
            // of the hexadecimal form. The columns after them are not fixed and are left out of
            // the comparison.
            EXPECT_EQ(line.substr(0, 18), "d-----m 0x00000110") << line;
        }
    EXPECT_TRUE(cardLine) << root.out;

    RunResult all = RunDevsim({"ls", image_.string(), "-r"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::vector<std::string> lines = Lines(all.out);
    // One line per entry of the object store and the card, plus the card's own folder.
    size_t hostEntries = 1;
    for (const char* volume : {"store", "card"})
        for (auto it = fs::recursive_directory_iterator(image_ / volume);
             it != fs::recursive_directory_iterator(); ++it)
            ++hostEntries;
    // With three entries under store and two under card, the count is 1 + 3 + 2 = 6 lines. One
    // line more or less means that the listing invents an entry or drops one.
    EXPECT_EQ(lines.size(), hostEntries);
    bool readOnlyShown = false;
    for (const std::string& line : lines)
        if (line.find("\\My Documents\\") != std::string::npos && line[1] == 'r' && line[5] == '-')
            readOnlyShown = true;
    EXPECT_TRUE(readOnlyShown);

    RunResult one = RunDevsim({"ls", image_.string(), "\\Windows\\ATOKSTAT.DAT"});
    // The path of a file lists that file alone, where the path of a folder lists what is in it.
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(Lines(one.out).size(), 1u);
}

TEST_F(DevsimImage, ContentIsAFewMegabytes) {
    uint64_t bytes = 0;
    // The built programs on the card are as large as the build makes them (several times larger under the
    // sanitizers): the phone's content is the rest.
    const fs::path programs = image_ / "card" / "Program Files" / "Vantrell2";
    for (const char* volume : {"store", "card"})
        for (const auto& e : fs::recursive_directory_iterator(image_ / volume))
            if (e.is_regular_file() && e.path().parent_path() != programs) bytes += e.file_size();
    // The bounds are 2097152 and 26214400 bytes. The lower one keeps the image from becoming too
    // bare to try a backup on, and the upper one keeps it small enough to make often.
    EXPECT_GE(bytes, 2u << 20);
    EXPECT_LE(bytes, 25u << 20);
}

// ---- Images of their own --------------------------------------------------------------------------------

class DevsimRuns : public ::testing::Test {
  protected:
    // Each test gets an empty folder, because the tests here make images of their own and some
    // damage them. Nothing in this fixture boots the simulator.
    void SetUp() override { dir_ = vt::test::MakeTempDir("devsim-runs"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Database volume files hold object identifiers and modification times, so their bytes and sizes differ
// between two images of one seed: their databases are compared instead.
bool IsVolumeFile(const std::string& name) {
    // The length is tested first, because size() - 4 would wrap around for a shorter name. For
    // "pim.vol" the comparison starts at 3.
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".vol") == 0;
}

// Listing lines without the object identifier and time columns (and without the size of a volume file).
std::vector<std::string> Comparable(const std::string& listing) {
    std::vector<std::string> out;
    for (std::string line : Lines(listing)) {
        std::istringstream in(line);
        // The first six columns are split at spaces, and the last three of them are read only to
        // get past them.
        std::string letters, hex, size, date, time, oid;
        in >> letters >> hex >> size >> date >> time >> oid;
        std::string name;
        // Takes the rest of the line as the name, so names with spaces such as "My Documents" stay
        // whole. The space before the name is kept too, which is why none is added between size
        // and name below.
        std::getline(in, name);
        if (IsVolumeFile(name)) size = "volume";
        out.push_back(letters + " " + hex + " " + size + name);
    }
    return out;
}

std::map<std::string, std::string> HostBytes(const fs::path& image) {
    // Keyed by the path relative to the image, so that images in different folders can be
    // compared. Only the store and card trees are read, not the files beside them such as
    // device.json.
    std::map<std::string, std::string> files;
    for (const char* volume : {"store", "card"})
        for (const auto& e : fs::recursive_directory_iterator(image / volume))
            if (e.is_regular_file() && !IsVolumeFile(e.path().string()))
                files[fs::relative(e.path(), image).string()] = vt::test::ReadHost(e.path());
    return files;
}

TEST_F(DevsimRuns, OneSeedMakesOnePhone) {
    // The first two share a seed and have to agree in listing, registry, file bytes and databases.
    // The third differs by one in its seed and has to differ, which shows that the seed is used
    // and the content is not simply fixed.
    fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
    ASSERT_EQ(RunDevsim({"new", a.string(), "--seed", "42"}).code, 0);
    ASSERT_EQ(RunDevsim({"new", b.string(), "--seed", "42"}).code, 0);
    ASSERT_EQ(RunDevsim({"new", c.string(), "--seed", "43"}).code, 0);
    auto list = [](const fs::path& image) { return Comparable(RunDevsim({"ls", image.string(), "-r"}).out); };
    auto reg = [](const fs::path& image) {
        RunResult r = RunDevsim({"reg", image.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(list(a), list(b));
    EXPECT_EQ(reg(a), reg(b));
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print the contents of all files
    // when they differ.
    EXPECT_TRUE(HostBytes(a) == HostBytes(b));
    EXPECT_EQ(sim::databases::DumpImage(a), sim::databases::DumpImage(b));
    EXPECT_NE(sim::databases::DumpImage(a), sim::databases::DumpImage(c));
    EXPECT_NE(list(a), list(c));
    EXPECT_NE(reg(a), reg(c));
}

// The OEM string and the ROM tag block are where the device probes read them: "TALMO!", the firmware
// number's digits at bytes 6, 8 and 9.
TEST_F(DevsimRuns, ModelAndFirmwareGoIntoOemStringAndRomTag) {
    struct Case {
        std::vector<std::string> options;
        std::string oem;
        std::string digits; // bytes 6, 8, 9
    };
    // A number below 100 is filled with zeros from the left, so 7 has to be stored as 007. The
    // last row gives no options and shows the default model. Its empty digits mean that any
    // firmware number is accepted.
    const Case kCases[] = {
        {{"--model", "MV110KA", "--firmware", "199"}, "TALMO MV110KA", "199"},
        {{"--model", "MV110KA", "--firmware", "200"}, "TALMO MV110KA", "200"},
        {{"--model", "MV310KA", "--firmware", "7"}, "TALMO MV310KA", "007"},
        {{}, "TALMO MV220KA", ""},
    };
    int n = 0;
    for (const Case& c : kCases) {
        // Each case needs a folder of its own, because "new" refuses one that already holds an
        // image.
        fs::path image = dir_ / ("m" + std::to_string(n++));
        std::vector<std::string> args = {"new", image.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = RunDevsim(args);
        ASSERT_EQ(r.code, 0) << r.err;
        nlohmann::json device = nlohmann::json::parse(vt::test::ReadHost(image / "device.json"));
        EXPECT_EQ(device.at("oemInfo").get<std::string>(), c.oem);
        std::vector<uint8_t> tag;
        for (const auto& range : device.at("rom"))
            if (std::stoul(range.at("address").get<std::string>(), nullptr, 16) == 0x9CAF4000u)
                tag = ParseHexList([&] {
                    // The bytes stand in the JSON with spaces between them. Turning these into
                    // commas lets ParseHexList read them: "54 41" becomes "54,41".
                    std::string hex = range.at("hex").get<std::string>();
                    for (char& ch : hex)
                        if (ch == ' ') ch = ',';
                    return hex;
                }());
        // Guards the reads below, which go up to index 9. It also fails when no range has the
        // address looked for, since the tag then stays empty.
        ASSERT_GE(tag.size(), 10u);
        EXPECT_EQ(std::string(tag.begin(), tag.begin() + 6), "TALMO!");
        // The digits do not lie side by side. For 199 the 1 is at byte 6 and the two nines are at
        // 8 and 9. Byte 7 lies between them and is not checked.
        std::string digits = {char(tag[6]), char(tag[8]), char(tag[9])};
        if (!c.digits.empty()) {
            EXPECT_EQ(digits, c.digits);
        }
        // Holds for the default firmware as well, where the number is not known here but still has
        // to be three decimal digits.
        for (char d : digits)
            EXPECT_TRUE(d >= '0' && d <= '9');
        EXPECT_GE(device.at("memory").at("availPhys").get<uint64_t>(), 0x100000u);
        EXPECT_TRUE(device.at("card").at("present").get<bool>());
        EXPECT_EQ(device.at("card").at("folder").get<std::string>(), "miniSDｶｰﾄﾞ");
    }
}

TEST_F(DevsimRuns, MissingOrDamagedImagesFailWithExitTwoAndAReason) {
    // Four ways to have no usable image: a folder that does not exist, one without device.json,
    // one whose device.json is not JSON, and one where it is valid JSON but a list instead of an
    // object.
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "damaged/store");
    vt::test::WriteHost(dir_ / "damaged" / "device.json", "{ not json");
    fs::create_directories(dir_ / "array/store");
    vt::test::WriteHost(dir_ / "array" / "device.json", "[1, 2]");
    for (const char* image : {"absent", "empty", "damaged", "array"}) {
        for (const char* command : {"ls", "reg"}) {
            RunResult r = RunDevsim({command, (dir_ / image).string()});
            EXPECT_EQ(r.code, 2) << command << " " << image;
            EXPECT_NE(r.err.find("devsim: "), std::string::npos) << command << " " << image << ": " << r.err;
            // Output stays empty on failure, so someone who sends it to a file does not get half a
            // listing that looks complete.
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

// A field of the wrong type is refused at boot by every command that opens the image, with the line that
// names it, instead of reaching the code that reads it.
TEST_F(DevsimRuns, AnImageWithADamagedFieldIsRefusedByEveryCommandWithExitTwo) {
    const fs::path image = dir_ / "phone";
    ASSERT_EQ(RunDevsim({"new", image.string()}).code, 0);
    nlohmann::json device = nlohmann::json::parse(vt::test::ReadHost(image / "device.json"));
    // Everything else is a complete image as devsim made it, so a refusal can come from this field
    // alone. The file is still valid JSON, so it is the check of the field's type that has to stop
    // it.
    device["oemInfo"] = 5;
    vt::test::WriteHost(image / "device.json", device.dump(2));
    const std::string dir = image.string();
    const std::vector<std::vector<std::string>> kCommands = {
        {"ls", dir},
        {"reg", dir},
        {"db", dir},
        {"job", dir, "size"},
        {"job", dir, "backup"},
        {"boot", dir},
        {"edit", dir, "--rm", "\\Temp\\x"},
    };
    for (const auto& args : kCommands) {
        RunResult r = RunDevsim(args);
        EXPECT_EQ(r.code, 2) << args[0];
        // The whole line is expected, with the file, the field, the type wanted and the value
        // found, so that a user can find the place to mend.
        EXPECT_NE(r.err.find("devsim: device.json: oemInfo: expected a string, got 5"), std::string::npos)
            << args[0] << ": " << r.err;
    }
}

TEST_F(DevsimRuns, BadArgumentsAndMissingPathsFailWithAReason) {
    fs::path image = dir_ / "phone";
    // A good image, so that the cases which use it fail because of their arguments and not because
    // of the image.
    ASSERT_EQ(RunDevsim({"new", image.string()}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;             // 1 the command failed, 2 bad arguments
        std::string_view err; // a part of the reason
    };
    const Case kCases[] = {
        {{"new", (dir_ / "x").string(), "--model", "MV999XX"}, 2, "MV999XX"},     // unknown model
        {{"new", (dir_ / "y").string(), "--firmware", "1000"}, 2, "1000"},        // four digits
        {{"new", (dir_ / "z").string(), "--seed"}, 2, "seed"},                    // option without value
        {{"new"}, 2, "DIR"},                                                      // no folder
        {{"ls", image.string(), "\\No Such Folder"}, 1, "No Such Folder"},        // missing path
        {{"ls", image.string(), "\\", "extra"}, 2, "extra"},                      // one argument too many
        {{"ls", image.string(), "--bogus"}, 2, "--bogus"},                        // unknown option
        {{"reg", image.string(), "HKEY_LOCAL_MACHINE\\No\\Such\\Key"}, 1, "Key"}, // missing key
        {{"reg"}, 2, "DIR"},                                                      // no image
        {{"db", image.string(), "\\a.vol", "b", "c"}, 2, "c"},                    // one argument too many
        {{"frobnicate"}, 2, "unknown command frobnicate"},                        // unknown command
        {{"frobnicate", image.string()}, 2, "unknown command frobnicate"},
        {{}, 2, ""},          // no command
        {{"--bogus"}, 2, ""}, // an option of no command
    };
    for (const Case& c : kCases) {
        RunResult r = RunDevsim(c.args);
        std::string shown;
        // Joins the arguments for the failure messages, as the rows have no other name.
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
        // The rows with an empty reason pass this check, since an empty text is found in any
        // other. For them the exit code and the presence of some error text are what is tested.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    }
    // A command refused for its options must not have begun its work, so the target folders named
    // in those rows must not exist.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "y"));
    EXPECT_FALSE(fs::exists(dir_ / "z"));
}

// Every host file and folder below `top`, with the bytes of each file.
std::map<std::string, std::string> HostTree(const fs::path& top) {
    // Folders are entered as well, with a fixed mark instead of bytes, so that a newly made empty
    // folder also shows as a difference.
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(top))
        tree[fs::relative(e.path(), top).string()] =
            e.is_directory() ? "<folder>" : vt::test::ReadHost(e.path());
    return tree;
}

// The current folder of this process, put back when it goes.
class CurrentFolder {
  public:
    // The old folder is saved in the initialiser list, which runs before the body changes to the
    // new one. The other order would save the new folder.
    explicit CurrentFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    // Runs when the test body ends, before the fixture removes its folder, so the process does not
    // stay in a folder that is gone.
    ~CurrentFolder() { fs::current_path(saved_); }
    // A copy would set the folder back a second time, perhaps after someone else has changed it,
    // so copying is ruled out.
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

  private:
    fs::path saved_;
};

// An image is made only in a new or empty folder: an empty name (which would be the current folder), a
// folder that holds anything (an image too) or a file is refused with exit 2 and a line that says why,
// and is left as it was.
TEST_F(DevsimRuns, NewRefusesATargetThatIsNotANewOrEmptyFolder) {
    const fs::path image = dir_ / "phone", folder = dir_ / "folder", file = dir_ / "file.txt",
                   emptyFile = dir_ / "empty.txt", current = dir_ / "current";
    ASSERT_EQ(RunDevsim({"new", image.string()}).code, 0);
    fs::create_directories(folder);
    vt::test::WriteHost(folder / "notes.txt", "mine");
    vt::test::WriteHost(file, "a file");
    vt::test::WriteHost(emptyFile, "");
    fs::create_directories(current);
    vt::test::WriteHost(current / "keep.txt", "kept");
    struct Case {
        const char* what;
        std::string target;
        std::string reason;
    };
    const Case kCases[] = {
        {"empty name", "", "no folder named"},
        {"an image", image.string(), "exists and is not empty"},
        {"a folder with a file", folder.string(), "exists and is not empty"},
        {"a file", file.string(), "is a file, not a folder"},
        {"an empty file", emptyFile.string(), "is a file, not a folder"},
    };
    // Taken once all targets exist and before the first run. It covers the whole test folder, so a
    // file written beside the target is noticed too.
    const auto before = HostTree(dir_);
    // The program starts in this folder, so an empty name taken as a path would mean this place.
    // The folder holds a file, and the comparison after each run would show anything added to it.
    CurrentFolder inside(current);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunDevsim({"new", c.target});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(HostTree(dir_) == before);
    }
    // Made after the loop, because a new folder would make the tree differ from the one recorded
    // before.
    fs::create_directories(dir_ / "vacant");
    EXPECT_EQ(RunDevsim({"new", (dir_ / "vacant").string()}).code, 0) << "an empty folder takes an image";
    EXPECT_TRUE(fs::is_regular_file(dir_ / "vacant" / "device.json"));
}

TEST_F(DevsimRuns, EveryCommandHasHelpWithTheExitCodes) {
    // The first element names its type in full, since the element type of the list cannot be
    // deduced from nested braces. The others are then converted to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"new", "--help"},
                                          {"ls", "--help"},
                                          {"reg", "--help"},
                                          {"db", "--help"},
                                          {"job", "--help"},
                                          {"boot", "--help"},
                                          {"edit", "--help"}}) {
        RunResult r = RunDevsim(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
        // The last text has a line break in it because the help wraps there. A change in the width
        // or wording of the help that moves the break makes this test fail.
        for (const char* code : {"Exit codes: 0 done", "1 the job or command failed", "2 bad arguments",
                                 "3 done with\nwarnings"})
            EXPECT_NE(r.out.find(code), std::string::npos) << args[0] << " lacks \"" << code << "\":\n"
                                                           << r.out;
    }
}

} // namespace
