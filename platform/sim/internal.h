// Hooks between the simulation's areas. Each area keeps its own state and persists it itself.
#pragma once

#include "platform/sim/sim.h"

#include <functional>
#include <ostream>

namespace sim::internal {

// The image's description, checked against the table of its fields (image_check.cpp); false with a line
// naming the file and the field when it is missing or damaged.
bool ReadDeviceConfig(const std::filesystem::path& root, nlohmann::json& config, std::string* error);
bool CheckDeviceConfig(const nlohmann::json& config, std::string* error);
// state/clock.json: deltaMs 0 when the clock was never set; false when the file is damaged.
bool ReadClockState(const std::filesystem::path& root, int64_t& deltaMs, std::string* error);
// An empty registry as state/registry.bin holds it, written into every new image.
bool WriteEmptyRegistry(const std::filesystem::path& file);
// Writes a file through a temporary file and a rename, as WriteFileAtomically does, with its bytes given
// by `write` to the stream of the temporary file: a large state file is never held whole in memory.
bool WriteStreamAtomically(const std::filesystem::path& path,
                           const std::function<void(std::ostream&)>& write);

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
    // The same for the waiting thread `threadId`, which need not be the calling one (a mutex is owned by
    // a thread).
    virtual bool SignaledFor(DWORD) { return Signaled(); }
    virtual void AcquireFor(DWORD) { Acquire(); }
    // True when another process can signal the object, so a wait in real time looks again now and then.
    virtual bool Polled() const { return false; }
};

// Sets the calling thread's last error and returns `result` (for one-line failure returns).
template <class T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

} // namespace sim::internal
