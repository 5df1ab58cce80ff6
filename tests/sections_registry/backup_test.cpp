// Registry sections as a backup writes them: the payload bytes, the sections of a backup of all data and
// of the categories, the excluded driver key, the radio and wireless-LAN settings, the size-only count.
#include "tests/sections_registry/registry_kit.h"

#include "engine/format.h"
#include "platform/sim/registry_host.h"
#include "sections/registry/registry_section.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

namespace {

using namespace regtest;
using vt::test::Ascii;
using vt::test::Le16;
using vt::test::Le32;
using RegistryBackupTest = vt::test::ImageTest;

// The chain to JBlend is numbered 2 and 3 and not 1 and 2: here and in the next test the first
// ancestor's level equals the number of keys in the path, and each key below adds one. Totals
// leave out their own four bytes, so the root record's 2 + 2 + 4 + 4 bytes announce 0x0C. A
// missing class still takes one NUL unit.
TEST_F(RegistryBackupTest, CategoryKeyWithoutClassAndEmptyValueAreWrittenAsHandComputedBytes) {
    MakeKey(u"HKCU\\Software\\JBlend");
    SetBinary(u"HKCU\\Software\\JBlend", u"E", {});
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_JAVA_APPS;
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;

    auto sections = SectionsOf(ReadPlainBackup());
    ASSERT_EQ(sections.size(), 1u);
    // A record a row: total, level (0xFFFF for a value), name bytes, values or data size, subkeys or type,
    // then the name and the class or the data.
    // clang-format off
    const Bytes expected = Join({
        Ascii("Wce Registry "), {0x00, 0x01, 0x00},                         // tag
        Le32(0x0C), Le16(0), Le16(1), Le32(0), Le32(1),                     // root: HKEY_CURRENT_USER, one subkey
        // "Software": total 12 + 18 + 2, level 2, nameBytes 18, no values, one subkey, no class
        Le32(0x20), Le16(2), Le16(0x12), Le32(0), Le32(1), Sz(u"Software"), Sz(u""),
        // "JBlend": total 12 + 14 + 2, level 3, one value, no subkeys, no class
        Le32(0x1C), Le16(3), Le16(0x0E), Le32(1), Le32(0), Sz(u"JBlend"), Sz(u""),
        // value "E", REG_BINARY, no data: total 12 + 4
        Le32(0x10), Le16(0xFFFF), Le16(0x04), Le32(0), Le32(3), Sz(u"E"),
        Le32(0),                                                            // end marker
    });
    // clang-format on
    EXPECT_EQ(sections[0], expected);
}

// Ancestors of a listed key are written only as the way to it. Software and Microsoft hold values,
// and Microsoft has a second subkey, yet their records announce 0 values and 1 subkey; with the
// real counts a reader would expect records that do not follow. From ActiveSync down the counts
// are real. Three keys in the path start the levels at 3, so Partners gets 6.
TEST_F(RegistryBackupTest, CategoryChainCarriesLevelsThreeFourFiveAndOnlyTheListedKeysContents) {
    MakeKey(u"HKCU\\Software\\Microsoft\\ActiveSync\\Partners", u"P");
    // Decoys on the way to the listed key: neither value nor the key Other may appear in the file.
    SetDword(u"HKCU\\Software", u"NotSaved", 1);
    SetDword(u"HKCU\\Software\\Microsoft", u"NotSavedEither", 2);
    MakeKey(u"HKCU\\Software\\Microsoft\\Other");
    SetDword(u"HKCU\\Software\\Microsoft\\ActiveSync", u"A", 0x11223344);
    SetDword(u"HKCU\\Software\\Microsoft\\ActiveSync\\Partners", u"B", 5);
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_PIM;
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;

    auto sections = SectionsOf(ReadPlainBackup());
    ASSERT_EQ(sections.size(), 1u) << "only ActiveSync of the PIM keys exists";
    // clang-format off
    const Bytes expected = Join({
        Ascii("Wce Registry "), {0x00, 0x01, 0x00},                         // tag
        Le32(0x0C), Le16(0), Le16(1), Le32(0), Le32(1),                     // root: HKEY_CURRENT_USER, one subkey
        // "Software", level 3, 0 values, 1 subkey: total 12 + 18 + 2
        Le32(0x20), Le16(3), Le16(0x12), Le32(0), Le32(1), Sz(u"Software"), Sz(u""),
        // "Microsoft", level 4, 0 values, 1 subkey: total 12 + 20 + 2
        Le32(0x22), Le16(4), Le16(0x14), Le32(0), Le32(1), Sz(u"Microsoft"), Sz(u""),
        // "ActiveSync", level 5, its real counts: 1 value, 1 subkey; total 12 + 22 + 2
        Le32(0x24), Le16(5), Le16(0x16), Le32(1), Le32(1), Sz(u"ActiveSync"), Sz(u""),
        // value "A", REG_DWORD 0x11223344: total 12 + 4 + 4
        Le32(0x14), Le16(0xFFFF), Le16(0x04), Le32(4), Le32(4), Sz(u"A"), Dword(0x11223344),
        // "Partners", level 6, class "P": total 12 + 18 + 4
        Le32(0x22), Le16(6), Le16(0x12), Le32(1), Le32(0), Sz(u"Partners"), Sz(u"P"),
        // value "B", REG_DWORD 5: total 12 + 4 + 4
        Le32(0x14), Le16(0xFFFF), Le16(0x04), Le32(4), Le32(4), Sz(u"B"), Dword(5),
        Le32(0),                                                            // end marker
    });
    // clang-format on
    EXPECT_EQ(sections[0], expected);
}

// A backup of all data writes one section a root, in index order: HKCR 0, HKCU 1, HKLM 2, HKU 3.
// Levels here count plainly from 1 below the root, unlike those of a category's chain. Leaving out
// Active must also lower the count that Drivers announces from 2 to 1, or a reader would look for
// a key that is not there.
TEST_F(RegistryBackupTest, FullBackupWritesFourRootSectionsWithoutTheActiveDrivers) {
    SetString(u"HKCR\\.txt", u"", u"txtfile");
    SetDword(u"HKCU\\ControlPanel\\Sounds", u"Volume", 3);
    MakeKey(u"HKLM\\Drivers\\BuiltIn\\Serial");
    SetString(u"HKLM\\Drivers", u"RootKey", u"Drivers\\BuiltIn");
    // The booted image has to bring an active driver key; without one the checks for its absence
    // would prove nothing.
    ASSERT_TRUE(sim::registry::KeyExists(u"HKLM\\Drivers\\Active\\01"));
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;

    auto sections = SectionsOf(ReadPlainBackup());
    ASSERT_EQ(sections.size(), 4u);
    for (uint16_t i = 0; i < 4; i++) {
        SectionTree tree;
        ASSERT_TRUE(DecodeSection(sections[i], tree));
        EXPECT_EQ(tree.rootIndex, i);
    }
    SectionTree hklm;
    ASSERT_TRUE(DecodeSection(sections[2], hklm));
    const KeyNode* drivers = FindKey(hklm.root, u"Drivers");
    ASSERT_NE(drivers, nullptr);
    EXPECT_EQ(drivers->subkeyCount, 1u) << "BuiltIn only; Active is left out";
    EXPECT_EQ(drivers->level, 1);
    EXPECT_EQ(FindKey(hklm.root, u"Drivers\\Active"), nullptr);
    ASSERT_NE(FindKey(hklm.root, u"Drivers\\BuiltIn\\Serial"), nullptr);
    EXPECT_EQ(FindKey(hklm.root, u"Drivers\\BuiltIn\\Serial")->level, 3);
    ASSERT_NE(FindValue(*drivers, u"RootKey"), nullptr);

    // Nothing of the active drivers' keys anywhere in the file: their names would show as UTF-16.
    const Bytes file = ReadPlainBackup();
    // Sz ends the text with a NUL unit, so the search finds a string that ends in these
    // characters.
    const Bytes sdh = Sz(u"SDH1:");
    EXPECT_EQ(std::search(file.begin(), file.end(), sdh.begin(), sdh.end()), file.end());
}

// The count may be lowered only when Active exists. With BuiltIn as the one subkey, a blind
// subtraction would announce 0, and the BuiltIn record would stand where the decoder expects the
// end marker.
TEST_F(RegistryBackupTest, DriversWithoutActiveChildKeepsItsRealCount) {
    sim::registry::DeleteTree(u"HKLM\\Drivers\\Active");
    MakeKey(u"HKLM\\Drivers\\BuiltIn");
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    SectionTree hklm;
    ASSERT_TRUE(DecodeSection(SectionsOf(ReadPlainBackup())[2], hklm));
    ASSERT_NE(FindKey(hklm.root, u"Drivers"), nullptr);
    EXPECT_EQ(FindKey(hklm.root, u"Drivers")->subkeyCount, 1u);
    EXPECT_NE(FindKey(hklm.root, u"Drivers\\BuiltIn"), nullptr);
}

// Subkeys and values are both reversed on writing, so keys created in file order enumerate again
// in the order they had when backed up.
TEST_F(RegistryBackupTest, KeysAndValuesAreWrittenInReverseEnumerationOrder) {
    // Enumeration lists the newest first, so the file holds them oldest first.
    for (const char16_t* name : {u"first", u"second", u"third"})
        MakeKey(std::u16string(u"HKU\\Order\\") + name);
    for (const char16_t* name : {u"v1", u"v2", u"v3"})
        SetDword(u"HKU\\Order", name, 0);
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    SectionTree hku;
    ASSERT_TRUE(DecodeSection(SectionsOf(ReadPlainBackup())[3], hku));
    const KeyNode* order = FindKey(hku.root, u"Order");
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->subkeys.size(), 3u);
    EXPECT_EQ(order->subkeys[0].name, u"first");
    EXPECT_EQ(order->subkeys[2].name, u"third");
    ASSERT_EQ(order->values.size(), 3u);
    EXPECT_EQ(order->values[0].name, u"v1");
    EXPECT_EQ(order->values[2].name, u"v3");
}

