// devsim run --script on a small phone program of its own (the script probe): the transcript, the
// journal, failures that end the run, a restart, script lines that do not parse, and two programs of one
// image that find each other's windows.
#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "tests/support/script_run.h"
#include "tests/support/testkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vt::test {
namespace {

using ::testing::HasSubstr;

// Most of these tests hand a script to Run, which runs the probe in the image, and then check the
// exit code, transcript, errors and journal that come back. Details and InOrder do the repeated
// part of that: one filters the journal by kind, the other checks the sequence of transcript
// texts. Two tests take another way in: one boots the image with a shortcut to the probe, and the
// other starts two probes itself through StartProbe and waits for both.
constexpr std::u16string_view kProbe = u"\\Windows\\probe.exe";

class ScriptRunTest : public ImageTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because the copy below needs `image`. The probe must be at
        // kProbe before a script can run.
        ImageTest::SetUp();
        WriteHost(HostPathIn(image, kProbe), ReadHost(VT_SCRIPT_PROBE_PATH));
    }

    // The tests rely on three exit codes of a run: 0 when the script succeeded, 1 when it failed
    // while running, 2 when it did not parse. The probe's own exit code is separate and stands in
    // the journal.
    ScriptRun Run(std::string_view script) { return RunScript(image, kProbe, {}, script); }
};

// The journal's entries of one kind, as their details.
std::vector<std::string> Details(const nlohmann::json& journal, const std::string& kind) {
    std::vector<std::string> details;
    // Text that was parsed without exceptions and is not JSON gives a discarded value, which is no
    // object. Looking up a key in it would throw, so the list stays empty and the caller's
    // expectation fails instead.
    if (!journal.is_object()) return details;
    for (const auto& e : journal["entries"])
        if (e["kind"] == kind) details.push_back(e["detail"].get<std::string>());
    return details;
}

// `parts` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        // Taking the earliest match leaves the most text for the later parts. The next search
        // starts behind the match, so one occurrence cannot serve two parts: "program ended:
        // rebooted" followed by "rebooted" needs the word twice.
        size_t found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << part << "\" not found (in order) in:\n" << text;
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ScriptRunTest, TranscriptAndJournalShowTheDialogTheBoxAndEachStep) {
    const ScriptRun run = Run("# the probe's dialog, its timer, a box and the help viewer\n"
                              "expect dialog 100\n"
                              "expect text 1002 \"ready\"\n"
                              "wait-timer 7\n"
                              "expect text 1002 \"ticked\"\n"
                              "tap 1000   # Ask\n"
                              "expect box string 10 caption \"Probe\" -> yes\n"
                              "expect text 1002 \"yes\"\n"
                              "tap 100 1000\n"
                              "expect box prefix \"続けますか\" -> no\n"
                              "expect text 1002 \"no\"\n"
                              "tap 1003\n"
                              "expect checked 1003\n"
                              "help\n"
                              "expect text 1002 \"help shown\"\n"
                              "tap 1\n");
    EXPECT_EQ(run.exitCode, 0) << run.transcript << run.errors;
    // The transcript shows the box's line break as a backslash and an n, hence the doubled
    // backslash here. The journal details further down hold a real line break.
    EXPECT_TRUE(
        InOrder(run.transcript,
                {"dialog 100 \"Probe\"", "1002 ", "\"ready\"", "expect dialog 100 (line 2)",
                 "timer 7 fired (line 4)", "tap 1000   # Ask (line 6)",
                 "box \"Probe\": \"続けますか？\\n本当に\", icon question, buttons yes no", "-> yes (line 7)",
                 "-> no (line 10)", "program ended: exit code 7", "ran \\Windows\\probe.exe: exit code 7"}));
    // This has to stop the test, because the lookups by key below would throw on a journal that is
    // no object.
    ASSERT_TRUE(run.journal.is_object()) << run.transcript;
    // The program ends with 7 while the run itself gave 0: a nonzero exit code of the program does
    // not make the script fail.
    EXPECT_EQ(run.journal["outcome"], "exit code 7");
    EXPECT_EQ(run.journal["exitCode"], 7);
    EXPECT_THAT(Details(run.journal, "dialog shown"), ::testing::ElementsAre("100"));
    EXPECT_THAT(Details(run.journal, "box shown"),
                ::testing::ElementsAre("Probe: 続けますか？\n本当に", "Probe: 続けますか？\n本当に"));
    // 6 and 7 are IDYES and IDNO, the results the message box gives for the two scripted answers.
    EXPECT_THAT(Details(run.journal, "box answered"), ::testing::ElementsAre("Probe: 6", "Probe: 7"));
    EXPECT_THAT(Details(run.journal, "timer fired"), ::testing::ElementsAre("7"));
    EXPECT_THAT(Details(run.journal, "process started"), ::testing::ElementsAre("peghelp.exe probe.htm#top"));
    EXPECT_THAT(Details(run.journal, "dialog ended"), ::testing::ElementsAre("100 7"));
    // Stamped with the phone clock, in order.
    uint64_t last = 0;
    for (const auto& e : run.journal["entries"]) {
        // Equal stamps are allowed, since two entries can fall in the same millisecond.
        EXPECT_GE(e["atMs"].get<uint64_t>(), last);
        last = e["atMs"].get<uint64_t>();
    }
}

