// Top-level windows seen across the programs of one image: each program lists the windows of its own
// classes in state/windows (one line each: handle, process, class, title), so that another program finds
// them with FindWindowW and can ask for one to come to the front. A line of a process that has ended
// counts as gone.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace sim::win
