// The simulated database volumes' shared state, private to platform/sim/databases*.cpp: the volumes that
// are open (mounted, or kept open by handles after their last unmount), and how host code reaches them.
//
// Locking: one mutex (VolumeTable::mu) guards everything here and every Store; it is taken by every platform
// call and host function of the area and is never held while calling into other areas except the file
// system's host helpers, which never call back.
#pragma once

#include "platform/sim/databases_store.h"
#include "platform/sim/files_host.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::databases_impl {

struct Vol {
    CEGUID guid{};
    std::u16string name; // as CeEnumDBVolumes gives it
    bool memory = false; // a volume without a file (its state lives under state/volumes/)
    uint64_t dev = 0, ino = 0;
    sim::files::HeldFile hold;
    std::unique_ptr<Store> store; // null once closed
    int refs = 0;                 // references taken by programs
    int handles = 0;              // database and enumeration handles that use it
    bool system = false;          // mounted by the system at boot
    bool listed = false;          // among the mounted volumes

    ~Vol();
    // Commits (or drops) what is pending, closes the file and lets it go.
    void Close(bool commit);
};

struct VolumeTable {
    std::mutex mu;
    bool attached = false;
    uint32_t salt = 0;
    uint32_t nextGuid = 1;
    std::vector<std::shared_ptr<Vol>> mounted; // mount order
    std::vector<std::weak_ptr<Vol>> open;      // every open volume, for shutdown
};
VolumeTable& Volumes();

// "\" + path without a leading backslash.
std::u16string Normalize(std::u16string_view path);
// Ends the transactions of mounted volumes that no handle uses (Volumes().mu held).
void SettleIdleVolumes();
// Where a memory volume of an image keeps its state.
std::filesystem::path MemoryVolumeFile(const std::filesystem::path& image, std::u16string_view name);
// The volume that `path` names for host code (Volumes().mu held): a mounted volume (by its file, or a memory
// volume by name), else the file opened for the duration of the caller's use (made first when `create`).
// Null with *error.
std::shared_ptr<Vol> HostVolume(std::u16string_view path, bool create, DWORD* error);

} // namespace sim::databases_impl
