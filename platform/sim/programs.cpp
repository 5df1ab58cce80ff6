// Phone programs of the image run as host processes: started here (for devsim and tests), each one listed
// under state/programs/ while it runs so that every program on the image sees it in the snapshot.
#include "platform/kernel.h"
#include "platform/sim/files_host.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/script.h"
#include "platform/sim/windowing_state.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sim::programs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageVariable = "DEVSIM_IMAGE";
constexpr const char* kModuleVariable = "DEVSIM_MODULE";
constexpr const char* kLibraryPathVariable = "LD_LIBRARY_PATH";

// A stored program finds the platform library where the starter's came from: the copy in an image has no
// run path of its own that leads back to an installed or built tree.
std::string LibraryPathForProgram() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&Start), &info) != 0 && info.dli_fname != nullptr)
        path = fs::path(info.dli_fname).parent_path().string();
    if (const char* inherited = std::getenv(kLibraryPathVariable); inherited != nullptr && *inherited)
        path = path.empty() ? inherited : path + ":" + inherited;
    return std::string(kLibraryPathVariable) + "=" + path;
}

struct Module {
    std::mutex mutex;
    bool set = false;
    std::u16string path;
};
Module& TheModule() {
    static Module* module = new Module;
    return *module;
}

fs::path RecordFile(const fs::path& image, int hostPid) {
    return image / "state" / "programs" / (std::to_string(hostPid) + ".json");
}

// The host's start time of a process, in clock ticks after the host's boot; nullopt when there is no
// process of that pid.
std::optional<uint64_t> HostStartTime(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in brackets may hold spaces and brackets; the fields after it start with the third.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    size_t at = nameEnd + 1;
    for (int field = 3; field < 22; field++) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    uint64_t start = 0;
    const char* first = stat.data() + at + 1;
    if (std::from_chars(first, stat.data() + stat.size(), start).ec != std::errc()) return std::nullopt;
    return start;
}

std::string Utf8(std::u16string_view text) {
    return ToUtf8(text);
}

// The host file of a phone path of the attached image.
std::optional<fs::path> HostFile(std::u16string_view phonePath, std::string* why) {
    auto host = files::HostPath(phonePath);
    std::error_code ec;
    if (!host || !fs::is_regular_file(*host, ec)) {
        *why = "there is no program " + Utf8(phonePath) + " on the phone";
        return std::nullopt;
    }
    return host;
}

} // namespace

DWORD ProcessIdOf(int hostPid) {
    return kProgramIdBase + static_cast<DWORD>(hostPid);
}

std::vector<Running> RunningPrograms() {
    std::vector<Running> list;
    if (!Attached()) return list;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ImageRoot() / "state" / "programs", ec)) {
        std::ifstream in(entry.path());
        nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        if (!record.is_object() || !record.contains("hostPid") || !record.contains("path")) continue;
        if (!record["hostPid"].is_number_integer() || !record.contains("hostStart") ||
            !record["hostStart"].is_number_unsigned())
            continue;
        const int pid = record["hostPid"].get<int>();
        const uint64_t start = record["hostStart"].get<uint64_t>();
        if (!StillRuns(pid, start)) continue;
        list.push_back({pid, ProcessIdOf(pid), FromUtf8(record["path"].get<std::string>()), start});
    }
    return list;
}

bool StillRuns(int hostPid, uint64_t hostStart) {
    return hostPid > 0 && HostStartTime(hostPid) == hostStart;
}

bool Kill(int hostPid, uint64_t hostStart) {
    // Through a descriptor of the process: checked to be the program, it cannot become another process
    // between the check and the signal.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, hostPid, 0));
    if (process < 0) return false;
    const bool killed =
        StillRuns(hostPid, hostStart) && syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0;
    close(process);
    return killed;
}

void Forget(int hostPid) {
    if (!Attached()) return;
    std::error_code ec;
    fs::remove(RecordFile(ImageRoot(), hostPid), ec);
    // What it last showed on its screen, and the folder once no program has a screen there.
    fs::remove(ImageRoot() / "state" / "screen" / (std::to_string(hostPid) + ".json"), ec);
    fs::remove(ImageRoot() / "state" / "screen", ec);
}