// The job carries the two switches as they were before, and the writer puts them into the file in
// place of what the registry holds now. In the first case the device has RsSuspendRadio 0x0201 and
// WLanPower 1, and the file must get 0x0200 and 0. In the last two cases only the wireless-LAN
// value differs from the device's, which shows that the switches are handled apart.
TEST_F(RegistryBackupTest, RadioAndWirelessSettingsAreSavedAsBeforeThePreparation) {
    struct Case {
        DWORD radioSuspended, wlanPoweredOff;
        DWORD radioOnDevice, wlanOnDevice;
    } cases[] = {{0, 0, 1, 1}, {1, 1, 0, 0}, {1, 0, 1, 1}, {0, 1, 0, 0}};
    for (const Case& c : cases) {
        // In the little-endian value 0x0200 lies in the second byte, out of reach of a replacement
        // of the first.
        SetDword(u"HKCU\\Software\\Talmo\\RovPhoneLib", u"RsSuspendRadio", c.radioOnDevice | 0x0200);
        SetDword(u"HKCU\\ControlPanel\\Utility", u"WLanPower", c.wlanOnDevice);
        // The same names elsewhere are not the phone's switches.
        SetDword(u"HKCU\\Software\\Talmo\\Other", u"RsSuspendRadio", 7);
        auto job = vt::test::NewJob();
        job->radioSuspended = c.radioSuspended;
        job->wlanPoweredOff = c.wlanPoweredOff;
        ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
        SectionTree hkcu;
        ASSERT_TRUE(DecodeSection(SectionsOf(ReadPlainBackup())[1], hkcu));
        const KeyNode* phone = FindKey(hkcu.root, u"Software\\Talmo\\RovPhoneLib");
        const KeyNode* utility = FindKey(hkcu.root, u"ControlPanel\\Utility");
        const KeyNode* other = FindKey(hkcu.root, u"Software\\Talmo\\Other");
        ASSERT_TRUE(phone && utility && other);
        EXPECT_EQ(FindValue(*phone, u"RsSuspendRadio")->data, Dword(c.radioSuspended | 0x0200))
            << "only the first byte is replaced";
        EXPECT_EQ(FindValue(*utility, u"WLanPower")->data, Dword(c.wlanPoweredOff));
        EXPECT_EQ(FindValue(*other, u"RsSuspendRadio")->data, Dword(7));
        // The device itself keeps what it had.
        EXPECT_EQ(sim::registry::GetValue(u"HKCU\\ControlPanel\\Utility", u"WLanPower")->data,
                  Dword(c.wlanOnDevice));
    }
}

