// Registry sections read back: verification, the restore of all data with its spared keys, the restore
// of a category, damaged sections, a key that cannot be created, and the device settings kept across a
// restore.
#include "tests/sections_registry/registry_kit.h"

#include "platform/sim/registry_host.h"
#include "sections/registry/registry_section.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace regtest;
using RegistryRestoreTest = vt::test::ImageTest;

// The mode of a real restore. JF_KEEP_GOING must survive a fault that fails only a section; a key
// that cannot be created clears it.
constexpr DWORD kRestore = JF_WIPE | JF_KEEP_GOING;

// Walk reports the key itself at depth 0, so depth 1 keeps its direct children and not what lies
// below them.
std::vector<std::u16string> SubkeyNames(std::u16string_view path) {
    std::vector<std::u16string> names;
    sim::registry::Walk(path, [&](const sim::registry::KeyView& k) {
        if (k.depth == 1) names.emplace_back(k.name);
    });
    return names;
}

std::vector<std::u16string> ValueNames(std::u16string_view path) {
    std::vector<std::u16string> names;
    sim::registry::Walk(path, [&](const sim::registry::KeyView& k) {
        if (k.depth == 0)
            for (auto& v : k.values)
                names.emplace_back(v.name);
    });
    return names;
}

// The image's snapshot, the clock file's write time left out: the simulation rewrites that file, unchanged,
// every time a program ends.
std::string Snapshot(const std::filesystem::path& image) {
    std::string snapshot = vt::test::SnapshotImage(image);
    const size_t at = snapshot.find("state/clock.json: ");
    if (at != std::string::npos) {
        // Cuts the last space-separated field of the clock file's line together with the space
        // before it; the rest of the line still takes part in the comparison.
        const size_t end = snapshot.find('\n', at);
        snapshot.erase(snapshot.rfind(' ', end), end - snapshot.rfind(' ', end));
    }
    return snapshot;
}

// Fills all four roots and includes what a restore could easily lose: an unnamed value, a value
// without data and a key class. CurrentControlSet is there because a restore of all data treats it
// apart.
void MakeSampleRegistry() {
    SetString(u"HKCR\\.txt", u"", u"txtfile");
    SetDword(u"HKCU\\ControlPanel\\Sounds", u"Volume", 3);
    SetBinary(u"HKCU\\ControlPanel\\Sounds", u"Empty", {});
    MakeKey(u"HKCU\\Software\\Classy", u"a class");
    SetString(u"HKLM\\System\\Inbox", u"Store", u"x");
    SetString(u"HKLM\\Drivers\\BuiltIn\\Serial", u"Dll", u"serial.dll");
    SetDword(u"HKLM\\System\\CurrentControlSet\\Control", u"Live", 1);
    SetDword(u"HKU\\S-1\\Prefs", u"P", 2);
}

// Verification is the restore code run under JF_SIZE_ONLY. The dump catches changes to the
// registry, the snapshot changes to the image's files. job->flags must come back as given, since a
// reported fault would show as a further bit.
TEST_F(RegistryRestoreTest, VerificationReadsEverythingAndChangesNothing) {
    MakeSampleRegistry();
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    const std::string dump = sim::registry::Dump();
    // Both snapshots are taken with the simulation shut down, so they differ only by what the boot
    // and the verification between them did.
    sim::Shutdown();
    const std::string before = Snapshot(image);
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
    auto read = RestoreBackup(job.get(), JF_SIZE_ONLY);
    EXPECT_TRUE(read.ok) << read.why;
    EXPECT_EQ(read.sectionsRead, 4);
    EXPECT_EQ(job->flags, JF_SIZE_ONLY);
    EXPECT_EQ(sim::registry::Dump(), dump);
    sim::Shutdown();
    EXPECT_EQ(Snapshot(image), before);
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

// K announces two values but one follows. Where the second is due the reader meets the end marker,
// a total of 0, and the section must fail instead of passing as complete.
TEST_F(RegistryRestoreTest, VerificationFailsWhenAKeyHoldsOneValueFewerThanAnnounced) {
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRawSection(job.get(), Join({RootRecord(1, 0, 1), KeyRecord(1, u"K", 2, 0),
                                                 ValueRecord(u"v", REG_DWORD, Dword(1)), EndMarker()})));
    auto read = RestoreBackup(job.get(), JF_SIZE_ONLY);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failedSection, 0);
}

