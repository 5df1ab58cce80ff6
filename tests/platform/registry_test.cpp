/*
 * Exercises the registry calls on a simulated device: enumeration order, name matching, buffer
 * sizes, what lasts over a boot or a power loss, injected faults and the export text. The helpers
 * wrap the raw calls and check their results, so that a test mostly changes a key and compares
 * lists of names or bytes. Handles from Create and Open close themselves. Tests that restart the
 * device let their keys go out of scope first and open them again afterwards, so what they read
 * then has come through the boot.
 */
#include "platform/registry.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using RegistryTest = vt::test::ImageTest;
using vt::test::Bytes;
using vt::test::Dword;
using vt::test::Sz;

// Lets a unique_ptr own a key handle: HKEY is a pointer to HKEY__, and the deleter is not called
// for null. Predefined roots such as HKEY_CURRENT_USER are passed raw and are not wrapped.
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<HKEY__, KeyCloser>;

// Creates the key with any missing parents, or opens it if it exists; disposition tells which. A
// caller that drops the result closes the handle at the end of the statement, which is enough when
// the key only has to exist.
Key Create(HKEY parent, const char16_t* path, const char16_t* keyClass = nullptr,
           DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    LONG e = RegCreateKeyExW(parent, path, 0, const_cast<LPWSTR>(keyClass), REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, disposition);
    EXPECT_EQ(e, ERROR_SUCCESS) << sim::ToUtf8(path);
    return Key(key);
}

Key Open(HKEY parent, const char16_t* path, LONG expected = ERROR_SUCCESS) {
    // Starts from a value that is not null, so that an expected failure also proves that the call
    // itself cleared the handle.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(parent, path, 0, KEY_ALL_ACCESS, &key), expected) << sim::ToUtf8(path);
    if (expected != ERROR_SUCCESS) {
        EXPECT_EQ(key, nullptr);
    }
    return Key(expected == ERROR_SUCCESS ? key : nullptr);
}

// A null name sets the key's default value. The size is in bytes and is taken from data as it
// stands, so a string needs its terminator in there already.
void Set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // The length goes in as the room with the terminator and comes back as the length without
        // it, so it is set anew on each pass.
        DWORD length = 256;
        LONG e = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(e, ERROR_SUCCESS);
        // An unexpected error is reported once and ends the walk; going on could repeat it without
        // end, since only ERROR_NO_MORE_ITEMS stops the loop otherwise.
        if (e != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Walks the values as SubkeyNames walks the subkeys. The default value shows up as an empty name.
std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        LONG e = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(e, ERROR_SUCCESS);
        if (e != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Returns exactly the bytes the call reported, terminators included, for data of up to 512 bytes.
// Anything larger fails the check.
Bytes Query(HKEY key, const char16_t* name, DWORD* type = nullptr) {
    BYTE data[512];
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data, &size), ERROR_SUCCESS);
    return Bytes(data, data + size);
}

using Names = std::vector<std::u16string>;

TEST_F(RegistryTest, SubkeysAndValuesEnumerateNewestFirstAndSettingKeepsThePlace) {
    Key key = Create(HKEY_CURRENT_USER, u"Software\\Order");
    for (auto name : {u"Alpha", u"Beta", u"Gamma"})
        Create(key.get(), name);
    for (auto name : {u"x", u"y", u"z"})
        Set(key.get(), name, REG_DWORD, Dword(1));
    EXPECT_EQ(SubkeyNames(key.get()), (Names{u"Gamma", u"Beta", u"Alpha"}));
    EXPECT_EQ(ValueNames(key.get()), (Names{u"z", u"y", u"x"}));

    // "x" is the oldest value and so the last in the list. New data of another type and size must
    // not bring it to the front.
    Set(key.get(), u"x", REG_SZ, Sz(u"longer data than before"));
    EXPECT_EQ(ValueNames(key.get()), (Names{u"z", u"y", u"x"}));

    // A deletion in the middle closes the gap; a new entry goes in front.
    EXPECT_EQ(RegDeleteValueW(key.get(), u"y"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key.get(), u"Beta"), ERROR_SUCCESS);
    Set(key.get(), u"w", REG_DWORD, Dword(2));
    Create(key.get(), u"Delta");
    EXPECT_EQ(ValueNames(key.get()), (Names{u"w", u"z", u"x"}));
    EXPECT_EQ(SubkeyNames(key.get()), (Names{u"Delta", u"Gamma", u"Alpha"}));
}

TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubkeysAndTakesItsValues) {
    // This handle stays open on purpose while the key is deleted, for the checks on a deleted key
    // further down.
    Key parent = Create(HKEY_CURRENT_USER, u"Doomed");
    Set(parent.get(), u"v", REG_DWORD, Dword(7));
    Create(parent.get(), u"Child");
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), ERROR_ACCESS_DENIED);
    // The refused deletion must have left the child in place; Open checks that it can still be
    // found.
    Open(HKEY_CURRENT_USER, u"Doomed\\Child");

    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), ERROR_FILE_NOT_FOUND);
    Open(HKEY_CURRENT_USER, u"Doomed", ERROR_FILE_NOT_FOUND);

    // The handle still open on the deleted key answers that the key is gone, and closes cleanly.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(parent.get(), u"v", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(parent.get(), u"v", 0, REG_DWORD, Dword(1).data(), 4), ERROR_KEY_DELETED);
    // release() hands the handle over, so KeyCloser does not close it a second time when parent
    // goes out of scope.
    EXPECT_EQ(RegCloseKey(parent.release()), ERROR_SUCCESS);

    DWORD disposition = 0;
    // The same path must now give a new key, not the old one revived: the value "v" set at the
    // start may not reappear.
    Key again = Create(HKEY_CURRENT_USER, u"Doomed", nullptr, &disposition);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(ValueNames(again.get()).empty());
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirStoredCase) {
    DWORD disposition = 0;
    Key made = Create(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", nullptr, &disposition);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    Key same = Create(HKEY_CURRENT_USER, u"software\\Talmo\\ROVPHONELIB", nullptr, &disposition);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    Set(made.get(), u"RsSuspendRadio", REG_DWORD, Dword(1));
    // Written through the second handle and in another case, this must replace the data of the one
    // value and keep the name as first stored, which the next two checks read back from either
    // side.
    Set(same.get(), u"RSSUSPENDRADIO", REG_DWORD, Dword(0));
    EXPECT_EQ(ValueNames(made.get()), (Names{u"RsSuspendRadio"}));
    EXPECT_EQ(Query(same.get(), u"rssuspendradio"), Dword(0));

    Key software = Open(HKEY_CURRENT_USER, u"SOFTWARE");
    EXPECT_EQ(SubkeyNames(software.get()), (Names{u"TALMO"}));
    // Folding is Unicode's, not ASCII's.
    Create(HKEY_CURRENT_USER, u"Ärger\\ΣΟΦΊΑ");
    Open(HKEY_CURRENT_USER, u"ärger\\σοφία");
}

// Short and long lists of names (a key of a few entries and one of many are found in different ways):
// each entry is found in any case, before and after a reboot, setting or creating it again in another
// case keeps one entry in its place, and a deletion in another case takes exactly that entry.
TEST_F(RegistryTest, FoldedNamesFindTheirEntryInShortAndLongLists) {
    for (int count : {1, 8, 9, 40}) {
        SCOPED_TRACE(count);
        const std::u16string path = u"Software\\Lists\\N" + sim::FromUtf8(std::to_string(count));
        Names stored, upper;
        // Entries 2, 5, 8 and so on get the accented name, so the list of one is all ASCII while
        // the longer ones mix both kinds.
        for (int i = 0; i < count; ++i) {
            // Every third name is not ASCII, so that both ways of comparing names are taken.
            const std::u16string base = i % 3 == 2 ? u"Ärger" : u"Entry";
            stored.push_back(base + sim::FromUtf8(std::to_string(i)));
            upper.push_back((i % 3 == 2 ? u"ÄRGER" : u"ENTRY") + sim::FromUtf8(std::to_string(i)));
        }
        {
            Key key = Create(HKEY_CURRENT_USER, path.c_str());
            for (const auto& name : stored) {
                Create(key.get(), name.c_str());
                Set(key.get(), name.c_str(), REG_DWORD, Dword(1));
            }
            // The second pass writes 2 over the 1 of the first, so the queries after the reboot
            // show that the upper-case names reached the existing values. The lists must keep the
            // spelling and order of the first pass.
            for (const auto& name : upper) {
                DWORD disposition = 0;
                Create(key.get(), name.c_str(), nullptr, &disposition);
                EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY)) << sim::ToUtf8(name);
                Set(key.get(), name.c_str(), REG_DWORD, Dword(2));
            }
            const Names newestFirst(stored.rbegin(), stored.rend());
            EXPECT_EQ(SubkeyNames(key.get()), newestFirst);
            EXPECT_EQ(ValueNames(key.get()), newestFirst);
        }
        Reboot();
        Key key = Open(HKEY_CURRENT_USER, path.c_str());
        for (const auto& name : upper) {
            Open(key.get(), name.c_str());
            EXPECT_EQ(Query(key.get(), name.c_str()), Dword(2)) << sim::ToUtf8(name);
        }
        // For counts of 1, 8, 9 and 40 this is entry 0, 4, 4 and 20. The single entry leaves empty
        // lists behind, and at 40 the deleted name is one of the accented ones.
        const size_t middle = stored.size() / 2;
        EXPECT_EQ(RegDeleteValueW(key.get(), upper[middle].c_str()), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyW(key.get(), upper[middle].c_str()), ERROR_SUCCESS);
        Names left(stored.rbegin(), stored.rend());
        // The list is reversed, so the entry is counted from the end. With 8 names, stored[4]
        // stands at index 8 - 1 - 4 = 3.
        left.erase(left.end() - 1 - static_cast<long>(middle));
        EXPECT_EQ(SubkeyNames(key.get()), left);
        EXPECT_EQ(ValueNames(key.get()), left);
        // The deletion used the upper-case name; the stored spelling must fail as well, for the
        // key here and for the value below.
        Open(key.get(), stored[middle].c_str(), ERROR_FILE_NOT_FOUND);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key.get(), stored[middle].c_str(), nullptr, nullptr, nullptr, &size),
                  ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(RegistryTest, SubkeyPathsMayStartWithABackslashButHaveNoEmptyComponents) {
    Create(HKEY_LOCAL_MACHINE, u"Paths\\Inner");
    Key viaSlash = Open(HKEY_LOCAL_MACHINE, u"\\Paths\\Inner");
    Set(viaSlash.get(), u"v", REG_DWORD, Dword(3));
    Key plain = Open(HKEY_LOCAL_MACHINE, u"Paths\\Inner");
    EXPECT_EQ(Query(plain.get(), u"v"), Dword(3));

    // These paths are opened relative to "Paths\\Inner", which has no subkeys. The malformed ones
    // must still give ERROR_INVALID_PARAMETER and not ERROR_FILE_NOT_FOUND, so the form of a path
    // is judged before its existence.
    struct Case {
        const char16_t* path;
        LONG result;
    } cases[] = {
        {u"Paths\\\\Inner", ERROR_INVALID_PARAMETER},
        {u"Paths\\", ERROR_INVALID_PARAMETER},
        {u"\\\\Paths", ERROR_INVALID_PARAMETER},
        {u"Paths\\Missing", ERROR_FILE_NOT_FOUND},
        {u"", ERROR_SUCCESS},
        {u"\\", ERROR_SUCCESS},
        {nullptr, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(plain.get(), c.path, 0, KEY_ALL_ACCESS, &key), c.result)
            << (c.path ? sim::ToUtf8(c.path) : "null");
        if (key) {
            // An empty path opens the key itself.
            EXPECT_EQ(Query(key, u"v"), Dword(3));
            RegCloseKey(key);
        }
        DWORD disposition = 0;
        if (c.result == ERROR_INVALID_PARAMETER) {
            // Creating is tried from the root, where "Paths" does exist, so that a malformed path
            // could have made a key if it were not refused.
            EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, &disposition),
                      ERROR_INVALID_PARAMETER);
            EXPECT_EQ(key, nullptr);
        }
    }
    // The refused calls may leave no half-made keys behind. The temporary Key lives to the end of
    // the full expression, so its handle is still open while SubkeyNames uses it.
    EXPECT_EQ(SubkeyNames(Open(HKEY_LOCAL_MACHINE, u"Paths").get()), (Names{u"Inner"}));
}

