// One job per image and the ends of a job: a second command that would change an image is refused while
// another holds it, a request to end (SIGTERM, SIGHUP) cancels a backup cleanly and lets a restore finish,
// and the ".TMP" of a backup cut short by a crash goes with the next job, and only then.
#include "tests/support/testkit.h"

#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ended {
    int code = -1;      // exit status, -1 when the program did not exit by itself
    int signal = 0;     // the signal that ended it
    bool seen = false;  // the marker appeared before the signal was sent
    std::string output; // standard output and error
};

// Runs devsim with `args`, sends `signal` as soon as a line of its output holds `marker`, and waits for
// it to end.
Ended SignalWhenSeen(const std::vector<std::string>& args, const std::string& marker, int signal) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    std::vector<std::string> all;
    std::vector<char*> argv = vt::test::CommandLine(VT_DEVSIM_PATH, args, all);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Ended ended;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        ended.output.append(buffer, size_t(n));
        if (!ended.seen && ended.output.find(marker) != std::string::npos) {
            ended.seen = true;
            kill(pid, signal);
        }
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    return ended;
}

std::string Describe(const vt::test::ProgramRun& r) {
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

class ImageLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = vt::test::MakeTempDir("devsim-lock");
        image = work / "phone";
        const auto made = Devsim({"new", image.string()});
        ASSERT_EQ(made.code, 0) << Describe(made);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work, ec);
    }

    static vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
        return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
    }
    vt::test::ProgramRun Job(std::vector<std::string> args) {
        args.insert(args.begin(), {"job", image.string()});
        return Devsim(args);
    }
    fs::path BackupFolder() const { return image / "card" / "CEBACKUP"; }
    std::vector<std::string> BackupFiles() const { return vt::test::EntryNames(BackupFolder()); }
    // A file large enough that a backup or restore of it runs for a good part of a second, so that a
    // signal sent when its first quarter is reported arrives while it works. The object store is made
    // large enough to hold it; the card holds a backup of it.
    static constexpr uintmax_t kLargeDocumentBytes = uintmax_t(800) << 20;
    void AddLargeDocument() {
        std::ifstream in(image / "device.json");
        json device = json::parse(in);
        in.close();
        device["store"]["capacity"] = 1ull << 31;
        std::ofstream(image / "device.json") << device.dump(2);
        const fs::path large = image / "store" / "My Documents" / "large.bin";
        std::ofstream(large) << "start";
        fs::resize_file(large, kLargeDocumentBytes);
    }

    fs::path work, image;
};

TEST_F(ImageLockTest, ChangesAreRefusedAtOnceWhileTheImageIsHeldAndLookingInStillWorks) {
    std::string why;
    {
        auto held = sim::LockImage(image, &why);
        ASSERT_TRUE(held) << why;
        EXPECT_FALSE(sim::LockImage(image, &why)) << "a second holder in the same process";
        EXPECT_NE(why.find("in use"), std::string::npos) << why;

        const std::vector<std::vector<std::string>> changes = {
            {"job", image.string(), "size"},
            {"job", image.string(), "backup", "--categories", "1"},
            {"edit", image.string(), "--write", "\\My Documents\\x.txt", "x"},
            {"boot", image.string()},
        };
        for (const auto& args : changes) {
            const auto r = Devsim(args);
            EXPECT_EQ(r.code, 2) << args[0] << "\n" << Describe(r);
            EXPECT_NE(r.err.find("is in use"), std::string::npos) << Describe(r);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        }
        EXPECT_TRUE(BackupFiles().empty());
        EXPECT_FALSE(fs::exists(image / "store" / "My Documents" / "x.txt"));

        const auto refused = Job({"size", "--json"});
        EXPECT_EQ(json::parse(refused.out, nullptr, false).value("error", ""), why) << Describe(refused);

        const std::vector<std::vector<std::string>> looks = {{"ls", image.string(), "\\My Documents"},
                                                             {"reg", image.string(), "HKCU\\Software"},
                                                             {"db", image.string()}};
        for (const auto& args : looks) {
            const auto r = Devsim(args);
            EXPECT_EQ(r.code, 0) << args[0] << "\n" << Describe(r);
        }
    }
    const auto after = Job({"size"});
    EXPECT_EQ(after.code, 0) << "the lock goes with its holder\n" << Describe(after);
    EXPECT_TRUE(sim::LockImage(image, &why)) << why;
}

