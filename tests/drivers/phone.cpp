/*
 * Gives a driver test its own simulated phone, runs backups on it and reads back what the phone
 * and the backup file hold. UsePhone copies a devsim image into the test's work folder, boots it
 * and fills in the shared job, which MakeBackup then hands to the backup worker. The phone can be
 * read in two ways: Snapshot lists the image while the simulation is shut down, and Capture walks
 * the running phone. SnapshotChanges compares the first kind, Differences the second. The
 * container helpers decode a backup's index by themselves, so a test need not rely on the code
 * that wrote it.
 */
#include "tests/drivers/phone.h"

#include "device/device.h"
#include "platform/databases.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <cstring>
#include <sstream>

namespace drivertest {

namespace {

// The phones made so far in this test program, removed when it ends.
struct MadePhones {
    // Stays empty until the first phone is asked for, so a program that makes none has nothing to
    // remove.
    fs::path root;
    std::map<std::string, fs::path> phones;
    ~MadePhones() {
        std::error_code ec;
        // The overload with an error code keeps a folder that cannot be removed from throwing out
        // of a destructor at program end.
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

// Builds each pair of model and seed once and hands out the same folder afterwards, so callers
// must copy it and leave the original alone. A failed build is reported, returns an empty path and
// is not remembered, so the next call tries again.
fs::path MadePhone(const std::string& model, int seed) {
    static MadePhones made;
    const std::string key = model + "-" + std::to_string(seed);
    if (auto it = made.phones.find(key); it != made.phones.end()) return it->second;
    if (made.root.empty()) made.root = vt::test::MakeTempDir("driver-phones");
    const fs::path dir = made.root / key;
    if (!vt::test::RunQuietly(VT_DEVSIM_PATH,
                              {"new", dir.string(), "--model", model, "--seed", std::to_string(seed)})) {
        ADD_FAILURE() << "devsim new " << dir << " --model " << model << " --seed " << seed;
        return {};
    }
    made.phones[key] = dir;
    return dir;
}

} // namespace

// Both folders and files are keyed by folded path, so lookups in the result must fold their path
// too. The mounted card is left out before it gets an entry.
void ListFiles(const std::u16string& folder, std::map<std::u16string, std::string>& out) {
    vt::test::WalkPhoneTree(folder, [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_MOUNTED_VOLUME) return false; // the card
            out[sim::Fold(path)] = "dir";
            return true;
        }
        // The high half is widened before the shift, as a DWORD has only 32 bits: high 1 and low 5
        // give 4294967301.
        const uint64_t lastWrite =
            (uint64_t)data.ftLastWriteTime.dwHighDateTime << 32 | data.ftLastWriteTime.dwLowDateTime;
        out[sim::Fold(path)] =
            FileLine(data.dwFileAttributes, data.nFileSizeLow, lastWrite, ReadPhoneFile(path));
        return false;
    });
}

// ---- PhoneTest ------------------------------------------------------------------------------------------

void PhoneTest::SetUp() {
    SimTest::SetUp();
    job = vt::test::NewJob();
}

// The reverse of SetUp: the job goes while the simulation it was made in is still up.
void PhoneTest::TearDown() {
    job.reset();
    SimTest::TearDown();
}

void PhoneTest::UsePhone(const std::string& model, int seed) {
    const fs::path made = MadePhone(model, seed);
    ASSERT_FALSE(made.empty());
    // The running phone is shut down before its image is replaced. The copy keeps a test's changes
    // out of the phone that other tests share.
    sim::Shutdown();
    image = work / (model + "-" + std::to_string(seed));
    fs::remove_all(image);
    fs::copy(made, image, fs::copy_options::recursive);
    Boot();
    // Needs the booted phone, since the identity is read from the device itself.
    ASSERT_TRUE(ReadDeviceIdentity(&job->device)) << "devsim's " << model << " is not a known device";
    job->modelNumber = GetModelNumber();
}

// Restarts the phone around the listing, so the image is read while nothing runs on it.
std::string PhoneTest::Snapshot() {
    sim::Shutdown();
    std::string out;
    for (std::string line : vt::test::Lines(vt::test::SnapshotImage(image))) {
        // Left out so that the clock's state alone never makes two snapshots differ.
        if (line.starts_with("state/clock.json:")) continue;
        // The state is written anew at every shutdown: only its contents count.
        if (line.starts_with("state/")) line = line.substr(0, line.rfind(' '));
        out += line + "\n";
    }
    Boot();
    return out;
}

// Pairs lines by the text before the first ": ". The result is empty when nothing changed;
// otherwise lost and changed entries come first, then new ones, each group in path order.
std::string PhoneTest::SnapshotChanges(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::map<std::string, std::string> byPath;
        for (const std::string& line : vt::test::Lines(text))
            byPath[line.substr(0, line.find(": "))] = line;
        return byPath;
    };
    const auto a = lines(before), b = lines(after);
    std::string out;
    for (const auto& [path, line] : a)
        if (!b.count(path))
            out += "gone: " + line + "\n";
        else if (b.at(path) != line)
            out += "changed: " + line + "\n    now: " + b.at(path) + "\n";
    for (const auto& [path, line] : b)
        if (!a.count(path)) out += "new: " + line + "\n";
    return out;
}

