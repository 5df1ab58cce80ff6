// Fault sweeps: a run of the code under test is repeated with each platform operation it calls failing in
// turn, at its first call and at later ones, once and from there on, and the invariants are checked after
// every run.
//
//   const auto report = vt::test::SweepFaults(
//       {.reset = [&] { checkpoint.Restore(); },
//        .run = [&] { return Backup(job) != 0; },
//        .check = [&](const vt::test::FaultRun& r) { EXPECT_EQ(sim::OpenHandleCount(), handles); }},
//       {.operations = {"LocalAlloc"}, .errors = {ERROR_NOT_ENOUGH_MEMORY}});
//   EXPECT_EQ(report.NeverReached(), std::vector<std::string>{}) << report.Table();
//
// A recording run without faults comes first: it counts the calls of every operation, and fails the test
// when it does not succeed. Each faulted run then tells one of three outcomes: the fault fired and the run
// failed, the fault fired and the run still succeeded (tolerated), or the fault never fired (the run did
// not reach that call), which a sweep that stopped at the first success could not tell from a tolerated
// fault.
#pragma once

#include "platform/base.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

enum class FaultMode {
    Once, // sim::faults::FailNth: that call alone fails
    From, // sim::faults::FailFrom: that call and every later one fail
};

struct Fault {
    std::string operation;
    int call = 1; // the first call of the run that fails, counted from 1
    FaultMode mode = FaultMode::Once;
    DWORD error = 0;
};
// "WriteFile #3 once, error 5".
std::string Describe(const Fault& fault);

enum class FaultOutcome { Failed, Tolerated, NeverReached }; // the columns of SweepReport::Table, in order
const char* Name(FaultOutcome outcome);

struct FaultRun {
    Fault fault;
    bool succeeded = false; // what the run returned
    int fired = 0;          // failed calls (sim::faults::Fired)
    FaultOutcome outcome = FaultOutcome::NeverReached;
};

struct SweepOptions {
    // The operations to fail; empty: every operation that the recording run calls.
    std::vector<std::string> operations = {};
    std::vector<DWORD> errors = {ERROR_ACCESS_DENIED};
    std::vector<FaultMode> modes = {FaultMode::Once, FaultMode::From};
    // Calls tried per operation: every call when the recording run makes no more, else this many spread
    // over them (the first, the second, the middle one, the last, and evenly between). An operation the
    // recording run never calls is tried at its first call.
    int callsPerOperation = 6;
};

struct Sweep {
    // Puts back everything a run may change; called before every run, the recording run included. May
    // be empty when the run changes nothing.
    std::function<void()> reset;
    // Performs the operation under test; true when it succeeded. Sets up nothing global.
    std::function<bool()> run;
    // The invariants, checked after every faulted run with the faults already cleared. Failures are
    // reported with the fault's description.
    std::function<void(const FaultRun&)> check;
};

struct SweepReport {
    std::map<std::string, int> calls; // calls of each operation in the recording run
    std::vector<FaultRun> runs;
    // Operations none of whose faults fired: the run never reached them.
    std::vector<std::string> NeverReached() const;
    int Count(FaultOutcome outcome) const;
    // One line per operation: calls, and how many of its runs failed, tolerated the fault or never
    // reached it, with the tolerated faults named.
    std::string Table() const;
};

// Runs the sweep and prints its table to standard output.
SweepReport SweepFaults(const Sweep& sweep, const SweepOptions& options = {});

// A copy of a device image to go back to between runs. Made from the image as a program's end leaves it
// (the phone is shut down, copied aside and booted again); Restore drops what the phone did since, as a
// power loss would, puts back every file and folder that differs (contents, size, time) and boots. Files
// that the host's status shows untouched since the last Restore are not read again.
class ImageCheckpoint {
  public:
    explicit ImageCheckpoint(std::filesystem::path image);
    ~ImageCheckpoint();
    ImageCheckpoint(const ImageCheckpoint&) = delete;
    ImageCheckpoint& operator=(const ImageCheckpoint&) = delete;
    void Restore();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vt::test
