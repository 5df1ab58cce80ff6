#include "tests/support/fault_sweep.h"

#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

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
        while (chosen.count(n) && n < calls)
            ++n;
        chosen.insert(n);
    }
    return {chosen.begin(), chosen.end()};
}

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

std::vector<std::string> SweepReport::Tolerated() const {
    std::set<std::string> out;
    for (const FaultRun& r : runs)
        if (r.outcome == FaultOutcome::Tolerated) out.insert(r.fault.operation);
    return {out.begin(), out.end()};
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

SweepReport SweepFaults(const Sweep& sweep, const SweepOptions& options) {
    SweepReport report;

    sweep.reset();
    sim::faults::Clear();
    sim::faults::Record();
    const bool recorded = sweep.run();
    for (std::string_view operation : sim::faults::kOperations)
        if (int n = sim::faults::Calls(operation)) report.calls[std::string(operation)] = n;
    sim::faults::Clear();
    if (!recorded) {
        ADD_FAILURE() << "the run fails without any fault";
        return report;
    }

    std::vector<std::string> operations = options.operations;
    if (operations.empty())
        for (const auto& [operation, n] : report.calls)
            operations.push_back(operation);
    for (const std::string& operation : operations) {
        if (!report.calls.count(operation)) report.calls[operation] = 0;
        for (int call : CallsToTry(report.calls[operation], options.callsPerOperation))
            for (FaultMode mode : options.modes)
                for (DWORD error : options.errors) {
                    FaultRun r;
                    r.fault = {operation, call, mode, error};
                    sweep.reset();
                    if (mode == FaultMode::Once)
                        sim::faults::FailNth(operation, call, error);
                    else
                        sim::faults::FailFrom(operation, call, error);
                    r.succeeded = sweep.run();
                    r.fired = sim::faults::Fired();
                    sim::faults::Clear();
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

} // namespace

ImageCheckpoint::ImageCheckpoint(fs::path image) : image_(std::move(image)) {
    sim::Shutdown();
    saved_ = MakeTempDir("checkpoint");
    fs::copy(image_, saved_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Copies get the time of copying: the saved image keeps the times of the real one.
    for (const auto& entry : fs::recursive_directory_iterator(image_))
        fs::last_write_time(saved_ / fs::relative(entry.path(), image_), entry.last_write_time());
    Boot(image_);
}

ImageCheckpoint::~ImageCheckpoint() {
    std::error_code ec;
    fs::remove_all(saved_, ec);
}

void ImageCheckpoint::Restore() {
    sim::PowerLoss();
    std::vector<fs::path> extra;
    for (auto it = fs::recursive_directory_iterator(image_); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), image_);
        std::error_code ec;
        const fs::file_status saved = fs::symlink_status(saved_ / relative, ec);
        if (!fs::exists(saved) || fs::is_directory(saved) != it->is_directory()) {
            extra.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path& path : extra)
        fs::remove_all(path);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(saved_)) {
        const fs::path target = image_ / fs::relative(entry.path(), saved_);
        if (entry.is_directory()) {
            fs::create_directories(target);
            folders.push_back(entry.path());
            continue;
        }
        std::error_code ec;
        if (fs::file_size(target, ec) != entry.file_size() || ec || !SameContents(entry.path(), target)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
            fs::last_write_time(target, entry.last_write_time());
        } else if (fs::last_write_time(target) != entry.last_write_time()) {
            fs::last_write_time(target, entry.last_write_time());
        }
    }
    // Last, since making and removing entries changes a folder's time.
    for (const fs::path& folder : folders) {
        const fs::path target = image_ / fs::relative(folder, saved_);
        if (fs::last_write_time(target) != fs::last_write_time(folder))
            fs::last_write_time(target, fs::last_write_time(folder));
    }
    Boot(image_);
}

} // namespace vt::test
