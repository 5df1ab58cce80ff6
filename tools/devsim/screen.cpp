// The phone screen from devsim: `run --screen` and `run --shots DIR` ask the started program for its
// screen agents through the environment; `shot` draws what a running program last showed.
#include "platform/sim/sim.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/screen_module.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <dlfcn.h>
#include <signal.h>

namespace devsim {

namespace fs = std::filesystem;

namespace {

// The screen library, loaded on first use and kept for the rest of the run.
struct ScreenModule {
    screen_module::DisplayAvailableFn displayAvailable = nullptr;
    screen_module::DrawSnapshotFn drawSnapshot = nullptr;
    std::string why; // why it could not be loaded
};

// Runs the loader once and returns the same result on later calls, so a failed load is remembered
// too and not retried. Callers test the pointer they are about to call and report why when it is
// null.
const ScreenModule& Screen() {
    static const ScreenModule module = [] {
        ScreenModule m;
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec).parent_path();
        void* handle = nullptr;
        // The library may sit beside the executable or in a sibling lib directory: for
        // /opt/x/bin/devsim this tries /opt/x/bin, then /opt/x/lib.
        for (const fs::path& dir : {self, self.parent_path() / "lib"}) {
            // RTLD_NOW makes unresolved functions fail here, where the error can be reported, not
            // at the first call. The handle is never closed, so the function pointers stay valid.
            handle = dlopen((dir / screen_module::kFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
            // Keeps the first directory's error if both fail. If the second one loads, the text
            // left from the first is cleared below.
            if (m.why.empty()) m.why = dlerror();
        }
        if (handle == nullptr) return m;
        m.displayAvailable = reinterpret_cast<screen_module::DisplayAvailableFn>(
            dlsym(handle, screen_module::kDisplayAvailable));
        m.drawSnapshot =
            reinterpret_cast<screen_module::DrawSnapshotFn>(dlsym(handle, screen_module::kDrawSnapshot));
        if (m.displayAvailable == nullptr || m.drawSnapshot == nullptr)
            m.why = std::string(screen_module::kFileName) + " lacks its entry points";
        else
            m.why.clear();
        return m;
    }();
    return module;
}

} // namespace

// Returns an exit code when the run must stop, or nullopt to go on. Call it before starting the
// program, which gets these variables by inheriting the environment.
std::optional<int> PrepareScreen(bool screen, const std::string& shots) {
    if (screen) {
        const ScreenModule& module = Screen();
        if (module.displayAvailable == nullptr) {
            Complain("the phone screen cannot be shown: " + module.why);
            return kExitFailed;
        }
        std::string why;
        if (!module.displayAvailable(&why)) {
            Complain("no display for the phone screen (" + why + "); run it with --script instead");
            return kExitBadInput;
        }
        setenv("DEVSIM_SCREEN", "1", 1);
    }
    if (!shots.empty()) {
        std::error_code ec;
        // Made absolute so that the path does not depend on the working directory of the program
        // that reads it.
        setenv("DEVSIM_SHOTS", fs::absolute(shots, ec).c_str(), 1);
    }
    return std::nullopt;
}

namespace {

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
// belongs to someone else. Zero and negative pids are refused because kill would take them as
// process groups.
bool Running(int pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The snapshot file of the program on the image that published last and still runs.
std::optional<fs::path> NewestSnapshot(const fs::path& image, std::string* program) {
    std::optional<fs::path> newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    // With ec, a missing directory gives an empty loop instead of an exception, and the result is
    // nullopt.
    for (const auto& entry : fs::directory_iterator(image / "state" / "screen", ec)) {
        if (entry.path().extension() != ".json") continue;
        // 1234.json gives pid 1234; a name that does not start with a number gives 0, which
        // Running rejects.
        const int pid = std::atoi(entry.path().stem().c_str());
        const fs::path record = image / "state" / "programs" / (std::to_string(pid) + ".json");
        if (!Running(pid) || !fs::exists(record, ec)) continue;
        const fs::file_time_type when = entry.last_write_time(ec);
        // On equal times the entry met first stays.
        if (newest && when <= newestTime) continue;
        newest = entry.path();
        newestTime = when;
        std::ifstream in(record);
        // Parsing without exceptions turns a broken record into a non-object, so the snapshot
        // still counts but the program's name is empty.
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        *program = j.is_object() ? j.value("path", std::string()) : std::string();
    }
    return newest;
}

} // namespace

int CommandShot(const fs::path& dir, const fs::path& out) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / "device.json", ec)) {
        Complain(dir.string() + " is not a device image (it has no device.json)");
        return kExitBadImage;
    }
    std::string program;
    const auto file = NewestSnapshot(dir, &program);
    if (!file) {
        Complain("no program is running on " + dir.string() + " (start one with devsim run)");
        return kExitFailed;
    }
    std::ifstream in(*file);
    std::stringstream text;
    text << in.rdbuf();
    const ScreenModule& module = Screen();
    // Checked only once there is a snapshot to draw, so the earlier failures are reported without
    // loading the library.
    if (module.drawSnapshot == nullptr) {
        Complain("the phone screen cannot be drawn: " + module.why);
        return kExitFailed;
    }
    const std::string json = text.str();
    std::string why;
    const int drawn = module.drawSnapshot(&json, &out, &why);
    if (drawn == screen_module::kUnreadable) {
        Complain("the screen " + program + " published cannot be read: " + file->string());
        return kExitFailed;
    }
    // For any other failure the message comes from the library through why.
    if (drawn != screen_module::kDrawn) {
        Complain(why);
        return kExitFailed;
    }
    std::cout << "wrote " << out.string() << ": the screen of " << program << "\n";
    return kExitOk;
}

} // namespace devsim