TEST_F(ScriptRunTest, CardOutAndInReachTheProgramAsDeviceChanges) {
    const ScriptRun run = Run("expect dialog 100\n"
                              "card-out\n"
                              "expect text 1006 \"no card\"\n"
                              "card-in\n"
                              "expect text 1006 \"miniSDｶｰﾄﾞ\"\n"
                              "tap 1\n");
    EXPECT_EQ(run.exitCode, 0) << run.transcript << run.errors;
    // 0x8004 is DBT_DEVICEREMOVECOMPLETE and 0x8000 is DBT_DEVICEARRIVAL, in the order of card-out
    // and card-in.
    EXPECT_THAT(Details(run.journal, "broadcast"),
                ::testing::ElementsAre("WM_DEVICECHANGE 0x8004", "WM_DEVICECHANGE 0x8000"));
}

TEST_F(ScriptRunTest, AWorkerHeldAtACallWaitsForTheRelease) {
    // The timer also changes the text of 1002, so it is waited for before the worker uses that
    // control. The hold is set before the tap that starts the work. The 300 ms give an unheld
    // worker time to finish, so "working" after them shows that it is stopped at its first
    // WriteFile.
    const ScriptRun run = Run("wait-timer 7\n"
                              "hold-worker WriteFile 1\n"
                              "tap 1007\n"
                              "wait 300\n"
                              "expect text 1002 \"working\"\n"
                              "release-worker\n"
                              "expect text 1002 \"worked\"\n"
                              "tap 1\n");
    EXPECT_EQ(run.exitCode, 0) << run.transcript << run.errors;
}

TEST_F(ScriptRunTest, AFailedExpectationEndsTheRunNamingItsLine) {
    const ScriptRun run = Run("timeout 300\n"
                              "expect dialog 100\n"
                              "expect checked 1003\n"
                              "tap 1\n");
    EXPECT_EQ(run.exitCode, 1) << run.transcript;
    EXPECT_THAT(run.transcript, HasSubstr("FAILED: line 3 (expect checked 1003): it is not checked"));
    EXPECT_THAT(run.transcript, HasSubstr("the windows:\n"));
    EXPECT_THAT(run.transcript, HasSubstr("the script failed"));
    EXPECT_EQ(run.journal["outcome"], "script failed");
    EXPECT_THAT(run.journal["failure"].get<std::string>(), HasSubstr("line 3"));
}

TEST_F(ScriptRunTest, AProgramLeftWaitingEndsWithTheWindowsWithinSeconds) {
    // No line closes the dialog, so without the timeout the program would wait for input forever.
    const ScriptRun run = Run("timeout 400\nexpect dialog 100\n");
    EXPECT_EQ(run.exitCode, 1) << run.transcript;
    EXPECT_THAT(run.transcript, HasSubstr("waits for input and the script is used up"));
    EXPECT_THAT(run.transcript, HasSubstr("\"Probe\""));
    // The limit is far above the timeout of 400 to leave room for starting the program on a slow
    // machine.
    EXPECT_LT(run.seconds, 10);
}