// Each existing key of the category gets a section of its own with the chain leading to it, which
// is why every root announces exactly one subkey. The key left out here must be skipped without a
// section and without failing the backup. The five HKCU sections (index 1) come before the five of
// HKLM (index 2).
TEST_F(RegistryBackupTest, PimCategoryWithoutSystemInboxWritesTenSections) {
    for (DWORD row = 0; row < CategoryKeyCount; row++) {
        const CategoryKey& key = CategoryKeys[row];
        if (key.category != CATEGORY_PIM || key.path == std::u16string_view(u"System\\Inbox")) continue;
        std::u16string path = key.root == HKEY_CURRENT_USER ? u"HKCU\\" : u"HKLM\\";
        MakeKey(path + key.path);
    }
    // This key belongs to the Java category, which the mask below leaves out, so it must add no
    // section.
    MakeKey(u"HKCU\\Software\\JBlend\\Apps");
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_PIM | CATEGORY_ATOK_DICTIONARY;
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    auto sections = SectionsOf(ReadPlainBackup());
    ASSERT_EQ(sections.size(), 10u);
    for (size_t i = 0; i < sections.size(); i++) {
        SectionTree tree;
        ASSERT_TRUE(DecodeSection(sections[i], tree));
        EXPECT_EQ(tree.rootIndex, i < 5 ? 1 : 2) << i;
        EXPECT_EQ(tree.root.subkeyCount, 1u);
    }
}

