// The command tests' fixture: a fresh template image with a job and its work area, the program's real
// resources, the scripted user, and a small owner dialog that stands for the main screen: it is
// ownerWindow and messageOwner while a command runs, and restarts the device on timers 5 and 6 as the
// main screen does.
#pragma once

#include "engine/job.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "tests/support/scripted_user.h"
#include "tests/support/section_harness.h"
#include "ui/mainscreen/appcontext.h"

#include <functional>
#include <string>
#include <vector>

namespace cmdtest {

using vt::test::BoxMatch;
using vt::test::ScriptedUser;
using vt::test::ShownBox;

inline const std::u16string kCard = u"\\miniSDｶｰﾄﾞ";
inline const std::u16string kBackups = kCard + u"\\CEBACKUP\\";

// Public, so that the tables' arrangements reach them through a reference to the fixture.
class CommandsTest : public vt::test::ImageJobTest {
  public:
    void SetUp() override;
    void TearDown() override;
    using ImageJobTest::job;

    // Runs `command` on the user-interface thread from the owner dialog and returns its result.
    int RunFromOwner(const std::function<int()>& command);

    std::u16string String(UINT id) const;
    // The box that shows string `id` unformatted, of this type.
    BoxMatch Box(UINT id, UINT type) const;
    // String `id` with "%lu" filled with `code`.
    std::u16string WithCode(UINT id, DWORD code) const;

    // The USB connection the probe reads: 0 none, 1 synchronising, 2 another function.
    void SetUsb(int state);
    // A finished backup of `mask` named `name`, made by the engine as the backup command makes it; the
    // job then describes it as the main screen's probe leaves it.
    void MakeBackup(DWORD mask, const std::u16string& name);
    // The ".BK1" and ".TMP" files of the card's backup folder.
    std::vector<std::u16string> BackupFolder() const;
    // Removes every file of the card's backup folder, read-only ones too.
    void EmptyBackupFolder();
    // The name a backup made now gets on this job's device ("MV310KA_YYMMDD_hhmmss").
    std::u16string NameNow(int plusSeconds = 0) const;
    // Journal entries of one kind, and "timer set" entries of one timer id.
    std::vector<sim::ui::JournalEntry> JournalOf(const std::string& kind) const;
    std::vector<uint64_t> TimerSetTimes(UINT id) const;

    HINSTANCE instance = nullptr;
    AppContext app{};
    ScriptedUser user;
    HWND owner = nullptr;
    int idleResets = 0;
    struct TimerReboot {
        UINT id;
        uint64_t atMs;
        size_t boxesOpen;
    };
    std::vector<TimerReboot> timerReboots;

  private:
    friend INT_PTR OwnerProc(HWND, UINT, WPARAM, LPARAM);
    std::function<int()> command_;
    int result_ = -1;
};

INT_PTR OwnerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace cmdtest
