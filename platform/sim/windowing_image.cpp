// Top-level windows seen across the programs of one image: each program lists the windows of its own
// classes in state/windows (one line each: handle, process, class, title), so that another program finds
// them with FindWindowW and can ask for one to come to the front. A line of a process that has ended
// counts as gone.
#include "platform/sim/internal.h"
#include "platform/sim/programs.h"
#include "platform/sim/windowing_state.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace sim::win {

namespace {

struct Row {
    uintptr_t handle = 0;
    long process = 0;
    std::string className; // UTF-8
    std::string title;
};

bool Alive(long process) {
    return process > 0 && (::kill(static_cast<pid_t>(process), 0) == 0 || errno == EPERM);
}

// Runs `change` on the table's rows under the table's lock; writes them back when it returns true.
template <class Change> void WithTable(Change change) {
    if (!sim::Attached()) return;
    std::filesystem::path file = sim::ImageRoot() / "state" / "windows";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    std::vector<Row> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Row row;
        std::istringstream fields(line);
        std::string handle;
        if (!std::getline(fields, handle, '\t') || !(fields >> row.process) || fields.get() != '\t' ||
            !std::getline(fields, row.className, '\t') || !std::getline(fields, row.title))
            continue; // a damaged line names no window
        row.handle = std::strtoull(handle.c_str(), nullptr, 16);
        if (Alive(row.process)) rows.push_back(std::move(row));
    }
    if (change(rows)) {
        std::string out;
        for (const Row& row : rows) {
            char handle[32];
            std::snprintf(handle, sizeof handle, "%llx", static_cast<unsigned long long>(row.handle));
            out += std::string(handle) + "\t" + std::to_string(row.process) + "\t" + row.className + "\t" +
                   row.title + "\n";
        }
        if (::ftruncate(fd, 0) == 0) {
            ssize_t written = ::pwrite(fd, out.data(), out.size(), 0);
            (void)written; // a table that could not be written finds fewer windows, nothing worse
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

std::string OneLine(std::u16string_view text) {
    std::string out = sim::ToUtf8(text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

} // namespace

void ListAcrossImage(HWND window, std::u16string_view className, std::u16string_view title) {
    WithTable([&](std::vector<Row>& rows) {
        rows.push_back({reinterpret_cast<uintptr_t>(window), static_cast<long>(::getpid()),
                        OneLine(className), OneLine(title)});
        return true;
    });
}

void UnlistAcrossImage(HWND window) {
    WithTable([&](std::vector<Row>& rows) {
        return std::erase_if(
                   rows, [&](const Row& r) { return r.handle == reinterpret_cast<uintptr_t>(window); }) > 0;
    });
}

HWND FindAcrossImage(LPCWSTR className, LPCWSTR title) {
    HWND found = nullptr;
    WithTable([&](std::vector<Row>& rows) {
        for (const Row& row : rows) {
            if (row.process == static_cast<long>(::getpid())) continue;
            if (className && !IS_INTRESOURCE(className) &&
                !sim::EqualFolded(sim::FromUtf8(row.className), className))
                continue;
            if (title && sim::FromUtf8(row.title) != title) continue;
            found = reinterpret_cast<HWND>(row.handle);
            break;
        }
        return false;
    });
    return found;
}

bool IsListedAcrossImage(HWND window) {
    bool listed = false;
    WithTable([&](std::vector<Row>& rows) {
        for (const Row& row : rows)
            listed |= row.handle == reinterpret_cast<uintptr_t>(window) &&
                      row.process != static_cast<long>(::getpid());
        return false;
    });
    return listed;
}

// ---- Requests to the other programs of the image --------------------------------------------------------
// Each program has a file state/requests/PID of lines that others append and it takes at its next idle:
//   front HANDLE OWNED     bring that window of its own forward (OWNED 1: its front owned window)
//   post MESSAGE WPARAM    post the message to each of its top-level windows
//   rotate                 turn the screen

namespace {

std::filesystem::path RequestFile(long process) {
    return sim::ImageRoot() / "state" / "requests" / std::to_string(process);
}

void AppendRequest(long process, const std::string& line) {
    std::error_code ec;
    std::filesystem::create_directories(RequestFile(process).parent_path(), ec);
    int fd = ::open(RequestFile(process).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    const std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written; // a request that could not be left is one the other program never sees
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

std::vector<std::string> TakeRequests() {
    std::vector<std::string> lines;
    const std::filesystem::path file = RequestFile(::getpid());
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || info.st_size == 0) return lines;
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return lines;
    ::flock(fd, LOCK_EX);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    if (::ftruncate(fd, 0) != 0) text.clear(); // taken only when they cannot come again
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

bool RequestForegroundAcrossImage(HWND window) {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(window);
    const uintptr_t handle = raw & ~uintptr_t{1};
    long owner = 0;
    WithTable([&](std::vector<Row>& rows) {
        for (const Row& row : rows)
            if (row.handle == handle && row.process != static_cast<long>(::getpid())) owner = row.process;
        return false;
    });
    if (owner == 0) return false;
    char line[64];
    std::snprintf(line, sizeof line, "front %llx %d", static_cast<unsigned long long>(handle), int(raw & 1u));
    AppendRequest(owner, line);
    return true;
}

void BroadcastAcrossImage(const std::string& request) {
    if (!sim::Attached()) return;
    for (const sim::programs::Running& program : sim::programs::RunningPrograms())
        if (program.hostPid != ::getpid()) AppendRequest(program.hostPid, request);
}

bool ApplyImageRequests() {
    if (!sim::Attached()) return false;
    // Taken on the user-interface thread: the one that owns a top-level window.
    {
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        bool owns = false;
        for (HWND top : w.topLevel)
            if (WindowPtr p = Find(top); p && p->thread == GetCurrentThreadId()) owns = true;
        if (!owns) return false;
    }
    std::vector<std::string> requests = TakeRequests();
    for (const std::string& request : requests) {
        std::istringstream in(request);
        std::string what;
        in >> what;
        if (what == "front") {
            std::string handle;
            int owned = 0;
            in >> handle >> owned;
            uintptr_t raw = std::strtoull(handle.c_str(), nullptr, 16);
            Journal("foreground request applied", sim::FromUtf8(request.substr(6)));
            {
                // Another program had the front: the window comes forward and hears so even when it was
                // this program's foreground window all along.
                std::lock_guard lock(W().mutex);
                W().foreground = nullptr;
            }
            SetForegroundWindow(reinterpret_cast<HWND>(raw | (owned ? 1u : 0u)));
        } else if (what == "post") {
            UINT message = 0;
            unsigned long long wParam = 0;
            in >> message >> wParam;
            std::vector<HWND> tops;
            {
                std::lock_guard lock(W().mutex);
                tops = W().topLevel;
            }
            for (HWND top : tops)
                Post(top, message, static_cast<WPARAM>(wParam), 0);
            Journal("broadcast received", sim::FromUtf8(request.substr(5)));
        } else if (what == "rotate") {
            RotateHere();
        }
    }
    return !requests.empty();
}

} // namespace sim::win
