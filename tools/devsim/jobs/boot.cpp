// devsim boot: what the phone does when it starts. Attaching to the image mounts the system's database
// volumes and rebuilds "Drivers\Active" from the hardware; then the shell runs the shortcuts of the
// Startup folder. A shortcut's program runs only when it is a real program of this simulation, a host
// executable stored in the image; the firmware's programs and the stand-ins that devsim new puts on the
// card are reported and left alone.
//
// A real program runs as its own host process on the image, started by the simulation
// (sim::programs::Start) once this one has let go of the image: argv[1] is the rest of the shortcut's
// command (when there is any), and GetModuleFileNameW gives it the phone path it was started from. A
// restart that a program is granted (the reboot control, recorded in the image's log) ends it and boots
// the image again.
#include "tools/devsim/jobs/jobs.h"
#include "tools/devsim/jobs/output.h"

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/shortcut.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace devsim {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStandInMark = "devsim placeholder for ";
// A program that asks for a restart at every start would boot the image for ever.
constexpr int kMostBoots = 4;

struct Shortcut {
    std::u16string path;
    std::u16string command; // the command the shortcut holds, "" when it holds none
    std::u16string program; // the program's phone path
    std::u16string arguments;
    std::string status; // "program", "stand-in", "firmware", "missing", "not a program", "not a shortcut"
    std::string note;
    std::optional<fs::path> host; // the program's host file, for a real program
};

// Bytes of a phone file read through the platform (shared, as the shell would read a shortcut); at most
// `limit` bytes. nullopt when it cannot be opened.
std::optional<std::string> ReadPhoneFile(const std::u16string& path, size_t limit) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (bytes.size() < limit && ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, std::min<size_t>(read, limit - bytes.size()));
    CloseHandle(file);
    return bytes;
}

// A shortcut file: in ANSI bytes, the decimal number of characters of the command, '#', the command.
// The command starts with the program, in double quotes when it holds blanks.
void ParseShortcut(Shortcut& s, const std::string& bytes) {
    const size_t hash = bytes.find('#');
    bool digits = hash != std::string::npos && hash > 0 && hash <= 4;
    for (size_t i = 0; digits && i < hash; i++)
        digits = bytes[i] >= '0' && bytes[i] <= '9';
    if (!digits) {
        s.status = "not a shortcut";
        s.note = "not run: it does not start with a length and '#'";
        return;
    }
    const std::string ansi = bytes.substr(hash + 1);
    std::u16string command;
    if (!ansi.empty()) {
        const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), nullptr, 0);
        command.resize(size_t(std::max(n, 0)));
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), command.data(), n);
    }
    s.command = command;
    if (std::stoul(bytes.substr(0, hash)) != command.size()) {
        s.status = "not a shortcut";
        s.note = "not run: its length " + bytes.substr(0, hash) + " is not that of its command (" +
                 std::to_string(command.size()) + " characters)";
        return;
    }
    size_t end;
    if (!command.empty() && command[0] == u'"') {
        end = command.find(u'"', 1);
        s.program = command.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        end = end == std::u16string::npos ? command.size() : end + 1;
    } else {
        end = command.find(u' ');
        if (end == std::u16string::npos) end = command.size();
        s.program = command.substr(0, end);
    }
    size_t from = end;
    while (from < command.size() && command[from] == u' ')
        from++;
    s.arguments = command.substr(from);
}

