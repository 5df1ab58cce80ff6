// The hardware of a new image: device.json.
#include "tools/devsim/devsim.h"

#include <array>
#include <cstdio>

namespace devsim {

namespace {

// The three phones devsim makes. Memory and storage are what a phone of each generation has; the
// firmware numbers are those of a unit in the field (the MV110KA one is below 200, its first generation).
constexpr std::array<Model, 3> kModels = {{
    //  code       fw   totalPhys   availPhys   store        card          screen
    {"MV110KA", 152, 47185920, 18350080, 50331648, 536870912, 240, 320, 96},
    {"MV220KA", 108, 94371840, 38273024, 100663296, 1073741824, 480, 640, 192},
    {"MV310KA", 101, 125829120, 52428800, 134217728, 2147483648ull, 480, 640, 192},
}};

// A file a process holds open for the whole boot, with the access it has and the sharing it allows.
struct HeldFile {
    std::string_view path;
};

// The database volumes and registry hives the file system process mounts at boot. It keeps them open
// for reading and writing while sharing both, so that a copy works but an exclusive open does not.
constexpr std::array<HeldFile, 9> kSystemHeld = {{
    {"\\pim.vol"},
    {"\\cemail.vol"},
    {"\\mxip_system.vol"},
    {"\\mxip_notify.vol"},
    {"\\mxip_initdb.vol"},
    {"\\mxip_lang.vol"},
    {"\\Documents and Settings\\default.vol"},
    {"\\Documents and Settings\\default.hv"},
    {"\\Documents and Settings\\default\\user.hv"},
}};

// The browser cache indexes the shell keeps open.
constexpr std::array<HeldFile, 3> kShellHeld = {{
    {"\\Windows\\Profiles\\guest\\Temporary Internet Files\\Content.IE5\\index.dat"},
    {"\\Windows\\Profiles\\guest\\Cookies\\index.dat"},
    {"\\Windows\\Profiles\\guest\\History\\History.IE5\\index.dat"},
}};

// The synchronisation counter, a memory-mapped file of the replication service.
constexpr std::array<HeldFile, 1> kSyncHeld = {{
    {"\\Windows\\ActiveSync\\GCounterFile.mmf"},
}};

struct ProcessRow {
    std::string_view name;
    uint32_t id;
    std::string_view kind; // "system" processes run the phone; "app" ones are applications a user opened
    const HeldFile* held;
    size_t heldCount;
};

template <size_t N>
constexpr ProcessRow Process(std::string_view name, uint32_t id, std::string_view kind,
                             const std::array<HeldFile, N>& held) {
    return {name, id, kind, held.data(), N};
}
constexpr ProcessRow Process(std::string_view name, uint32_t id, std::string_view kind) {
    return {name, id, kind, nullptr, 0};
}

// The processes running when the phone has booted. The phone application is not here: the Startup
// folder's shortcut starts it.
const std::array<ProcessRow, 11> kProcesses = {{
    Process("nk.exe", 0x0FFFF002u, "system"),
    Process("filesys.exe", 0x2FFE2002u, "system", kSystemHeld),
    Process("device.exe", 0x4FF7F6E2u, "system"),
    Process("gwes.exe", 0x6FDB0FE2u, "system"),
    Process("services.exe", 0x8FD4D58Au, "system"),
    Process("shell32.exe", 0xAF9B2C4Eu, "system", kShellHeld),
    Process("connmgr.exe", 0xCF8A5112u, "system"),
    Process("repllog.exe", 0xEF6C3D26u, "system", kSyncHeld),
    Process("poutlook.exe", 0x0F5A9E32u, "app"),
    Process("tmail.exe", 0x2F4E07AEu, "app"),
    Process("zimlamail.exe", 0x4F3B6C8Au, "app"),
}};

std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

std::string Address(uint32_t address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", address);
    return buf;
}

} // namespace

const Model* FindModel(std::string_view code) {
    for (const Model& m : kModels)
        if (m.code == code) return &m;
    return nullptr;
}

std::string ModelCodes() {
    std::string out;
    for (const Model& m : kModels) {
        if (!out.empty()) out += '|';
        out += m.code;
    }
    return out;
}

std::string RomTagBytes(unsigned firmware) {
    std::string tag(16, '\0');
    tag.replace(0, 6, "TALMO!");
    tag[6] = static_cast<char>('0' + firmware / 100 % 10);
    tag[7] = '.';
    tag[8] = static_cast<char>('0' + firmware / 10 % 10);
    tag[9] = static_cast<char>('0' + firmware % 10);
    return tag;
}

nlohmann::json MakeDeviceConfig(const Model& model, unsigned firmware, uint64_t seed) {
    using nlohmann::json;
    json processes = json::array();
    for (const ProcessRow& p : kProcesses) {
        json open = json::array();
        for (size_t i = 0; i < p.heldCount; ++i)
            open.push_back({{"path", p.held[i].path}, {"access", "rw"}, {"share", "rw"}});
        processes.push_back({{"name", p.name},
                             {"id", p.id},
                             {"path", "\\Windows\\" + std::string(p.name)},
                             {"kind", p.kind},
                             {"openFiles", open}});
    }
    std::string oem = std::string(kMaker) + " " + std::string(model.code);
    return json{
        {"format", 1},
        {"model", model.code},
        {"oemInfo", oem},
        {"firmware", firmware},
        {"ansiCodePage", 932},
        {"rom", json::array({{{"address", Address(kRomTagAddress)}, {"hex", Hex(RomTagBytes(firmware))}}})},
        {"memory", {{"totalPhys", model.totalPhys}, {"availPhys", model.availPhys}}},
        {"store", {{"capacity", model.storeCapacity}}},
        {"card",
         {{"present", true},
          {"capacity", model.cardCapacity},
          {"folder", U8(kCardFolder)},
          {"slotActive", true}}},
        {"power",
         {{"acLineStatus", 0},
          {"batteryFlag", 1},
          {"batteryLifePercent", 80},
          {"backupBatteryFlag", 1},
          {"backupBatteryLifePercent", 100}}},
        {"usb", {{"cablePlugged", false}}},
        {"wlan", {{"present", true}}},
        {"screen", {{"width", model.screenWidth}, {"height", model.screenHeight}, {"dpi", model.screenDpi}}},
        {"reboot", {{"result", 1}}},
        {"processes", processes},
        // The shell's desktop window: the restore tells it that settings changed.
        {"windows",
         json::array({{{"class", "DesktopExplorerWindow"}, {"title", ""}, {"process", "shell32.exe"}}})},
        {"created", {{"by", "devsim new"}, {"seed", seed}}},
    };
}

} // namespace devsim
