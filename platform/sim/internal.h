// Hooks between the simulation's areas. Each area keeps its own state and persists it itself.
#pragma once

#include "platform/sim/sim.h"

namespace sim::internal {

// Called by Boot after device.json is read, in this order; each returns false with a reason when the
// image's state for it is damaged.
bool FilesBoot(std::string* error);
bool RegistryBoot(std::string* error);
// Called by Shutdown (persist, then drop) and by PowerLoss (drop unflushed changes).
void RegistryShutdown(bool persist);
void FilesShutdown(bool persist);
// The database volumes: mounted after files and registry at boot, closed first at shutdown (persist:
// write what is pending; else drop it).
bool DatabasesBoot(std::string* error);
void DatabasesShutdown(bool persist);

// The clock at boot: `deltaMs` is how far the phone's clock was set away from the base clock (persisted
// in state/clock.json), `timeZoneMinutes` the local time's offset from UTC.
void ClockBoot(int64_t deltaMs, int64_t timeZoneMinutes);
int64_t ClockDelta();

// A kernel object that a thread can wait for. Signaled() is called under the kernel lock (see
// sim::clock::WaitUntil); Acquire() then takes it (a mutex is owned, an auto-reset event resets).
struct Waitable : Object {
    virtual bool Signaled() = 0;
    virtual void Acquire() {}
};

// Sets the calling thread's last error and returns `result` (for one-line failure returns).
template <class T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

} // namespace sim::internal