// A restore of all data wipes the roots and then writes the backup, with exceptions.
// CurrentControlSet is neither wiped nor restored, although the backup holds it, and
// Drivers\Active, absent from the backup, stays as it is. A State key at the second level is
// emptied but not deleted, then filled from the backup: System\State loses Battery and has Phone
// again. The other values and keys added after the backup go, even a value directly under a root.
TEST_F(RegistryRestoreTest, RestoreOfAllDataSparesRunningSystemKeysAndRemovesTheRest) {
    MakeSampleRegistry();
    SetString(u"HKLM\\System", u"Backed", u"up");
    SetDword(u"HKLM\\System\\State\\Phone", u"Bars", 4);
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    const std::string backedUp = sim::registry::Dump(u"HKLM\\System\\State");

    // The device moves on after the backup.
    SetDword(u"HKLM\\System\\CurrentControlSet\\Control", u"Changed", 2);
    // Dumped after the change, unlike State above, because this key must keep the device's content
    // and not return to the backup's.
    const std::string controlSet = sim::registry::Dump(u"HKLM\\System\\CurrentControlSet");
    const std::string active = sim::registry::Dump(u"HKLM\\Drivers\\Active");
    SetDword(u"HKLM\\System", u"Later", 1);
    SetDword(u"HKLM\\System\\State\\Battery", u"Level", 50);
    SetDword(u"HKLM\\Extra\\State\\Deep", u"x", 1);
    SetDword(u"HKLM\\Extra", u"y", 1);
    SetDword(u"HKCU\\Software\\New", u"x", 1);
    SetDword(u"HKCU", u"RootValue", 1);
    SetDword(u"HKCR\\.txt", u"Added", 1);

    auto read = RestoreBackup(job.get(), kRestore);
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(job->flags, kRestore);
    EXPECT_EQ(sim::registry::Dump(u"HKLM\\System\\CurrentControlSet"), controlSet);
    EXPECT_EQ(sim::registry::Dump(u"HKLM\\Drivers\\Active"), active);
    EXPECT_EQ(sim::registry::Dump(u"HKLM\\System\\State"), backedUp);
    EXPECT_EQ(ValueNames(u"HKLM\\System"), std::vector<std::u16string>{u"Backed"});
    // A second-level State key stays, emptied, and so does the key holding it.
    EXPECT_TRUE(sim::registry::KeyExists(u"HKLM\\Extra\\State"));
    EXPECT_TRUE(SubkeyNames(u"HKLM\\Extra\\State").empty());
    EXPECT_TRUE(ValueNames(u"HKLM\\Extra").empty());
    EXPECT_FALSE(sim::registry::KeyExists(u"HKCU\\Software\\New"));
    EXPECT_TRUE(ValueNames(u"HKCU").empty());
    EXPECT_EQ(ValueNames(u"HKCR\\.txt"), std::vector<std::u16string>{u""});
    EXPECT_EQ(sim::registry::GetClass(u"HKCU\\Software\\Classy"), u"a class");
    EXPECT_EQ(sim::registry::GetValue(u"HKLM\\Drivers\\BuiltIn\\Serial", u"Dll")->data, Sz(u"serial.dll"));
    EXPECT_EQ(sim::registry::GetValue(u"HKCU\\ControlPanel\\Sounds", u"Empty")->data, Bytes{});
}

