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
};
// The programs started on the attached image that still run.
std::vector<Running> RunningPrograms();
// Drops a program's entry (it ended).
void Forget(int hostPid);

} // namespace sim::programs
