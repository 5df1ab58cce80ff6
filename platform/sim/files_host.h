// Host-side access to the simulated file system, for devsim, the test kit and tests. None of these go
// through fault injection. Every function needs an attached image; without one they find nothing and
// change nothing.
//
// Paths are phone paths ("\Windows\x.dll"; the leading backslash is optional), resolved by the same
// rules as the platform calls.
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim::files {

enum class Volume { Store, Card };

// The host path that a phone path names (the file need not exist, its folder must). nullopt for a bad
// path, a missing folder, the root or no image.
std::optional<std::filesystem::path> HostPath(std::u16string_view phonePath);

// Sets the attribute bits the host cannot hold, any of them (in-ROM included); the directory, mounted
// and normal bits are the layer's own and are ignored. False when the path does not exist.
bool SetRawAttributes(std::u16string_view phonePath, DWORD attributes);

// Capacity, used and free bytes of a volume (0 for an absent card). SetCapacity takes effect at once
// and is written into the device configuration too (saved with sim::SaveDeviceConfig); SetFreeBytes sets
// the capacity to what the files use plus `bytes`.
uint64_t Capacity(Volume volume);
uint64_t UsedBytes(Volume volume);
uint64_t FreeBytes(Volume volume);
bool SetCapacity(Volume volume, uint64_t bytes);
bool SetFreeBytes(Volume volume, uint64_t bytes);

// Keeps a file open, as a running process would, until the token is dropped: platform opens are checked
// against `access` (GENERIC_READ/GENERIC_WRITE) and `share` (FILE_SHARE_READ/FILE_SHARE_WRITE). An
// empty token when the file does not exist or its current opens do not allow this one.
class HeldFile {
  public:
    HeldFile() = default;
    explicit operator bool() const { return bool(hold_); }
    void Release() { hold_.reset(); }

  private:
    friend HeldFile HoldOpen(std::u16string_view, DWORD, DWORD);
    std::shared_ptr<void> hold_;
};
HeldFile HoldOpen(std::u16string_view phonePath, DWORD access, DWORD share);

// Lets go of the files that device.json says process `processId` holds (the process ended).
void ReleaseProcessFiles(uint32_t processId);

// Takes the card out of its slot (false) or puts it back (true): its folder and paths go and come back,
// the card enumeration follows. Files open on it stay usable. False when the card is already so, or the
// image has no card.
bool SetCardMounted(bool mounted);

// Forgets the folder indexes and counts the volumes' used bytes again: call it after changing the image's
// store/ or card/ folders directly on the host while the image is attached.
void Refresh();

// Returns once the host holds nothing the phone has deleted: deleted files and removed folders leave the
// host behind the calls that delete them (detaching the image waits for them too).
void FinishRemovals();

// ---- For the database volumes (platform/sim/databases*.cpp), which write their files on the host ----
// These helpers live in files_volumes.cpp.

// What the file system knows of an existing file or folder: its path in stored case ("\CEMail.vol"),
// its host path, the attributes the phone sees and its host identity. nullopt with *error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME) when there is none.
struct FileFacts {
    std::u16string path;
    std::filesystem::path host;
    DWORD attributes = 0;
    uint64_t dev = 0, ino = 0;
};
std::optional<FileFacts> Inspect(std::u16string_view phonePath, DWORD* error);
// Makes an empty file where none is (0, or ERROR_FILE_EXISTS, ERROR_PATH_NOT_FOUND, ...).
DWORD CreateEmptyFile(std::u16string_view phonePath);
// For a file held open (HoldOpen) that the simulation itself writes on the host: moves its size, as
// open handles and its volume's free space see it, from what it was to `newSize`. Growth that does not
// fit the volume takes nothing and returns false. The file is named by its host identity, so that it
// follows renames.
bool ResizeHeldFile(uint64_t dev, uint64_t ino, uint64_t newSize);
// Free bytes of the volume that holds such a file (0 when it is not held).
uint64_t FreeBytesForHeldFile(uint64_t dev, uint64_t ino);
// Sets the file's last-write time to the phone's clock now (after the simulation wrote it).
void StampHeldFile(uint64_t dev, uint64_t ino);

} // namespace sim::files