// For a category the caller first wipes with WipeCategoryKeys and then reads the file. Only the
// listed keys are replaced. Software and Microsoft stand in the file merely as the way to Inbox,
// with no values announced, so the device keeps 10 and 20 instead of getting back 1 and 2, and the
// neighbour Outside stays.
TEST_F(RegistryRestoreTest, RestoreOfPimReplacesItsKeysAndLeavesTheWayThereAlone) {
    SetDword(u"HKCU\\Software", u"SoftwareValue", 1);
    SetDword(u"HKCU\\Software\\Microsoft", u"MicrosoftValue", 2);
    SetString(u"HKCU\\Software\\Microsoft\\Inbox\\Settings", u"Signature", u"よろしく");
    SetDword(u"HKCU\\Software\\Microsoft\\Inbox", u"Accounts", 1);
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_PIM;
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    const std::string inbox = sim::registry::Dump(u"HKCU\\Software\\Microsoft\\Inbox");

    SetDword(u"HKCU\\Software", u"SoftwareValue", 10);
    SetDword(u"HKCU\\Software\\Microsoft", u"MicrosoftValue", 20);
    SetDword(u"HKCU\\Software\\Microsoft\\Inbox\\Stale", u"x", 1);
    SetDword(u"HKCU\\Software\\Microsoft\\Inbox", u"Accounts", 3);
    SetDword(u"HKCU\\Software\\Microsoft\\Outside", u"x", 1);
    // Created after the backup, so the file has no section for Pim: the wipe removes it and
    // nothing brings it back.
    MakeKey(u"HKLM\\SOFTWARE\\Microsoft\\Pim\\NotInBackup");

    // WipeCategoryKeys goes by job->flags, which RestoreBackup sets only later, so the mode has to
    // be set here.
    job->flags = kRestore;
    WipeCategoryKeys(job.get());
    EXPECT_FALSE(sim::registry::KeyExists(u"HKCU\\Software\\Microsoft\\Inbox"));
    EXPECT_FALSE(sim::registry::KeyExists(u"HKLM\\SOFTWARE\\Microsoft\\Pim"));
    auto read = RestoreBackup(job.get(), kRestore);
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(sim::registry::Dump(u"HKCU\\Software\\Microsoft\\Inbox"), inbox);
    EXPECT_FALSE(sim::registry::KeyExists(u"HKLM\\SOFTWARE\\Microsoft\\Pim"));
    EXPECT_TRUE(sim::registry::KeyExists(u"HKCU\\Software\\Microsoft\\Outside"));
    EXPECT_EQ(sim::registry::GetValue(u"HKCU\\Software", u"SoftwareValue")->data, Dword(10));
    EXPECT_EQ(sim::registry::GetValue(u"HKCU\\Software\\Microsoft", u"MicrosoftValue")->data, Dword(20));
}

// An absent key must not end the wipe: the keys of the other two categories are still deleted with
// their contents. The parent Talmo is not a listed key and stays.
TEST_F(RegistryRestoreTest, EverySelectedCategoryIsWipedEvenAfterAnAbsentKey) {
    // System\Inbox, the last PIM key, does not exist here.
    MakeKey(u"HKCU\\Software\\Talmo\\OmbrelMail\\Stale");
    MakeKey(u"HKCU\\Software\\JBlend\\Stale");
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_PIM | CATEGORY_ORVANE_MAIL | CATEGORY_JAVA_APPS;
    job->flags = kRestore;
    WipeCategoryKeys(job.get());
    EXPECT_FALSE(sim::registry::KeyExists(u"HKCU\\Software\\Talmo\\OmbrelMail"));
    EXPECT_FALSE(sim::registry::KeyExists(u"HKCU\\Software\\JBlend"));
    EXPECT_TRUE(sim::registry::KeyExists(u"HKCU\\Software\\Talmo"));
}

// The wipe needs JF_WIPE without JF_SIZE_ONLY. The first set of flags has both and the other two
// lack JF_WIPE, so none of them may change the registry.
TEST_F(RegistryRestoreTest, WipeDoesNothingInAVerification) {
    MakeKey(u"HKCU\\Software\\JBlend\\App");
    const std::string dump = sim::registry::Dump();
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_JAVA_APPS;
    for (DWORD flags : {DWORD(JF_SIZE_ONLY | JF_WIPE), DWORD(JF_KEEP_GOING), DWORD(JF_SIZE_ONLY)}) {
        job->flags = flags;
        WipeCategoryKeys(job.get());
        EXPECT_EQ(sim::registry::Dump(), dump) << flags;
    }
}

