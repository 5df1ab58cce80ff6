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

} // namespace sim::device
