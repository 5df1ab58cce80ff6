// The phone's programs and processes: the idle-timer library and the post-restore program that devsim new
// puts on the card, devsim ps and devsim run.
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/script.h"
#include "platform/sim/sim.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/jobs/jobs.h"
#include "tools/devsim/jobs/output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cstdlib>
#include <unistd.h>

namespace devsim {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Starts and ends with a backslash, so it fits straight between the card folder and a file name.
constexpr std::u16string_view kProgramFolder = u"\\Program Files\\Vantrell2\\";

// A built library or program of the phone: installed beside the tools (PREFIX/lib/vantrell2), else in its
// folder of the build tree.
fs::path BuiltForPhone(const std::string& name, const fs::path& buildFolder) {
    // The error_code overloads keep a failed lookup from throwing, so the search goes on in the
    // build tree.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Going up twice drops the program's name and its folder: a tool at /opt/bin/devsim looks
        // in /opt/lib/vantrell2.
        const fs::path installed = self.parent_path().parent_path() / "lib" / "vantrell2" / name;
        if (fs::is_regular_file(installed, ec)) return installed;
    }
    const fs::path built = buildFolder / name;
    if (fs::is_regular_file(built, ec)) return built;
    throw std::runtime_error("the built " + name + " is not in " + built.parent_path().string());
}

fs::path BuiltLibrary(const std::string& name) {
    return BuiltForPhone(name, VT_PHONE_LIBRARY_DIR);
}

// Reads the whole host file into memory, then replaces any file at phonePath. A host file that
// can't be opened gives empty data, which the check at the end turns into an exception.
void CopyToPhone(const fs::path& host, const std::u16string& phonePath) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    HANDLE file = CreateFileW(phonePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_ARCHIVE, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size();
    if (file != INVALID_HANDLE_VALUE) {
        // Installed with the other programs, on the day the phone was set up: an image depends on its seed
        // alone.
        SYSTEMTIME setup{2007, 1, 3, 10, 12, 0, 0, 0};
        // SYSTEMTIME has the day of the week between month and day, so in the initializer above 3
        // is Wednesday and 10 is the day of the month.
        FILETIME when{};
        SystemTimeToFileTime(&setup, &when);
        SetFileTime(file, nullptr, nullptr, &when);
        CloseHandle(file);
    }
    // Thrown only here, after the handle has been closed, so a failed write leaves no open handle.
    if (!ok || data.empty()) throw std::runtime_error("cannot write " + U8(phonePath));
}

} // namespace

// CopyToPhone creates files but no folders, so the program folder on the card must exist before
// this is called.
void InstallPhoneLibraries(const Model& model, unsigned firmware) {
    const std::u16string folder = u"\\" + std::u16string(kCardFolder) + std::u16string(kProgramFolder);
    CopyToPhone(BuiltLibrary("Stelvan2.dll"), folder + u"Stelvan2.dll");
    // The first MV110KA generation (firmware below 200) runs with its own sibling library.
    if (model.code == "MV110KA" && firmware < 200)
        CopyToPhone(BuiltLibrary("Stelvan1.dll"), folder + u"Stelvan1.dll");
    // The backup tool itself.
    CopyToPhone(BuiltForPhone("vantrell2", VT_PHONE_PROGRAM_DIR), folder + u"vantrell2.exe");
    // The post-restore program that a restore copies to "\Windows\" and the next boot runs.
    CopyToPhone(BuiltForPhone("dovrik2", fs::path(VT_HELPER_PROGRAM_PATH).parent_path()),
                folder + u"dovrik2.exe");
}

// Boots the image, then joins two sources by process id: the snapshot decides which processes are
// listed, and device.json only adds kind and path to them.
int CommandPs(const fs::path& dir, bool json) {
    Output out(json);
    out.Doc()["image"] = dir.string();
    if (!BootForCommand(dir)) return out.Finish(kExitBadImage);
    Attached attached;
    // What device.json says of the phone's own processes; programs started on the image have no entry.
    std::map<DWORD, const nlohmann::json*> described;
    // The map keeps pointers into this configuration, so it must stay unchanged until the listing
    // is done. Entries without an unsigned id are passed over.
    const nlohmann::json& config = sim::DeviceConfig();
    if (config.contains("processes") && config["processes"].is_array())
        for (const nlohmann::json& p : config["processes"])
            if (p.is_object() && p.contains("id") && p["id"].is_number_unsigned())
                described[p["id"].get<DWORD>()] = &p;
    Json processes = Json::array();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        Complain("cannot list the processes: " + DescribeError(GetLastError()));
        return out.Finish(kExitFailed);
    }
    PROCESSENTRY32 entry{};
    // Process32First needs the structure's size set beforehand.
    entry.dwSize = sizeof entry;
    out.Say("        ID  KIND     NAME");
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        Json p{{"id", entry.th32ProcessID}, {"name", U8(entry.szExeFile)}};
        // A process without an entry is a "program"; one with an entry that names no kind is
        // "system".
        std::string kind = "program", path;
        if (auto it = described.find(entry.th32ProcessID); it != described.end()) {
            kind = it->second->value("kind", std::string("system"));
            path = it->second->value("path", std::string());
        }
        p["kind"] = kind;
        if (!path.empty()) p["path"] = path;
        // Holds only id and kind, 10 + 2 + 7 + 2 = 21 characters, which puts the name under NAME
        // in the heading. The name is appended as a string, so a long one isn't cut.
        char line[64];
        std::snprintf(line, sizeof line, "%10u  %-7s  ", entry.th32ProcessID, kind.c_str());
        out.Say(line + U8(entry.szExeFile) + (path.empty() ? "" : " (" + path + ")"));
        processes.push_back(std::move(p));
        // Set again so that the next call gets the full size, whatever the last one left there.
        entry.dwSize = sizeof entry;
    }
    CloseToolhelp32Snapshot(snapshot);
    out.Doc()["processes"] = std::move(processes);
    return out.Finish(kExitOk);
}

