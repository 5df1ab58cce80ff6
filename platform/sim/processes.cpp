// The battery and the process list, from device.json ("power", "processes"). No call of the layer ends
// a process, so a snapshot lists what device.json says runs once the phone has booted.
#include "platform/files.h" // ERROR_NOT_READY: no image attached
#include "platform/kernel.h"
#include "platform/sim/internal.h"

#include <cstring>
#include <vector>

using sim::internal::Fail;

static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56, "the phone's power record is 56 bytes");
static_assert(sizeof(PROCESSENTRY32) == 564, "the phone's process entry is 564 bytes");

namespace {

BYTE PowerByte(const nlohmann::json& power, const char* key, BYTE fallback) {
    if (!power.is_object() || !power.contains(key) || !power[key].is_number_integer()) return fallback;
    return static_cast<BYTE>(power[key].get<int64_t>());
}

struct Snapshot : sim::Object {
    std::vector<PROCESSENTRY32> entries;
    size_t next = 0;
};

bool GiveEntry(HANDLE handle, LPPROCESSENTRY32 entry, bool first) {
    auto snapshot = sim::Lookup<Snapshot>(handle);
    if (!snapshot) return Fail(ERROR_INVALID_HANDLE, false);
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32))
        return Fail(ERROR_INVALID_PARAMETER, false);
    if (first) snapshot->next = 0;
    if (snapshot->next >= snapshot->entries.size()) return Fail(ERROR_NO_MORE_FILES, false);
    *entry = snapshot->entries[snapshot->next++];
    return true;
}

} // namespace

DWORD GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 status, DWORD length, BOOL) {
    if (DWORD e = sim::faults::Check("GetSystemPowerStatusEx2")) return Fail(e, DWORD(0));
    if (status == nullptr || length == 0) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, DWORD(0));
    const nlohmann::json& config = sim::DeviceConfig();
    const nlohmann::json power =
        config.is_object() && config.contains("power") ? config["power"] : nlohmann::json();
    SYSTEM_POWER_STATUS_EX2 s;
    std::memset(&s, 0, sizeof s);
    s.ACLineStatus = PowerByte(power, "acLineStatus", AC_LINE_UNKNOWN);
    s.BatteryFlag = PowerByte(power, "batteryFlag", 0);
    s.BatteryLifePercent = PowerByte(power, "batteryLifePercent", BATTERY_PERCENTAGE_UNKNOWN);
    s.BackupBatteryFlag = PowerByte(power, "backupBatteryFlag", 0);
    s.BackupBatteryLifePercent = PowerByte(power, "backupBatteryLifePercent", BATTERY_PERCENTAGE_UNKNOWN);
    s.BatteryLifeTime = s.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    s.BackupBatteryLifeTime = s.BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    DWORD filled = length < sizeof s ? length : static_cast<DWORD>(sizeof s);
    std::memcpy(status, &s, filled);
    return filled;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (DWORD e = sim::faults::Check("CreateToolhelp32Snapshot")) return Fail(e, INVALID_HANDLE_VALUE);
    if ((flags & TH32CS_SNAPPROCESS) == 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
    auto snapshot = std::make_shared<Snapshot>();
    const nlohmann::json& config = sim::DeviceConfig();
    if (config.is_object() && config.contains("processes") && config["processes"].is_array()) {
        for (const nlohmann::json& p : config["processes"]) {
            if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
            PROCESSENTRY32 e;
            std::memset(&e, 0, sizeof e);
            e.dwSize = sizeof e;
            e.cntUsage = 1;
            e.th32ProcessID = p.contains("id") && p["id"].is_number() ? p["id"].get<DWORD>() : 0;
            e.cntThreads = 1;
            e.pcPriClassBase = 3; // the normal thread priority
            std::u16string name = sim::FromUtf8(p["name"].get<std::string>());
            lstrcpynW(e.szExeFile, name.c_str(), MAX_PATH);
            // Each process has its own 32 MiB slot, above the first two.
            e.th32MemoryBase = static_cast<DWORD>((snapshot->entries.size() + 2) * 0x02000000u);
            e.th32AccessKey = 1u << (snapshot->entries.size() % 32);
            snapshot->entries.push_back(e);
        }
    }
    return sim::RegisterHandle(std::move(snapshot));
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    if (DWORD e = sim::faults::Check("Process32First")) return Fail(e, FALSE);
    return GiveEntry(snapshot, entry, true) ? TRUE : FALSE;
}

BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    if (DWORD e = sim::faults::Check("Process32Next")) return Fail(e, FALSE);
    return GiveEntry(snapshot, entry, false) ? TRUE : FALSE;
}

BOOL CloseToolhelp32Snapshot(HANDLE snapshot) {
    if (!sim::Lookup<Snapshot>(snapshot)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return CloseHandle(snapshot);
}