void PhoneTest::NameBackup(const std::u16string& name) {
    // Cleared first, so a name that fails the length check leaves an empty path, not the previous
    // backup's. A base of 259 characters still passes, because its closing null makes 260.
    job->basePath[0] = 0;
    const std::u16string base = kBackupFolder + u"\\" + name;
    ASSERT_LT(base.size(), (size_t)MAX_PATH);
    memcpy(job->basePath, base.c_str(), (base.size() + 1) * sizeof(char16_t));
    GetLocalTime(&job->header.createdAt);
}

// A mask of 0 backs up all data. Flags and warning text are set anew for each run, so nothing from
// an earlier job shows up in this one's outcome.
void PhoneTest::MakeBackup(DWORD mask, const std::u16string& name) {
    NameBackup(name);
    job->header.categoryMask = mask;
    job->flags = 0;
    const std::u16string heading = u"バックアップできないファイルがありました。\n";
    memcpy(job->warningText, heading.c_str(), (heading.size() + 1) * sizeof(char16_t));
    ASSERT_TRUE(BackupWorker(job.get())) << "flags 0x" << std::hex << job->flags;
    ASSERT_TRUE(Exists(BackupFile(u".BK1", name)));
}

// ---- The phone through the platform calls -----------------------------------------------------------------

DWORD Attributes(const std::u16string& path) {
    return GetFileAttributesW(path.c_str());
}

// ---- A backup read without the code under test -----------------------------------------------------------

using vt::test::Le16At;
using vt::test::Le32At;

// The last four bytes give the offset of the index. The index has a 16-byte head (length, sum,
// "Data", four counts), then eight bytes per section: start and sum. With three sections its
// length is 16 + 24 = 40, and the file ends 44 bytes after the index begins.
Container ReadContainer(const fs::path& hostFile) {
    Container c;
    c.plain = vt::test::ReadUnscrambled(hostFile);
    if (c.plain.size() < 160 + 16 + 4) {
        ADD_FAILURE() << hostFile << " is too short for a backup";
        return c;
    }
    c.indexOffset = Le32At(c.plain, c.plain.size() - 4);
    if (c.indexOffset + 16 > c.plain.size() - 4) {
        ADD_FAILURE() << "the trailer points outside " << hostFile;
        return c;
    }
    const size_t at = c.indexOffset;
    EXPECT_EQ(std::string(c.plain.begin() + at + 4, c.plain.begin() + at + 8), "Data");
    c.count = Le16At(c.plain, at + 8);
    c.fileSections = Le16At(c.plain, at + 10);
    c.databaseSections = Le16At(c.plain, at + 12);
    c.registrySections = Le16At(c.plain, at + 14);
    EXPECT_EQ(Le16At(c.plain, at), 16 + 8 * c.count);
    EXPECT_EQ(c.plain.size(), at + 16 + 8 * c.count + 4u);
    // The expectations above do not stop the function, so each entry is also checked against the
    // file's end in case the count is too large.
    for (size_t i = 0; i < c.count && at + 16 + 8 * i + 8 <= c.plain.size(); i++) {
        c.starts.push_back(Le32At(c.plain, at + 16 + 8 * i));
        c.sums.push_back(Le32At(c.plain, at + 16 + 8 * i + 4));
    }
    // Closes the last section: section i runs from starts[i] to starts[i + 1], so starts holds one
    // entry more than sums.
    c.starts.push_back(c.indexOffset);
    return c;
}

// To be called after the index has been edited, its length included, as the length read here
// bounds the sum. Adding starts behind the length and the sum field, so storing the result does
// not alter it. Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
void FixIndexSum(std::vector<uint8_t>& plain, uint32_t indexOffset) {
    const uint16_t length = Le16At(plain, indexOffset);
    uint32_t sum = 0;
    for (size_t i = indexOffset + 4; i < indexOffset + length; i++)
        sum += plain[i];
    vt::test::SetLe16At(plain, indexOffset + 2, uint16_t(sum));
}

