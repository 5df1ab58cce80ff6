// Crash consistency: a backup (with and without its verification) and a restore are cut short at seeded
// points, by SIGKILL of devsim's job at a delay drawn within the job's measured run time, and by a power
// cut at the n-th platform call of the engine's run in this process. After every cut, each ".BK1" on the
// card passes `bk1 check`, the next job (a backup) cleans up after the crash and succeeds, the PIM volume
// is there, and a restore run again leaves the phone as an uninterrupted restore does.
#include "tests/drivers/phone.h"

#include "engine/drivers/drivers.h"
#include "platform/sim/sim.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#ifndef VT_CRASH_POINTS_DEFAULT
#define VT_CRASH_POINTS_DEFAULT 100
#endif

extern char** environ;

using namespace drivertest;

namespace {

constexpr unsigned kSeed = 20070420;

int Points() {
    if (const char* text = std::getenv("VT_CRASH_POINTS"); text != nullptr && std::atoi(text) > 0)
        return std::atoi(text);
    return VT_CRASH_POINTS_DEFAULT;
}

bool EndsWithFolded(std::string name, std::string_view extension) {
    for (char& c : name)
        c = char(std::toupper((unsigned char)c));
    return name.ends_with(extension);
}

// The names in the card's backup folder that end with `extension` (".BK1", ".TMP"; any case).
std::vector<fs::path> CardBackups(const fs::path& image, std::string_view extension) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(image / "card" / "CEBACKUP", ec))
        if (EndsWithFolded(entry.path().filename().string(), extension)) found.push_back(entry.path());
    return found;
}

// Every backup on the card passes bk1's check.
void ExpectSoundBackups(const fs::path& image) {
    for (const fs::path& backup : CardBackups(image, ".BK1")) {
        const auto check = vt::test::RunCapturing(VT_BK1_PATH, {"check", backup.string()});
        EXPECT_EQ(check.code, 0) << backup.filename() << " fails its check:\n" << check.out << check.err;
    }
}

// A devsim job that ends done, or done with warnings (3: a backup of all data leaves out the files the
// phone keeps open).
bool JobEnds(const std::vector<std::string>& args) {
    const int code = vt::test::RunCapturing(VT_DEVSIM_PATH, args).code;
    return code == 0 || code == 3;
}

// The job a user starts after the crash: a backup of "My Documents" with its verification; it must clean
// up what the crash left and succeed. Returns the ".TMP" files it left, which are counted over all points
// so that the other checks still run at every point.
std::vector<fs::path> ExpectNextJobSucceeds(const fs::path& image) {
    const auto next = vt::test::RunCapturing(
        VT_DEVSIM_PATH, {"job", image.string(), "backup", "--categories", "1", "--overwrite"},
        vt::test::Streams::Merged);
    EXPECT_EQ(next.code, 0) << "the next backup failed:\n" << next.out;
    ExpectSoundBackups(image);
    EXPECT_TRUE(fs::exists(vt::test::HostPathIn(image, u"\\pim.vol"))) << "the PIM volume is gone";
    return CardBackups(image, ".TMP");
}

// No point left a crash's ".TMP" on the card after the next job.
void ExpectNoLeftover(int points, const std::string& first) {
    EXPECT_EQ(points, 0) << "the next job left a crash's .TMP after " << points
                         << " points, first: " << first;
}

// The booted phone as a restore leaves it: its files, registry and databases. A mounted volume's file is
// left out of the files: its databases are compared record by record, and its bytes depend on the order
// of earlier changes. The shortcut that a restore writes anew carries the time of that run (devsim's jobs
// between the runs move the clock on): only its other details count.
PhoneState CapturePhone() {
    PhoneState state = Capture();
    for (const auto& [volume, dump] : state.volumes)
        state.files.erase(sim::Fold(volume));
    if (auto it = state.files.find(sim::Fold(HELPER_SHORTCUT)); it != state.files.end()) {
        const size_t written = it->second.find(" written "), hash = it->second.find(" hash ");
        if (written != std::string::npos && hash != std::string::npos)
            it->second.erase(written, hash - written);
    }
    return state;
}

// The points, in the job's own measure (a delay in microseconds, a platform call), drawn from a fixed seed.
std::vector<int64_t> DrawPoints(unsigned seed, int64_t first, int64_t last) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> pick(first, last);
    std::vector<int64_t> points(static_cast<size_t>(Points()));
    for (int64_t& point : points)
        point = pick(random);
    return points;
}

enum class Kind { Backup, BackupWithoutVerification, Restore };

struct Case {
    const char* name;
    Kind kind;
};
const Case kCases[] = {
    {"Backup", Kind::Backup},
    {"BackupWithoutVerification", Kind::BackupWithoutVerification},
    {"Restore", Kind::Restore},
};

// ---- Killed by a signal ------------------------------------------------------------------------------

// Starts devsim with its output discarded, sends SIGKILL after `delay` unless it ended first; true when
// the signal ended it.
bool KillAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    std::vector<std::string> all;
    std::vector<char*> argv = vt::test::CommandLine(VT_DEVSIM_PATH, args, all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << all[0];
        return false;
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

// A copy of an image with the host files' times, which hold the phone files' last-write times.
void CopyImage(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(from))
        if (entry.is_regular_file())
            fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
}

class KilledJobTest : public PhoneTest, public ::testing::WithParamInterface<Case> {
  protected:
    // The phone in an image.
    PhoneState CaptureImage(const fs::path& phone) {
        Boot(phone);
        PhoneState state = CapturePhone();
        sim::Shutdown();
        return state;
    }
};

