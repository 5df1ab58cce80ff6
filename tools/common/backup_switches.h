// The radio and wireless-LAN switches a backup records. The phone's preparation for a backup turns both
// off and notes how it found them; a job run from a PC prepares nothing, so the switches are read as the
// user set them. Header only: devsim's jobs and bk1's reading of an image both back up an image.
#pragma once

#include "engine/job.h"
#include "platform/shell.h"

namespace vt::tools {

inline void NoteSwitchesAsFound(BackupJob* job) {
    DWORD radio = 0, wlan = 0;
    const bool radioRead = SUCCEEDED(
        RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio", &radio));
    const bool wlanRead =
        SUCCEEDED(RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", &wlan));
    job->radioSuspended = (!radioRead || radio != 0) ? 1 : 0;
    job->wlanPoweredOff = (wlanRead && wlan != 0) ? 1 : 0;
}

} // namespace vt::tools
