// What the simulated phone's hardware services, shell and desktop window let host tools and tests observe:
// reboot requests, messages posted to top-level windows, ROM reads made outside kernel mode.
#pragma once

#include "platform/base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::device {

// Restart requests (IOCTL_HAL_REBOOT) made since the process started or since the last clear. The phone
// would restart at once; the simulation records the request and returns, and the tool that runs the
// program boots the image again when it sees the flag.
struct RebootRecord {
    uint64_t tickMs; // the phone's milliseconds since boot when it was asked
    int result;      // what the control answered (device.json reboot.result, 1 by default)
};
std::vector<RebootRecord> RebootRequests();
bool RebootRequested();
void ClearRebootRequests();

// Messages posted to the image's top-level windows (device.json "windows"), oldest first, since the
// process started or the last clear.
struct PostRecord {
    std::u16string windowClass;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<PostRecord> Posts();
void ClearPosts();

// ROM reads attempted while the calling thread was not in kernel mode (they fail): a fault in the phone
// code, which tests expect to stay at 0.
uint64_t UserModeRomReads();

// ---- The phone's services around a job ----------------------------------------------------------------
// Records of this boot: cleared when an image is booted.

// Named events set (EventModify with EVENT_SET or EVENT_PULSE), in order.
struct EventSetRecord {
    std::u16string name;
    uint64_t tickMs;
};
std::vector<EventSetRecord> EventSets();

// Calls of the phone library's SuspendRadio, with their argument.
struct RadioRecord {
    int mode;
    uint64_t tickMs;
};
std::vector<RadioRecord> RadioSuspensions();

// Processes that ended by TerminateProcess ("terminated") or by SHCloseApps ("closed by the shell").
struct ProcessEndRecord {
    std::u16string name;
    DWORD id;
    std::string how;
    DWORD exitCode;
};
std::vector<ProcessEndRecord> ProcessEnds();
// The figures SHCloseApps was called with.
std::vector<DWORD> CloseAppsRequests();

// Resets of the idle timer: by SystemIdleTimerReset ("system", reason 0) or by the shell's keep-awake
// routine ("shell", with its reason).
struct IdleResetRecord {
    std::string source;
    DWORD reason;
    uint64_t tickMs;
};
std::vector<IdleResetRecord> IdleResets();
// What the shell's keep-awake routine answers (1 unless set).
void SetKeepAwakeResult(int result);

// Calls of ShellSettingRestored: the key path and the value name.
struct SettingRestoredRecord {
    std::u16string subKey;
    std::u16string valueName;
};
std::vector<SettingRestoredRecord> SettingsRestored();

} // namespace sim::device