std::optional<Started> Start(const fs::path& image, std::u16string_view phonePath,
                             std::u16string_view arguments, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    std::error_code ec;
    const fs::path root = fs::absolute(image, ec);
    std::optional<fs::path> host;
    if (Attached() && fs::equivalent(ImageRoot(), root, ec)) {
        host = HostFile(phonePath, why);
    } else {
        // Looked up on the image booted for the moment; this process's own image is left detached.
        Shutdown();
        if (!Boot(root, why)) return std::nullopt;
        host = HostFile(phonePath, why);
        Shutdown();
    }
    if (!host) return std::nullopt;
    // The phone has no execute permission bits; the host file needs one.
    fs::permissions(*host, fs::perms::owner_exec, fs::perm_options::add, ec);
    std::vector<std::string> args = {host->string()};
    if (!arguments.empty()) args.push_back(Utf8(arguments));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {std::string(kImageVariable) + "=" + root.string(),
                                    std::string(kModuleVariable) + "=" + Utf8(phonePath),
                                    LibraryPathForProgram()};
    for (char** e = environ; *e; e++)
        if (!std::string_view(*e).starts_with(std::string(kImageVariable) + "=") &&
            !std::string_view(*e).starts_with(std::string(kModuleVariable) + "=") &&
            !std::string_view(*e).starts_with(std::string(kLibraryPathVariable) + "="))
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // What this process has written so far comes before what the program writes to the same output.
    std::fflush(nullptr);
    pid_t pid = 0;
    if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); e != 0) {
        *why = std::string("cannot start it: ") + std::strerror(e);
        return std::nullopt;
    }
    fs::create_directories(root / "state" / "programs", ec);
    // The program is this process's child, so its entry in /proc stays until it is waited for.
    nlohmann::json record = {{"hostPid", pid},
                             {"hostStart", HostStartTime(pid).value_or(0)},
                             {"path", Utf8(phonePath)},
                             {"arguments", Utf8(arguments)}};
    WriteFileAtomically(RecordFile(root, pid), record.dump());
    return Started{pid, ProcessIdOf(pid)};
}

int Wait(const Started& program, std::string* why) {
    int status = 0;
    while (waitpid(program.hostPid, &status, 0) < 0 && errno == EINTR) {
    }
    if (Attached()) Forget(program.hostPid);
    if (!WIFEXITED(status)) {
        if (why) *why = "it ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

bool AttachFromEnvironment(std::string* why) {
    const char* image = std::getenv(kImageVariable);
    if (image == nullptr || std::getenv(kModuleVariable) == nullptr) {
        if (why) *why = "not started as a program of a phone image";
        return false;
    }
    return Boot(image, why);
}

std::u16string ModulePath() {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    if (m.set) return m.path;
    const char* module = std::getenv(kModuleVariable);
    return module ? FromUtf8(module) : std::u16string();
}

void SetModulePath(std::u16string path) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    m.set = true;
    m.path = std::move(path);
}

// ---- The phone screen: DEVSIM_SCREEN and DEVSIM_SHOTS ----
namespace {
std::atomic<ScreenInstaller> screenInstaller{nullptr};
std::atomic<bool> screenClosed{false};
} // namespace

void SetScreenInstaller(ScreenInstaller installer) {
    screenInstaller = installer;
}

void NoteScreenClosed() {
    screenClosed = true;
}

bool ScreenClosed() {
    return screenClosed;
}

static bool InstallScreenFromEnvironment(std::string* why) {
    const char* screen = std::getenv("DEVSIM_SCREEN");
    const char* shots = std::getenv("DEVSIM_SHOTS");
    const bool wantsScreen = screen != nullptr && std::string_view(screen) == "1";
    const fs::path shotsDir = shots ? fs::path(shots) : fs::path();
    const ScreenInstaller install = screenInstaller;
    if (!install) {
        if (!wantsScreen && shotsDir.empty()) return true;
        if (why) *why = "this program was built without the phone screen";
        return false;
    }
    return install(wantsScreen, shotsDir, why);
}
// ---- end of the phone screen ----

namespace {
struct EndingHooks {
    std::mutex mutex;
    std::function<int(std::string_view, int)> hook;
};
EndingHooks& TheEndingHooks() {
    static EndingHooks* hooks = new EndingHooks;
    return *hooks;
}
} // namespace

void SetEndingHook(std::function<int(std::string_view how, int code)> hook) {
    EndingHooks& h = TheEndingHooks();
    std::lock_guard lock(h.mutex);
    h.hook = std::move(hook);
}

int Ending(std::string_view how, int code) {
    std::function<int(std::string_view, int)> hook;
    {
        EndingHooks& h = TheEndingHooks();
        std::lock_guard lock(h.mutex);
        hook = h.hook;
    }
    return hook ? hook(how, code) : code;
}

bool InstallAgentFromEnvironment(std::string* why) {
    // ---- The script agent: DEVSIM_SCRIPT names the script; the transcript goes to DEVSIM_TRANSCRIPT
    // (standard output when unset), the journal to DEVSIM_JOURNAL (none when unset).
    if (const char* script = std::getenv("DEVSIM_SCRIPT"); script != nullptr && *script != 0) {
        sim::script::Files files;
        files.script = script;
        if (const char* t = std::getenv("DEVSIM_TRANSCRIPT")) files.transcript = t;
        if (const char* j = std::getenv("DEVSIM_JOURNAL")) files.journal = j;
        if (!sim::script::InstallAgent(files, why)) return false;
    }
    // ---- end of the script agent
    // The screen's agents come second, so that screenshots wrap whichever agent is installed.
    return InstallScreenFromEnvironment(why);
}

bool IsStartedProgram() {
    return std::getenv(kImageVariable) != nullptr && std::getenv(kModuleVariable) != nullptr;
}

} // namespace sim::programs

