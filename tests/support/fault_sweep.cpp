/*
 * Repeats a piece of code with one platform operation made to fail in each run, and sorts the
 * results. SweepFaults learns from a clean recording run how often each operation is called,
 * CallsToTry picks the calls to fail, and SweepReport tallies the outcomes. The armed fault is
 * state of the simulator, not of the report, so it is cleared after each run. ImageCheckpoint
 * serves as the reset for code that writes to a device image: it keeps a copy and rewrites what
 * differs.
 */
#include "tests/support/fault_sweep.h"

#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <time.h>

namespace fs = std::filesystem;

namespace vt::test {

std::string Describe(const Fault& fault) {
    return fault.operation + " #" + std::to_string(fault.call) +
           (fault.mode == FaultMode::Once ? " once" : " from there on") + ", error " +
           std::to_string(fault.error);
}

const char* Name(FaultOutcome outcome) {
    switch (outcome) {
    case FaultOutcome::Failed:
        return "failed";
    case FaultOutcome::Tolerated:
        return "tolerated";
    case FaultOutcome::NeverReached:
        return "never reached";
    }
    return "?";
}

namespace {
// The calls of an operation that a sweep tries, for a run that makes `calls` of them.
std::vector<int> CallsToTry(int calls, int cap) {
    std::vector<int> tried;
    if (calls <= 0) return {1};
    if (calls <= cap) {
        for (int n = 1; n <= calls; ++n)
            tried.push_back(n);
        return tried;
    }
    std::set<int> chosen;
    for (int n : {1, calls, 2, (calls + 1) / 2})
        if (static_cast<int>(chosen.size()) < cap) chosen.insert(n);
    // The rest evenly between, each the nearest call not taken yet.
    for (int k = 1; static_cast<int>(chosen.size()) < cap && k < cap; ++k) {
        int n = 1 + static_cast<int>(static_cast<long long>(calls - 1) * k / (cap - 1));
        // The search goes upward and stops at the last call. With 7 calls and a cap of 6, k = 2
        // lands on 3, which k = 1 took, passes 4 and settles on 5.
        while (chosen.count(n) && n < calls)
            ++n;
        chosen.insert(n);
    }
    return {chosen.begin(), chosen.end()};
}
} // namespace

// An operation without runs is left out, since nothing was tried on it; one fired fault among its
// runs is enough to keep it off the list.
std::vector<std::string> SweepReport::NeverReached() const {
    std::vector<std::string> out;
    for (const auto& [operation, n] : calls) {
        bool any = false, fired = false;
        for (const FaultRun& r : runs)
            if (r.fault.operation == operation) {
                any = true;
                fired = fired || r.outcome != FaultOutcome::NeverReached;
            }
        if (any && !fired) out.push_back(operation);
    }
    return out;
}

int SweepReport::Count(FaultOutcome outcome) const {
    return static_cast<int>(
        std::count_if(runs.begin(), runs.end(), [&](const FaultRun& r) { return r.outcome == outcome; }));
}

std::string SweepReport::Table() const {
    std::ostringstream out;
    char line[160];
    std::snprintf(line, sizeof line, "%-26s %6s %7s %10s %14s\n", "operation", "calls", "failed", "tolerated",
                  "never reached");
    out << line;
    for (const auto& [operation, n] : calls) {
        int counts[3] = {0, 0, 0};
        std::string tolerated;
        for (const FaultRun& r : runs) {
            if (r.fault.operation != operation) continue;
            // The outcome's enum value picks the column, so the order of FaultOutcome must stay in
            // step with the header line and with the arguments below.
            counts[static_cast<int>(r.outcome)]++;
            if (r.outcome == FaultOutcome::Tolerated)
                tolerated += (tolerated.empty() ? "" : ", ") + std::string("#") +
                             std::to_string(r.fault.call) +
                             (r.fault.mode == FaultMode::Once ? " once" : " on");
        }
        if (counts[0] + counts[1] + counts[2] == 0) continue;
        std::snprintf(line, sizeof line, "%-26s %6d %7d %10d %14d", operation.c_str(), n, counts[0],
                      counts[1], counts[2]);
        out << line;
        if (!tolerated.empty()) out << "   tolerated: " << tolerated;
        out << "\n";
    }
    return out.str();
}

// With the default options an operation called 6 times or more costs 6 calls times 2 modes times 1
// error, 12 runs. Both run and check must be set: only reset is tested for being empty.
SweepReport SweepFaults(const Sweep& sweep, const SweepOptions& options) {
    SweepReport report;

    const auto reset = [&] {
        if (sweep.reset) sweep.reset();
    };
    reset();
    sim::faults::Clear();
    sim::faults::Record();
    const bool recorded = sweep.run();
    for (std::string_view operation : sim::faults::kOperations)
        if (int n = sim::faults::Calls(operation)) report.calls[std::string(operation)] = n;
    sim::faults::Clear();
    // ADD_FAILURE does not leave the function, hence the return: if the clean run fails, a failing
    // faulted run tells nothing about its fault.
    if (!recorded) {
        ADD_FAILURE() << "the run fails without any fault";
        return report;
    }

    std::vector<std::string> operations = options.operations;
    if (operations.empty())
        for (const auto& [operation, n] : report.calls)
            operations.push_back(operation);
    for (const std::string& operation : operations) {
        // A named operation absent from the recording gets a count of 0, which CallsToTry turns
        // into one try at call 1.
        if (!report.calls.count(operation)) report.calls[operation] = 0;
        for (int call : CallsToTry(report.calls[operation], options.callsPerOperation))
            for (FaultMode mode : options.modes)
                for (DWORD error : options.errors) {
                    FaultRun r;
                    r.fault = {operation, call, mode, error};
                    // The reset comes before the fault is armed, so that its own platform calls
                    // are not the ones that fail.
                    reset();
                    if (mode == FaultMode::Once)
                        sim::faults::FailNth(operation, call, error);
                    else
                        sim::faults::FailFrom(operation, call, error);
                    r.succeeded = sweep.run();
                    // Read before Clear, and Clear comes before check, so that the calls check
                    // makes meet no armed fault.
                    r.fired = sim::faults::Fired();
                    sim::faults::Clear();
                    // Whether the fault fired is asked first: a run that succeeds with fired at 0
                    // is not Tolerated, because it was never put to the test.
                    r.outcome = r.fired == 0  ? FaultOutcome::NeverReached
                                : r.succeeded ? FaultOutcome::Tolerated
                                              : FaultOutcome::Failed;
                    {
                        SCOPED_TRACE(Describe(r.fault) + ": " + Name(r.outcome));
                        sweep.check(r);
                    }
                    report.runs.push_back(r);
                }
    }
    std::cout << report.Table() << std::flush;
    return report;
}

// ---- ImageCheckpoint --------------------------------------------------------------------------------------

namespace {

// A file that cannot be opened counts as different. Two files of 100000 bytes are read as 65536,
// then 34464, then 0 bytes; unequal counts mean unequal lengths, and 0 on both sides means that
// they ended together.
bool SameContents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    char bufferX[65536], bufferY[65536];
    for (;;) {
        x.read(bufferX, sizeof bufferX);
        y.read(bufferY, sizeof bufferY);
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (!std::equal(bufferX, bufferX + x.gcount(), bufferY)) return false;
    }
}

void Boot(const fs::path& image) {
    std::string error;
    if (!sim::Boot(image, &error)) ADD_FAILURE() << "cannot boot " << image << ": " << error;
}

// What the host's status tells of a file: any change to it moves its change time on.
struct Stamp {
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const Stamp&) const = default;
};

