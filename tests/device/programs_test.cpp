// The programs of devsim's phones: each model's image binds its idle-timer library from the card, devsim ps
// lists what runs, and devsim run runs a program of the image, booting the image again after a restart.
#include "platform/sim/device.h"
#include "tests/device/device_kit.h"
#include "tests/support/testkit.h"
#include "ui/shell/idletimer_binding.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;

struct ModelCase {
    const char* model;
    const char* firmware;
    const char16_t* library; // the one the binding loads
    const char* source;      // how the bound routine resets the idle timer
};

class DevsimPhoneTest : public vt::test::SimTest {
  protected:
    fs::path MakePhone(const std::vector<std::string>& options) {
        fs::path dir = work / "phone";
        std::vector<std::string> args = {"new", dir.string()};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, args));
        return dir;
    }
};

class ModelLibraryTest : public DevsimPhoneTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelLibraryTest, ImageBindsItsModelsLibrary) {
    const ModelCase& c = GetParam();
    const fs::path dir = MakePhone({"--model", c.model, "--firmware", c.firmware});
    Boot(dir);
    const std::u16string folder = u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\";
    EXPECT_EQ(vt::test::Exists(folder + u"Stelvan1.dll"), std::u16string(c.library) == u"Stelvan1.dll");
    devicetest::BoundIdleTimer bound;
    BackupJob& job = bound.job;
    AppContext& app = bound.app;
    ASSERT_NE(app.idleLib, nullptr);
    job.idleTimerReset();
    ASSERT_EQ(sim::device::IdleResets().size(), 1u);
    EXPECT_EQ(sim::device::IdleResets()[0].source, c.source);
    // The library's file is the one in use.
    const std::u16string path = folder + c.library;
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    UnbindIdleTimer(&app);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Models, ModelLibraryTest,
                         ::testing::Values(ModelCase{"MV110KA", "199", u"Stelvan1.dll", "system"},
                                           ModelCase{"MV110KA", "200", u"Stelvan2.dll", "shell"},
                                           ModelCase{"MV220KA", "108", u"Stelvan2.dll", "shell"}),
                         [](const auto& info) {
                             return std::string(info.param.model) + "Firmware" + info.param.firmware;
                         });

TEST_F(DevsimPhoneTest, PsListsThePhonesProcesses) {
    const fs::path dir = MakePhone({});
    const auto run = vt::test::RunCapturing(VT_DEVSIM_PATH, {"ps", dir.string(), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    std::vector<std::string> names;
    for (const auto& p : doc["processes"]) {
        names.push_back(p["name"]);
        EXPECT_TRUE(p["id"].is_number_unsigned());
        EXPECT_TRUE(p["kind"] == "system" || p["kind"] == "app") << p.dump();
    }
    EXPECT_THAT(names, testing::Contains("filesys.exe"));
    EXPECT_THAT(names, testing::Contains("poutlook.exe"));
    EXPECT_EQ(doc["exitCode"], 0);
}

TEST_F(DevsimPhoneTest, RunReportsTheExitCodeAndBootsAgainAfterARestart) {
    const fs::path dir = MakePhone({});
    vt::test::WriteHost(vt::test::HostPathIn(dir, u"\\Windows\\named_child.exe"),
                        vt::test::ReadHost(VT_NAMED_CHILD_PATH));
    auto run =
        vt::test::RunCapturing(VT_DEVSIM_PATH, {"run", dir.string(), "\\Windows\\named_child.exe", "see"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("exit code 16")); // it knows the phone path it was started by
    // Found whatever the case; its path is the one it was started by.
    run = vt::test::RunCapturing(VT_DEVSIM_PATH, {"run", dir.string(), "\\windows\\NAMED_CHILD.exe", "see"});
    EXPECT_THAT(run.out, testing::HasSubstr("exit code 0"));

    // A granted restart ends the program (its 3 is never reached) and the phone boots again.
    run = vt::test::RunCapturing(VT_DEVSIM_PATH,
                                 {"run", "--json", dir.string(), "\\Windows\\named_child.exe", "reboot"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["programExitCode"], 0);
    EXPECT_EQ(doc["boots"].size(), 1u);

    run = vt::test::RunCapturing(VT_DEVSIM_PATH, {"run", dir.string(), "\\Windows\\missing.exe"});
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, testing::HasSubstr("no program"));
    // Like every command that changes the image, run needs its lock.
    Boot(dir);
    std::string why;
    auto lock = sim::LockImage(dir, &why);
    ASSERT_TRUE(lock) << why;
    sim::Shutdown();
    run = vt::test::RunCapturing(VT_DEVSIM_PATH, {"run", dir.string(), "\\Windows\\named_child.exe", "see"});
    EXPECT_EQ(run.code, 2);
}

} // namespace
