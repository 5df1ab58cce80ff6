// Vantrell2 on the phone screen, worked by a person's mouse: clicks made through the X server (xdotool)
// at the places the screen shows the controls, boxes, soft keys and menu items. A backup of all data
// started and answered that way must end as the one a script makes on a twin phone: the same reboot, and
// a backup file holding the same. A press held on a row of the backup list opens the row's menu.
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/script_run.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/types.h>

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using sim::screen::Frame;
using sim::screen::HotSpot;
using sim::screen::Snapshot;
using sim::ui::WindowInfo;

const std::u16string kProgram = u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\vantrell2.exe";

// The same backup as a script: the warning of the size calculation, the backup button, the start
// confirmation, the warning list, the closing message.
constexpr char kBackupScript[] = R"(expect dialog 131
timeout 120000
expect box string 37 -> ok
expect enabled 1000
tap 1000
expect dialog 141
tap 1
expect dialog 136
expect box prefix "バックアップできないファイルがありました。\n" -> ok
expect box string 12 -> ok
)";

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

const WindowInfo* FindControl(const std::vector<WindowInfo>& windows, int id) {
    for (const WindowInfo& w : windows) {
        if (w.kind == "control" && w.id == id) return &w;
        if (const WindowInfo* found = FindControl(w.children, id)) return found;
    }
    return nullptr;
}

bool DialogShown(const Snapshot& s, int templateId) {
    for (const WindowInfo& w : s.windows)
        if (w.templateId == templateId && w.visible) return true;
    return false;
}

// A person at the phone screen of one running program: looks at the screen the program publishes and
// clicks into its window through the X server, as a mouse does.
class MouseUser {
  public:
    explicit MouseUser(fs::path image) : image_(std::move(image)) {}

    // Waits until the screen shows what `ready` looks for and nothing changes for a moment (so the
    // window has drawn it too); false after `seconds`, with the last screen kept for the message.
    bool WaitFor(const std::function<bool(const Snapshot&)>& ready, int seconds = 120) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (Look() && ready(*shown_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (Look() && ready(*shown_)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Clicks the centre of the first spot on the screen that `wanted` picks; false when there is none.
    bool Click(const std::function<bool(const HotSpot&)>& wanted) {
        for (const HotSpot& spot : frame_.spots)
            if (wanted(spot)) return ClickAt((spot.left + spot.right) / 2, (spot.top + spot.bottom) / 2);
        return false;
    }
    // Presses on the list view's row for `holdMs` before letting go.
    bool PressRow(int listId, int row, int holdMs) {
        const WindowInfo* list = shown_ ? FindControl(shown_->windows, listId) : nullptr;
        if (!list || row >= static_cast<int>(list->rows.size())) return false;
        return ClickAt(list->left + list->width / 2,
                       list->top + list->headerHeight + row * list->rowHeight + list->rowHeight / 2, holdMs);
    }
    bool ClickControl(int id) {
        const WindowInfo* control = shown_ ? FindControl(shown_->windows, id) : nullptr;
        if (!control) return false;
        const int x = control->left + control->width / 2, y = control->top + control->height / 2;
        // The screen's own answer to "what is there": the control, not something drawn over it.
        const HotSpot* spot = frame_.At(x, y);
        if (!spot || spot->kind != HotSpot::Kind::Window || spot->window != control->handle) return false;
        return ClickAt(x, y);
    }
    bool ClickBoxButton(int button) {
        return Click(
            [&](const HotSpot& s) { return s.kind == HotSpot::Kind::BoxButton && s.value == button; });
    }

    // What the screen showed last, for a failure's message.
    std::string Describe() const {
        if (!shown_) return "no screen published";
        std::string text = "windows:";
        for (const WindowInfo& w : shown_->windows)
            text += " " + std::to_string(w.templateId) + (w.visible ? "" : "(hidden)");
        for (const auto& box : shown_->boxes)
            text += "\nbox: " + sim::ToUtf8(box.text);
        return text;
    }
    // After a failure: the program would wait for ever for the clicks that did not come.
    void EndProgram() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

  private:
    bool Look() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(image_ / "state" / "screen", ec)) {
            auto snapshot = sim::screen::FromJson(ReadHost(entry.path()));
            std::string why;
            if (!snapshot || !sim::screen::Render(*snapshot, &frame_, &why)) continue;
            shown_ = std::move(snapshot);
            pid_ = std::atoi(entry.path().stem().c_str()); // the snapshot is named after its program
            return true;
        }
        return false;
    }
    bool ClickAt(int x, int y, int holdMs = 0) {
        if (window_.empty()) {
            // The program's SDL window, by its title.
            const auto [found, code] = RunShell("xdotool search --name '^devsim: '");
            if (code != 0 || found.empty()) return false;
            window_ = found.substr(0, found.find('\n'));
        }
        // xdotool's sleep takes seconds.
        const std::string press =
            holdMs == 0 ? " click 1" : " mousedown 1 sleep " + std::to_string(holdMs / 1000.0) + " mouseup 1";
        const auto [out, code] = RunShell("xdotool mousemove --window " + window_ + " " + std::to_string(x) +
                                          " " + std::to_string(y) + press);
        return code == 0;
    }

    fs::path image_;
    std::string window_;
    std::optional<Snapshot> shown_;
    Frame frame_;
    pid_t pid_ = 0;
};

class WindowBackupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!std::getenv("DISPLAY") || !sim::screen::DisplayAvailable(&why))
            GTEST_SKIP() << "no X display (CTest runs this under xvfb-run from the Debian package xvfb)";
        if (RunShell("command -v xdotool").second != 0)
            GTEST_SKIP() << "no xdotool (the Debian package xdotool clicks through the X server)";
        work = MakeTempDir("clicks");
    }
    void TearDown() override {
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
    }
    fs::path work;
};