// A record may end right after its name, and the key then has no class. The second key shows that
// reading goes on at the right place behind the shortened record.
TEST_F(RegistryRestoreTest, KeyRecordWithEmptyTailRestoresAKeyWithoutClass) {
    Bytes key = KeyRecord(1, u"NoClass", 0, 0);
    key.resize(key.size() - 2); // drop the class's NUL: an empty tail
    // Only the low byte of the little-endian total has to change: 12 + 16 + 2 = 30 becomes 28.
    key[0] -= 2;
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_JAVA_APPS; // no wipe of the root
    ASSERT_TRUE(WriteRawSection(
        job.get(), Join({RootRecord(3, 0, 2), key, KeyRecord(1, u"Classy", 0, 0, u"c"), EndMarker()})));
    auto read = RestoreBackup(job.get(), kRestore);
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(sim::registry::GetClass(u"HKU\\NoClass"), u"");
    EXPECT_EQ(sim::registry::GetClass(u"HKU\\Classy"), u"c");
}

Bytes Repeat(std::u16string_view unit, size_t n) {
    std::u16string s;
    for (size_t i = 0; i < n; i++)
        s += unit;
    return Sz(s);
}

// A key record with its fields given one by one, to tell lies about them.
Bytes RawKey(uint16_t level, uint16_t nameBytes, uint32_t values, uint32_t subkeys, const Bytes& rest) {
    using vt::test::Le16, vt::test::Le32;
    // The total comes from the real size, so the record's bounds hold while the name length and
    // the counts may be false.
    return Join(
        {Le32(uint32_t(12 + rest.size())), Le16(level), Le16(nameBytes), Le32(values), Le32(subkeys), rest});
}

Bytes RawValue(uint16_t nameBytes, uint32_t dataSize, const Bytes& rest) {
    using vt::test::Le16, vt::test::Le32;
    return Join({Le32(uint32_t(12 + rest.size())), Le16(0xFFFF), Le16(nameBytes), Le32(dataSize),
                 Le32(REG_BINARY), rest});
}