// One job is run twice, first counting and then writing, so that bytesDone can be compared with
// the real file. The count leaves out the index entries, 8 bytes a section: with four sections the
// file is 32 bytes longer than the count.
TEST_F(RegistryBackupTest, SizeOnlyPassCountsWhatTheBackupWrites) {
    SetString(u"HKCU\\Software\\JBlend\\App1", u"Name", u"ゲーム");
    SetBinary(u"HKCU\\Software\\JBlend\\App1", u"Blob", Bytes(3000, 0xAB));
    MakeKey(u"HKLM\\Comm\\Tcpip", u"class");
    SetDword(u"HKLM\\Comm\\Tcpip", u"", 9);
    for (DWORD mask : {0u, DWORD(CATEGORY_JAVA_APPS), DWORD(CATEGORY_ORVANE_MAIL)}) {
        auto job = vt::test::NewJob();
        job->header.categoryMask = mask;
        job->flags = JF_SIZE_ONLY | JF_HEADERS_ONLY;
        ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
        const DWORD counted = job->bytesDone;
        // With JF_SIZE_ONLY still set the second pass would only count again and write no file to
        // measure.
        job->flags = 0;
        ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
        const Bytes file = ReadPlainBackup();
        EXPECT_EQ(counted, file.size() - 8 * SectionsOf(file).size()) << "mask " << mask;
    }
}

// Every case fails the first call of one function once the job is made, and the backup has to
// report it. Only the failed allocation also sets JF_NO_MEMORY; a registry error leaves that bit
// clear, so the two can be told apart.
TEST_F(RegistryBackupTest, FailingAllocationOrEnumerationFailsTheBackup) {
    SetDword(u"HKCU\\Software\\X", u"v", 1);
    struct Case {
        const char* operation;
        DWORD error;
        DWORD bit;
    } cases[] = {{"LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, JF_NO_MEMORY},
                 {"RegEnumKeyExW", ERROR_GEN_FAILURE, 0},
                 {"RegEnumValueW", ERROR_GEN_FAILURE, 0},
                 {"RegOpenKeyExW", ERROR_ACCESS_DENIED, 0}};
    for (const Case& c : cases) {
        auto job = vt::test::NewJob();
        sim::faults::FailNth(c.operation, 1, c.error);
        EXPECT_FALSE(WriteRegistryBackup(job.get())) << c.operation;
        EXPECT_EQ(job->flags & JF_NO_MEMORY, c.bit) << c.operation;
        // The checks above are non-fatal, so a failing one does not skip this and leave its fault
        // to the next case.
        sim::faults::Clear();
    }
}

// TrackKeyPath keeps one shared path in currentKeyPath: a name at level n replaces everything from
// the nth part on, so the steps depend on their order. After Software\Talmo\RovPhoneLib\Sub, Other
// at level 3 drops two parts and gives Software\Talmo\Other. The first step is at level 1 and so
// replaces whatever path was there before.
TEST_F(RegistryBackupTest, TrackKeyPathFollowsADepthFirstWalk) {
    struct Step {
        const char16_t* name;
        DWORD level;
        const char16_t* path;
    } steps[] = {
        {u"Software", 1, u"Software"},
        {u"Talmo", 2, u"Software\\Talmo"},
        {u"RovPhoneLib", 3, u"Software\\Talmo\\RovPhoneLib"},
        {u"Sub", 4, u"Software\\Talmo\\RovPhoneLib\\Sub"},
        {u"Other", 3, u"Software\\Talmo\\Other"},
        {u"Microsoft", 2, u"Software\\Microsoft"},
        {u"ControlPanel", 1, u"ControlPanel"},
        {u"Utility", 2, u"ControlPanel\\Utility"},
    };
    for (const Step& s : steps) {
        TrackKeyPath(s.name, s.level);
        EXPECT_EQ(std::u16string(currentKeyPath), s.path);
    }
}

} // namespace