TEST_F(ImageLockTest, EndRequestDuringABackupCancelsItAndLeavesNoWorkingFile) {
    // A sound backup on the card, renamed so that the new ones made within the same second do not clash.
    const auto first = Job({"backup", "--categories", "1"});
    ASSERT_EQ(first.code, 0) << Describe(first);
    ASSERT_EQ(BackupFiles().size(), 1u);
    fs::rename(BackupFolder() / BackupFiles()[0], BackupFolder() / "MV220KA_070420_153012.BK1");
    const std::vector<std::string> before = BackupFiles();
    AddLargeDocument();

    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const Ended ended =
            SignalWhenSeen({"job", image.string(), "backup", "--categories", "1"}, "\n  backup: ", signal);
        ASSERT_TRUE(ended.seen) << ended.output;
        EXPECT_EQ(ended.signal, 0) << "the signal is handled\n" << ended.output;
        EXPECT_EQ(ended.code, 1) << ended.output;
        EXPECT_NE(ended.output.find("backup: cancelled"), std::string::npos) << ended.output;
        EXPECT_NE(ended.output.find("message 129"), std::string::npos) << ended.output;
        EXPECT_EQ(BackupFiles(), before) << "no .TMP, no new backup";
    }
    const auto verify = Job({"verify"});
    EXPECT_EQ(verify.code, 0) << "the card's backup is untouched\n" << Describe(verify);
}

TEST_F(ImageLockTest, EndRequestDuringARestoreLetsItFinish) {
    AddLargeDocument();
    const auto backup = Job({"backup", "--categories", "1", "--no-verify"});
    ASSERT_EQ(backup.code, 0) << Describe(backup);
    const fs::path documents = image / "store" / "My Documents";
    fs::remove(documents / "large.bin");
    std::ofstream(documents / "new.txt") << "made after the backup";

    const Ended ended = SignalWhenSeen({"job", image.string(), "restore"}, "\n  restore: ", SIGTERM);
    ASSERT_TRUE(ended.seen) << ended.output;
    EXPECT_EQ(ended.signal, 0) << ended.output;
    EXPECT_EQ(ended.code, 0) << ended.output;
    EXPECT_NE(ended.output.find("restore: done"), std::string::npos) << ended.output;
    EXPECT_NE(ended.output.find("message 41"), std::string::npos) << ended.output;

    // As an uninterrupted restore leaves it: the file back whole, what came later wiped, the PIM volume
    // and no side file left.
    EXPECT_EQ(fs::file_size(documents / "large.bin"), kLargeDocumentBytes);
    std::ifstream large(documents / "large.bin");
    std::string head(5, 0);
    large.read(head.data(), 5);
    EXPECT_EQ(head, "start");
    EXPECT_FALSE(fs::exists(documents / "new.txt"));
    EXPECT_TRUE(fs::exists(image / "store" / "pim.vol"));
    EXPECT_FALSE(fs::exists(image / "store" / "pim.vol2"));
    EXPECT_FALSE(fs::exists(image / "store" / "pim.vol3"));
}

TEST_F(ImageLockTest, WorkingFileOfACrashedBackupGoesWithTheNextJobOnly) {
    // A backup killed outright leaves its .TMP, and its lock goes with it.
    AddLargeDocument();
    const Ended crashed =
        SignalWhenSeen({"job", image.string(), "backup", "--categories", "1"}, "\n  backup: ", SIGKILL);
    ASSERT_TRUE(crashed.seen) << crashed.output;
    ASSERT_EQ(crashed.signal, SIGKILL);
    ASSERT_EQ(BackupFiles().size(), 1u);
    ASSERT_TRUE(BackupFiles()[0].ends_with(".TMP")) << BackupFiles()[0];
    // A planted one beside it, as a power loss leaves it.
    vt::test::WriteHost(BackupFolder() / "MV220KA_070420_153012.TMP", "half a backup");

    {
        std::string why;
        auto held = sim::LockImage(image, &why);
        ASSERT_TRUE(held) << why;
        EXPECT_EQ(Job({"probe"}).code, 2);
        EXPECT_EQ(BackupFiles().size(), 2u) << "while a job may be writing it, a .TMP stays";
    }
    EXPECT_EQ(Devsim({"ls", image.string(), "\\miniSDｶｰﾄﾞ\\CEBACKUP"}).code, 0);
    EXPECT_EQ(BackupFiles().size(), 2u) << "looking in removes nothing";

    const auto next = Job({"probe"});
    EXPECT_EQ(next.code, 1) << "no backup on the card\n" << Describe(next);
    EXPECT_NE(next.out.find("removed \\miniSDｶｰﾄﾞ\\CEBACKUP\\MV220KA_070420_153012.TMP"), std::string::npos)
        << next.out;
    EXPECT_TRUE(BackupFiles().empty());
}

} // namespace