TEST_P(KilledJobTest, LeavesSoundBackupsAndThePhoneAsAnUninterruptedRestoreDoes) {
    const Kind kind = GetParam().kind;
    const fs::path made = work / "phone", trial = work / "trial", reference = work / "reference";
    ASSERT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, {"new", made.string()}));
    // A backup of "My Documents" to restore: a restore of data in databases waits out the phone's real
    // seconds. It gets a name no later job of these runs takes.
    ASSERT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH,
                                     {"job", made.string(), "backup", "--categories", "1", "--no-verify"}));
    const std::vector<fs::path> backups = CardBackups(made, ".BK1");
    ASSERT_EQ(backups.size(), 1u);
    const std::string name = "MV220KA_000101_000000";
    fs::rename(backups[0], backups[0].parent_path() / (name + ".BK1"));

    std::vector<std::string> args = {"job", trial.string()};
    if (kind == Kind::Restore)
        args.insert(args.end(), {"restore", name});
    else
        args.insert(args.end(), {"backup", "--overwrite"});
    if (kind == Kind::BackupWithoutVerification) args.push_back("--no-verify");

    // The uninterrupted job, twice: the shorter run time bounds the delays, and its restore is the
    // reference.
    const PhoneState before = CaptureImage(made);
    std::vector<std::string> uninterrupted = args;
    uninterrupted[1] = reference.string();
    auto runTime = std::chrono::microseconds::max();
    for (int run = 0; run < 2; run++) {
        fs::remove_all(reference);
        CopyImage(made, reference);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(JobEnds(uninterrupted));
        runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start));
    }
    const PhoneState restored = CaptureImage(reference);

    int killed = 0, leftovers = 0;
    std::string firstLeftover;
    for (const int64_t delay : DrawPoints(kSeed + unsigned(kind), 0, runTime.count())) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us (seed " +
                     std::to_string(kSeed + unsigned(kind)) + ")");
        fs::remove_all(trial);
        CopyImage(made, trial);
        killed += KillAfter(args, std::chrono::microseconds(delay));
        ExpectSoundBackups(trial);
        if (!ExpectNextJobSucceeds(trial).empty() && leftovers++ == 0)
            firstLeftover = "killed after " + std::to_string(delay) + " us";
        if (kind == Kind::Restore) {
            std::vector<std::string> again = uninterrupted;
            again[1] = trial.string();
            ASSERT_TRUE(JobEnds(again));
            EXPECT_EQ(Differences(restored, CaptureImage(trial)), "")
                << "the restore run again differs from an uninterrupted one";
        } else {
            EXPECT_EQ(Differences(before, CaptureImage(trial)), "") << "a backup changed the phone";
        }
        if (HasFailure()) break;
    }
    ExpectNoLeftover(leftovers, firstLeftover);
    // The delays are drawn within the run time of a quiet machine; under load the job runs longer or
    // shorter than measured, so how many points fall inside it varies. Some must, or nothing was shown.
    EXPECT_GT(killed, 0) << "no point fell inside the job";
}

INSTANTIATE_TEST_SUITE_P(Jobs, KilledJobTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A power cut at a platform call --------------------------------------------------------------------

class PowerCutTest : public PhoneTest, public ::testing::WithParamInterface<Case> {
  protected:
    // The job as the engine runs it; true when it succeeded.
    bool Run(Kind kind) {
        job->flags = 0;
        if (kind == Kind::Restore) return RestoreWorker(job.get()) != 0;
        NameBackup();
        job->header.categoryMask = 0;
        if (BackupWorker(job.get()) == 0) return false;
        return kind == Kind::BackupWithoutVerification || VerifyWorker(job.get()) != 0;
    }
};

TEST_P(PowerCutTest, LeavesSoundBackupsAndThePhoneAsAnUninterruptedRestoreDoes) {
    const Kind kind = GetParam().kind;
    UsePhone();
    // Restores put back a backup of all data.
    if (kind == Kind::Restore) MakeBackup(0);
    vt::test::ImageCheckpoint checkpoint(image);
    const PhoneState before = CapturePhone();

    // The recording run: how many platform calls the job makes; its restore is the reference.
    sim::faults::Record();
    ASSERT_TRUE(Run(kind)) << std::hex << job->flags;
    const int calls = sim::faults::Calls();
    sim::faults::Clear();
    Reboot();
    const PhoneState restored = CapturePhone();

    const unsigned seed = kSeed + 10 + unsigned(kind);
    int leftovers = 0;
    std::string firstLeftover;
    for (const int64_t call : DrawPoints(seed, 1, calls)) {
        SCOPED_TRACE("power cut at platform call " + std::to_string(call) + " of " + std::to_string(calls) +
                     " (seed " + std::to_string(seed) + ")");
        checkpoint.Restore();
        sim::faults::FailAllFrom(int(call), ERROR_NOT_READY);
        Run(kind);
        sim::faults::Clear();
        sim::PowerLoss();

        ExpectSoundBackups(image);
        if (!ExpectNextJobSucceeds(image).empty() && leftovers++ == 0)
            firstLeftover = "the power cut at call " + std::to_string(call);
        Boot();
        if (kind == Kind::Restore) {
            ASSERT_TRUE(Run(kind)) << "the restore run again failed, flags " << std::hex << job->flags;
            Reboot();
            EXPECT_EQ(Differences(restored, CapturePhone()), "")
                << "the restore run again differs from an uninterrupted one";
        } else {
            EXPECT_EQ(Differences(before, CapturePhone()), "") << "a backup changed the phone";
        }
        if (HasFailure()) break;
    }
    ExpectNoLeftover(leftovers, firstLeftover);
}

INSTANTIATE_TEST_SUITE_P(Jobs, PowerCutTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
