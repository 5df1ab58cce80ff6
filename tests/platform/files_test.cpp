#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sim::files::Volume;
using vt::test::FindEntry;
using vt::test::PutPhoneFile;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The template image's capacities.
constexpr uint64_t kStoreCapacity = 67108864;
constexpr uint64_t kCardCapacity = 268435456;

class FilesTest : public vt::test::ImageTest {
  protected:
    // The file's bytes as the host holds them: a second reading, not through the layer.
    std::string HostBytes(const fs::path& relative) { return vt::test::ReadHost(HostPath(relative)); }
    // Bytes that the host's files in one of the image's folders take up.
    uint64_t HostUsed(const char* folder) {
        uint64_t total = 0;
        for (auto& e : fs::recursive_directory_iterator(image / folder))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    }
};

// Names of the entries a pattern finds, or the error FindFirstFileW fails with as "error N".
std::vector<std::string> List(const std::u16string& pattern) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
    std::vector<std::string> names;
    do
        names.push_back(sim::ToUtf8(d.cFileName));
    while (FindNextFileW(h, &d));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
}

uint64_t Ft(FILETIME ft) {
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// ---- Paths ------------------------------------------------------------------------------------------

TEST_F(FilesTest, PathsThatCouldLeaveTheImageAreInvalidNames) {
    const std::u16string bad[] = {
        u"\\..\\escape.txt",
        u"..\\escape.txt",
        u"\\Temp\\..\\..\\escape.txt",
        u"\\.\\escape.txt",
        u"\\Temp\\.",
        u"\\\\escape.txt",
        u"\\Temp\\\\escape.txt",
        u"\\Temp/../../escape.txt",
        u"/escape.txt",
        u"\\Temp\\a*b.txt",
        u"\\Temp\\x\x01y",
    };
    for (const auto& path : bad) {
        SCOPED_TRACE(sim::ToUtf8(path));
        SetLastError(0);
        EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
        EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
        EXPECT_FALSE(MoveFileW(u"\\Temp", path.c_str()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    }
    // A NUL inside a path (possible through the host interface, which takes lengths) is refused too.
    EXPECT_FALSE(sim::files::HostPath(std::u16string_view(u"\\Temp\0\\..\\x", 11)));
    EXPECT_FALSE(fs::exists(image / "escape.txt"));
    EXPECT_FALSE(fs::exists(image.parent_path() / "escape.txt"));
    EXPECT_EQ(List(u"\\..\\*"), std::vector<std::string>{"error 123"});
}

TEST_F(FilesTest, SymbolicLinksInTheImageAreNeitherSeenNorFollowed) {
    fs::path outside = vt::test::MakeTempDir("outside");
    vt::test::WriteHost(outside / "secret.txt", "keep");
    fs::create_directory_symlink(outside, image / "store" / "Linked");
    fs::create_symlink(outside / "secret.txt", image / "store" / "secret.txt");
    sim::files::Refresh();

    EXPECT_EQ(GetFileAttributesW(u"\\Linked"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"\\Linked\\secret.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(List(u"\\*"), (std::vector<std::string>{"Application Data", "miniSDｶｰﾄﾞ", "My Documents",
                                                      "Temp", "Windows"}));
    // Creating over a link the phone cannot see fails instead of writing through it.
    EXPECT_EQ(CreateFileW(u"\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CreateDirectoryW(u"\\Linked", nullptr));

    // A folder the layer has indexed, swapped for a link on the host: nothing is made, changed or deleted
    // through it.
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\secret.txt", "mine"));
    ASSERT_EQ(List(u"\\Temp\\*"), std::vector<std::string>{"secret.txt"});
    fs::remove_all(image / "store" / "Temp");
    fs::create_directory_symlink(outside, image / "store" / "Temp");
    EXPECT_EQ(CreateFileW(u"\\Temp\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(u"\\Temp\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CreateDirectoryW(u"\\Temp\\newdir", nullptr));
    EXPECT_FALSE(DeleteFileW(u"\\Temp\\secret.txt"));
    EXPECT_FALSE(MoveFileW(u"\\Temp\\secret.txt", u"\\secret2.txt"));

    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), {}),
              std::vector<fs::path>{outside / "secret.txt"});
    EXPECT_EQ(vt::test::ReadHost(outside / "secret.txt"), "keep");
    fs::remove_all(outside);
}

TEST_F(FilesTest, NamesMatchWithoutCaseAndComeBackAsStored) {
    ASSERT_TRUE(PutPhoneFile(u"\\My Documents\\Ｆｕｌｌ幅Ａ.txt", "1"));
    ASSERT_TRUE(PutPhoneFile(u"\\My Documents\\ÄrgerΣ.TXT", "22"));
    struct Case {
        std::u16string asked, stored;
    } cases[] = {
        {u"\\my documents\\ｆｕｌｌ幅ａ.TXT", u"Ｆｕｌｌ幅Ａ.txt"},
        {u"MY DOCUMENTS\\äRGERσ.txt", u"ÄrgerΣ.TXT"}, // no leading backslash: the same file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.asked));
        EXPECT_EQ(GetFileAttributesW(c.asked.c_str()), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(sim::ToUtf8(FindEntry(c.asked).cFileName), sim::ToUtf8(c.stored));
    }
    // The host holds the stored names byte for byte.
    EXPECT_EQ(HostBytes("store/My Documents/Ｆｕｌｌ幅Ａ.txt"), "1");
    EXPECT_EQ(HostBytes("store/My Documents/ÄrgerΣ.TXT"), "22");
    // Another case of an existing name is the same entry, not a second one.
    EXPECT_EQ(CreateFileW(u"\\MY DOCUMENTS\\ärgerσ.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    // The card folder resolves in any case to the card.
    EXPECT_EQ(sim::files::HostPath(u"\\MINISDｶｰﾄﾞ\\cebackup"), image / "card" / "CEBACKUP");
    // A rename that changes only the case keeps the entry and takes the new spelling.
    EXPECT_TRUE(MoveFileW(u"\\My Documents\\ärgerσ.txt", u"\\My Documents\\ärgerσ.txt"));
    EXPECT_EQ(List(u"\\My Documents\\*.txt"), (std::vector<std::string>{"ärgerσ.txt", "Ｆｕｌｌ幅Ａ.txt"}));
    EXPECT_EQ(HostBytes("store/My Documents/ärgerσ.txt"), "22");
}

TEST_F(FilesTest, TheCardFolderIsAMountedVolumeThatCannotBeRemoved) {
    WIN32_FIND_DATAW d = FindEntry(u"\\miniSDｶｰﾄﾞ");
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_MOUNTED_VOLUME);
    EXPECT_EQ(GetFileAttributesW(u"\\miniSDｶｰﾄﾞ"), 0x110u);
    EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(RemoveDirectoryW(u"\\miniSDｶｰﾄﾞ"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileW(u"\\miniSDｶｰﾄﾞ", u"\\Card2"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"\\miniSDｶｰﾄﾞ"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(u"\\miniSDｶｰﾄﾞ", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(List(u"\\miniSDｶｰﾄﾞ\\*.*"), std::vector<std::string>{"CEBACKUP"});
}

// ---- Enumeration ------------------------------------------------------------------------------------

TEST_F(FilesTest, PatternsMatchWithoutCaseInFoldedNameOrder) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\w", nullptr));
    for (const char16_t* name :
         {u"b.txt", u"A.TXT", u"c", u"ab.dat", u"über.txt", u"Zeta.Txt", u"a.b.c", u"Ｚ.txt", u"😀.txt"})
        ASSERT_TRUE(PutPhoneFile(std::u16string(u"\\Temp\\w\\") + name, "x"));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\w\\Sub", nullptr));
    using V = std::vector<std::string>;
    // Code point order: "ü" (U+00FC) < "Ｚ" (U+FF5A) < "😀" (U+1F600), though UTF-16 units order the last two
    // the other way.
    const V all = {"a.b.c", "A.TXT",    "ab.dat",   "b.txt",  "c",
                   "Sub",   "Zeta.Txt", "über.txt", "Ｚ.txt", "😀.txt"};
    struct Case {
        std::u16string pattern;
        V names;
    } cases[] = {
        {u"*.*", all},
        {u"*", all},
        {u"*.TXT", {"A.TXT", "b.txt", "Zeta.Txt", "über.txt", "Ｚ.txt", "😀.txt"}},
        {u"?.txt", {"A.TXT", "b.txt", "Ｚ.txt", "😀.txt"}},
        {u"a*", {"a.b.c", "A.TXT", "ab.dat"}},
        {u"*b*", {"a.b.c", "ab.dat", "b.txt", "Sub", "über.txt"}},
        {u"c.*", {"c"}},
        {u"C", {"c"}},
        {u"sub", {"Sub"}},
        {u"*.zip", {"error 2"}},
        {u"nothing", {"error 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.pattern));
        EXPECT_EQ(List(u"\\Temp\\w\\" + c.pattern), c.names);
    }
    EXPECT_EQ(List(u"\\Temp\\missing\\*.*"), V{"error 3"});
    EXPECT_EQ(List(u"\\Temp\\w\\c\\*"), V{"error 3"});
}

// Names that share a long prefix are ordered by their first differing code point, wherever it lies; and
// every one of them is found by its own name afterwards.
TEST_F(FilesTest, NamesWithALongCommonPrefixKeepCodePointOrder) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\p", nullptr));
    const std::u16string stem = u"Report-2024-";
    // By units the last two would swap: U+FF5A is above the surrogates that spell U+1F600.
    const std::vector<std::u16string> suffixes = {u"a", u"a.txt", u"ab", u"B", u"ü", u"Ｚ", u"😀", u"😀x"};
    for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it)
        ASSERT_TRUE(PutPhoneFile(u"\\Temp\\p\\" + stem + *it, "x"));
    std::vector<std::string> expected;
    for (const auto& suffix : suffixes)
        expected.push_back(sim::ToUtf8(stem + suffix));
    EXPECT_EQ(List(u"\\Temp\\p\\*"), expected);
    for (const auto& suffix : suffixes) {
        SCOPED_TRACE(sim::ToUtf8(suffix));
        EXPECT_EQ(List(u"\\Temp\\p\\" + stem + suffix), std::vector<std::string>{sim::ToUtf8(stem + suffix)});
    }
}

// A "*" and a plain tail match where the tail ends the name at a whole character: never the second half
// of a surrogate pair.
TEST_F(FilesTest, AStarAndAPlainTailMatchTheNamesEndAtWholeCharacters) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\t", nullptr));
    for (const char16_t* name : {u".txt", u"a.TXT", u"b.txt.bak", u"x😀", u"😀😀"})
        ASSERT_TRUE(PutPhoneFile(std::u16string(u"\\Temp\\t\\") + name, "x"));
    using V = std::vector<std::string>;
    struct Case {
        std::u16string pattern;
        V names;
    } cases[] = {
        {u"*.txt", {".txt", "a.TXT"}},
        {u"*.Txt.BAK", {"b.txt.bak"}},
        {u"*😀", {"x😀", "😀😀"}},
        {u"*\xDE00", {"error 2"}}, // the low half of U+1F600 alone
        {u"*x😀", {"x😀"}},
        {u"*😀😀😀", {"error 2"}}, // longer than every name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.pattern));
        EXPECT_EQ(List(u"\\Temp\\t\\" + c.pattern), c.names);
    }
}

// Host names the phone cannot spell stay invisible, and of host names that differ only in case the phone
// sees one, the same one whichever order the host lists them in: the lowest by its bytes.
TEST_F(FilesTest, HostNamesThatDifferOnlyInCaseShowAsOneAndUnspellableOnesNotAtAll) {
    const fs::path folder = image / "store" / "Temp" / "h";
    fs::create_directories(folder);
    const std::string names[] = {"readme.txt", "Readme.TXT",  "README.txt", "äpfel.txt",
                                 "Äpfel.txt",  "ÜBER.dat",    "plain.bin",  "a*b",
                                 "q?",         "back\\slash", "ctl\x01",    "ü*x"};
    for (const std::string& name : names)
        vt::test::WriteHost(folder / name, name);
    sim::files::Refresh();
    EXPECT_EQ(List(u"\\Temp\\h\\*"),
              (std::vector<std::string>{"plain.bin", "README.txt", "Äpfel.txt", "ÜBER.dat"}));
    struct Case {
        std::u16string asked;
        std::string host;
    } cases[] = {{u"\\Temp\\h\\readme.TXT", "README.txt"}, {u"\\Temp\\h\\ÄPFEL.txt", "Äpfel.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(sim::files::HostPath(c.asked), folder / c.host);
        HANDLE h =
            CreateFileW(c.asked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char bytes[32] = {};
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, bytes, sizeof bytes, &got, nullptr));
        EXPECT_EQ(std::string(bytes, got), c.host);
        CloseHandle(h);
    }
}

TEST_F(FilesTest, FindDataReportsWhatTheHostHolds) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\data.bin", std::string(1234, 'q')));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\folder", nullptr));
    struct stat st;
    ASSERT_EQ(stat((image / "store/Temp/data.bin").c_str(), &st), 0);
    WIN32_FIND_DATAW d = FindEntry(u"\\Temp\\data.bin");
    EXPECT_EQ(d.nFileSizeLow, 1234u);
    EXPECT_EQ(d.nFileSizeHigh, 0u);
    EXPECT_EQ(d.dwOID, DWORD(st.st_ino));
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    uint64_t hostMtime =
        uint64_t(st.st_mtim.tv_sec) * 10000000 + uint64_t(st.st_mtim.tv_nsec) / 100 + 116444736000000000ull;
    EXPECT_EQ(Ft(d.ftLastWriteTime), hostMtime);
    WIN32_FIND_DATAW f = FindEntry(u"\\Temp\\folder");
    EXPECT_EQ(f.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(f.nFileSizeLow, 0u);
}

// ---- Handles ----------------------------------------------------------------------------------------

TEST_F(FilesTest, CreationDispositionsOnExistingAndMissingFiles) {
    struct Case {
        DWORD creation;
        bool exists;
        bool opens;
        DWORD lastError;
        DWORD sizeAfter; // of the file after the call; ~0u: no file
    } cases[] = {
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 3},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {OPEN_EXISTING, true, true, 0, 3},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 3},
        {TRUNCATE_EXISTING, true, true, 0, 0},
        {CREATE_NEW, false, true, 0, 0},
        {CREATE_ALWAYS, false, true, 0, 0},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ~0u},
        {OPEN_ALWAYS, false, true, 0, 0},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ~0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "creation " << c.creation << (c.exists ? " existing" : " missing"));
        DeleteFileW(u"\\Temp\\f");
        if (c.exists) {
            ASSERT_TRUE(PutPhoneFile(u"\\Temp\\f", "abc"));
        }
        SetLastError(12345);
        HANDLE h = CreateFileW(u"\\Temp\\f", GENERIC_WRITE, 0, nullptr, c.creation, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        std::error_code ec;
        auto size = fs::file_size(image / "store/Temp/f", ec);
        EXPECT_EQ(ec ? ~0u : DWORD(size), c.sizeAfter);
    }
    EXPECT_EQ(CreateFileW(u"\\Temp", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileW(u"\\Nowhere\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, ReadWriteAndSeekWorkAtTheHandlesOwnPosition) {
    HANDLE w = CreateFileW(u"\\Temp\\p", kRW, kShareRW, nullptr, CREATE_NEW, 0, nullptr);
    HANDLE r = INVALID_HANDLE_VALUE;
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(w, "0123456789", 10, &n, nullptr));
    r = CreateFileW(u"\\Temp\\p", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(r, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123");
    EXPECT_EQ(SetFilePointer(w, -3, nullptr, FILE_END), 7u);
    ASSERT_TRUE(WriteFile(w, "ABCDE", 5, &n, nullptr)); // overwrites 3, grows by 2
    ASSERT_TRUE(ReadFile(r, buf, 16, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "456ABCDE");
    ASSERT_TRUE(ReadFile(r, buf, 16, &n, nullptr));
    EXPECT_EQ(n, 0u); // at the end
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(r, &high), 12u);
    EXPECT_EQ(SetFilePointer(r, 2, nullptr, FILE_CURRENT), 14u);

    // 64-bit positions go through the high word; a result below zero is refused and moves nothing.
    LONG hi = 1;
    EXPECT_EQ(SetFilePointer(r, 5, &hi, FILE_BEGIN), 5u);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(SetFilePointer(r, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER); // does not fit 32 bits
    hi = -1;
    EXPECT_EQ(SetFilePointer(r, -1, &hi, FILE_CURRENT), 4u);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(SetFilePointer(r, -20, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    hi = 0;
    EXPECT_EQ(SetFilePointer(r, 0, &hi, FILE_CURRENT), 4u);
    EXPECT_EQ(hi, 1);

    // A handle opened for reading cannot write, and the other way round.
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(r));
    EXPECT_TRUE(FlushFileBuffers(w));
    EXPECT_TRUE(CloseHandle(w));
    EXPECT_EQ(HostBytes("store/Temp/p"), "0123456ABCDE");
    EXPECT_FALSE(ReadFile(r, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, RunsOfSmallAndLargeReadsAndSeeksReturnTheFilesBytes) {
    // Every byte differs from its neighbours, so a read from a wrong place shows. The last steps are large
    // reads with small ones behind them, within, across and past the bytes a large read brings along, up
    // to and past the end of the file.
    std::string bytes(40000, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 7 % 251);
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\runs", bytes));
    const struct {
        int64_t seek; // -1: go on from where the last read ended
        DWORD length;
    } steps[] = {
        {-1, 4},       {-1, 30}, {-1, 9000},    {-1, 4},     {-1, 100},     {16380, 8},
        {-1, 8},       {5, 4},   {-1, 4},       {-1, 20000}, {-1, 4},       {39990, 4},
        {-1, 20},      {-1, 4},  {3, 16384},    {-1, 2},     {32760, 16},   {-1, 8192},
        {-1, 8192},    {0, 1},   {20000, 4},    {39996, 8},  {0, 9000},     {-1, 700},
        {-1, 9000},    {-1, 4},  {-1, 24},      {-1, 30},    {30000, 9500}, {-1, 600},
        {35000, 9000}, {-1, 4},  {31000, 8500}, {-1, 504},   {-1, 8},       {-1, 4},
    };
    const struct {
        const char* name;
        std::function<HANDLE()> open;
    } handles[] = {
        {"reading, not sharing writing",
         [] {
             return CreateFileW(u"\\Temp\\runs", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
         }},
        {"reading, sharing writing",
         [] {
             return CreateFileW(u"\\Temp\\runs", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
         }},
        {"reading and writing",
         [] { return CreateFileW(u"\\Temp\\runs", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr); }},
        {"host file", [this] { return sim::OpenHostFile(HostPath("store/Temp/runs"), false, false); }},
    };
    for (const auto& h : handles) {
        SCOPED_TRACE(h.name);
        HANDLE file = h.open();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        size_t pos = 0;
        for (const auto& step : steps) {
            if (step.seek >= 0) {
                pos = size_t(step.seek);
                ASSERT_EQ(SetFilePointer(file, LONG(step.seek), nullptr, FILE_BEGIN), DWORD(pos));
            }
            SCOPED_TRACE(testing::Message() << step.length << " bytes at " << pos);
            std::string buffer(step.length, '?');
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(file, buffer.data(), step.length, &got, nullptr));
            const std::string expected = pos < bytes.size() ? bytes.substr(pos, step.length) : "";
            EXPECT_EQ(buffer.substr(0, got), expected);
            pos += got;
            EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), DWORD(pos));
        }
        EXPECT_TRUE(CloseHandle(file));
    }
}

TEST_F(FilesTest, LargeReadsReturnTheFilesBytesWhereverTheBufferLies) {
    // The buffer's place against the file's pages decides how the bytes are copied; each place gets the
    // same bytes, also where the read runs into the end of the file.
    std::string bytes(70000, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 7 % 251);
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\big", bytes));
    std::vector<char> room(4096 + 65536 + 4096);
    const uintptr_t base = (reinterpret_cast<uintptr_t>(room.data()) + 4095) & ~uintptr_t(4095);
    for (const DWORD at : {0u, 5u, 4100u, 40000u}) {
        for (const size_t distance :
             {size_t(0), size_t(1), size_t(3), size_t(31), size_t(32), size_t(63), size_t(64), size_t(200)}) {
            SCOPED_TRACE(testing::Message()
                         << "at " << at << ", " << distance << " bytes past the file's page");
            char* buffer = reinterpret_cast<char*>(base + (at + distance) % 4096);
            HANDLE h = CreateFileW(u"\\Temp\\big", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_EQ(SetFilePointer(h, LONG(at), nullptr, FILE_BEGIN), at);
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(h, buffer, 65536, &got, nullptr));
            const std::string expected = bytes.substr(at, 65536);
            EXPECT_EQ(std::string(buffer, got), expected);
            EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), DWORD(at + expected.size()));
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

TEST_F(FilesTest, BytesAWriterGathersReachTheHostBeforeAnythingSeesThem) {
    // A writer that shares nothing gathers what it appends past the file's first MiB; every way of looking
    // at the file, and every change of it but an append, finds all bytes written so far in their order.
    constexpr DWORD kPiece = 65536;
    std::string bytes(kPiece * 20 + 300, 0); // 20 pieces and a short one: past the first MiB
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 7 % 251);
    const FILETIME stamp = {0x2A3B4C00, 0x01D2F3A4};
    const struct {
        const char* name;
        std::function<void(HANDLE, std::string&)> then; // what is done next; adjusts the expected bytes
        bool hostAtOnce;                                // the host holds the bytes before the close
        bool stamped = false;                           // the last-write time is `stamp` after it
    } cases[] = {
        {"read back through the handle",
         [](HANDLE h, std::string& expected) {
             ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
             std::string got(expected.size() + 10, '?');
             DWORD n = 0;
             ASSERT_TRUE(ReadFile(h, got.data(), DWORD(got.size()), &n, nullptr));
             EXPECT_EQ(got.substr(0, n), expected);
         },
         true},
        {"flushed", [](HANDLE h, std::string&) { EXPECT_TRUE(FlushFileBuffers(h)); }, true},
        {"cut short",
         [](HANDLE h, std::string& expected) {
             const DWORD end = (1u << 20) + 10;
             ASSERT_EQ(SetFilePointer(h, LONG(end), nullptr, FILE_BEGIN), end);
             EXPECT_TRUE(SetEndOfFile(h));
             expected.resize(end);
         },
         true},
        {"overwritten near its start",
         [](HANDLE h, std::string& expected) {
             ASSERT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
             DWORD n = 0;
             EXPECT_TRUE(WriteFile(h, "XYZ", 3, &n, nullptr));
             expected.replace(5, 3, "XYZ");
         },
         true},
        {"its write time set",
         [&stamp](HANDLE h, std::string&) {
             EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &stamp));
             FILETIME written = {};
             EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
             EXPECT_EQ(Ft(written), Ft(stamp));
         },
         true, true},
        {"refused a piece that does not fit",
         [](HANDLE h, std::string&) {
             ASSERT_TRUE(sim::files::SetFreeBytes(Volume::Store, 1000));
             std::string piece(kPiece, 'n');
             DWORD n = 99;
             EXPECT_FALSE(WriteFile(h, piece.data(), kPiece, &n, nullptr));
             EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
             EXPECT_EQ(n, 0u);
             EXPECT_EQ(sim::files::FreeBytes(Volume::Store), 1000u);
         },
         false},
        {"only closed", [](HANDLE, std::string&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = CreateFileW(u"\\Temp\\gathered", kRW, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const uint64_t freeBefore = sim::files::FreeBytes(Volume::Store);
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            const DWORD n = DWORD(std::min<size_t>(kPiece, bytes.size() - at));
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(h, bytes.data() + at, n, &written, nullptr));
            ASSERT_EQ(written, n);
        }
        // Size and space are those of every write at once.
        EXPECT_EQ(GetFileSize(h, nullptr), DWORD(bytes.size()));
        EXPECT_EQ(FindEntry(u"\\Temp\\gathered").nFileSizeLow, DWORD(bytes.size()));
        EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore - bytes.size());
        std::string expected = bytes;
        c.then(h, expected);
        if (c.hostAtOnce) {
            EXPECT_EQ(HostBytes("store/Temp/gathered"), expected);
        }
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(HostBytes("store/Temp/gathered"), expected);
        if (c.stamped) {
            EXPECT_EQ(Ft(FindEntry(u"\\Temp\\gathered").ftLastWriteTime), Ft(stamp));
        }
        ASSERT_TRUE(sim::files::SetFreeBytes(Volume::Store, 64ull << 20));
        ASSERT_TRUE(DeleteFileW(u"\\Temp\\gathered"));
    }
}

TEST_F(FilesTest, GatheredBytesTheHostRefusesFailTheWriteOrTheCloseThatHandsThemOver) {
    // The host refuses to let a file grow past a limit (EFBIG instead of the signal).
    struct Limit {
        rlimit saved{};
        sighandler_t handler;
        explicit Limit(rlim_t bytes) : handler(signal(SIGXFSZ, SIG_IGN)) {
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit limit = saved;
            limit.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~Limit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, handler);
        }
    };
    constexpr DWORD kPiece = 65536;
    const std::string piece(kPiece, 'g');
    auto write = [&](HANDLE h, int pieces) {
        for (int i = 0; i < pieces; i++) {
            DWORD n = 0;
            if (!WriteFile(h, piece.data(), kPiece, &n, nullptr)) return i;
        }
        return pieces;
    };
    const uint64_t freeBefore = sim::files::FreeBytes(Volume::Store);
    {
        // A close that hands over the last gathered run.
        HANDLE h = CreateFileW(u"\\Temp\\refused", kRW, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(write(h, 20), 20); // the first MiB on the host, four pieces gathered
        Limit limit(1u << 20);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
        EXPECT_NE(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << "the handle was open";
    }
    EXPECT_EQ(HostBytes("store/Temp/refused").size(), size_t(1) << 20) << "the run is not on the host";
    EXPECT_EQ(FindEntry(u"\\Temp\\refused").nFileSizeLow, DWORD(1) << 20);
    EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore - (1u << 20));
    {
        // A write that fills the gathered block and so hands it over.
        HANDLE h = CreateFileW(u"\\Temp\\refused", kRW, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Limit limit(3u << 19);
        EXPECT_EQ(write(h, 40), 31) << "the write that completes the second MiB fails";
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(HostBytes("store/Temp/refused").size(), size_t(1) << 20);
    EXPECT_EQ(FindEntry(u"\\Temp\\refused").nFileSizeLow, DWORD(1) << 20);
    ASSERT_TRUE(DeleteFileW(u"\\Temp\\refused"));
    EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore);
}

TEST_F(FilesTest, AReaderThatSharesWritingSeesEveryWriteBetweenItsReads) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\shared", std::string(20000, 'o')));
    HANDLE r = CreateFileW(u"\\Temp\\shared", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE w = CreateFileW(u"\\Temp\\shared", kRW, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char buf[8];
    DWORD n;
    for (int i = 0; i < 3; i++) // small reads in a row, as a backup's records are read
        ASSERT_TRUE(ReadFile(r, buf, 4, &n, nullptr));
    EXPECT_EQ(SetFilePointer(w, 100, nullptr, FILE_BEGIN), 100u);
    ASSERT_TRUE(WriteFile(w, "new!", 4, &n, nullptr));
    EXPECT_EQ(SetFilePointer(r, 98, nullptr, FILE_BEGIN), 98u);
    ASSERT_TRUE(ReadFile(r, buf, 8, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "oonew!oo");
    EXPECT_TRUE(CloseHandle(w));
    EXPECT_TRUE(CloseHandle(r));
}

TEST_F(FilesTest, AHandleClosedOnAnotherThreadIsRefusedWhereItWasInUse) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\closed", "abcdef"));
    HANDLE h =
        CreateFileW(u"\\Temp\\closed", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[3];
    DWORD n = 0;
    for (int i = 0; i < 2; i++) // calls in a row on one handle, as a file is read
        ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    std::thread([h] { EXPECT_TRUE(CloseHandle(h)); }).join();
    EXPECT_FALSE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The close ended the open file: nothing holds it against an open that shares nothing.
    HANDLE w = CreateFileW(u"\\Temp\\closed", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(w));
}

TEST_F(FilesTest, ShareModesAreCheckedBetweenOpenHandles) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\s", "x"));
    constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        DWORD access1, share1, access2, share2;
        bool secondOpens;
    } cases[] = {
        {R, SR, R, SR, true},           {R, SR, W, SR | SW, false}, // the first does not share writing
        {W, SR | SW, R, SR, false},     // a writer is there and the second does not share writing
        {W, SR | SW, R, SR | SW, true}, // how a copy opens a file that is being written
        {W, 0, R, SR | SW, false},      {R, SR | SW, W, SR, true},  {R | W, SR | SW, R | W, SR | SW, true},
        {0, 0, R | W, 0, true}, // opens for neither reading nor writing take no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        HANDLE a = CreateFileW(u"\\Temp\\s", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        HANDLE b = CreateFileW(u"\\Temp\\s", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
        if (b == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        }
        EXPECT_FALSE(DeleteFileW(u"\\Temp\\s"));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
        CloseHandle(a);
    }
    EXPECT_TRUE(DeleteFileW(u"\\Temp\\s")); // every handle is gone
}

TEST_F(FilesTest, AFileTheSystemHoldsOpenCanBeCopiedAndMovedButNotProbedOrDeleted) {
    ASSERT_TRUE(PutPhoneFile(u"\\pim.vol", "volume-bytes"));
    sim::DeviceConfig()["processes"] = nlohmann::json::parse(R"([
        {"name": "filesys.exe", "id": 7, "openFiles": [{"path": "\\pim.vol", "access": "rw", "share": "rw"}]},
        {"name": "reader.exe", "id": 8, "openFiles": [{"path": "\\Windows\\lock.dat", "access": "r", "share": ""}]}
    ])");
    sim::SaveDeviceConfig();
    ASSERT_TRUE(PutPhoneFile(u"\\Windows\\lock.dat", "L"));
    Reboot();

    // The backup's readability probe.
    EXPECT_EQ(CreateFileW(u"\\pim.vol", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(CopyFileW(u"\\pim.vol", u"\\pim.vol2", TRUE));
    EXPECT_EQ(HostBytes("store/pim.vol2"), "volume-bytes");
    EXPECT_FALSE(DeleteFileW(u"\\pim.vol"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // A file held without any sharing cannot even be read or copied.
    EXPECT_EQ(CreateFileW(u"\\Windows\\lock.dat", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CopyFileW(u"\\Windows\\lock.dat", u"\\Temp\\lock.dat", FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));

    // The restore's swap: the held file moves away under its holder and a handle opened before.
    HANDLE before = CreateFileW(u"\\pim.vol", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileW(u"\\pim.vol", u"\\pim.vol3"));
    EXPECT_TRUE(MoveFileW(u"\\pim.vol2", u"\\pim.vol"));
    char buf[32];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(before, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "volume-bytes");
    CloseHandle(before);
    EXPECT_EQ(CreateFileW(u"\\pim.vol3", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE); // still held
    EXPECT_FALSE(DeleteFileW(u"\\pim.vol3"));
    HANDLE fresh =
        CreateFileW(u"\\pim.vol", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(fresh, INVALID_HANDLE_VALUE); // the new one is not
    CloseHandle(fresh);

    // When the process ends its files are free; the next boot holds whatever is at the path then.
    sim::files::ReleaseProcessFiles(7);
    EXPECT_TRUE(DeleteFileW(u"\\pim.vol3"));
    Reboot();
    EXPECT_EQ(CreateFileW(u"\\pim.vol", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
}

TEST_F(FilesTest, WritesThroughAHandleFollowTheFileAcrossAMove) {
    HANDLE h = CreateFileW(u"\\Temp\\old.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\old.txt", u"\\My Documents\\new.txt"));
    ASSERT_TRUE(WriteFile(h, "def", 3, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(HostBytes("store/My Documents/new.txt"), "abcdef");
    EXPECT_FALSE(fs::exists(image / "store/Temp/old.txt"));
}

// Folders the layer has worked in keep a descriptor; after a folder (or one above it) moves or goes, its
// old name must lead nowhere, and a folder made again under that name must be the new one.
TEST_F(FilesTest, FoldersMovedRemovedOrMadeAgainAreFoundByTheirNewNames) {
    auto opens = [](const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return error;
    };
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Outer", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Outer\\In", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Outer\\In\\f.txt", "first"));
    ASSERT_EQ(opens(u"\\Temp\\Outer\\In\\f.txt"), 0u);

    ASSERT_TRUE(MoveFileW(u"\\Temp\\Outer", u"\\Temp\\Moved"));
    EXPECT_EQ(opens(u"\\Temp\\Outer\\In\\f.txt"), DWORD(ERROR_PATH_NOT_FOUND));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Moved\\In\\f.txt", "moved"));
    EXPECT_EQ(HostBytes("store/Temp/Moved/In/f.txt"), "moved");

    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Outer", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Outer\\In", nullptr));
    EXPECT_EQ(opens(u"\\Temp\\Outer\\In\\f.txt"), DWORD(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Outer\\In\\f.txt", "again"));
    EXPECT_EQ(HostBytes("store/Temp/Outer/In/f.txt"), "again");
    EXPECT_EQ(HostBytes("store/Temp/Moved/In/f.txt"), "moved");

    ASSERT_TRUE(DeleteFileW(u"\\Temp\\Moved\\In\\f.txt"));
    ASSERT_TRUE(RemoveDirectoryW(u"\\Temp\\Moved\\In"));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Moved\\In", nullptr));
    EXPECT_EQ(opens(u"\\Temp\\Moved\\In\\f.txt"), DWORD(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Moved\\In\\g.txt", "g"));
    EXPECT_EQ(HostBytes("store/Temp/Moved/In/g.txt"), "g");

    // More folders than the layer keeps descriptors for, with a search open in the first of them: the
    // search goes on and every file is still found where it is.
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Outer\\In\\h.txt", "h"));
    WIN32_FIND_DATAW d;
    HANDLE find = FindFirstFileW(u"\\Temp\\Outer\\In\\*", &d);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::string> seen{sim::ToUtf8(d.cFileName)};
    for (int i = 0; i < 100; ++i) {
        std::u16string folder = u"\\Temp\\d" + sim::FromUtf8(std::to_string(i));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        ASSERT_TRUE(PutPhoneFile(folder + u"\\x", std::to_string(i)));
    }
    while (FindNextFileW(find, &d))
        seen.push_back(sim::ToUtf8(d.cFileName));
    FindClose(find);
    EXPECT_EQ(seen, (std::vector<std::string>{"f.txt", "h.txt"}));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        std::u16string file = u"\\Temp\\d" + sim::FromUtf8(std::to_string(i)) + u"\\x";
        ASSERT_EQ(opens(file), 0u);
        EXPECT_EQ(HostBytes("store/Temp/d" + std::to_string(i) + "/x"), std::to_string(i));
    }
}

// The same path text, asked again after its folders changed, leads to what they hold now: after a move
// that changes only the folder's case (the stored case comes back), and after a change on the host that
// Refresh makes known.
TEST_F(FilesTest, APathAskedAgainAfterItsFoldersChangedLeadsToTheirNewContents) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\Box", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Box\\f.txt", "first"));
    ASSERT_EQ(vt::test::ReadPhoneFile(u"\\Temp\\Box\\f.txt"), "first");
    ASSERT_TRUE(MoveFileW(u"\\Temp\\Box", u"\\Temp\\BOX"));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\Box\\g.txt", "second"));
    EXPECT_EQ(HostBytes("store/Temp/BOX/g.txt"), "second");
    EXPECT_EQ(List(u"\\Temp\\B*"), (std::vector<std::string>{"BOX"}));

    ASSERT_EQ(vt::test::ReadPhoneFile(u"\\Temp\\Box\\f.txt"), "first");
    fs::rename(HostPath("store/Temp/BOX"), HostPath("store/Temp/Old"));
    fs::create_directory(HostPath("store/Temp/Box"));
    { std::ofstream(HostPath("store/Temp/Box/f.txt")) << "host"; }
    sim::files::Refresh();
    EXPECT_EQ(vt::test::ReadPhoneFile(u"\\Temp\\Box\\f.txt"), "host");
    EXPECT_EQ(vt::test::ReadPhoneFile(u"\\Temp\\Old\\f.txt"), "first");
}

// A walk over more folders than the layer keeps indexes of: every folder it comes back to is read again,
// with what the walk changed in it.
TEST_F(FilesTest, AWalkOverMoreFoldersThanTheLayerKeepsIndexesOfFindsEveryFileAgain) {
    constexpr int kFolders = 100;
    auto folder = [](int i) { return u"\\Temp\\w" + sim::FromUtf8(std::to_string(i)); };
    for (int i = 0; i < kFolders; ++i) {
        ASSERT_TRUE(CreateDirectoryW(folder(i).c_str(), nullptr));
        ASSERT_TRUE(PutPhoneFile(folder(i) + u"\\f", std::to_string(i)));
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFolders; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(List(folder(i) + u"\\*"), (std::vector<std::string>{round == 0 ? "f" : "g"}));
            ASSERT_EQ(vt::test::ReadPhoneFile(folder(i) + (round == 0 ? u"\\f" : u"\\g")), std::to_string(i));
            if (round == 0) {
                ASSERT_TRUE(MoveFileW((folder(i) + u"\\f").c_str(), (folder(i) + u"\\g").c_str()));
            }
        }
    }
    ASSERT_TRUE(DeleteFileW((folder(0) + u"\\g").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(folder(0).c_str()));
    EXPECT_EQ(List(folder(0) + u"\\*"), (std::vector<std::string>{"error 3"}));
}

// A folder that was only listed keeps that listing for the next search, until a change through the layer:
// then the next search shows the change, and a search begun before it goes on with what it began with,
// leaving out what has gone since.
TEST_F(FilesTest, ASearchAfterChangesToAListedFolderShowsThem) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\c", nullptr));
    for (const char16_t* name : {u"\\Temp\\c\\a", u"\\Temp\\c\\b", u"\\Temp\\x"})
        ASSERT_TRUE(PutPhoneFile(name, "x"));
    sim::files::Refresh(); // no index loaded: the searches below list the host
    using V = std::vector<std::string>;
    ASSERT_EQ(List(u"\\Temp\\c\\*"), (V{"a", "b"}));
    WIN32_FIND_DATAW d;
    HANDLE early = FindFirstFileW(u"\\Temp\\c\\*", &d);
    ASSERT_NE(early, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::ToUtf8(d.cFileName), "a");
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\c\\C", "x"));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\c\\b", u"\\Temp\\c\\d"));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\x", u"\\Temp\\c\\e"));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\c\\f", nullptr));
    ASSERT_TRUE(DeleteFileW(u"\\Temp\\c\\a"));
    EXPECT_EQ(List(u"\\Temp\\c\\*"), (V{"C", "d", "e", "f"}));
    EXPECT_EQ(List(u"\\Temp\\c\\?"), (V{"C", "d", "e", "f"}));
    EXPECT_FALSE(FindNextFileW(early, &d)); // "b" has gone
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(early));
}

// A listing notes what it saw of each file, and opens for reading use it: every change through the
// layer after the listing must still show in the next open's size and bytes.
TEST_F(FilesTest, AFileChangedAfterItsFolderWasListedOpensWithWhatItHoldsNow) {
    const std::u16string file = u"\\Temp\\L\\f.txt", other = u"\\Temp\\L\\other.txt";
    auto write = [](const std::u16string& path, DWORD creation, bool atEnd, const char* bytes) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        if (atEnd) SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD n = 0;
        bool ok = WriteFile(h, bytes, DWORD(strlen(bytes)), &n, nullptr);
        return CloseHandle(h) && ok;
    };
    const struct {
        const char* change;
        std::function<bool()> apply;
        std::string now;
    } cases[] = {
        {"grown through a handle", [&] { return write(file, OPEN_EXISTING, true, " and more"); },
         "listed and more"},
        {"emptied and written again", [&] { return write(file, CREATE_ALWAYS, false, "new"); }, "new"},
        {"cut short",
         [&] {
             HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             SetFilePointer(h, 2, nullptr, FILE_BEGIN);
             bool ok = SetEndOfFile(h);
             return CloseHandle(h) && ok;
         },
         "li"},
        {"deleted and made again",
         [&] { return DeleteFileW(file.c_str()) && write(file, CREATE_NEW, false, "again"); }, "again"},
        {"replaced by a move",
         [&] { return DeleteFileW(file.c_str()) && MoveFileW(other.c_str(), file.c_str()); },
         "the other one"},
        {"replaced by a copy", [&] { return CopyFileW(other.c_str(), file.c_str(), FALSE); },
         "the other one"},
        {"its folder moved away and another put in its place",
         [&] {
             return MoveFileW(u"\\Temp\\L", u"\\Temp\\Gone") && CreateDirectoryW(u"\\Temp\\L", nullptr) &&
                    write(file, CREATE_NEW, false, "elsewhere");
         },
         "elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        fs::remove_all(image / "store/Temp/L");
        fs::remove_all(image / "store/Temp/Gone");
        sim::files::Refresh();
        ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\L", nullptr));
        ASSERT_TRUE(PutPhoneFile(file, "listed"));
        ASSERT_TRUE(PutPhoneFile(other, "the other one"));
        ASSERT_EQ(List(u"\\Temp\\L\\*"), (std::vector<std::string>{"f.txt", "other.txt"}));
        ASSERT_TRUE(c.apply());
        HANDLE h =
            CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(h, nullptr), DWORD(c.now.size()));
        std::string bytes(64, '\0');
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr));
        EXPECT_EQ(bytes.substr(0, n), c.now);
        CloseHandle(h);
        // Deleting it frees what it holds now.
        const uint64_t used = sim::files::UsedBytes(Volume::Store);
        ASSERT_TRUE(DeleteFileW(file.c_str()));
        EXPECT_EQ(sim::files::UsedBytes(Volume::Store), used - c.now.size());
    }
}

// A handle opened for reading reaches its host file only when it first reads: by then the file may have
// moved, and the handle must still read that file, not whatever its first name leads to.
TEST_F(FilesTest, AReadHandleReadsItsOwnFileAfterTheFileOrItsFolderMoved) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\A", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\A\\f.txt", "first"));
    ASSERT_EQ(List(u"\\Temp\\A\\*"), std::vector<std::string>{"f.txt"});
    HANDLE h =
        CreateFileW(u"\\Temp\\A\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(u"\\Temp\\A\\f.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\A\\f.txt", u"\\Temp\\A\\g.txt"));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\A", u"\\Temp\\B"));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\A", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\A\\f.txt", "an impostor"));
    char bytes[32] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, bytes, sizeof bytes, &n, nullptr));
    EXPECT_EQ(std::string(bytes, n), "first");
    FILETIME written{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_NE(Ft(written), 0u);
    CloseHandle(h);
}