// Nests keys one inside the other, numbered from 1, the last announcing no subkey. DeepChain(2) is
// a root with one subkey, a "d" at level 1 with one subkey, a "d" at level 2 with none, and the
// end marker.
Bytes DeepChain(int depth) {
    Bytes out = RootRecord(3, 0, 1);
    for (int i = 1; i <= depth; i++) {
        Bytes k = KeyRecord(uint16_t(i), u"d", 0, i < depth ? 1 : 0);
        out.insert(out.end(), k.begin(), k.end());
    }
    Bytes end = EndMarker();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Each payload is damaged in its own way and read in both modes, and both must fail.
// JF_SECTION_READ is expected just for the two cases where the section's bytes run out; a record
// that contradicts itself or its surroundings fails the section without a further flag.
TEST_F(RegistryRestoreTest, DamagedSectionsFailWithoutTouchingTheRegistry) {
    const Bytes rootU = RootRecord(3, 0, 1);
    const Bytes name = Sz(u"Key");
    // The total of 11 fits the 11 bytes behind it, so the fault is the root record's size and not
    // a misplaced boundary.
    Bytes shortRoot = {11, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0};
    Bytes hugeBlob = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    Bytes unterminated = name;
    unterminated.resize(name.size() - 2);
    Bytes classUnterminated = name;
    classUnterminated.insert(classUnterminated.end(), {'c', 0});
    struct Case {
        const char* what;
        Bytes payload;
        DWORD bits;                 // beyond the mode
        bool appliedBefore = false; // the fault shows only after earlier records were restored
    } cases[] = {
        {"root record of 11 bytes", Join({shortRoot, EndMarker()}), 0},
        {"root index 4", Join({RootRecord(4, 0, 0), EndMarker()}), 0},
        {"root record with a level",
         Join({Bytes{12, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, EndMarker()}), 0},
        {"blob longer than the section", Join({rootU, hugeBlob}), JF_SECTION_READ},
        {"no end marker", Join({RootRecord(3, 0, 0)}), JF_SECTION_READ},
        {"end marker not zero", Join({RootRecord(3, 0, 0), Dword(1)}), 0},
        {"name longer than its record", Join({rootU, RawKey(1, 40, 0, 0, name), EndMarker()}), 0},
        {"name not terminated", Join({rootU, RawKey(1, 6, 0, 0, unterminated), EndMarker()}), 0},
        {"name of odd length", Join({rootU, RawKey(1, 7, 0, 0, name), EndMarker()}), 0},
        {"empty name", Join({rootU, RawKey(1, 2, 0, 0, Sz(u"")), EndMarker()}), 0},
        {"name with a NUL inside",
         Join({rootU, RawKey(1, 8, 0, 0, Sz(std::u16string(u"A\0B", 3))), EndMarker()}), 0},
        {"name of 256 characters", Join({rootU, RawKey(1, 514, 0, 0, Repeat(u"n", 256)), EndMarker()}), 0},
        {"name naming a path", Join({rootU, KeyRecord(1, u"A\\B", 0, 0), EndMarker()}), 0},
        {"class not terminated", Join({rootU, RawKey(1, 8, 0, 0, classUnterminated), EndMarker()}), 0},
        {"record of 5 bytes", Join({rootU, Bytes{5, 0, 0, 0, 1, 0, 0, 0, 0}, EndMarker()}), 0},
        {"value where a key is due", Join({rootU, ValueRecord(u"v", REG_DWORD, Dword(1)), EndMarker()}), 0},
        {"key where a value is due", Join({RootRecord(3, 1, 0), KeyRecord(1, u"K", 0, 0), EndMarker()}), 0},
        {"more key trees announced", Join({RootRecord(3, 0, 2), KeyRecord(1, u"K", 0, 0), EndMarker()}), 0,
         true},
        {"fewer key trees announced",
         Join({RootRecord(3, 0, 1), KeyRecord(1, u"K", 0, 0), KeyRecord(1, u"L", 0, 0), EndMarker()}), 0,
         true},
        {"data longer than its record",
         Join({RootRecord(3, 1, 0), RawValue(4, 9, Join({Sz(u"v"), Bytes{1, 2}})), EndMarker()}), 0},
        {"data shorter than its record",
         Join({RootRecord(3, 1, 0), RawValue(4, 1, Join({Sz(u"v"), Bytes{1, 2}})), EndMarker()}), 0},
        {"value name not terminated", Join({RootRecord(3, 1, 0), RawValue(2, 0, Bytes{'v', 0}), EndMarker()}),
         0},
        {"keys nesting 513 levels", DeepChain(513), 0, true},
        {"counts of four billion", Join({RootRecord(3, 0xFFFFFFFF, 0xFFFFFFFF), EndMarker()}), 0},
    };
    for (const Case& c : cases) {
        for (DWORD mode : {DWORD(JF_SIZE_ONLY), kRestore}) {
            // An earlier case may have left restored keys below HKU, so each run starts without
            // them and takes its dump afterwards.
            sim::registry::DeleteTree(u"HKU");
            const std::string dump = sim::registry::Dump();
            auto job = vt::test::NewJob();
            // With a category set the root is not wiped, so a changed dump can come only from
            // restored records.
            job->header.categoryMask = CATEGORY_JAVA_APPS;
            ASSERT_TRUE(WriteRawSection(job.get(), c.payload)) << c.what;
            auto read = RestoreBackup(job.get(), mode);
            EXPECT_FALSE(read.ok) << c.what;
            EXPECT_EQ(job->flags & ~mode, c.bits) << c.what << " mode " << mode;
            // A verification must not write at all. A restore writes as it reads, so a fault found
            // behind good records comes too late to keep those out, and the dump is not compared
            // then.
            if (mode == JF_SIZE_ONLY || !c.appliedBefore) {
                EXPECT_EQ(sim::registry::Dump(), dump) << c.what;
            }
        }
    }
}

// The limit itself must pass in both modes, the counterpart of the chain of 513 keys refused
// above. The path checked at the end has one "\d" for each level.
TEST_F(RegistryRestoreTest, KeysNestingAsDeepAsTheRegistryAllowsAreRestored) {
    auto job = vt::test::NewJob();
    job->header.categoryMask = CATEGORY_JAVA_APPS;
    ASSERT_TRUE(WriteRawSection(job.get(), DeepChain(MAX_RESTORE_KEY_DEPTH)));
    auto read = RestoreBackup(job.get(), JF_SIZE_ONLY);
    EXPECT_TRUE(read.ok) << read.why;
    read = RestoreBackup(job.get(), kRestore);
    EXPECT_TRUE(read.ok) << read.why;
    std::u16string path = u"HKU";
    for (DWORD i = 0; i < MAX_RESTORE_KEY_DEPTH; i++)
        path += u"\\d";
    EXPECT_TRUE(sim::registry::KeyExists(path));
}

// Each failed attempt writes a debug line, which the capture stamps with the simulated time. The
// two gaps between three attempts make 2000 ms, so the elapsed 3000 shows that a wait goes with
// every attempt and not just between them. In the end JF_KEY_CREATE_FAILED is set and
// JF_KEEP_GOING cleared, which stops the whole restore.
TEST_F(RegistryRestoreTest, KeyThatCannotBeCreatedIsTriedThreeTimesASecondApartThenStopsTheRestore) {
    SetDword(u"HKCU\\Software\\Blocked", u"v", 1);
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;

    std::mutex mutex;
    std::vector<uint64_t> attempts;
    sim::SetDebugCapture([&](std::u16string_view text) {
        if (text == u"RestoreRegistrySubKey RegCreateKeyEx Err Blocked\n") {
            std::lock_guard lock(mutex);
            attempts.push_back(sim::clock::NowMs());
        }
    });
    sim::faults::FailPath("RegCreateKeyExW", u"HKEY_CURRENT_USER\\Software\\Blocked", ERROR_ACCESS_DENIED);
    const uint64_t start = VirtualMs();
    auto read = RestoreBackup(job.get(), kRestore);
    const uint64_t elapsed = VirtualMs() - start;
    // The capture refers to mutex and attempts in this function, so it is removed before they go
    // out of scope.
    sim::SetDebugCapture(nullptr);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failedSection, 1);
    EXPECT_TRUE(job->flags & JF_KEY_CREATE_FAILED);
    EXPECT_FALSE(job->flags & JF_KEEP_GOING);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[1] - attempts[0], 1000u);
    EXPECT_EQ(attempts[2] - attempts[1], 1000u);
    EXPECT_EQ(elapsed, 3000u);
}