// What the shortcut's program is: a host executable, a stand-in, a firmware program or nothing.
void ClassifyProgram(Shortcut& s) {
    if (s.program.empty()) {
        s.status = "not a program";
        s.note = "not run: the command names no program";
        return;
    }
    const DWORD attributes = GetFileAttributesW(s.program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        s.status = "missing";
        s.note = "not run: there is no such program";
        return;
    }
    const auto head = ReadPhoneFile(s.program, 256);
    if (!head) {
        s.status = "missing";
        s.note = "not run: it cannot be read (" + DescribeError(GetLastError()) + ")";
        return;
    }
    if (head->starts_with("\x7F"
                          "ELF")) {
        s.host = sim::files::HostPath(s.program);
        if (s.host) {
            s.status = "program";
            return;
        }
    }
    if (head->starts_with(kStandInMark)) {
        std::string what = head->substr(kStandInMark.size());
        if (const size_t nl = what.find_first_of("\r\n"); nl != std::string::npos) what.resize(nl);
        s.status = "stand-in";
        s.note = "not run: a stand-in file for " + what + ", not a program";
        return;
    }
    if (head->starts_with("MZ")) {
        s.status = "firmware";
        s.note = "not run: a program of the phone's firmware, which the simulation has no code for";
        return;
    }
    s.status = "not a program";
    s.note = "not run: neither a program of this simulation nor a stand-in";
}

std::vector<Shortcut> StartupShortcuts() {
    std::vector<Shortcut> found;
    WIN32_FIND_DATAW data;
    const std::u16string pattern = std::u16string(kStartupFolder) + u"\\*.lnk";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        Shortcut s;
        s.path = std::u16string(kStartupFolder) + u"\\" + data.cFileName;
        found.push_back(std::move(s));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (Shortcut& s : found) {
        const auto bytes = ReadPhoneFile(s.path, 4096);
        if (!bytes) {
            s.status = "not a shortcut";
            s.note = "not run: it cannot be read";
            continue;
        }
        ParseShortcut(s, *bytes);
        if (s.status.empty()) ClassifyProgram(s);
    }
    return found;
}

