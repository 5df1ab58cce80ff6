// The programs running on the image as host processes, for the process snapshot (processes.cpp).
#pragma once

#include "platform/sim/sim.h"

#include <vector>

namespace sim::programs {

// Identifiers of programs in the snapshot start here, above those device.json gives its processes.
inline constexpr DWORD kProgramIdBase = 0x01000000u;
DWORD ProcessIdOf(int hostPid);

struct Running {
    int hostPid;
    DWORD processId;
    std::u16string path; // the phone path it was started from
    uint64_t hostStart;  // the host's start time of its process (see StillRuns)
};
// The programs started on the attached image that still run.
std::vector<Running> RunningPrograms();
// Drops a program's entry (it ended).
void Forget(int hostPid);
// Whether host process `hostPid` is still the program that started at `hostStart`: once a program has
// ended, the host gives its pid to other processes, which are not the phone's.
bool StillRuns(int hostPid, uint64_t hostStart);
// Kills the program, and only it: false when it no longer runs.
bool Kill(int hostPid, uint64_t hostStart);

} // namespace sim::programs