// Compares bytes, so the text is found at odd offsets too, but only in the same case.
bool HoldsText(const std::vector<uint8_t>& plain, const std::u16string& text) {
    const std::vector<uint8_t> needle = vt::test::Utf16(text);
    return std::search(plain.begin(), plain.end(), needle.begin(), needle.end()) != plain.end();
}

// ---- The whole phone
// ----------------------------------------------------------------------------------------

std::string ValueLine(std::u16string_view name, DWORD type, const std::vector<uint8_t>& data) {
    // A DWORD 9 named MaxCalError gives "MaxCalError 4 09000000". Tests take these lines apart at
    // the spaces, so the layout must stay.
    return sim::ToUtf8(name) + " " + std::to_string(type) + " " + vt::test::Hex(data);
}

std::string FileLine(DWORD attributes, uint64_t size, uint64_t lastWrite, const std::string& contents) {
    std::ostringstream line;
    // Attributes are in hexadecimal, so hidden plus archive reads "attributes 22"; the switch back
    // to decimal covers the numbers after them. Tests replace the part before " size" by text.
    line << std::hex << "attributes " << attributes << std::dec << " size " << size << " written "
         << lastWrite << " hash " << vt::test::Fnv1a(contents);
    return line.str();
}

// Folded paths are the map keys, while a registry key's own name and class keep their spelling.
// Values and subkeys stay in the order the walk gives them, so a changed order counts as a
// difference.
PhoneState Capture() {
    PhoneState state;
    ListFiles(u"", state.files);

    sim::registry::Walk(u"", [&](const sim::registry::KeyView& k) {
        const std::u16string path = sim::Fold(k.path);
        PhoneState::Key& key = state.keys[path];
        key.name = std::u16string(k.name);
        key.keyClass = std::u16string(k.keyClass);
        for (const auto& v : k.values)
            key.values.push_back(
                ValueLine(v.name, v.type, std::vector<uint8_t>(v.data.begin(), v.data.end())));
        // Enters the key under its parent, creating the parent's entry if it is not there yet.
        // Root keys have no backslash and therefore no parent.
        if (const size_t cut = path.rfind(u'\\'); cut != std::u16string::npos)
            state.keys[path.substr(0, cut)].children.push_back(sim::Fold(k.name));
    });

    sim::databases::FlushAll();
    for (const auto& volume : sim::databases::MountedVolumes())
        state.volumes[volume.name] = sim::databases::Dump(volume.name);
    return state;
}

// Returns an empty string when both states agree, which is what tests compare against.
std::string Differences(const PhoneState& expected, const PhoneState& actual) {
    std::string out;
    int shown = 0;
    auto show = [&](const std::string& line) {
        // Counts beyond the limit without printing: 42 differences give 30 entries and "12 more".
        if (shown++ < 30) out += line + "\n";
    };
    // Two passes: the first finds missing and differing entries, the second those that only the
    // actual state has.
    auto compare = [&](const char* what, const auto& e, const auto& a, auto describe) {
        for (const auto& [path, value] : e) {
            auto it = a.find(path);
            if (it == a.end())
                show(std::string("missing ") + what + " " + sim::ToUtf8(path) + ": " + describe(value));
            else if (!(it->second == value))
                show(std::string("differs ") + what + " " + sim::ToUtf8(path) + ": expected " +
                     describe(value) + "\n    got " + describe(it->second));
        }
        for (const auto& [path, value] : a)
            if (!e.count(path))
                show(std::string("extra ") + what + " " + sim::ToUtf8(path) + ": " + describe(value));
    };
    compare("file", expected.files, actual.files, [](const std::string& s) { return s; });
    compare("key", expected.keys, actual.keys, [](const PhoneState::Key& k) {
        std::string s = "class '" + sim::ToUtf8(k.keyClass) + "' values [";
        for (const auto& v : k.values)
            s += v + "; ";
        s += "] subkeys [";
        for (const auto& c : k.children)
            s += sim::ToUtf8(c) + " ";
        return s + "]";
    });
    compare("volume", expected.volumes, actual.volumes, [](const std::string& s) { return s; });
    if (shown > 30) out += std::to_string(shown - 30) + " more\n";
    return out;
}

} // namespace drivertest