// Passes the script on through environment variables, which the caller must clear with
// TakeScriptBack once the program has been started. On failure no variable has been touched.
bool HandScriptToPrograms(const ScriptOptions& script) {
    std::ifstream in(script.script, std::ios::binary);
    if (!in) {
        Complain("cannot read the script " + script.script);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // The parsed result is not kept: parsing here reports a bad script before any program starts.
    if (!sim::script::Parse(text.str(), &error)) {
        Complain(script.script + ": " + error);
        return false;
    }
    std::error_code ec;
    // Made absolute so that the path holds in whatever folder the program works.
    setenv("DEVSIM_SCRIPT", fs::absolute(script.script, ec).c_str(), 1);
    if (script.journal.empty())
        unsetenv("DEVSIM_JOURNAL");
    else
        setenv("DEVSIM_JOURNAL", fs::absolute(script.journal, ec).c_str(), 1);
    // The transcript goes to the program's standard output, which is this one's.
    unsetenv("DEVSIM_TRANSCRIPT");
    // Both processes write to the same standard output, so text still buffered here must go out
    // first.
    std::fflush(stdout);
    return true;
}

// Keeps programs started later, such as those of a reboot in CommandRun, from running the script
// again.
void TakeScriptBack() {
    unsetenv("DEVSIM_SCRIPT");
    unsetenv("DEVSIM_JOURNAL");
    unsetenv("DEVSIM_TRANSCRIPT");
}

int CommandRun(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
               bool json, const ScriptOptions& script) {
    Output out(json);
    out.Doc()["image"] = dir.string();
    out.Doc()["program"] = program;
    // Held until the function returns, so it also covers the reboot at the end.
    const auto lock = LockForChange(dir);
    if (!lock) return out.Finish(kExitBadImage);
    // Joined with single spaces and no added quotes: "-a" and "b" become "-a b".
    std::u16string arguments;
    for (const std::string& a : args)
        arguments += (arguments.empty() ? u"" : u" ") + U16(a);
    const bool scripted = !script.script.empty();
    if (scripted && !HandScriptToPrograms(script)) return out.Finish(kExitBadInput);
    // With --json the transcript is kept aside and goes into the document.
    fs::path transcript;
    // Has to come after HandScriptToPrograms, which clears DEVSIM_TRANSCRIPT.
    if (scripted && json) {
        transcript = dir / "state" / ("transcript-" + std::to_string(getpid()) + ".txt");
        std::error_code ec;
        fs::remove(transcript, ec);
        setenv("DEVSIM_TRANSCRIPT", transcript.c_str(), 1);
    }
    // Counted before the start, so that only restarts requested during this run count below.
    const size_t restartsBefore = RestartRequests(dir);
    std::string why;
    const auto started = sim::programs::Start(dir, PhonePath(U16(program)), arguments, &why);
    TakeScriptBack();
    if (!started) {
        Complain("cannot run " + program + ": " + why);
        // The exit code depends on the wording of the message, so the two must change together.
        return out.Finish(why.starts_with("there is no program") ? kExitBadInput : kExitFailed);
    }
    const int code = sim::programs::Wait(*started, &why);
    // Read only after Wait, when the program has finished writing. A file that was never made
    // gives an empty list.
    if (!transcript.empty()) {
        std::ifstream in(transcript);
        Json lines = Json::array();
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        out.Doc()["transcript"] = std::move(lines);
        std::error_code ec;
        fs::remove(transcript, ec);
    }
    // A negative code means there is no exit code to report, so the document gets null and the
    // reason is printed.
    if (code < 0) {
        out.Say("ran " + program + ": " + why);
        out.Doc()["exitCode"] = nullptr;
        return out.Finish(kExitFailed);
    }
    // Without a script the same number is treated as an ordinary exit code of the program.
    if (scripted && code == sim::script::kScriptFailedExit) {
        out.Say("ran " + program + ": the script failed");
        out.Doc()["scriptFailed"] = true;
        return out.Finish(kExitFailed);
    }
    out.Say("ran " + program + ": exit code " + std::to_string(code));
    // The program's exit code is only reported: a nonzero one still lets this command end with
    // kExitOk.
    out.Doc()["programExitCode"] = code;
    if (GrantedRestarts(dir, restartsBefore) == 0) return out.Finish(kExitOk);
    out.Say("rebooted: the program asked the phone to restart");
    out.Doc()["rebooted"] = true;
    return out.Finish(BootImage(dir, out));
}

} // namespace devsim