// A value is judged more mildly than a key: the section counts as failed, but job->flags keeps
// JF_KEEP_GOING and gains no bit.
TEST_F(RegistryRestoreTest, ValueThatCannotBeSetFailsTheSectionButNotTheRestore) {
    SetDword(u"HKCU\\Software\\Refuses", u"v", 1);
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    sim::faults::FailPath("RegSetValueExW", u"HKEY_CURRENT_USER\\Software\\Refuses", ERROR_ACCESS_DENIED);
    auto read = RestoreBackup(job.get(), kRestore);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(job->flags, kRestore);
}

// The backup holds "old" and the device has a newer calibration. Saving it before the restore and
// writing it back afterwards keeps the device's own; written back before the restore, it would be
// replaced by "old". The value returns as REG_SZ although it was set as REG_BINARY, with the same
// 10 bytes.
TEST_F(RegistryRestoreTest, TouchCalibrationOfTheDeviceSurvivesTheRestore) {
    const Bytes calibration = {'1', 0, '2', 0, ',', 0, '9', 0, 0, 0};
    SetBinary(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", Bytes{'o', 0, 'l', 0, 'd', 0, 0, 0});
    auto job = vt::test::NewJob();
    ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
    SetBinary(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", calibration);

    BYTE saved[TOUCH_CALIBRATION_BYTES];
    DWORD count = 99;
    ASSERT_TRUE(SaveTouchCalibration(saved, &count));
    EXPECT_EQ(count, calibration.size());
    ASSERT_TRUE(RestoreBackup(job.get(), kRestore).ok);
    RestoreTouchCalibration(saved, count);
    auto value = sim::registry::GetValue(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, DWORD(REG_SZ));
    EXPECT_EQ(value->data, calibration);
}

TEST_F(RegistryRestoreTest, MissingOrOversizedCalibrationIsNotSavedAndNotWritten) {
    BYTE saved[TOUCH_CALIBRATION_BYTES];
    // Preset so that the 0 checked below shows that count is written on failure too.
    DWORD count = 99;
    EXPECT_FALSE(SaveTouchCalibration(saved, &count));
    EXPECT_EQ(count, 0u);
    // One byte more than the 200 written back at the end of the test, and refused instead of being
    // cut short.
    SetBinary(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", Bytes(201, 1));
    EXPECT_FALSE(SaveTouchCalibration(saved, &count));
    sim::registry::DeleteTree(u"HKLM\\HARDWARE");
    // A count of 0, which a failed save leaves, must write nothing and not even create the key.
    RestoreTouchCalibration(nullptr, 0);
    EXPECT_FALSE(sim::registry::KeyExists(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH"));
    // A saved calibration goes back even when the restore removed the key.
    const Bytes bytes(200, 7);
    RestoreTouchCalibration(bytes.data(), DWORD(bytes.size()));
    EXPECT_EQ(sim::registry::GetValue(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData")->data, bytes);
}

// All eight adapter keys must end with a plain REG_SZ text. PPTP starts with another name to show
// that one brought by a backup is replaced.
TEST_F(RegistryRestoreTest, AdapterDisplayNamesEndInPlainText) {
    SetString(u"HKLM\\Comm\\PPTP", u"DisplayName", u"from the backup");
    FixAdapterDisplayNames();
    const std::pair<const char16_t*, const char16_t*> adapters[] = {
        {u"NE20001", u"NE2000 互換イーサネット ドライバ"},
        {u"NE2000", u"NE2000 互換イーサネット ドライバ"},
        {u"PPTP1", u"PPTP NDISWAN ミニポート"},
        {u"PPTP", u"PPTP NDISWAN ミニポート"},
        {u"L2TP1", u"L2TP NDISWAN ミニポート"},
        {u"L2TP", u"L2TP NDISWAN ミニポート"},
        {u"AsyncMac1", u"AsyncMac NDISWAN ミニポート"},
        {u"AsyncMac", u"AsyncMac NDISWAN ミニポート"},
    };
    for (auto [key, text] : adapters) {
        auto value = sim::registry::GetValue(std::u16string(u"HKLM\\Comm\\") + key, u"DisplayName");
        ASSERT_TRUE(value) << sim::ToUtf8(key);
        EXPECT_EQ(value->type, DWORD(REG_SZ));
        EXPECT_EQ(value->data, Sz(text));
    }
}

// SetDisplayName writes twice: first the resource form as REG_MUI_SZ, then the plain text over it.
// Failing the second RegSetValueExW shows what that order is good for: the adapter still has the
// name in its first form.
TEST_F(RegistryRestoreTest, AdapterNameStaysInResourceFormWhenThePlainWriteFails) {
    sim::faults::FailNth("RegSetValueExW", 2, ERROR_ACCESS_DENIED);
    SetDisplayName(u"Comm\\NE2000", u"mui_sz:\"netmui.dll,#9001\"", u"NE2000 互換イーサネット ドライバ");
    auto value = sim::registry::GetValue(u"HKLM\\Comm\\NE2000", u"DisplayName");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, DWORD(REG_MUI_SZ));
    EXPECT_EQ(value->data, Sz(u"mui_sz:\"netmui.dll,#9001\""));
}

} // namespace
