// Dovrik2 as the phone runs it: a devsim phone backed up whole, its messages moved, restored by devsim's
// restore job, then booted: the Startup shortcut starts the copied program, which finishes the restore and
// leaves nothing that would start it again.
#include "tests/helper_program/settings.h"
#include "tests/support/testkit.h"

#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace {

using helper_test::Dword;
using helper_test::kTimeouts;
using nlohmann::json;

const std::u16string kShortcut = u"\\Windows\\スタートアップ\\dovrik2.lnk";
const std::u16string kLeftForTheRun[] = {u"\\Windows\\dovrik2.exe", kShortcut, u"\\Windows\\Stelvan.dll",
                                         u"\\Temp\\bk1", u"\\Temp\\bk2"};

class HelperBootTest : public vt::test::SimTest {
  protected:
    static vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
        return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
    }
    static json Parsed(const vt::test::ProgramRun& run) {
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        return json::parse(run.out, nullptr, false);
    }
    // Each folder's messages by the store's number and the folder's path of names, with the clean-up's
    // "__trash" left out.
    static void AddFolder(const json& folder, const std::string& path, std::map<std::string, json>& into) {
        if (folder["name"] == "__trash") return;
        const std::string here = path + "\\" + folder["name"].get<std::string>();
        into[here] = folder["messages"];
        for (const json& child : folder["folders"])
            AddFolder(child, here, into);
    }
    std::map<std::string, json> Mail() {
        const json doc = Parsed(Devsim({"mail", image.string(), "--json"}));
        std::map<std::string, json> folders;
        for (size_t i = 0; i < doc["stores"].size(); i++)
            if (!doc["stores"][i]["root"].is_null())
                AddFolder(doc["stores"][i]["root"], std::to_string(i), folders);
        return folders;
    }
    // Files in the messages' records to another folder: the first `count` messages of the inbox.
    void MoveInboxMessages(size_t count) {
        const json mail = Parsed(Devsim({"mail", image.string(), "--json"}));
        Boot(image);
        const json& ipm = mail["stores"][0]["root"]["folders"][0];
        ASSERT_EQ(ipm["kind"], "ipm-subtree");
        const uint32_t inbox = ipm["folders"][0]["key"], other = ipm["folders"][1]["key"];
        auto records = sim::databases::ListRecords(sim::messaging::kVolume, sim::messaging::kMessages);
        ASSERT_TRUE(records);
        std::vector<sim::databases::RecordChange> changes;
        for (const auto& r : *records) {
            std::vector<sim::databases::Property> properties = r.properties;
            bool moved = false;
            for (auto& p : properties)
                if (HIWORD(p.propid) == sim::messaging::kMessageFolder && p.number == inbox) {
                    p = sim::databases::Property::UI4(sim::messaging::kMessageFolder, other);
                    moved = true;
                }
            if (moved && changes.size() < count) changes.push_back({r.oid, false, properties});
        }
        ASSERT_EQ(changes.size(), count);
        std::string error;
        ASSERT_TRUE(sim::databases::ChangeRecords(sim::messaging::kVolume, sim::messaging::kMessages, changes,
                                                  &error))
            << error;
        sim::Shutdown();
    }

    std::filesystem::path image;
};

