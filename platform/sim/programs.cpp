// Phone programs of the image run as host processes: started here (for devsim and tests), each one listed
// under state/programs/ while it runs so that every program on the image sees it in the snapshot.
#include "platform/kernel.h"
#include "platform/sim/files_host.h"
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sim::programs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageVariable = "DEVSIM_IMAGE";
constexpr const char* kModuleVariable = "DEVSIM_MODULE";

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
        int pid = record["hostPid"].get<int>();
        if (kill(pid, 0) != 0 && errno == ESRCH) continue;
        list.push_back({pid, ProcessIdOf(pid), FromUtf8(record["path"].get<std::string>())});
    }
    return list;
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
                                    std::string(kModuleVariable) + "=" + Utf8(phonePath)};
    for (char** e = environ; *e; e++)
        if (!std::string_view(*e).starts_with(std::string(kImageVariable) + "=") &&
            !std::string_view(*e).starts_with(std::string(kModuleVariable) + "="))
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); e != 0) {
        *why = std::string("cannot start it: ") + std::strerror(e);
        return std::nullopt;
    }
    fs::create_directories(root / "state" / "programs", ec);
    nlohmann::json record = {{"hostPid", pid}, {"path", Utf8(phonePath)}, {"arguments", Utf8(arguments)}};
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

bool InstallAgentFromEnvironment(std::string* why) {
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