int64_t Ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A missing file gives nullopt, which equals no Stamp, so Restore does not take it for untouched.
std::optional<Stamp> StampOf(const fs::path& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) return std::nullopt;
    return Stamp{s.st_ino, s.st_size, Ns(s.st_mtim), Ns(s.st_ctim)};
}

int64_t WallNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Ns(now);
}

// The host's change times advance in steps of its clock tick: a file changed this long before the
// stamps were taken cannot change again without its change time moving.
constexpr int64_t kSettledNs = 200'000'000;

} // namespace

struct ImageCheckpoint::State {
    fs::path image, saved;
    struct Entry {
        fs::path relative;
        bool folder = false;
        fs::file_time_type written;
    };
    std::vector<Entry> entries;        // the saved image, folders before what they hold
    std::map<fs::path, Stamp> settled; // files of the image known equal to the saved ones
    std::set<fs::path> known;          // every path of the saved image

    // To be called only while the image equals the saved copy, since Restore skips the listed
    // files unread. A file changed 50 ms ago is within the 200 ms margin and left out, so the next
    // Restore compares its contents.
    void TakeStamps() {
        settled.clear();
        const int64_t settledBefore = WallNs() - kSettledNs;
        for (const Entry& e : entries)
            if (!e.folder)
                if (auto stamp = StampOf(image / e.relative); stamp && stamp->changedNs < settledBefore)
                    settled[e.relative] = *stamp;
    }
};

