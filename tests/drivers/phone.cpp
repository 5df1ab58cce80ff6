#include "tests/drivers/phone.h"

#include "device/device.h"
#include "platform/databases.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace drivertest {

namespace {

// The phones made so far in this test program, removed when it ends.
struct MadePhones {
    fs::path root;
    std::map<std::string, fs::path> phones;
    ~MadePhones() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

fs::path MadePhone(const std::string& model, int seed) {
    static MadePhones made;
    const std::string key = model + "-" + std::to_string(seed);
    if (auto it = made.phones.find(key); it != made.phones.end()) return it->second;
    if (made.root.empty()) made.root = vt::test::MakeTempDir("driver-phones");
    const fs::path dir = made.root / key;
    const std::string command = std::string(VT_DEVSIM_PATH) + " new '" + dir.string() + "' --model " + model +
                                " --seed " + std::to_string(seed) + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return {};
    }
    made.phones[key] = dir;
    return dir;
}

uint64_t Fnv(const std::string& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string Hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

void ListFiles(const std::u16string& folder, std::map<std::u16string, std::string>& out) {
    WIN32_FIND_DATAW data;
    const std::u16string pattern = folder + u"\\*.*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::u16string> folders;
    do {
        const std::u16string path = folder + u"\\" + data.cFileName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_MOUNTED_VOLUME) continue; // the card
            out[sim::Fold(path)] = "dir";
            folders.push_back(path);
            continue;
        }
        const uint64_t lastWrite =
            (uint64_t)data.ftLastWriteTime.dwHighDateTime << 32 | data.ftLastWriteTime.dwLowDateTime;
        out[sim::Fold(path)] = FileLine(data.dwFileAttributes, data.nFileSizeLow, lastWrite, Contents(path));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (const auto& sub : folders)
        ListFiles(sub, out);
}

} // namespace

// ---- PhoneTest ------------------------------------------------------------------------------------------

void PhoneTest::SetUp() {
    sim::faults::Clear();
    sim::clock::UseVirtual(true);
    sim::SetDebugCapture([this](std::u16string_view text) {
        std::lock_guard lock(debugMutex_);
        debug_ += text;
    });
    work = vt::test::MakeTempDir("drivers");
    job = vt::test::NewJob();
}

void PhoneTest::TearDown() {
    sim::faults::Clear();
    sim::Shutdown();
    sim::SetDebugCapture(nullptr);
    job.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
}

void PhoneTest::UsePhone(const std::string& model, int seed) {
    const fs::path made = MadePhone(model, seed);
    ASSERT_FALSE(made.empty());
    sim::Shutdown();
    image = work / (model + "-" + std::to_string(seed));
    fs::remove_all(image);
    fs::copy(made, image, fs::copy_options::recursive);
    Boot();
    ASSERT_TRUE(ReadDeviceIdentity(&job->device)) << "devsim's " << model << " is not a known device";
    job->modelNumber = GetModelNumber();
}

void PhoneTest::Boot() {
    sim::Shutdown();
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

void PhoneTest::Reboot() {
    Boot();
}

std::string PhoneTest::Snapshot() {
    sim::Shutdown();
    std::istringstream lines(vt::test::SnapshotImage(image));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("state/clock.json:")) continue;
        // The state is written anew at every shutdown: only its contents count.
        if (line.starts_with("state/")) line = line.substr(0, line.rfind(' '));
        out += line + "\n";
    }
    Boot();
    return out;
}

std::string PhoneTest::SnapshotChanges(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::map<std::string, std::string> byPath;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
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
    job->basePath[0] = 0;
    const std::u16string base = kBackupFolder + u"\\" + name;
    ASSERT_LT(base.size(), (size_t)MAX_PATH);
    memcpy(job->basePath, base.c_str(), (base.size() + 1) * sizeof(char16_t));
    GetLocalTime(&job->header.createdAt);
}

void PhoneTest::MakeBackup(DWORD mask, const std::u16string& name) {
    NameBackup(name);
    job->header.categoryMask = mask;
    job->flags = 0;
    const std::u16string heading = u"バックアップできないファイルがありました。\n";
    memcpy(job->warningText, heading.c_str(), (heading.size() + 1) * sizeof(char16_t));
    ASSERT_TRUE(BackupWorker(job.get())) << "flags 0x" << std::hex << job->flags;
    ASSERT_TRUE(Exists(BackupFile(u".BK1", name)));
}

std::u16string PhoneTest::DebugText() {
    std::lock_guard lock(debugMutex_);
    return debug_;
}

