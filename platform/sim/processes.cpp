// The battery and the process list: device.json's "power", and as running processes those of
// device.json's "processes" (the phone's own, which leave that list when they are ended) and the programs
// started on the image.
#include "platform/files.h" // ERROR_NOT_READY: no image attached
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/files_host.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/services.h"

#include <algorithm>
#include <cstring>
#include <vector>

using sim::internal::Fail;

// Callers hand these records over by size: GiveEntry compares dwSize with sizeof, and the power
// call copies a leading part of its record. A changed layout would therefore break both, so it
// stops the build here.
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56, "the phone's power record is 56 bytes");
static_assert(sizeof(PROCESSENTRY32) == 564, "the phone's process entry is 564 bytes");

namespace {

// Yields the fallback unless the key holds an integer. A missing "power" section arrives as a null
// value and takes the same route. The cast keeps the low eight bits, so -1 is stored as 255.
BYTE PowerByte(const nlohmann::json& power, const char* key, BYTE fallback) {
    if (!power.is_object() || !power.contains(key) || !power[key].is_number_integer()) return fallback;
    return static_cast<BYTE>(power[key].get<int64_t>());
}

// The list is filled once, when the snapshot is taken, so processes that start or end later do not
// change a walk in progress. The position belongs to the snapshot, so everyone using the same
// handle shares it.
struct Snapshot : sim::Object {
    std::vector<PROCESSENTRY32> entries;
    size_t next = 0;
};

bool GiveEntry(HANDLE handle, LPPROCESSENTRY32 entry, bool first) {
    auto snapshot = sim::Lookup<Snapshot>(handle);
    if (!snapshot) return Fail(ERROR_INVALID_HANDLE, false);
    // The caller must set dwSize before the first call. The copy below writes 564 there again, so
    // a loop reusing the same record passes this check on each later call.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32))
        return Fail(ERROR_INVALID_PARAMETER, false);
    // Rewinding comes before the end check, so a finished walk can be started again. An empty
    // snapshot still ends at once with ERROR_NO_MORE_FILES.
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
    // Without a "power" section this is a null value, and the call still succeeds with the
    // fallbacks below.
    const nlohmann::json power =
        config.is_object() && config.contains("power") ? config["power"] : nlohmann::json();
    SYSTEM_POWER_STATUS_EX2 s;
    // Fields that are not assigned below read as zero instead of stack contents.
    std::memset(&s, 0, sizeof s);
    s.ACLineStatus = PowerByte(power, "acLineStatus", AC_LINE_UNKNOWN);
    s.BatteryFlag = PowerByte(power, "batteryFlag", 0);
    s.BatteryLifePercent = PowerByte(power, "batteryLifePercent", BATTERY_PERCENTAGE_UNKNOWN);
    s.BackupBatteryFlag = PowerByte(power, "backupBatteryFlag", 0);
    s.BackupBatteryLifePercent = PowerByte(power, "backupBatteryLifePercent", BATTERY_PERCENTAGE_UNKNOWN);
    s.BatteryLifeTime = s.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    s.BackupBatteryLifeTime = s.BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    // A shorter buffer gets only the leading part of the record: length 24 copies and returns 24,
    // while length 100 copies and returns 56.
    DWORD filled = length < sizeof s ? length : static_cast<DWORD>(sizeof s);
    std::memcpy(status, &s, filled);
    return filled;
}

// The flags must include TH32CS_SNAPPROCESS, and only processes are collected whatever else is
// asked for. The second parameter is ignored.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (DWORD e = sim::faults::Check("CreateToolhelp32Snapshot")) return Fail(e, INVALID_HANDLE_VALUE);
    if ((flags & TH32CS_SNAPPROCESS) == 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
    auto snapshot = std::make_shared<Snapshot>();
    const nlohmann::json& config = sim::DeviceConfig();
    if (config.is_object() && config.contains("processes") && config["processes"].is_array()) {
        for (const nlohmann::json& p : config["processes"]) {
            // A skipped item takes no slot, because the memory base and access key below count the
            // entries already added, not the position in the list.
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
            // One bit for each entry; the remainder keeps the shift below the width of the type,
            // so the 33rd entry uses bit 0 again.
            e.th32AccessKey = 1u << (snapshot->entries.size() % 32);
            snapshot->entries.push_back(e);
        }
    }
    // Started programs follow the configured ones and continue their slots: after two configured
    // processes, the first program gets (2 + 2) * 0x02000000 = 0x08000000.
    for (const sim::programs::Running& program : sim::programs::RunningPrograms()) {
        PROCESSENTRY32 e;
        std::memset(&e, 0, sizeof e);
        e.dwSize = sizeof e;
        e.cntUsage = 1;
        e.th32ProcessID = program.processId;
        e.cntThreads = 1;
        e.pcPriClassBase = 3;
        // The entry carries only the file name: \Windows\a.exe is listed as a.exe, and a path
        // without a backslash is taken whole.
        const size_t slash = program.path.rfind(u'\\');
        const std::u16string name =
            slash == std::u16string::npos ? program.path : program.path.substr(slash + 1);
        lstrcpynW(e.szExeFile, name.c_str(), MAX_PATH);
        e.th32MemoryBase = static_cast<DWORD>((snapshot->entries.size() + 2) * 0x02000000u);
        e.th32AccessKey = 1u << (snapshot->entries.size() % 32);
        snapshot->entries.push_back(e);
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

// The lookup comes first so that a handle which is not a snapshot is refused here rather than
// closed.
BOOL CloseToolhelp32Snapshot(HANDLE snapshot) {
    if (!sim::Lookup<Snapshot>(snapshot)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return CloseHandle(snapshot);
}

// ---- Processes: open, exit code, termination -----------------------------------------------------------

namespace {

// What an open handle remembers. It keeps the id rather than a list position, since positions
// shift when another process leaves the list.
struct Process : sim::Object {
    DWORD id = 0;
    std::u16string name;
    int hostPid = 0; // a program started on the image; 0 for one of device.json
    // Goes with hostPid: the host may give a pid to a new process, and the start time tells the
    // two apart.
    uint64_t hostStart = 0;
    // Set only by a TerminateProcess through this same handle; exitCode counts only once this is
    // true.
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

// Position of the process in device.json's list, or -1.
int ConfigIndex(DWORD id) {
    nlohmann::json& config = sim::DeviceConfig();
    if (!config.is_object() || !config.contains("processes") || !config["processes"].is_array()) return -1;
    nlohmann::json& list = config["processes"];
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].is_object() && list[i].value("id", 0u) == id && list[i].contains("name")) return int(i);
    return -1;
}

// Ends a process of device.json: it leaves the list (saved) and lets go of its files.
void EndConfigProcess(int index, DWORD id) {
    // The index must be valid and fresh from ConfigIndex, as erasing moves the later items down.
    // The id is passed separately because the item is gone by the time its files are released.
    nlohmann::json& list = sim::DeviceConfig()["processes"];
    list.erase(list.begin() + index);
    sim::SaveDeviceConfig();
    sim::files::ReleaseProcessFiles(id);
}

// A configured process runs for as long as its id is in the list of an attached image; a started
// program is checked against the host instead.
bool Running(const Process& p) {
    if (p.ended) return false;
    if (p.hostPid != 0) return sim::programs::StillRuns(p.hostPid, p.hostStart);
    return sim::Attached() && ConfigIndex(p.id) >= 0;
}

} // namespace

// The access and inherit arguments are ignored. Configured processes are searched first, so they
// win if an id appears in both places.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (DWORD e = sim::faults::Check("OpenProcess")) return Fail(e, HANDLE(nullptr));
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, HANDLE(nullptr));
    auto process = std::make_shared<Process>();
    process->id = processId;
    if (int index = ConfigIndex(processId); index >= 0) {
        process->name =
            sim::FromUtf8(sim::DeviceConfig()["processes"][size_t(index)]["name"].get<std::string>());
        return sim::RegisterHandle(std::move(process));
    }
    for (const sim::programs::Running& program : sim::programs::RunningPrograms()) {
        if (program.processId != processId) continue;
        process->hostPid = program.hostPid;
        process->hostStart = program.hostStart;
        process->name = program.path;
        return sim::RegisterHandle(std::move(process));
    }
    return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
}

// If two handles are open on one process and it is terminated with code 5 through the first, the
// first then reports 5 and the second 0.
BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    auto process = sim::Lookup<Process>(handle);
    if (!process || exitCode == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // One that ended otherwise than through this handle ended with a code the simulation does not know.
    *exitCode = Running(*process) ? STILL_ACTIVE : process->ended ? process->exitCode : 0;
    return TRUE;
}

BOOL TerminateProcess(HANDLE handle, DWORD exitCode) {
    if (DWORD e = sim::faults::Check("TerminateProcess")) return Fail(e, FALSE);
    auto process = sim::Lookup<Process>(handle);
    if (!process) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Refuses a process that has already ended, and also ensures that ConfigIndex finds an item
    // for the erase below.
    if (!Running(*process)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (process->hostPid != 0) {
        if (!sim::programs::Kill(process->hostPid, process->hostStart))
            return Fail(ERROR_ACCESS_DENIED, FALSE);
        // Only after a successful kill, since this removes the record that lists the program as
        // running.
        sim::programs::Forget(process->hostPid);
    } else {
        EndConfigProcess(ConfigIndex(process->id), process->id);
    }
    // Needed even after a kill: a killed child stays in the host's /proc until it is waited for,
    // and this flag makes Running answer false at once.
    process->ended = true;
    process->exitCode = exitCode;
    sim::services::RecordProcessEnd(process->name, process->id, "terminated", exitCode);
    return TRUE;
}

// The request is recorded even when no image is attached. Only configured items of kind "app" are
// closed; programs started on the image are left running.
BOOL SHCloseApps(DWORD bytesNeeded) {
    sim::services::RecordCloseApps(bytesNeeded);
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, FALSE);
    // The shell asks every application to close; the phone's own processes are not applications.
    for (;;) {
        // The list is fetched and searched afresh each round because the erase invalidates
        // iterators. Each round removes one item, so the loop ends.
        nlohmann::json& config = sim::DeviceConfig();
        if (!config.is_object() || !config.contains("processes") || !config["processes"].is_array()) break;
        nlohmann::json& list = config["processes"];
        auto app = std::find_if(list.begin(), list.end(), [](const nlohmann::json& p) {
            return p.is_object() && p.value("kind", std::string()) == "app" && p.contains("name");
        });
        if (app == list.end()) break;
        // The id and name are copied out before the erase, as app points into the list.
        const DWORD id = app->value("id", 0u);
        const std::u16string name = sim::FromUtf8((*app)["name"].get<std::string>());
        EndConfigProcess(int(app - list.begin()), id);
        sim::services::RecordProcessEnd(name, id, "closed by the shell", 0);
    }
    MEMORYSTATUS memory;
    GlobalMemoryStatus(&memory);
    // The answer depends on the memory available now, not on whether anything was closed.
    return memory.dwAvailPhys >= bytesNeeded ? TRUE : FALSE;
}