TEST_F(RegistryTest, QueryInfoReportsCountsAndLongestNamesClassesAndData) {
    Key key = Create(HKEY_CURRENT_USER, u"Info", u"KeyClass");
    Create(key.get(), u"ab", u"c1234");
    Create(key.get(), u"abcdef", u"x");
    Set(key.get(), u"n", REG_BINARY, Bytes(10, 0xAA));
    Set(key.get(), u"longname", REG_BINARY, Bytes(2, 1));
    Set(key.get(), nullptr, REG_BINARY, Bytes(3, 2));

    WCHAR keyClass[32];
    DWORD classLength = 32, subkeys = 0, maxSubkey = 0, maxClass = 0, values = 0, maxValueName = 0,
          maxData = 0;
    // The class length is both room and result, so each query has to start from 32 again;
    // otherwise the second would offer only the 8 characters reported by the first, too few for
    // the terminator.
    auto query = [&] {
        classLength = 32;
        return RegQueryInfoKeyW(key.get(), keyClass, &classLength, nullptr, &subkeys, &maxSubkey, &maxClass,
                                &values, &maxValueName, &maxData, nullptr, nullptr);
    };
    ASSERT_EQ(query(), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(keyClass), u"KeyClass");
    EXPECT_EQ(classLength, 8u);
    EXPECT_EQ(subkeys, 2u);
    // Each maximum is taken on its own: 6 from "abcdef", 5 from the class "c1234" of the other
    // subkey, 8 from "longname" and 10 from the data of "n". The default value counts as one of
    // the three values. Lengths leave out the terminator.
    EXPECT_EQ(maxSubkey, 6u);
    EXPECT_EQ(maxClass, 5u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxValueName, 8u);
    EXPECT_EQ(maxData, 10u);

    // Maxima follow shrinking and deletion, not only growth.
    Set(key.get(), u"n", REG_BINARY, Bytes(1, 0));
    ASSERT_EQ(query(), ERROR_SUCCESS);
    // "n" has shrunk to 1 byte and "longname" has 2, so the 3 bytes of the default value are now
    // the longest.
    EXPECT_EQ(maxData, 3u);
    EXPECT_EQ(RegDeleteValueW(key.get(), u"longname"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key.get(), u"abcdef"), ERROR_SUCCESS);
    ASSERT_EQ(query(), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 1u);
    // What remains is the subkey "ab" with class "c1234", and the values "n" with 1 byte and the
    // default with 3.
    EXPECT_EQ(maxSubkey, 2u);
    EXPECT_EQ(maxClass, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 1u);
    EXPECT_EQ(maxData, 3u);

    DWORD small = 8; // no room for the terminator
    EXPECT_EQ(RegQueryInfoKeyW(key.get(), keyClass, &small, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(small, 8u);
}

TEST_F(RegistryTest, TooSmallBuffersGiveMoreDataWithTheSizeNeeded) {
    Key key = Create(HKEY_CURRENT_USER, u"Sizes");
    Create(key.get(), u"Subkey", u"TheClass");
    Set(key.get(), u"Value", REG_SZ, Sz(u"hello")); // 12 bytes

    struct Case {
        DWORD room;
        LONG result;
        DWORD reported;
    } dataCases[] = {{0, ERROR_MORE_DATA, 12},
                     {11, ERROR_MORE_DATA, 12},
                     {12, ERROR_SUCCESS, 12},
                     {100, ERROR_SUCCESS, 12}};
    // Each room is tried by name and by index, and both must report 12 bytes whether or not the
    // data fitted. With 11 the call fails by a single byte; with 100 the size comes down to what
    // was used.
    for (const Case& c : dataCases) {
        BYTE data[100] = {};
        DWORD size = c.room, type = 0;
        EXPECT_EQ(RegQueryValueExW(key.get(), u"value", nullptr, &type, data, &size), c.result) << c.room;
        EXPECT_EQ(size, c.reported);
        EXPECT_EQ(type, DWORD(REG_SZ));
        WCHAR name[16];
        DWORD nameLength = 16;
        // The query above has overwritten size with 12, so the room is set again before the second
        // call.
        size = c.room;
        EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &nameLength, nullptr, nullptr, data, &size), c.result);
        EXPECT_EQ(size, c.reported);
        // The name is delivered even when the data does not fit, as is the type in the query
        // above.
        EXPECT_EQ(std::u16string(name), u"Value");
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(Bytes(data, data + 12), Sz(u"hello"));
        }
    }
    DWORD size = 0;
    // Without a buffer the call only asks for the size, which is a success and not
    // ERROR_MORE_DATA, even though size went in as 0.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"Value", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(RegQueryValueExW(key.get(), u"Missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    // Names: the room counts the terminator; the length given back does not.
    struct NameCase {
        DWORD room;
        LONG result;
        DWORD reported;
    } nameCases[] = {{5, ERROR_MORE_DATA, 5}, {6, ERROR_SUCCESS, 5}};
    for (const NameCase& c : nameCases) {
        WCHAR name[16];
        DWORD length = c.room;
        EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr), c.result);
        EXPECT_EQ(length, c.reported);
        // "Value" has 5 characters and needs room for 6; "Subkey" has 6 and needs 7. One table
        // serves both with the room and the reported length raised by one.
        length = c.room + 1; // "Subkey" is one longer
        WCHAR keyClass[16];
        DWORD classLength = 16;
        EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &length, nullptr, keyClass, &classLength, nullptr),
                  c.result);
        EXPECT_EQ(length, c.reported + 1);
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(std::u16string(keyClass), u"TheClass");
        }
    }
    WCHAR name[16], keyClass[16];
    // The name has room enough here, but "TheClass" has 8 characters and no place for its
    // terminator, so the class alone makes the call fail.
    DWORD length = 16, classLength = 8;
    EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &length, nullptr, keyClass, &classLength, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(classLength, 8u);
    length = 16;
    // The key has one subkey and one value, so index 1 is the first past the end of either list.
    EXPECT_EQ(RegEnumKeyExW(key.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(key.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, EverythingSurvivesAProgramEndAndTheNextBoot) {
    // Taken before any key is opened, so that the count after the block shows whether every handle
    // was closed.
    size_t handlesBefore = sim::OpenHandleCount();
    {
        Key key = Create(HKEY_CLASSES_ROOT, u"Kept\\Deep", u"DeepClass");
        Set(key.get(), nullptr, REG_SZ, Sz(u"default"));
        Set(key.get(), u"Expand", REG_EXPAND_SZ, Sz(u"%windir%"));
        Set(key.get(), u"Binary", REG_BINARY, {0, 1, 2, 0xFF});
        // In UTF-16 this is "a", a terminator, "b", a terminator and the final empty string: 10
        // bytes that must come back unchanged, with the zeros inside.
        Set(key.get(), u"Multi", REG_MULTI_SZ, {u'a', 0, 0, 0, u'b', 0, 0, 0, 0, 0});
        // A type given as a bare number must be stored and returned as it is, along with data of
        // an odd length.
        Set(key.get(), u"Mui", 21, {1, 2, 3});
        Set(key.get(), u"Empty", REG_BINARY, {});
        Set(key.get(), u"日本語", REG_DWORD, Dword(0x12345678));
        // "First" is made after "Second" and must be listed before it after the boot, so the order
        // of creation is kept, not just the names.
        Create(HKEY_USERS, u"Second");
        Create(HKEY_USERS, u"First");
    }
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
    Reboot();

    Key key = Open(HKEY_CLASSES_ROOT, u"Kept\\Deep");
    EXPECT_EQ(ValueNames(key.get()),
              (Names{u"日本語", u"Empty", u"Mui", u"Multi", u"Binary", u"Expand", u""}));
    DWORD type = 0;
    // The default value was set under a null name and is read here under an empty one; both mean
    // the same value.
    EXPECT_EQ(Query(key.get(), u"", &type), Sz(u"default"));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(Query(key.get(), u"expand", &type), Sz(u"%windir%"));
    EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(Query(key.get(), u"Binary", &type), (Bytes{0, 1, 2, 0xFF}));
    EXPECT_EQ(Query(key.get(), u"Multi", &type), (Bytes{u'a', 0, 0, 0, u'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(Query(key.get(), u"Mui", &type), (Bytes{1, 2, 3}));
    EXPECT_EQ(type, 21u);
    EXPECT_EQ(Query(key.get(), u"Empty"), Bytes{});
    EXPECT_EQ(Query(key.get(), u"日本語"), Dword(0x12345678));
    EXPECT_EQ(sim::registry::GetClass(u"HKCR\\Kept\\Deep"), std::u16string(u"DeepClass"));
    EXPECT_EQ(SubkeyNames(HKEY_USERS), (Names{u"First", u"Second"}));
}

TEST_F(RegistryTest, PowerLossDropsWhatWasNotFlushedAndKeepsWhatWas) {
    {
        Key key = Create(HKEY_LOCAL_MACHINE, u"Power");
        Set(key.get(), u"Flushed", REG_DWORD, Dword(1));
        Create(key.get(), u"Doomed");
        // Flushing through the root has to cover the key below it. The three changes that follow,
        // an overwrite, an addition and a deletion, come after the flush and must all be undone by
        // the power loss.
        EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
        Set(key.get(), u"Flushed", REG_DWORD, Dword(2));
        Set(key.get(), u"Late", REG_DWORD, Dword(3));
        EXPECT_EQ(RegDeleteKeyW(key.get(), u"Doomed"), ERROR_SUCCESS);
    }
    sim::PowerLoss();
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;

    Key key = Open(HKEY_LOCAL_MACHINE, u"Power");
    EXPECT_EQ(ValueNames(key.get()), (Names{u"Flushed"}));
    EXPECT_EQ(Query(key.get(), u"Flushed"), Dword(1));
    // The subkey deleted after the flush is back, since its deletion was never written.
    EXPECT_EQ(SubkeyNames(key.get()), (Names{u"Doomed"}));
}

TEST_F(RegistryTest, ADamagedRegistryFileFailsTheBoot) {
    Create(HKEY_LOCAL_MACHINE, u"Something");
    sim::Shutdown();
    auto file = image / "state" / "registry.bin";
    const vt::test::Bytes sound = vt::test::ReadHostBytes(file);
    // Cuts the last 3 bytes off the file. The boot must then fail with an error that names the
    // registry, and not start with whatever part can still be read.
    std::filesystem::resize_file(file, sound.size() - 3);
    std::string error;
    EXPECT_FALSE(sim::Boot(image, &error));
    EXPECT_NE(error.find("registry"), std::string::npos) << error;
    vt::test::WriteHost(file, sound); // let the fixture's teardown see a bootable image
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

// The card-slot probe as the device code makes it: walk "\Drivers\Active" by index for an entry named
// "SDH1:" that also has "sckt". Returns its index, or -1.
int FindCardSlot() {
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Drivers\\Active", 0, 0, &active) != ERROR_SUCCESS) return -1;
    DWORD count = 0;
    int found = -1;
    if (RegQueryInfoKeyW(active, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < count && found < 0; ++i) {
            WCHAR name[120];
            // Set for each entry, because the call replaces the room with the length of the name.
            DWORD length = 120;
            if (RegEnumKeyExW(active, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            HKEY entry = nullptr;
            // An entry that cannot be opened is skipped, while a failed enumeration ends the walk.
            if (RegOpenKeyExW(active, name, 0, 0, &entry) != ERROR_SUCCESS) continue;
            BYTE buffer[240];
            DWORD size = sizeof buffer;
            if (RegQueryValueExW(entry, u"Name", nullptr, nullptr, buffer, &size) == ERROR_SUCCESS &&
                lstrcmpiW(reinterpret_cast<LPCWSTR>(buffer), u"SDH1:") == 0) {
                // The first query has replaced size with the length of the name, so the full room
                // is restored before the buffer is used again. Only the presence of "sckt" counts;
                // its type and data are not looked at.
                size = sizeof buffer;
                if (RegQueryValueExW(entry, u"sckt", nullptr, nullptr, buffer, &size) == ERROR_SUCCESS)
                    found = int(i);
            }
            RegCloseKey(entry);
        }
    }
    RegCloseKey(active);
    return found;
}

TEST_F(RegistryTest, DriversActiveIsRebuiltFromTheDeviceAtEveryBoot) {
    EXPECT_GT(FindCardSlot(), 0); // present, and not the first entry: the walk has to skip
    auto disk = sim::registry::GetValue(u"HKLM\\Drivers\\Active\\12", u"Key");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->data, Sz(u"Drivers\\SDCARD\\ClientDrivers\\Class\\SDMemory_Class"));
    EXPECT_EQ(sim::registry::GetValue(u"HKLM\\Drivers\\Active\\12", u"Name")->data, Sz(u"DSK1:"));
    EXPECT_EQ(sim::registry::GetValue(u"HKLM\\Drivers\\Active\\11", u"Key")->data,
              Sz(u"Drivers\\BuiltIn\\SDHC"));

    // Booting an unchanged phone leaves the registry file alone.
    Reboot();
    // The time is taken after one reboot, so that anything that boot still had to write is done.
    // The second reboot then has nothing to change and must leave the time as it was.
    auto file = image / "state" / "registry.bin";
    auto written = std::filesystem::last_write_time(file);
    Reboot();
    EXPECT_EQ(std::filesystem::last_write_time(file), written);

    // Whatever a program left there is replaced; the slot follows device.json.
    Create(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\99");
    // With the slot off, the card's own entry 12 has to go as well, while 01 stays. The key 99
    // made above checks that the rebuild removes entries that do not come from the device.
    sim::DeviceConfig()["card"]["slotActive"] = false;
    sim::SaveDeviceConfig();
    Reboot();
    EXPECT_EQ(FindCardSlot(), -1);
    EXPECT_FALSE(sim::registry::KeyExists(u"HKLM\\Drivers\\Active\\99"));
    EXPECT_FALSE(sim::registry::KeyExists(u"HKLM\\Drivers\\Active\\12"));
    EXPECT_TRUE(sim::registry::KeyExists(u"HKLM\\Drivers\\Active\\01"));

    sim::DeviceConfig()["card"]["slotActive"] = true;
    sim::DeviceConfig()["card"]["socket"] = false;
    sim::SaveDeviceConfig();
    Reboot();
    EXPECT_EQ(FindCardSlot(), -1); // "SDH1:" without a socket does not count
    EXPECT_TRUE(sim::registry::KeyExists(u"HKLM\\Drivers\\Active\\11"));
}

TEST_F(RegistryTest, InjectedCreateFaultFailsThatKeyOnly) {
    // The fault is tied to the full path of the key, so the parent "Software" can still be created
    // by the same call.
    sim::faults::FailPath("RegCreateKeyExW", u"HKEY_CURRENT_USER\\Software\\Blocked", ERROR_ACCESS_DENIED);
    Key software = Create(HKEY_CURRENT_USER, u"Software");
    // Three ways to reach the same key: the plain path, one with a leading backslash in other
    // case, and a name relative to an open parent. The fault must catch each of them.
    for (auto [parent, path] :
         {std::pair{HKEY_CURRENT_USER, u"Software\\Blocked"},
          std::pair{HKEY_CURRENT_USER, u"\\software\\BLOCKED"}, std::pair{software.get(), u"Blocked"}}) {
        HKEY key = reinterpret_cast<HKEY>(1);
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_ACCESS_DENIED)
            << sim::ToUtf8(path);
        EXPECT_EQ(key, nullptr); // no key delivered with the error
    }
    EXPECT_FALSE(sim::registry::KeyExists(u"HKCU\\Software\\Blocked"));
    Create(software.get(), u"Other");

    // Counting starts here: "One" is the first call and succeeds, "Two" is the second and fails.
    // The third call creates "Two" after all, so the fault strikes once.
    sim::faults::FailNth("RegCreateKeyExW", 2, ERROR_OUTOFMEMORY);
    Create(software.get(), u"One");
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(software.get(), u"Two", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_OUTOFMEMORY);
    Create(software.get(), u"Two");
}

TEST_F(RegistryTest, ExportTextOfASmallTree) {
    Key key = Create(HKEY_CURRENT_USER, u"Export", u"ignored in exports");
    Set(key.get(), nullptr, REG_SZ, Sz(u"root"));
    Set(key.get(), u"Path", REG_SZ, Sz(u"C:\\Temp \"x\""));
    Set(key.get(), u"Count", REG_DWORD, Dword(10));
    Set(key.get(), u"Blob", REG_BINARY, {1, 2});
    Set(key.get(), u"List", REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0});
    Set(key.get(), u"Exp", REG_EXPAND_SZ, Sz(u"%T%"));
    Set(key.get(), u"Mui", 21, {0x41, 0, 0, 0});
    // A string without its terminator cannot be written in quotes without losing that fact, so the
    // export is expected to give its raw bytes as hex(1).
    Set(key.get(), u"Unterminated", REG_SZ, {0x41, 0});
    Set(key.get(), u"名前", REG_SZ, Sz(u"日本"));
    // Thirty bytes, 00 to 1d, are enough to make the export break the line: 22 on the first and
    // the other 8 after the backslash, indented by two spaces.
    Bytes counting;
    for (uint8_t i = 0; i < 30; ++i)
        counting.push_back(i);
    Set(key.get(), u"Long", REG_BINARY, counting);
    Create(key.get(), u"First\\Deep");
    // The temporary Key stays open until Set returns. "Second" is made after "First", so its
    // section comes first in the export.
    Set(Create(key.get(), u"Second").get(), u"v", REG_DWORD, Dword(1));

    // Values and subkeys appear newest first, with the default value written as @ and a parent's
    // section before its child's, even when the parent has no values. Unusual types are written in
    // hexadecimal, so type 21 becomes hex(15), and the count of 10 becomes 0000000a. The key's
    // class does not appear.
    const char* expected =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_CURRENT_USER\\Export]\n"
        "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
        "  16,17,18,19,1a,1b,1c,1d\n"
        "\"名前\"=\"日本\"\n"
        "\"Unterminated\"=hex(1):41,00\n"
        "\"Mui\"=hex(15):41,00,00,00\n"
        "\"Exp\"=hex(2):25,00,54,00,25,00,00,00\n"
        "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
        "\"Blob\"=hex:01,02\n"
        "\"Count\"=dword:0000000a\n"
        "\"Path\"=\"C:\\\\Temp \\\"x\\\"\"\n"
        "@=\"root\"\n"
        "\n"
        "[HKEY_CURRENT_USER\\Export\\Second]\n"
        "\"v\"=dword:00000001\n"
        "\n"
        "[HKEY_CURRENT_USER\\Export\\First]\n"
        "\n"
        "[HKEY_CURRENT_USER\\Export\\First\\Deep]\n"
        "\n";
    EXPECT_EQ(sim::registry::ExportText(u"HKCU\\Export"), expected);
    // The path may use the long root name and any case, but the section header shows the names as
    // stored.
    EXPECT_EQ(sim::registry::ExportText(u"hkey_current_user\\export\\second"),
              "Windows Registry Editor Version "
              "5.00\n\n[HKEY_CURRENT_USER\\Export\\Second]\n\"v\"=dword:00000001\n\n");
    // A missing key gives an empty text, without even the header line.
    EXPECT_EQ(sim::registry::ExportText(u"HKCU\\Missing"), "");
}

} // namespace