// The drivers the boot listed: each entry's "Name" value.
std::vector<std::string> ActiveDrivers() {
    std::vector<std::string> names;
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, KEY_READ, &active) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; i++) {
        WCHAR sub[256];
        DWORD length = 256;
        if (RegEnumKeyExW(active, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY key = nullptr;
        if (RegOpenKeyExW(active, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        WCHAR name[128] = {};
        DWORD bytes = sizeof name - sizeof(WCHAR), type = 0;
        std::string shown = U8(sub);
        if (RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
            shown = U8(name) + " (" + U8(sub) + ")";
        RegCloseKey(key);
        names.push_back(shown);
    }
    RegCloseKey(active);
    return names;
}

// The image log's lines of restart requests, less the first `skip` of them.
std::vector<std::string> RebootLines(const fs::path& image, size_t skip = 0) {
    std::ifstream log(image / "state" / "log.txt", std::ios::binary);
    std::vector<std::string> lines;
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("[reboot] requested") && n++ >= skip) lines.push_back(line);
    return lines;
}

// Runs a real program of the image on it and waits for it; its exit code, or -1 when it could not start
// or did not end normally.
int RunProgram(const fs::path& image, const Shortcut& s, std::string* why) {
    const auto started = sim::programs::Start(image, s.program, s.arguments, why);
    return started ? sim::programs::Wait(*started, why) : -1;
}

// The volumes the boot mounted.
Json ShowVolumes(Output& out) {
    Json volumes = Json::array();
    std::string volumeList;
    for (const auto& v : sim::databases::MountedVolumes()) {
        volumes.push_back(U8(v.name));
        volumeList += (volumeList.empty() ? "" : ", ") + U8(v.name);
    }
    out.Say("  volumes mounted: " + std::to_string(volumes.size()) +
            (volumes.empty() ? "" : " (" + volumeList + ")"));
    return volumes;
}

// The drivers the boot listed in "Drivers\Active".
Json ShowDrivers(Output& out) {
    const auto drivers = ActiveDrivers();
    std::string driverList;
    for (const auto& d : drivers)
        driverList += (driverList.empty() ? "" : ", ") + d;
    out.Say("  Drivers\\Active: " + std::to_string(drivers.size()) + " entries" +
            (drivers.empty() ? "" : " (" + driverList + ")"));
    return drivers;
}

void ShowShortcuts(Output& out, const std::vector<Shortcut>& shortcuts) {
    if (shortcuts.empty()) out.Say("  startup: no shortcuts");
    for (const Shortcut& s : shortcuts) {
        std::string line = "  startup: " + U8(s.path);
        if (!s.command.empty()) line += " -> " + U8(s.command);
        line += ": " + (s.note.empty() ? "runs" : s.note);
        out.Say(line);
    }
}

// Runs the shortcuts' real programs, each on its own, once the image is the phone's own again.
Json RunStartupPrograms(Output& out, const fs::path& image, const std::vector<Shortcut>& shortcuts) {
    Json records = Json::array();
    for (const Shortcut& s : shortcuts) {
        Json r{{"shortcut", U8(s.path)},
               {"command", U8(s.command)},
               {"program", U8(s.program)},
               {"arguments", U8(s.arguments)},
               {"status", s.status}};
        if (!s.note.empty()) r["note"] = s.note;
        if (s.status == "program") {
            std::string why;
            const int code = RunProgram(image, s, &why);
            r["exitCode"] = code;
            out.Say("  ran " + U8(s.program) + (s.arguments.empty() ? "" : " " + U8(s.arguments)) + ": " +
                    (code >= 0 ? "exit code " + std::to_string(code) : why));
        }
        records.push_back(r);
    }
    return records;
}

// The restarts the programs asked for; true when one of them was granted.
bool ShowReboots(Output& out, const std::vector<std::string>& reboots) {
    bool again = false;
    for (const auto& line : reboots) {
        out.Say("  " + line);
        if (line.ends_with("answered 1")) again = true;
    }
    return again;
}

} // namespace

int CommandBoot(const fs::path& dir, bool json, const std::string& script) {
    Output out(json);
    out.Doc()["image"] = dir.string();
    // Held across every boot and the programs they start, which run while this process waits.
    const auto lock = LockForChange(dir);
    if (!lock) return out.Finish(kJobRefused);
    if (!script.empty() && !HandScriptToPrograms({script, {}})) return out.Finish(kExitBadInput);
    return out.Finish(BootImage(dir, out));
}

size_t GrantedRestarts(const fs::path& image, size_t skip) {
    size_t granted = 0;
    for (const auto& line : RebootLines(image, skip))
        if (line.ends_with("answered 1")) granted++;
    return granted;
}

size_t RestartRequests(const fs::path& image) {
    return RebootLines(image).size();
}

int BootImage(const fs::path& dir, Output& out) {
    out.Doc()["boots"] = Json::array();
    for (int boot = 1; boot <= kMostBoots; boot++) {
        if (!BootForCommand(dir)) return kJobRefused;
        Json record = Json::object();
        const std::string oem = sim::DeviceConfig().value("oemInfo", std::string());
        out.Say("boot " + std::to_string(boot) + ": " + oem);
        record["volumes"] = ShowVolumes(out);
        record["activeDrivers"] = ShowDrivers(out);
        const std::vector<Shortcut> shortcuts = StartupShortcuts();
        ShowShortcuts(out, shortcuts);
        sim::Shutdown();

        const size_t rebootsBefore = RebootLines(dir).size();
        record["shortcuts"] = RunStartupPrograms(out, dir, shortcuts);
        TakeScriptBack(); // a script plays once, for the programs of the boot it was given to
        const auto reboots = RebootLines(dir, rebootsBefore);
        const bool again = ShowReboots(out, reboots);
        record["reboots"] = reboots;
        out.Doc()["boots"].push_back(std::move(record));
        if (!again) {
            out.Say("reboots requested: " + std::to_string(reboots.size()));
            return kJobOk;
        }
        out.Say("  the phone restarts");
    }
    out.Say("the phone asked for a restart at each of " + std::to_string(kMostBoots) + " boots; stopped");
    return kJobFailed;
}

} // namespace devsim