DWORD GetCurrentProcessId() {
    return sim::programs::ProcessIdOf(getpid());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (module != nullptr) return sim::internal::Fail(ERROR_INVALID_PARAMETER, DWORD(0));
    const std::u16string path = sim::programs::ModulePath();
    if (path.empty()) return sim::internal::Fail(ERROR_FILE_NOT_FOUND, DWORD(0));
    if (buffer == nullptr || size == 0) return sim::internal::Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    const DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
    std::memcpy(buffer, path.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    if (n < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
}

// ---- Programs the phone's own system provides ---------------------------------------------------------
// The help viewer is the one the programs start: its start goes into the journal (with the anchor it was
// asked to show), and it stays open until the phone is switched off, so its handles only need closing.

namespace {
struct SystemProgram : sim::Object {};
constexpr DWORD kHelpViewerProcessId = 0x00F00001u;
} // namespace

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD, LPVOID, LPCWSTR, LPVOID, LPPROCESS_INFORMATION info) {
    if (DWORD e = sim::faults::Check("CreateProcessW")) return sim::internal::Fail(e, FALSE);
    if (application == nullptr) return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::u16string_view name(application);
    if (size_t slash = name.find_last_of(u'\\'); slash != std::u16string_view::npos) {
        if (!sim::EqualFolded(name.substr(0, slash), u"\\Windows") &&
            !sim::EqualFolded(name.substr(0, slash), u"Windows"))
            return sim::internal::Fail(ERROR_FILE_NOT_FOUND, FALSE);
        name = name.substr(slash + 1);
    }
    if (!sim::EqualFolded(name, u"peghelp.exe")) return sim::internal::Fail(ERROR_FILE_NOT_FOUND, FALSE);
    std::u16string detail = u"peghelp.exe";
    if (commandLine != nullptr && *commandLine != 0) detail += u" " + std::u16string(commandLine);
    sim::win::Journal("process started", detail);
    sim::DebugOutput(u"[process] started " + detail + u"\n");
    if (info != nullptr) {
        info->hProcess = sim::RegisterHandle(std::make_shared<SystemProgram>());
        info->hThread = sim::RegisterHandle(std::make_shared<SystemProgram>());
        info->dwProcessId = kHelpViewerProcessId;
        info->dwThreadId = kHelpViewerProcessId + 1;
    }
    return TRUE;
}