TEST_F(ScriptRunTest, AnUnexpectedBoxEndsTheRun) {
    const ScriptRun run = Run("expect dialog 100\ntap 1000\ntap 1\n");
    EXPECT_EQ(run.exitCode, 1) << run.transcript;
    EXPECT_THAT(run.transcript, HasSubstr("FAILED: line 3 (tap 1): the box appeared instead: box \"Probe\""));
}

TEST_F(ScriptRunTest, ARestartEndsTheProgramAndTheImageBootsAgain) {
    // The script is used up after the tap here as well, but the restart ends the program, so the
    // run succeeds instead of failing as one left waiting.
    const ScriptRun run = Run("expect dialog 100\ntap 1001\n");
    EXPECT_EQ(run.exitCode, 0) << run.transcript << run.errors;
    EXPECT_TRUE(
        InOrder(run.transcript, {"tap 1001 (line 2)", "program ended: rebooted", "rebooted", "boot 1"}));
    EXPECT_THAT(run.transcript, ::testing::Not(HasSubstr("still running")));
    EXPECT_EQ(run.journal["outcome"], "rebooted");
    EXPECT_THAT(Details(run.journal, "reboot"), ::testing::ElementsAre("answered 1"));
}

TEST_F(ScriptRunTest, ScriptLinesThatDoNotParseAreRefusedNamingTheLine) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"frobnicate 3\n", "line 1: unknown action \"frobnicate\""},
        {"# a comment\n\ntap\n", "line 3: tap: missing argument CONTROL"},
        {"tap 1 2 3\n", "line 1: tap: too many arguments"},
        {"expect dialog 100\nexpect box \"a\\q\"\n", "line 2: bad escape \\q"},
        {"expect box \"open\n", "line 1: the text has no closing quote"},
        {"expect box \"x\" -> maybe\n", "line 1: expect box: unknown answer \"maybe\""},
        {"expect text 1002 ready\n", "line 1: expect text: TEXT must be a quoted text"},
        {"wait soon\n", "line 1: wait: MS must be a number"},
        {"key 300\n", "line 1: key: a key code is at most 255"},
        {"expect\n", "line 1: expect: missing what"},
        {"hold-worker Frobnicate 1\n", "line 1: hold-worker: \"Frobnicate\" is no operation"},
        {"hold-worker WriteFile 0\n", "line 1: hold-worker: N counts from 1"},
    };
    for (const Case& c : cases) {
        const ScriptRun run = Run(c.script);
        EXPECT_EQ(run.exitCode, 2) << c.script;
        EXPECT_THAT(run.errors, HasSubstr(c.expected)) << c.script;
        EXPECT_THAT(run.transcript, ::testing::Not(HasSubstr("program"))) << "nothing was started";
    }
}