fs::path PhoneTest::HostPath(const std::u16string& phonePath) const {
    std::u16string rest = phonePath;
    fs::path base = image / "store";
    if (rest.starts_with(kCard + u"\\")) {
        base = image / "card";
        rest = rest.substr(kCard.size());
    }
    std::string relative = sim::ToUtf8(rest.substr(1));
    for (char& c : relative)
        if (c == '\\') c = '/';
    return base / relative;
}

// ---- The phone through the platform calls -----------------------------------------------------------------

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

DWORD Attributes(const std::u16string& path) {
    return GetFileAttributesW(path.c_str());
}

std::string Contents(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    CloseHandle(file);
    return bytes;
}

void PutFile(const std::u16string& path, const std::string& bytes) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << sim::ToUtf8(path) << " error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
    CloseHandle(file);
}

std::vector<uint8_t> ReadHost(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteHost(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// ---- A backup read without the code under test -----------------------------------------------------------

static uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return (uint16_t)(b[at] | b[at + 1] << 8);
}
static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

Container ReadContainer(const fs::path& hostFile) {
    Container c;
    c.plain = ReadHost(hostFile);
    for (auto& b : c.plain)
        b ^= 0x5A;
    if (c.plain.size() < 160 + 16 + 4) {
        ADD_FAILURE() << hostFile << " is too short for a backup";
        return c;
    }
    c.indexOffset = Le32(c.plain, c.plain.size() - 4);
    if (c.indexOffset + 16 > c.plain.size() - 4) {
        ADD_FAILURE() << "the trailer points outside " << hostFile;
        return c;
    }
    const size_t at = c.indexOffset;
    EXPECT_EQ(std::string(c.plain.begin() + at + 4, c.plain.begin() + at + 8), "Data");
    c.count = Le16(c.plain, at + 8);
    c.fileSections = Le16(c.plain, at + 10);
    c.databaseSections = Le16(c.plain, at + 12);
    c.registrySections = Le16(c.plain, at + 14);
    EXPECT_EQ(Le16(c.plain, at), 16 + 8 * c.count);
    EXPECT_EQ(c.plain.size(), at + 16 + 8 * c.count + 4u);
    for (size_t i = 0; i < c.count && at + 16 + 8 * i + 8 <= c.plain.size(); i++) {
        c.starts.push_back(Le32(c.plain, at + 16 + 8 * i));
        c.sums.push_back(Le32(c.plain, at + 16 + 8 * i + 4));
    }
    c.starts.push_back(c.indexOffset);
    return c;
}

std::vector<uint8_t> Scramble(std::vector<uint8_t> plain) {
    for (auto& b : plain)
        b ^= 0x5A;
    return plain;
}

void FixIndexSum(std::vector<uint8_t>& plain, uint32_t indexOffset) {
    const uint16_t length = Le16(plain, indexOffset);
    uint32_t sum = 0;
    for (size_t i = indexOffset + 4; i < indexOffset + length; i++)
        sum += plain[i];
    plain[indexOffset + 2] = (uint8_t)sum;
    plain[indexOffset + 3] = (uint8_t)(sum >> 8);
}

bool HoldsText(const std::vector<uint8_t>& plain, const std::u16string& text) {
    std::vector<uint8_t> needle;
    for (char16_t c : text) {
        needle.push_back((uint8_t)c);
        needle.push_back((uint8_t)(c >> 8));
    }
    return std::search(plain.begin(), plain.end(), needle.begin(), needle.end()) != plain.end();
}

// ---- The whole phone
// ----------------------------------------------------------------------------------------

std::string ValueLine(std::u16string_view name, DWORD type, const std::vector<uint8_t>& data) {
    return sim::ToUtf8(name) + " " + std::to_string(type) + " " + Hex(data.data(), data.size());
}

std::string FileLine(DWORD attributes, uint64_t size, uint64_t lastWrite, const std::string& contents) {
    std::ostringstream line;
    line << std::hex << "attributes " << attributes << std::dec << " size " << size << " written "
         << lastWrite << " hash " << Fnv(contents);
    return line.str();
}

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
        if (const size_t cut = path.rfind(u'\\'); cut != std::u16string::npos)
            state.keys[path.substr(0, cut)].children.push_back(sim::Fold(k.name));
    });

    sim::databases::FlushAll();
    for (const auto& volume : sim::databases::MountedVolumes())
        state.volumes[volume.name] = sim::databases::Dump(volume.name);
    return state;
}

std::string Differences(const PhoneState& expected, const PhoneState& actual) {
    std::string out;
    int shown = 0;
    auto show = [&](const std::string& line) {
        if (shown++ < 30) out += line + "\n";
    };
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