bool BoxShown(const Snapshot& s, const std::u16string& prefix) {
    for (const auto& box : s.boxes)
        if (box.text.starts_with(prefix)) return true;
    return false;
}

// One thing the user waits to see, and what they click then.
struct Step {
    const char* what;
    std::function<bool(const Snapshot&)> ready;
    std::function<bool()> click;
};

// Runs the steps in order; stops at the first whose screen never comes or that finds nothing to click.
void Work(MouseUser& user, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (!user.WaitFor(step.ready)) {
            ADD_FAILURE() << "the screen never showed " << step.what << "\n" << user.Describe();
            user.EndProgram();
            return;
        }
        if (!step.click()) {
            ADD_FAILURE() << "nothing to click for " << step.what << "\n" << user.Describe();
            user.EndProgram();
            return;
        }
    }
}

const std::u16string kFilesInUse = u"使用中のファイルがあります。";

std::vector<fs::path> Backups(const fs::path& image) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(image / "card" / "CEBACKUP", ec))
        if (entry.path().extension() == ".BK1") found.push_back(entry.path());
    return found;
}

TEST_F(WindowBackupTest, ABackupStartedByClicksEndsAsTheScriptedOne) {
    const fs::path clicked = work / "clicked", scripted = work / "scripted";
    const auto made = RunCapturing(VT_DEVSIM_PATH, {"new", clicked.string(), "--seed", "3"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    CopyImage(clicked, scripted);

    auto byScript =
        std::async(std::launch::async, [&] { return RunScript(scripted, kProgram, {}, kBackupScript); });
    auto byMouse = std::async(std::launch::async, [&] {
        return RunShell(std::string(VT_DEVSIM_PATH) + " run " + Quoted(clicked.string()) + " " +
                        Quoted(sim::ToUtf8(kProgram)) + " --screen");
    });

    MouseUser user(clicked);
    const std::u16string skipped = u"バックアップできないファイルがありました。\n";
    const std::u16string done = u"バックアップの作成が完了しました。";
    auto ok = [&] { return user.ClickBoxButton(IDOK); };
    Work(user,
         {
             {"the files-in-use warning", [&](const Snapshot& s) { return BoxShown(s, kFilesInUse); }, ok},
             // Once the size calculation has enabled it.
             {"the backup button enabled",
              [&](const Snapshot& s) {
                  const WindowInfo* button = FindControl(s.windows, IDC_START_BACKUP);
                  return s.boxes.empty() && button && button->enabled;
              },
              [&] { return user.ClickControl(IDC_START_BACKUP); }},
             {"the start confirmation", [&](const Snapshot& s) { return DialogShown(s, IDD_CONFIRM); },
              [&] { return user.ClickControl(IDOK); }},
             {"the warning list", [&](const Snapshot& s) { return BoxShown(s, skipped); }, ok},
             {"the closing message", [&](const Snapshot& s) { return BoxShown(s, done); }, ok},
         });

    const auto [mouseOut, mouseCode] = byMouse.get();
    const ScriptRun script = byScript.get();
    ASSERT_EQ(script.exitCode, 0) << script.transcript << script.errors;
    EXPECT_EQ(script.journal["outcome"], "rebooted");
    EXPECT_EQ(mouseCode, 0) << mouseOut;
    EXPECT_NE(mouseOut.find("rebooted"), std::string::npos) << mouseOut;

    const auto fromClicks = Backups(clicked), fromScript = Backups(scripted);
    ASSERT_EQ(fromClicks.size(), 1u) << mouseOut;
    ASSERT_EQ(fromScript.size(), 1u);
    const auto diff = RunCapturing(VT_BK1_PATH, {"diff", fromClicks[0].string(), fromScript[0].string()});
    EXPECT_EQ(diff.code, 0) << "the two backups hold the same\n" << diff.out << diff.err;
}

// A press held on a row of the backup list opens the row's menu; its delete, confirmed, deletes that
// backup; the top bar's OK then closes the list and the program.
TEST_F(WindowBackupTest, HoldingARowOpensItsMenuAndItsDeleteTakesTheBackup) {
    const fs::path phone = work / "phone";
    ASSERT_EQ(RunCapturing(VT_DEVSIM_PATH, {"new", phone.string(), "--seed", "4"}).code, 0);
    const auto job =
        RunCapturing(VT_DEVSIM_PATH, {"job", phone.string(), "backup", "--categories", "my-documents"});
    ASSERT_EQ(job.code, 0) << job.out << job.err;
    ASSERT_EQ(Backups(phone).size(), 1u);

    auto byMouse = std::async(std::launch::async, [&] {
        return RunShell(std::string(VT_DEVSIM_PATH) + " run " + Quoted(phone.string()) + " " +
                        Quoted(sim::ToUtf8(kProgram)) + " --screen");
    });
    MouseUser user(phone);
    auto listShown = [](const Snapshot& s) {
        const WindowInfo* list = FindControl(s.windows, IDC_BACKUP_LIST);
        return s.boxes.empty() && s.menu.empty() && list && list->visible && !list->rows.empty();
    };
    auto menuItem = [&](int command) {
        return user.Click(
            [&](const HotSpot& h) { return h.kind == HotSpot::Kind::MenuItem && h.value == command; });
    };
    auto topBarOk = [&] {
        return user.Click([](const HotSpot& h) { return h.kind == HotSpot::Kind::TopBarOk; });
    };
    Work(user,
         {
             {"the files-in-use warning", [&](const Snapshot& s) { return BoxShown(s, kFilesInUse); },
              [&] { return user.ClickBoxButton(IDOK); }},
             {"the list's soft key",
              [](const Snapshot& s) {
                  return s.boxes.empty() && s.softKeys.size() == 2 && DialogShown(s, IDD_MAIN_PORTRAIT);
              },
              [&] {
                  return user.Click(
                      [](const HotSpot& h) { return h.kind == HotSpot::Kind::SoftKey && h.value == 1; });
              }},
             // A short click only selects; the press of a second opens the menu.
             {"the backup list", listShown, [&] { return user.PressRow(IDC_BACKUP_LIST, 0, 0); }},
             {"the row still listed without a menu", listShown,
              [&] { return user.PressRow(IDC_BACKUP_LIST, 0, 1000); }},
             {"the row's menu",
              [](const Snapshot& s) {
                  return std::any_of(s.menu.begin(), s.menu.end(),
                                     [](const auto& item) { return item.command == IDM_DELETE; });
              },
              [&] { return menuItem(IDM_DELETE); }},
             {"the question",
              [](const Snapshot& s) {
                  return s.boxes.size() == 1 &&
                         s.boxes[0].text.find(u"データを削除します。") != std::u16string::npos;
              },
              [&] { return user.ClickBoxButton(IDYES); }},
             {"the deletion's message", [](const Snapshot& s) { return BoxShown(s, u"削除しました。"); },
              [&] { return user.ClickBoxButton(IDOK); }},
             {"the main screen, the list closed with its last row",
              [](const Snapshot& s) {
                  return s.boxes.empty() && !DialogShown(s, IDD_LIST_PORTRAIT) &&
                         DialogShown(s, IDD_MAIN_PORTRAIT);
              },
              topBarOk},
         });
    const auto [out, code] = byMouse.get();
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Backups(phone).empty()) << out;
}

} // namespace
} // namespace vt::test
