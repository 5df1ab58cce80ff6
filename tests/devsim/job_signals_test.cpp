// devsim job in this process, on the phone's virtual clock, with a request to stop (SIGINT, SIGTERM,
// SIGHUP) sent at one exact platform call of the run: before the first step, inside a verification, and
// between two steps. What each end reports and leaves on the card and the phone.
#include "tests/support/testkit.h"

#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "resources/resource.h"
#include "tools/devsim/jobs/jobs.h"
#include "tools/devsim/jobs/worker.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The job's worker is polled every 100 ms: waiting 250 ms of the phone's clock at the call lets the
// polling take the request while the step still runs.
constexpr DWORD kPollsPassed = 250;

struct JobEnd {
    int code = -1;
    json doc;
};

class JobSignalTest : public vt::test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        image = work / "phone";
        const auto made = vt::test::RunCapturing(VT_DEVSIM_PATH, {"new", image.string()});
        ASSERT_EQ(made.code, 0) << made.out << made.err;
    }

    JobEnd Run(devsim::JobOptions options) {
        options.json = true;
        testing::internal::CaptureStdout();
        JobEnd end;
        end.code = devsim::CommandJob(image, options);
        const std::string out = testing::internal::GetCapturedStdout();
        end.doc = json::parse(out, nullptr, false);
        return end;
    }
    JobEnd Run(const std::string& kind, const std::string& categories = "") {
        devsim::JobOptions options;
        options.kind = kind;
        options.categories = categories;
        return Run(options);
    }
    // ReadFile calls of a whole job, as a count to place a signal by.
    int ReadsOf(const std::string& kind) {
        sim::faults::Record();
        const JobEnd end = Run(kind);
        const int reads = sim::faults::Calls("ReadFile");
        sim::faults::Clear();
        EXPECT_EQ(end.code, 0) << end.doc.dump(2);
        return reads;
    }

    std::vector<std::string> CardBackups() const { return vt::test::EntryNames(image / "card" / "CEBACKUP"); }
    fs::path Memo() const { return image / "store" / "My Documents" / "メモ.txt"; }

    fs::path image;
};

// At the n-th call of `operation`, the calling thread sends `signal` to itself; with `wait`, it then waits
// until devsim has taken the request.
void SignalAt(std::string_view operation, int n, int signal, bool wait) {
    sim::faults::RunAtNth(operation, n, [signal, wait] {
        std::raise(signal);
        if (wait) Sleep(kPollsPassed);
    });
}

std::string StepResult(const JobEnd& end, const std::string& step) {
    for (const auto& j : end.doc.value("jobs", json::array()))
        if (j["job"] == step) return j["result"];
    return "not run";
}

std::vector<int> Messages(const JobEnd& end) {
    std::vector<int> ids;
    for (const auto& m : end.doc.value("messages", json::array()))
        ids.push_back(m["id"]);
    return ids;
}

bool Has(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(JobSignalTest, CancelledVerificationIsReportedAsItsJobsOwnEnd) {
    ASSERT_EQ(Run("backup", "1").code, 0);
    const std::vector<std::string> card = CardBackups();
    ASSERT_EQ(card.size(), 1u);
    const int probeReads = ReadsOf("probe");
    std::ofstream(Memo()) << "changed after the backup";

    struct Case {
        const char* kind;
        const char* cancelled; // devsim's line for the end
        int message;           // the phone's message, 0 for none
    };
    const Case cases[] = {
        {"verify", "the verification is cancelled; the backup is left as it was", 0},
        {"restore", "the verification is cancelled; nothing is restored", IDS_MSG_RESTORE_CANCELLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The probe's reads come first; a few more and the verification is under way.
        SignalAt("ReadFile", probeReads + 3, SIGINT, true);
        const JobEnd end = Run(c.kind);
        EXPECT_EQ(sim::faults::Fired(), 0);
        EXPECT_EQ(end.code, 1) << end.doc.dump(2);
        EXPECT_EQ(StepResult(end, "verification"), "cancelled") << end.doc.dump(2);
        EXPECT_EQ(StepResult(end, "restore"), "not run");
        EXPECT_EQ(end.doc.value("cancelled", ""), c.cancelled);
        const std::vector<int> messages = Messages(end);
        EXPECT_FALSE(Has(messages, IDS_MSG_BACKUP_CANCELLED)) << "no backup was stopped";
        EXPECT_EQ(messages.size(), c.message ? 1u : 0u) << end.doc.dump(2);
        if (c.message) {
            EXPECT_TRUE(Has(messages, c.message)) << end.doc.dump(2);
        }
        EXPECT_EQ(CardBackups(), card);
        EXPECT_EQ(vt::test::ReadHost(Memo()), "changed after the backup");
        EXPECT_FALSE(devsim::TakeInterrupt()) << "the request was taken";
        sim::faults::Clear();
    }
    EXPECT_EQ(Run("verify").code, 0) << "the backup is as it was";
}

TEST_F(JobSignalTest, RequestBeforeTheFirstStepOrBetweenStepsStopsTheNextStep) {
    ASSERT_EQ(Run("backup", "1").code, 0);
    // Renamed, so that the backups made on the still clock do not meet its name.
    ASSERT_EQ(CardBackups().size(), 1u);
    fs::rename(image / "card" / "CEBACKUP" / CardBackups()[0],
               image / "card" / "CEBACKUP" / "MV220KA_070401_120000.BK1");
    const std::vector<std::string> card = CardBackups();
    const int verifyReads = ReadsOf("verify");
    std::ofstream(Memo()) << "changed after the backup";

    struct Case {
        const char* name;
        const char* kind;
        const char* operation; // where the signal is sent
        int call;
        int signal;
        bool wait;
        const char* stoppedStep; // the step that ends cancelled ("" when none runs)
        int message;
    };
    const Case cases[] = {
        // While the phone program starts, before any step: the size calculation stops at once.
        {"before the first step", "backup", "FindFirstFlashCard", 1, SIGTERM, true, "size calculation", 0},
        // At the backup's last call, its rename: taken by devsim too late for the backup to see it, or
        // not taken before the backup ended. Either way the verification is stopped and the new backup
        // deleted.
        {"taken at the backup's end", "backup", "MoveFileW", 1, SIGHUP, true, "verification",
         IDS_MSG_BACKUP_CANCELLED},
        {"after the backup's end", "backup", "MoveFileW", 1, SIGINT, false, "verification",
         IDS_MSG_BACKUP_CANCELLED},
        // At the verification's last read: the restore, which cannot be cancelled, does not begin.
        {"before the restore", "restore", "ReadFile", verifyReads, SIGTERM, false, "",
         IDS_MSG_RESTORE_CANCELLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalAt(c.operation, c.call, c.signal, c.wait);
        const JobEnd end = Run(c.kind, c.kind == std::string("backup") ? "1" : "");
        EXPECT_EQ(end.code, 1) << end.doc.dump(2);
        if (*c.stoppedStep) {
            EXPECT_EQ(StepResult(end, c.stoppedStep), "cancelled") << end.doc.dump(2);
        }
        EXPECT_EQ(StepResult(end, "restore"), "not run") << end.doc.dump(2);
        if (c.message) {
            EXPECT_TRUE(Has(Messages(end), c.message)) << end.doc.dump(2);
        }
        EXPECT_EQ(CardBackups(), card) << "no new backup and no working file";
        EXPECT_EQ(vt::test::ReadHost(Memo()), "changed after the backup");
        EXPECT_FALSE(devsim::TakeInterrupt()) << "the request was taken";
        sim::faults::Clear();
    }
}

} // namespace