TEST_F(HelperBootTest, TheBootAfterARestoreRunsDovrik2OnceAndItFinishesTheRestore) {
    image = work / "phone";
    ASSERT_EQ(Devsim({"new", image.string(), "--seed", "1"}).code, 0);
    const auto before = Mail();
    const auto backup = Devsim({"job", image.string(), "backup"});
    ASSERT_TRUE(backup.code == 0 || backup.code == 3) << backup.out << backup.err;
    MoveInboxMessages(3);
    ASSERT_NE(Mail(), before);
    const auto restore = Devsim({"job", image.string(), "restore"});
    ASSERT_TRUE(restore.code == 0 || restore.code == 3) << restore.out << restore.err;

    // What the restore left for the next boot: the real program, started with "-O".
    Boot(image);
    for (const std::u16string& path : kLeftForTheRun)
        ASSERT_TRUE(vt::test::Exists(path)) << sim::ToUtf8(path);
    EXPECT_EQ(vt::test::ReadPhoneFile(u"\\Windows\\dovrik2.exe"), vt::test::ReadHost(VT_DOVRIK2_PATH));
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout"), 0u);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout_bak"), 600u);
    sim::Shutdown();
    // The user's backlight timeout, changed since the shell saved it.
    ASSERT_EQ(Devsim({"edit", image.string(), "--set-dword", "HKCU\\ControlPanel\\BackLight",
                      "BatteryTimeout", "5"})
                  .code,
              0);

    const json boot = Parsed(Devsim({"boot", image.string(), "--json"}));
    ASSERT_EQ(boot["boots"].size(), 1u) << boot.dump(1);
    // The firmware's own shortcuts are listed beside it and left alone.
    const json& shortcuts = boot["boots"][0]["shortcuts"];
    const auto helper = std::find_if(shortcuts.begin(), shortcuts.end(), [](const json& s) {
        return s["shortcut"] == "\\Windows\\スタートアップ\\dovrik2.lnk";
    });
    ASSERT_NE(helper, shortcuts.end()) << boot.dump(1);
    EXPECT_EQ((*helper)["status"], "program");
    EXPECT_EQ((*helper)["program"], "\\Windows\\dovrik2.exe");
    EXPECT_EQ((*helper)["arguments"], "-O");
    EXPECT_EQ((*helper)["exitCode"], 0);
    for (const json& s : shortcuts)
        EXPECT_TRUE(s == *helper || s["status"] != "program") << s.dump();

    EXPECT_EQ(Mail(), before) << "every message back in its folder";
    Boot(image);
    for (const std::u16string& path : kLeftForTheRun)
        EXPECT_FALSE(vt::test::Exists(path)) << sim::ToUtf8(path);
    helper_test::ExpectSettingsPutBack(600, 180, 30);
    sim::Shutdown();
    // The closing box, answered by the phone's unattended agent.
    const std::string log = vt::test::ReadHost(image / "state" / "log.txt");
    EXPECT_NE(log.find("[message box] Vantrell Ver.2: バックアップの復元が完了しました。 -> 1"),
              std::string::npos);

    const json again = Parsed(Devsim({"boot", image.string(), "--json"}));
    ASSERT_EQ(again["boots"].size(), 1u);
    for (const json& s : again["boots"][0]["shortcuts"])
        EXPECT_NE(s["status"], "program") << "the next boot starts nothing: " << s.dump();
}

// A second Dovrik2 started while another program of the phone holds its mutex ends at once with -1, which
// the host sees as exit status 255, and leaves the files of the run where they are.
class HelperSecondInstanceTest : public vt::test::ImageTest {};

TEST_F(HelperSecondInstanceTest, EndsWithMinusOneTouchingNothing) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Windows\\スタートアップ", nullptr));
    ASSERT_TRUE(vt::test::PutPhoneFile(u"\\Windows\\dovrik2.exe", vt::test::ReadHost(VT_DOVRIK2_PATH)));
    ASSERT_TRUE(vt::test::PutPhoneFile(kShortcut, "23#\\Windows\\dovrik2.exe -O"));
    ASSERT_TRUE(vt::test::PutPhoneFile(u"\\Temp\\bk1", "parked"));
    Reboot();
    HANDLE first = CreateMutexW(nullptr, FALSE, u"Check Outlook Mail(dovrik.exe)");
    ASSERT_NE(first, nullptr);
    const auto run = vt::test::RunCapturing(
        VT_DEVSIM_PATH, {"run", image.string(), "\\Windows\\dovrik2.exe", "-O", "--json"});
    EXPECT_EQ(json::parse(run.out, nullptr, false)["programExitCode"], 255) << run.out << run.err;
    for (const std::u16string& path : {kLeftForTheRun[0], kShortcut, kLeftForTheRun[3]})
        EXPECT_TRUE(vt::test::Exists(path)) << sim::ToUtf8(path);
    CloseHandle(first);
}

} // namespace