// Reads a handle's whole file from its start.
std::string ReadAll(HANDLE h) {
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0) return "error " + std::to_string(GetLastError());
    char bytes[64];
    DWORD n = 0;
    if (!ReadFile(h, bytes, sizeof bytes, &n, nullptr)) return "error " + std::to_string(GetLastError());
    return std::string(bytes, n);
}

// Far more handles than the table starts with room for, open at once and closed in a scattered order:
// each keeps leading to its own file, a closed one leads nowhere, and values are never given out again.
TEST_F(FilesTest, ManyHandlesOpenAtOnceLeadToTheirOwnFilesUntilClosed) {
    const size_t handlesBefore = sim::OpenHandleCount();
    constexpr int kFiles = 50, kEach = 13;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(PutPhoneFile(u"\\Temp\\h" + sim::FromUtf8(std::to_string(i)), std::to_string(i)));
    struct Open {
        HANDLE handle;
        int file;
        bool closed = false;
    };
    std::vector<Open> opens;
    std::set<uintptr_t> values;
    for (int k = 0; k < kEach; ++k) {
        for (int i = 0; i < kFiles; ++i) {
            const std::u16string path = u"\\Temp\\h" + sim::FromUtf8(std::to_string(i));
            HANDLE h =
                CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            const auto value = reinterpret_cast<uintptr_t>(h);
            EXPECT_EQ(value % 4, 0u);
            EXPECT_TRUE(values.insert(value).second);
            opens.push_back({h, i});
        }
    }
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore + opens.size());
    // Every seventh, then every third, then the rest from the newest back.
    for (int step : {7, 3, 1}) {
        for (size_t j = opens.size(); j-- > 0;) {
            if (opens[j].closed || j % step != 0) continue;
            ASSERT_TRUE(CloseHandle(opens[j].handle));
            opens[j].closed = true;
        }
        for (const Open& o : opens) {
            if (o.closed) {
                EXPECT_EQ(GetFileSize(o.handle, nullptr), INVALID_FILE_SIZE);
                EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
            } else {
                EXPECT_EQ(ReadAll(o.handle), std::to_string(o.file));
            }
        }
        EXPECT_FALSE(CloseHandle(opens[step].handle));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
    HANDLE later =
        CreateFileW(u"\\Temp\\h0", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(later, INVALID_HANDLE_VALUE);
    EXPECT_GT(reinterpret_cast<uintptr_t>(later), *values.rbegin());
    EXPECT_TRUE(CloseHandle(later));
}

// Handles and files opened after others closed start as new ones: nothing of a writer (its position,
// the bytes it gathered, its time stamp, its file) reaches a reader opened after it, and the writer's
// bytes and time are on the host.
TEST_F(FilesTest, AnOpenAfterOthersClosedInheritsNothingOfThem) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\r.txt", "0123456789"));
    const std::string bigWrite(3 << 19, 'w'); // beyond the first block: gathered behind the writes
    const FILETIME stamp = {0x12345600, 0x01D00000};
    const auto readerTime = fs::last_write_time(HostPath("store/Temp/r.txt"));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::u16string written = u"\\Temp\\w" + sim::FromUtf8(std::to_string(round % 3));
        HANDLE w = CreateFileW(written.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(w, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(w, bigWrite.data(), DWORD(bigWrite.size()), &n, nullptr));
        if (round % 2 == 0) {
            ASSERT_TRUE(SetFileTime(w, nullptr, nullptr, &stamp));
        }
        ASSERT_TRUE(WriteFile(w, "tail", 4, &n, nullptr));
        ASSERT_TRUE(CloseHandle(w));
        EXPECT_EQ(fs::file_size(HostPath("store/Temp/w" + std::to_string(round % 3))), bigWrite.size() + 4);

        HANDLE r =
            CreateFileW(u"\\Temp\\r.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(r, INVALID_HANDLE_VALUE);
        EXPECT_EQ(SetFilePointer(r, 0, nullptr, FILE_CURRENT), 0u);
        EXPECT_EQ(GetFileSize(r, nullptr), 10u);
        char bytes[4] = {};
        ASSERT_TRUE(ReadFile(r, bytes, 3, &n, nullptr));
        EXPECT_EQ(std::string(bytes, n), "012");
        EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        FILETIME readTime{};
        ASSERT_TRUE(GetFileTime(r, nullptr, nullptr, &readTime));
        EXPECT_NE(Ft(readTime), Ft(stamp));
        ASSERT_TRUE(CloseHandle(r));
    }
    EXPECT_EQ(HostBytes("store/Temp/r.txt"), "0123456789");
    EXPECT_EQ(fs::last_write_time(HostPath("store/Temp/r.txt")), readerTime);
}

// A walk's calls name a folder's files one after another; what the layer remembers of the last one it
// found must not outlive a change of the folder.
TEST_F(FilesTest, FilesOfAFolderResolveRightWhileItsEntriesComeAndGo) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\D", nullptr));
    for (const char* name : {"a", "b", "c", "d"})
        ASSERT_TRUE(PutPhoneFile(u"\\Temp\\D\\" + sim::FromUtf8(name), name));
    // Opened below by paths in another case than its host name.
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\D\\MiXed.TXT", "mixed"));
    auto open = [](const char16_t* path) {
        return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    auto read = [&](const char16_t* path) {
        HANDLE h = open(path);
        if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
        std::string bytes = ReadAll(h);
        CloseHandle(h);
        return bytes;
    };
    EXPECT_EQ(read(u"\\Temp\\D\\b"), "b");
    ASSERT_TRUE(DeleteFileW(u"\\Temp\\D\\b")); // the entry found last goes
    EXPECT_EQ(read(u"\\Temp\\D\\c"), "c");
    EXPECT_EQ(read(u"\\Temp\\D\\b"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\D\\b", "b again"));
    EXPECT_EQ(read(u"\\Temp\\D\\b"), "b again");
    EXPECT_EQ(read(u"\\Temp\\D\\mixed.txt"), "mixed");

    // Handles opened before their first read, then the folder or the folder resolved last changes.
    HANDLE a = open(u"\\Temp\\D\\a");
    HANDLE c = open(u"\\Temp\\D\\c");
    HANDLE d = open(u"\\Temp\\D\\d");
    HANDLE mixed = open(u"\\Temp\\D\\MIXED.txt");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_NE(d, INVALID_HANDLE_VALUE);
    ASSERT_NE(mixed, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(mixed), "mixed");
    ASSERT_TRUE(MoveFileW(u"\\Temp\\D\\c", u"\\Temp\\D\\c2"));
    EXPECT_EQ(ReadAll(c), "c");
    EXPECT_EQ(read(u"\\Temp\\r-none"), "error " + std::to_string(ERROR_FILE_NOT_FOUND)); // another folder
    EXPECT_EQ(ReadAll(a), "a");
    ASSERT_TRUE(DeleteFileW(u"\\Temp\\D\\b"));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\D\\e", "e"));
    EXPECT_EQ(ReadAll(d), "d");
    for (HANDLE h : {a, c, d, mixed})
        EXPECT_TRUE(CloseHandle(h));
}

// The used bytes at boot come from a walk that shares a large tree's folders out among threads: every
// file is counted once, links and what they lead to not at all.
TEST_F(FilesTest, TheBootCountsEveryFileOfALargeTreeOnce) {
    const uint64_t base = sim::files::UsedBytes(Volume::Store);
    fs::path outside = vt::test::MakeTempDir("outside");
    vt::test::WriteHost(outside / "big", std::string(100000, 'x'));
    uint64_t added = 0;
    for (int i = 0; i < 40; ++i) {
        fs::path folder = image / "store/Temp" / ("t" + std::to_string(i % 8)) / ("d" + std::to_string(i));
        fs::create_directories(folder / "inner");
        vt::test::WriteHost(folder / "a", std::string(size_t(i), 'a'));
        vt::test::WriteHost(folder / "inner" / "b", std::string(size_t(1000 + i), 'b'));
        added += size_t(i) + 1000 + i;
    }
    fs::create_symlink(outside / "big", image / "store/Temp/t0/link");
    fs::create_directory_symlink(outside, image / "store/Temp/t1/linked");
    Reboot();
    EXPECT_EQ(sim::files::UsedBytes(Volume::Store), base + added);
    fs::remove_all(outside);
}

// Each folder waiting to be counted holds a descriptor: a folder of hundreds of folders is still counted
// whole under a small descriptor limit.
TEST_F(FilesTest, TheBootCountsAFolderOfManyFoldersWithinFewDescriptors) {
    const uint64_t base = sim::files::UsedBytes(Volume::Store);
    uint64_t added = 0;
    for (int i = 0; i < 600; ++i) {
        const fs::path folder = image / "store/Temp/wide" / ("f" + std::to_string(i));
        fs::create_directories(folder);
        vt::test::WriteHost(folder / "x", std::string(size_t(i) + 1, 'w'));
        added += size_t(i) + 1;
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Reboot();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(sim::files::UsedBytes(Volume::Store), base + added);
}

// ---- Attributes -------------------------------------------------------------------------------------

TEST_F(FilesTest, ReadOnlyAndInRomFilesRefuseChange) {
    struct Case {
        const char* what;
        void (*mark)(const char16_t* path);
        DWORD reported;
    } cases[] = {
        {"read-only", [](const char16_t* p) { SetFileAttributesW(p, FILE_ATTRIBUTE_READONLY); },
         FILE_ATTRIBUTE_READONLY},
        {"in ROM", [](const char16_t* p) { sim::files::SetRawAttributes(p, FILE_ATTRIBUTE_INROM); },
         FILE_ATTRIBUTE_INROM},
    };
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\other", "other"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char16_t* p = u"\\Windows\\locked.dll";
        ASSERT_TRUE(PutPhoneFile(p, "rom"));
        c.mark(p);
        EXPECT_EQ(GetFileAttributesW(p), c.reported);
        for (DWORD creation : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
            EXPECT_EQ(CreateFileW(p, GENERIC_WRITE, 0, nullptr, creation, 0, nullptr), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        }
        EXPECT_FALSE(DeleteFileW(p));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(CopyFileW(u"\\Temp\\other", p, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        HANDLE r = CreateFileW(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(r, INVALID_HANDLE_VALUE);
        CloseHandle(r);
        EXPECT_EQ(HostBytes("store/Windows/locked.dll"), "rom");
        // The phone can clear read-only, but not the in-ROM mark.
        EXPECT_TRUE(SetFileAttributesW(p, FILE_ATTRIBUTE_NORMAL));
        if (c.reported == FILE_ATTRIBUTE_INROM) {
            EXPECT_EQ(GetFileAttributesW(p), FILE_ATTRIBUTE_INROM);
            EXPECT_FALSE(MoveFileW(p, u"\\Windows\\moved.dll"));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
            sim::files::SetRawAttributes(p, 0);
        }
        EXPECT_TRUE(DeleteFileW(p));
    }
    // Directory, in-ROM and mounted bits are not the caller's to set.
    EXPECT_TRUE(SetFileAttributesW(u"\\Temp\\other", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_INROM |
                                                         FILE_ATTRIBUTE_MOUNTED_VOLUME |
                                                         FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(u"\\Temp\\other"), FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(FilesTest, AttributesFollowAMoveSurviveARebootAndGoWithTheFile) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\box", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\box\\a", "a"));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\b", "b"));
    ASSERT_TRUE(SetFileAttributesW(u"\\Temp\\box\\a", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetFileAttributesW(u"\\Temp\\b", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW(u"\\Temp\\box", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(MoveFileW(u"\\Temp\\box", u"\\My Documents\\Box2")); // a folder, with what is inside
    ASSERT_TRUE(MoveFileW(u"\\Temp\\b", u"\\miniSDｶｰﾄﾞ\\b"));        // across volumes: copied, then deleted
    Reboot();
    EXPECT_EQ(GetFileAttributesW(u"\\My Documents\\Box2"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(GetFileAttributesW(u"\\my documents\\box2\\A"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(u"\\miniSDｶｰﾄﾞ\\b"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(HostBytes("card/b"), "b");
    EXPECT_EQ(GetFileAttributesW(u"\\Temp\\b"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"\\Temp\\box\\a"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // Deleted with the file: a new file of that name starts plain.
    ASSERT_TRUE(SetFileAttributesW(u"\\My Documents\\Box2\\a", FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileW(u"\\My Documents\\Box2\\a"));
    ASSERT_TRUE(PutPhoneFile(u"\\My Documents\\Box2\\a", "new"));
    EXPECT_EQ(GetFileAttributesW(u"\\My Documents\\Box2\\a"), FILE_ATTRIBUTE_NORMAL);
    Reboot();

    // A change not yet written by a program's end is lost with the power.
    ASSERT_TRUE(SetFileAttributesW(u"\\My Documents\\Box2\\a", FILE_ATTRIBUTE_HIDDEN));
    sim::PowerLoss();
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
    EXPECT_EQ(GetFileAttributesW(u"\\My Documents\\Box2\\a"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, NewWritesTakeTheSimulatedClockAndSetFileTimeHolds) {
    Sleep(3600 * 1000); // an hour of virtual time, so the phone's clock differs from the host's
    uint64_t now = Ft(sim::clock::NowFileTime());
    HANDLE h = CreateFileW(u"\\Temp\\t", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "1", 1, &n, nullptr));
    FILETIME written;
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_EQ(Ft(written), now);
    CloseHandle(h);
    EXPECT_EQ(Ft(FindEntry(u"\\Temp\\t").ftLastWriteTime), now);

    // The restore's order: write, set the recorded time, close.
    const FILETIME recorded{0x12345670u, 0x01D00000u};
    h = CreateFileW(u"\\Temp\\t", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(WriteFile(h, "2", 1, &n, nullptr));
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &recorded));
    CloseHandle(h);
    EXPECT_EQ(Ft(FindEntry(u"\\Temp\\t").ftLastWriteTime), Ft(recorded));
    // Copies carry the time along.
    ASSERT_TRUE(CopyFileW(u"\\Temp\\t", u"\\Temp\\t2", FALSE));
    EXPECT_EQ(Ft(FindEntry(u"\\Temp\\t2").ftLastWriteTime), Ft(recorded));
    struct stat st;
    ASSERT_EQ(stat((image / "store/Temp/t2").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_mtim.tv_sec) * 10000000 + uint64_t(st.st_mtim.tv_nsec) / 100 +
                  116444736000000000ull,
              Ft(recorded));
}

// A file made or emptied and not written keeps the phone's time of that open on the host, whether its
// handle is closed or still open when the phone shuts down or loses power.
TEST_F(FilesTest, FilesMadeWithoutWritesKeepThePhonesTimeOfMaking) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\old", "old"));
    enum class End { Close, Shutdown, PowerLoss };
    struct Case {
        const char* what;
        const char16_t* path;
        DWORD creation;
        End end;
    } cases[] = {
        {"made, closed", u"\\Temp\\a", CREATE_NEW, End::Close},
        {"emptied, closed", u"\\Temp\\old", CREATE_ALWAYS, End::Close},
        {"made, open at shutdown", u"\\Temp\\b", CREATE_NEW, End::Shutdown},
        {"emptied, open at power loss", u"\\Temp\\old", TRUNCATE_EXISTING, End::PowerLoss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sleep(3600 * 1000); // the phone's clock an hour further from the host's each time
        uint64_t now = Ft(sim::clock::NowFileTime());
        HANDLE h = CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, c.creation, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME written;
        ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
        EXPECT_EQ(Ft(written), now);
        if (c.end == End::Close) {
            CloseHandle(h);
        } else {
            if (c.end == End::Shutdown) sim::Shutdown();
            if (c.end == End::PowerLoss) sim::PowerLoss();
            std::string error;
            ASSERT_TRUE(sim::Boot(image, &error)) << error;
        }
        fs::path host = *sim::files::HostPath(c.path);
        struct stat st;
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_mtim.tv_sec) * 10000000 + uint64_t(st.st_mtim.tv_nsec) / 100 +
                      116444736000000000ull,
                  now);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(Ft(FindEntry(c.path).ftLastWriteTime), now);
    }
}

// ---- Space ------------------------------------------------------------------------------------------

TEST_F(FilesTest, AWriteThatDoesNotFitWritesNothing) {
    ASSERT_TRUE(sim::files::SetFreeBytes(Volume::Store, 1000));
    HANDLE h = CreateFileW(u"\\Temp\\big", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string chunk(600, 'z');
    DWORD n = 99;
    EXPECT_TRUE(WriteFile(h, chunk.data(), 600, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, chunk.data(), 600, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fs::file_size(image / "store/Temp/big"), 600u);
    EXPECT_EQ(sim::files::FreeBytes(Volume::Store), 400u);
    EXPECT_TRUE(WriteFile(h, chunk.data(), 400, &n, nullptr)); // exactly what is left
    EXPECT_EQ(sim::files::FreeBytes(Volume::Store), 0u);
    // Overwriting in place needs no space; growing by SetEndOfFile does.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(h, "head", 4, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 1001, nullptr, FILE_BEGIN), 1001u);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    CloseHandle(h);
    EXPECT_EQ(fs::file_size(image / "store/Temp/big"), 1000u);
    EXPECT_EQ(HostBytes("store/Temp/big").substr(0, 6), "headzz");
    // A copy is refused before it writes anything.
    EXPECT_FALSE(CopyFileW(u"\\Temp\\big", u"\\Temp\\big2", FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_FALSE(fs::exists(image / "store/Temp/big2"));
    // Space that frees up is there for the next write.
    ASSERT_TRUE(sim::files::SetCapacity(Volume::Store, kStoreCapacity));
    EXPECT_TRUE(CopyFileW(u"\\Temp\\big", u"\\Temp\\big2", FALSE));
}

TEST_F(FilesTest, FreeSpaceFollowsFilesAsTheyGrowShrinkMoveAndGo) {
    const uint64_t storeBase = HostUsed("store"), cardBase = HostUsed("card");
    auto storeFree = [] {
        ULARGE_INTEGER free{}, total{}, totalFree{};
        EXPECT_TRUE(GetDiskFreeSpaceExW(nullptr, &free, &total, &totalFree));
        EXPECT_EQ(total.QuadPart, kStoreCapacity);
        EXPECT_EQ(free.QuadPart, totalFree.QuadPart);
        STORE_INFORMATION si{};
        EXPECT_TRUE(GetStoreInformation(&si));
        EXPECT_EQ(si.dwStoreSize, kStoreCapacity);
        EXPECT_EQ(si.dwFreeSize, free.QuadPart);
        return free.QuadPart;
    };
    EXPECT_EQ(storeFree(), kStoreCapacity - storeBase);
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\g", std::string(10000, 'g')));
    EXPECT_EQ(storeFree(), kStoreCapacity - storeBase - 10000);
    HANDLE h = CreateFileW(u"\\Temp\\g", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFilePointer(h, 4000, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    EXPECT_EQ(storeFree(), kStoreCapacity - storeBase - 4000);
    EXPECT_EQ(HostUsed("store"), storeBase + 4000);
    ASSERT_TRUE(MoveFileW(u"\\Temp\\g", u"\\miniSDｶｰﾄﾞ\\g"));
    EXPECT_EQ(storeFree(), kStoreCapacity - storeBase);
    EXPECT_EQ(sim::files::UsedBytes(Volume::Card), cardBase + 4000);
    ASSERT_TRUE(DeleteFileW(u"\\miniSDｶｰﾄﾞ\\g"));
    EXPECT_EQ(sim::files::UsedBytes(Volume::Card), cardBase);
    // What the next boot counts agrees with what was kept up to date.
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\h", std::string(777, 'h')));
    uint64_t before = storeFree();
    Reboot();
    EXPECT_EQ(storeFree(), before);
}

TEST_F(FilesTest, FreeSpaceIsAnsweredForAPathThatDoesNotExist) {
    ASSERT_TRUE(PutPhoneFile(u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\old.BK1", std::string(5000, 'b')));
    struct Case {
        std::u16string path;
        uint64_t total, free;
    } cases[] = {
        {u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\TM20_070102_030405.BK1", kCardCapacity, kCardCapacity - 5000},
        {u"miniSDｶｰﾄﾞ\\no\\such\\folder", kCardCapacity, kCardCapacity - 5000},
        {u"\\MINISDｶｰﾄﾞ", kCardCapacity, kCardCapacity - 5000},
        {u"\\Nowhere\\x.BK1", kStoreCapacity, kStoreCapacity - HostUsed("store")},
        {u"", kStoreCapacity, kStoreCapacity - HostUsed("store")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.path));
        ULARGE_INTEGER free{}, total{};
        ASSERT_TRUE(GetDiskFreeSpaceExW(c.path.c_str(), &free, &total, nullptr));
        EXPECT_EQ(total.QuadPart, c.total);
        EXPECT_EQ(free.QuadPart, c.free);
    }
}

// ---- Copy, move, delete, folders ------------------------------------------------------------------------

TEST_F(FilesTest, CopyMoveDeleteAndFoldersReportTheirErrors) {
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\a", "a"));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\b", "b"));
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\d", nullptr));
    ASSERT_TRUE(PutPhoneFile(u"\\Temp\\d\\in", "in"));
    struct Case {
        const char* what;
        BOOL (*call)();
        DWORD error;
    } cases[] = {
        {"move onto an existing file", [] { return MoveFileW(u"\\Temp\\a", u"\\Temp\\B"); },
         ERROR_ALREADY_EXISTS},
        {"move across volumes onto an existing file",
         [] { return MoveFileW(u"\\Temp\\a", u"\\miniSDｶｰﾄﾞ\\CEBACKUP"); }, ERROR_ALREADY_EXISTS},
        {"move of a missing file", [] { return MoveFileW(u"\\Temp\\zz", u"\\Temp\\yy"); },
         ERROR_FILE_NOT_FOUND},
        {"move into a missing folder", [] { return MoveFileW(u"\\Temp\\a", u"\\Temp\\no\\a"); },
         ERROR_PATH_NOT_FOUND},
        {"move of a folder into itself", [] { return MoveFileW(u"\\Temp\\d", u"\\Temp\\d\\e"); },
         ERROR_ACCESS_DENIED},
        {"move of a folder to the card", [] { return MoveFileW(u"\\Temp\\d", u"\\miniSDｶｰﾄﾞ\\d"); },
         ERROR_ACCESS_DENIED},
        {"copy that must not replace", [] { return CopyFileW(u"\\Temp\\a", u"\\Temp\\b", TRUE); },
         ERROR_FILE_EXISTS},
        {"copy of a missing file", [] { return CopyFileW(u"\\Temp\\zz", u"\\Temp\\c", FALSE); },
         ERROR_FILE_NOT_FOUND},
        {"copy of a folder", [] { return CopyFileW(u"\\Temp\\d", u"\\Temp\\c", FALSE); },
         ERROR_ACCESS_DENIED},
        {"delete of a missing file", [] { return DeleteFileW(u"\\Temp\\zz"); }, ERROR_FILE_NOT_FOUND},
        {"delete in a missing folder", [] { return DeleteFileW(u"\\Temp\\no\\zz"); }, ERROR_PATH_NOT_FOUND},
        {"delete of a folder", [] { return DeleteFileW(u"\\Temp\\d"); }, ERROR_ACCESS_DENIED},
        {"folder that exists", [] { return CreateDirectoryW(u"\\temp\\D", nullptr); }, ERROR_ALREADY_EXISTS},
        {"folder over a file", [] { return CreateDirectoryW(u"\\Temp\\a", nullptr); }, ERROR_ALREADY_EXISTS},
        {"folder in a missing folder", [] { return CreateDirectoryW(u"\\Temp\\no\\d", nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"remove of a folder with entries", [] { return RemoveDirectoryW(u"\\Temp\\d"); },
         ERROR_DIR_NOT_EMPTY},
        {"remove of a file", [] { return RemoveDirectoryW(u"\\Temp\\a"); }, ERROR_DIRECTORY},
        {"remove of the root", [] { return RemoveDirectoryW(u"\\"); }, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(List(u"\\Temp\\*"), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(HostBytes("store/Temp/a"), "a");

    // And what succeeds.
    EXPECT_TRUE(CopyFileW(u"\\Temp\\a", u"\\Temp\\b", FALSE));
    EXPECT_EQ(HostBytes("store/Temp/b"), "a");
    EXPECT_TRUE(MoveFileW(u"\\Temp\\d", u"\\My Documents\\d2"));
    EXPECT_EQ(HostBytes("store/My Documents/d2/in"), "in");
    EXPECT_TRUE(DeleteFileW(u"\\My Documents\\d2\\in"));
    EXPECT_TRUE(RemoveDirectoryW(u"\\My Documents\\d2\\"));
    EXPECT_FALSE(fs::exists(image / "store/My Documents/d2"));
}

// ---- Without an image -------------------------------------------------------------------------------

TEST_F(FilesTest, HostFilesWorkWithoutAnImageAndPhonePathsFailCleanly) {
    fs::path dir = vt::test::MakeTempDir("hostfile");
    sim::Shutdown();
    HANDLE h = sim::OpenHostFile(dir / "out.BK1", true, true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buf[16];
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);
    EXPECT_TRUE(CloseHandle(h));
    h = sim::OpenHostFile(dir / "out.BK1", false, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(sim::OpenHostFile(dir / "missing", false, false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(CreateFileW(u"\\Temp\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    EXPECT_EQ(GetFileAttributesW(u"\\Temp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(List(u"\\*.*"), std::vector<std::string>{"error 21"});
    ULARGE_INTEGER free;
    EXPECT_FALSE(GetDiskFreeSpaceExW(nullptr, &free, nullptr, nullptr));
    EXPECT_FALSE(DeleteFileW(u"\\Temp\\x"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    fs::remove_all(dir);
}

} // namespace
