// Driver tests run on phones made by devsim: a phone is made once per test program (per model and seed)
// and copied into a fresh folder for each test, then booted with the virtual clock. The job of a test
// carries the phone's own identity, as the main screen reads it.
#pragma once

#include "engine/drivers/drivers.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace drivertest {

namespace fs = std::filesystem;

inline const std::u16string kCard = u"\\miniSDｶｰﾄﾞ";
inline const std::u16string kBackupFolder = kCard + u"\\CEBACKUP";
inline const std::u16string kName = u"MV220KA_070420_153012";

class PhoneTest : public vt::test::SimTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Copies a devsim phone into this test's folder, boots it and gives the job its identity.
    void UsePhone(const std::string& model = "MV220KA", int seed = 1);
    using SimTest::Boot;
    void Boot() { Boot(image); }
    // Writes the phone's state as a program's end does and boots it again.
    void Reboot() { Boot(); }
    // The image's files and persisted state after a shutdown (the clock's state left out: every boot
    // may rewrite it); the phone is booted again afterwards.
    std::string Snapshot();
    // The lines in which two snapshots differ; "" when equal.
    static std::string SnapshotChanges(const std::string& before, const std::string& after);

    // basePath for a backup of that name on the card, createdAt the phone's local time.
    void NameBackup(const std::u16string& name = kName);
    std::u16string BackupFile(const std::u16string& extension, const std::u16string& name = kName) const {
        return kBackupFolder + u"\\" + name + extension;
    }
    // A complete backup of `mask` through the worker, as the backup command runs it (its warning
    // heading included); fails the test when the worker fails.
    void MakeBackup(DWORD mask, const std::u16string& name = kName);

    fs::path HostPath(const std::u16string& phonePath) const {
        return vt::test::HostPathIn(image, phonePath);
    }

    vt::test::JobPtr job;
    fs::path image; // the phone, in this test's folder
};

// ---- The phone through the platform calls ----------------------------------------------------------------

using vt::test::Exists;
using vt::test::PutPhoneFile;
using vt::test::ReadHostBytes;
using vt::test::ReadPhoneFile;
using vt::test::Scramble;
using vt::test::WriteHost;
DWORD Attributes(const std::u16string& path);

// ---- A backup read without the code under test -----------------------------------------------------------

struct Container {
    std::vector<uint8_t> plain; // every byte unscrambled
    uint32_t indexOffset = 0;
    uint16_t count = 0, fileSections = 0, databaseSections = 0, registrySections = 0;
    std::vector<uint32_t> starts; // each section's offset, then the index offset
    std::vector<uint32_t> sums;
};
// Reads a backup's trailer and index; fails the test when they are not where the format puts them.
Container ReadContainer(const fs::path& hostFile);
// The index sum made right again after crafted damage.
void FixIndexSum(std::vector<uint8_t>& plain, uint32_t indexOffset);
bool HoldsText(const std::vector<uint8_t>& plain, const std::u16string& text);

// ---- The whole phone as the comparisons see it ---------------------------------------------------------

struct PhoneState {
    // Folded path -> "dir", or attributes, size, last-write time and a hash of the contents. The card is
    // left out.
    std::map<std::u16string, std::string> files;
    // Folded key path -> class, values in enumeration order, subkeys (folded names) in enumeration order.
    struct Key {
        std::u16string name;
        std::u16string keyClass;
        std::vector<std::string> values;
        std::vector<std::u16string> children;
        bool operator==(const Key&) const = default;
    };
    std::map<std::u16string, Key> keys;
    // Mounted volume -> its databases and records, without identifiers and times.
    std::map<std::u16string, std::string> volumes;
};
PhoneState Capture();
// The files and folders below `folder` ("" for the whole object store), as PhoneState::files has them.
void ListFiles(const std::u16string& folder, std::map<std::u16string, std::string>& out);
// One line per difference, at most a screenful; "" when equal.
std::string Differences(const PhoneState& expected, const PhoneState& actual);
// "name type hexbytes", the form of PhoneState::Key::values.
std::string ValueLine(std::u16string_view name, DWORD type, const std::vector<uint8_t>& data);
std::string FileLine(DWORD attributes, uint64_t size, uint64_t lastWrite, const std::string& contents);

} // namespace drivertest