ImageCheckpoint::ImageCheckpoint(fs::path image) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.image = std::move(image);
    sim::Shutdown();
    s.saved = MakeTempDir("checkpoint");
    fs::copy(s.image, s.saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& entry : fs::recursive_directory_iterator(s.image)) {
        const fs::path relative = entry.path().lexically_relative(s.image);
        // Copies get the time of copying: the saved image keeps the times of the real one.
        fs::last_write_time(s.saved / relative, entry.last_write_time());
        s.entries.push_back({relative, entry.is_directory(), entry.last_write_time()});
        s.known.insert(relative);
    }
    // Before Boot, as a running phone may write to the image and make it differ from the saved
    // copy.
    s.TakeStamps();
    Boot(s.image);
}

ImageCheckpoint::~ImageCheckpoint() {
    std::error_code ec;
    fs::remove_all(state_->saved, ec);
}

void ImageCheckpoint::Restore() {
    State& s = *state_;
    sim::PowerLoss();
    // Collected first and removed after the walk, so that no entry vanishes under the live
    // directory iterator.
    std::vector<fs::path> extra;
    for (auto it = fs::recursive_directory_iterator(s.image); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path relative = it->path().lexically_relative(s.image);
        if (!s.known.count(relative)) {
            extra.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path& path : extra)
        fs::remove_all(path);
    for (const State::Entry& e : s.entries) {
        const fs::path target = s.image / e.relative;
        std::error_code ec;
        const bool isFolder = fs::is_directory(fs::symlink_status(target, ec));
        if (e.folder) {
            if (!isFolder) {
                // Parents come before children in entries, so the folder that holds target exists
                // by now.
                fs::remove_all(target, ec);
                fs::create_directory(target);
            }
            continue;
        }
        if (isFolder) fs::remove_all(target);
        const auto settled = s.settled.find(e.relative);
        if (settled != s.settled.end() && StampOf(target) == settled->second) continue;
        const fs::path source = s.saved / e.relative;
        // A missing target makes file_size return a value no real file has and set ec, which leads
        // to the copy. Contents are read only when the sizes agree.
        if (fs::file_size(target, ec) != fs::file_size(source) || ec || !SameContents(source, target))
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        // Written only when different: setting the time moves the change time on, and TakeStamps
        // would then leave the file out of settled.
        if (fs::last_write_time(target) != e.written) fs::last_write_time(target, e.written);
    }
    // Last, since making and removing entries changes a folder's time.
    for (const State::Entry& e : s.entries)
        if (e.folder && fs::last_write_time(s.image / e.relative) != e.written)
            fs::last_write_time(s.image / e.relative, e.written);
    s.TakeStamps();
    Boot(s.image);
}

} // namespace vt::test
