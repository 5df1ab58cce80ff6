// The phone screen in a real SDL window (under Xvfb): a click through the window reaches the control
// the scripted user would tap, and closing the window ends the program with exit code 0.
#include "platform/sim/screen/screen.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt::test {
namespace {

namespace fs = std::filesystem;

// An image with the probe program on it.
class ProbeImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = MakeTempDir("screen");
        image = work / "image";
        CloneTemplate(image);
        fs::copy_file(VT_SCREEN_PROBE_PATH, image / "store" / "probe.exe");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    fs::path work, image;
};

class WindowTest : public ProbeImageTest {
  protected:
    void SetUp() override {
        std::string why;
        if (!std::getenv("DISPLAY") || !sim::screen::DisplayAvailable(&why))
            GTEST_SKIP() << "no X display (CTest runs this under xvfb-run from the Debian package xvfb)";
        ProbeImageTest::SetUp();
    }
};

TEST_F(WindowTest, ClickReachesTheButtonAndClosingEndsTheProgramWithZero) {
    const auto [out, code] =
        RunShell(std::string(VT_DEVSIM_PATH) + " run " + image.string() + " '\\probe.exe' --screen");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("probe: WM_COMMAND 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("probe: dialog ended with 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit code 0"), std::string::npos) << out;
}

// The program with its screenshots, and `devsim shot` while it runs: no display needed.
using ShotTest = ProbeImageTest;

// The width and height a PNG file's header gives; 0, 0 when it is none.
std::pair<int, int> PngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    if (!in || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
    auto be = [&](int at) { return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3]; };
    return {be(16), be(20)};
}

TEST_F(ShotTest, RunningProgramLeavesScreenshotsAndShotDrawsItsScreen) {
    const std::string devsim = VT_DEVSIM_PATH;
    const auto [none, noneCode] = RunShell(devsim + " shot " + image.string());
    EXPECT_EQ(noneCode, 1) << none;
    EXPECT_NE(none.find("no program is running"), std::string::npos) << none;

    const fs::path shots = work / "shots";
    std::string runOut;
    int runCode = -1;
    std::thread run([&] {
        std::tie(runOut, runCode) = RunShell(devsim + " run " + image.string() + " '\\probe.exe' --shots " +
                                             shots.string() + " hold " + (work / "release").string());
    });
    for (int i = 0; i < 1000 && !fs::exists(shots / "0001.png"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path shot = work / "now.png";
    const auto [out, code] = RunShell(devsim + " shot " + image.string() + " --out " + shot.string());
    std::ofstream(work / "release").put('x');
    run.join();
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(PngSize(shot), std::make_pair(480, 640));
    EXPECT_EQ(PngSize(shots / "0001.png"), std::make_pair(480, 640)) << runOut;
    EXPECT_NE(runOut.find("probe: WM_COMMAND 2"), std::string::npos) << runOut;
    // Ended, the program leaves no screen behind.
    EXPECT_EQ(RunShell(devsim + " shot " + image.string()).second, 1);
    EXPECT_FALSE(fs::exists(image / "state" / "screen"));
}

TEST_F(ShotTest, ScreenWithoutDisplaySaysSoAndSuggestsScript) {
    const auto [out, code] = RunShell("env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(VT_DEVSIM_PATH) +
                                      " run " + image.string() + " '\\probe.exe' --screen");
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("--script"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

} // namespace
} // namespace vt::test