TEST_F(ScriptRunTest, BootGivesTheScriptToTheStartupFoldersPrograms) {
    const std::string target = "\\Windows\\probe.exe";
    const std::filesystem::path shortcut = HostPathIn(image, u"\\Windows\\スタートアップ\\probe.lnk");
    std::filesystem::create_directories(shortcut.parent_path());
    // A shortcut's text is the length of the target, a # and the target, here
    // 18#\Windows\probe.exe. The length is computed so that it stays right if the path changes.
    WriteHost(shortcut, std::to_string(target.size()) + "#" + target);
    const std::filesystem::path script = work / "boot-script";
    WriteHost(script, "expect dialog 100\ntap 1\n");
    const ProgramRun run =
        RunCapturing(VT_DEVSIM_PATH, {"boot", image.string(), "--script", script.string()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(InOrder(run.out, {"dialog 100 \"Probe\"", "tap 1 (line 2)", "program ended: exit code 7"}));
}

// Starts the probe as a program of the image with a script of its own; the transcript and journal go to
// files beside the script.
sim::programs::Started StartProbe(const std::filesystem::path& dir, const std::filesystem::path& image,
                                  std::string_view script) {
    std::filesystem::create_directories(dir);
    WriteHost(dir / "script", script);
    // The paths travel in this process's environment, so they are set just around the start and
    // removed after it. Otherwise a later start could pick up this probe's files. Calls must not
    // overlap, since they share the same three variables.
    setenv("DEVSIM_SCRIPT", (dir / "script").c_str(), 1);
    setenv("DEVSIM_TRANSCRIPT", (dir / "transcript").c_str(), 1);
    setenv("DEVSIM_JOURNAL", (dir / "journal").c_str(), 1);
    std::string why;
    auto started = sim::programs::Start(image, kProbe, u"", &why);
    unsetenv("DEVSIM_SCRIPT");
    unsetenv("DEVSIM_TRANSCRIPT");
    unsetenv("DEVSIM_JOURNAL");
    // ASSERT cannot be used in a function that returns a value. A failed start is therefore
    // recorded and an empty Started returned, and the caller has to check hostPid.
    EXPECT_TRUE(started) << why;
    return started.value_or(sim::programs::Started{});
}

TEST_F(ScriptRunTest, ASecondInstanceFindsTheFirstsWindowAndBringsItForward) {
    const std::filesystem::path first = work / "first", second = work / "second";
    // The longer timeout covers the time this test needs to find the window, send the broadcast
    // and start the second probe. The first probe ends only after its second activation, which the
    // other instance brings about.
    auto one = StartProbe(first, image,
                          "timeout 8000\n"
                          "expect text 1005 \"activated 1\"\n"
                          "expect text 1006 \"miniSDｶｰﾄﾞ\"\n"
                          "expect text 1005 \"activated 2\"\n"
                          "tap 1\n");
    ASSERT_GT(one.hostPid, 0);
    HWND found = nullptr;
    // The window belongs to another process and appears some time after the start, so it is polled
    // for: at most 100 times 50 ms, about 5 seconds.
    for (int i = 0; i < 100 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = FindWindowW(u"SCRIPTPROBE", u"Script Probe");
    }
    ASSERT_NE(found, nullptr) << ReadHost(first / "transcript");

    // A device change of this process reaches the other program's windows too.
    sim::ui::BroadcastDeviceChange(0x8000);
    auto two = StartProbe(second, image, "");
    std::string why;
    // The second probe is waited for first because the first one depends on it. It needs no
    // script: it ends by itself with 3, while the first ends with 7 through its tap.
    EXPECT_EQ(sim::programs::Wait(two, &why), 3) << why << ReadHost(second / "transcript");
    EXPECT_EQ(sim::programs::Wait(one, &why), 7) << why << ReadHost(first / "transcript");

    const nlohmann::json requester = nlohmann::json::parse(ReadHost(second / "journal"), nullptr, false);
    // A foreground request leaves one entry on each side: requested in the journal of the second
    // probe, applied in that of the window's owner.
    EXPECT_EQ(Details(requester, "foreground requested").size(), 1u) << requester.dump(1);
    const nlohmann::json owner = nlohmann::json::parse(ReadHost(first / "journal"), nullptr, false);
    EXPECT_EQ(Details(owner, "foreground request applied").size(), 1u) << owner.dump(1);
    // Both numbers are decimal: 537 is 0x219, WM_DEVICECHANGE, and 32768 is the 0x8000 broadcast
    // above.
    EXPECT_THAT(Details(owner, "broadcast received"), ::testing::ElementsAre("537 32768"));
    EXPECT_EQ(FindWindowW(u"SCRIPTPROBE", u"Script Probe"), nullptr) << "the first has ended";
    // The window must be gone from the image's window list on disk too, not only from the lookup.
    EXPECT_THAT(ReadHost(image / "state" / "windows"), ::testing::Not(HasSubstr("SCRIPTPROBE")));
}

} // namespace
} // namespace vt::test
