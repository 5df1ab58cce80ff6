#include "tests/support/testkit.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace vt::test {

fs::path MakeTempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path dir = base / ("vt-" + tag + "-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
        std::error_code ec;
        if (fs::create_directory(dir, ec)) return dir;
        if (ec) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
    }
}

fs::path CloneTemplate() {
    const char* from = std::getenv("VT_TEMPLATE_DIR");
    if (from == nullptr || !fs::exists(fs::path(from) / "device.json"))
        throw std::runtime_error("VT_TEMPLATE_DIR does not name the template image");
    fs::path dir = MakeTempDir("image");
    fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir;
}

std::string SnapshotImage(const fs::path& image) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(image); it != fs::recursive_directory_iterator(); ++it) {
        fs::path rel = fs::relative(it->path(), image);
        if (rel == fs::path("state") / "log.txt") continue;
        std::string line;
        if (it->is_directory()) {
            line = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::uint64_t hash = 1469598103934665603ull;
            char buffer[65536];
            std::uint64_t size = 0;
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                for (std::streamsize i = 0; i < in.gcount(); ++i)
                    hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
                size += static_cast<std::uint64_t>(in.gcount());
            }
            auto mtime = fs::last_write_time(it->path()).time_since_epoch().count();
            line = "file " + std::to_string(size) + " " + std::to_string(hash) + " " + std::to_string(mtime);
        }
        entries[rel.generic_string()] = line;
    }
    std::ostringstream out;
    for (auto& [path, line] : entries)
        out << path << ": " << line << "\n";
    return out.str();
}

bool RunQuietly(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0;
}

namespace {
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ProgramRun RunCapturing(const std::string& program, const std::vector<std::string>& args) {
    const fs::path dir = MakeTempDir("run");
    const fs::path out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadWhole(out);
    run.err = ReadWhole(err);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return run;
}

void ImageTest::SetUp() {
    sim::faults::Clear();
    sim::clock::UseVirtual(true);
    image = CloneTemplate();
    sim::SetDebugCapture([this](std::u16string_view text) {
        std::lock_guard lock(debugMutex_);
        debug_ += text;
    });
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

void ImageTest::TearDown() {
    sim::Shutdown();
    sim::faults::Clear();
    sim::SetDebugCapture(nullptr);
    std::error_code ec;
    fs::remove_all(image, ec);
}

void ImageTest::Reboot() {
    sim::Shutdown();
    std::string error;
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

std::u16string ImageTest::DebugText() {
    std::lock_guard lock(debugMutex_);
    return debug_;
}

} // namespace vt::test
