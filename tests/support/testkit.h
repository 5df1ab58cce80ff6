// The test kit: each test gets a fresh small device image (cloned from the build's template), booted
// with the virtual clock, its debug output captured; tests on images of their own (devsim's phones) get
// the same around a temporary folder. Helpers read and write phone files through the platform calls,
// host files whole, and run the built tools.
#pragma once

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::test {

// A new empty folder under the system's temporary folder, removed by the caller.
std::filesystem::path MakeTempDir(const std::string& tag);
// A copy of the template image in `into`, a folder that does not exist yet.
void CloneTemplate(const std::filesystem::path& into);
// A twin of an image in `into` (which must not exist yet): the same files with their originals' times,
// which the phone lists and backs up, and the same state.
void CopyImage(const std::filesystem::path& image, const std::filesystem::path& into);
// Every file of an image with its size, attributes and a hash of its bytes, and the persisted state,
// leaving out the image's log: equal snapshots mean nothing on the device changed.
std::string SnapshotImage(const std::filesystem::path& image);
// The same, less the clock's state, which every shutdown writes anew.
std::string SnapshotImageLessClock(const std::filesystem::path& image);

// ---- Running the built tools ---------------------------------------------------------------------------
// Runs a program (a built tool such as devsim) with its standard output discarded; true when it exits
// with 0.
bool RunQuietly(const std::string& program, std::vector<std::string> args);
// A command line as exec and posix_spawn take it: the program, then `args`, then a null. The pointers
// point into `words`, which must outlive them.
std::vector<char*> CommandLine(const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string>& words);
// Runs a program and captures its standard output and error (in files: listings can be large), or with
// Streams::Merged both into `out` in the order they were written, as a terminal shows them. `code` is
// its exit status, -1 when it could not be started or did not exit.
struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};
enum class Streams { Apart, Merged };
ProgramRun RunCapturing(const std::string& program, const std::vector<std::string>& args,
                        Streams streams = Streams::Apart);
// A tool's output split at its line ends.
// Runs a command line through the shell; its output (standard error with it) and exit status.
std::pair<std::string, int> RunShell(const std::string& command);
std::vector<std::string> Lines(const std::string& text);

// ---- Host files ----------------------------------------------------------------------------------------
// The names of a host folder's entries in byte order; empty when it cannot be read.
std::vector<std::string> EntryNames(const std::filesystem::path& folder);
// A host file's bytes, whole; empty when it cannot be read.
std::string ReadHost(const std::filesystem::path& path);
Bytes ReadHostBytes(const std::filesystem::path& path);
// A backup file's bytes on the host with the scrambling taken off.
Bytes ReadUnscrambled(const std::filesystem::path& path);
// Creates or replaces a host file with these bytes.
void WriteHost(const std::filesystem::path& path, std::string_view bytes);
void WriteHost(const std::filesystem::path& path, const Bytes& bytes);

// ---- The booted phone, through the platform calls ------------------------------------------------------
// A phone file's bytes, whole, opened sharing reading and writing (so that files the system holds open
// read too); "<missing>" when it cannot be opened.
std::string ReadPhoneFile(const std::u16string& path);
// Creates or replaces a phone file with these bytes, then gives it the last-write time (FILETIME ticks)
// and the attributes when they are not 0. With attributes, a read-only file is replaced as well. Fails
// the test and returns false when a call fails.
bool PutPhoneFile(const std::u16string& path, std::string_view bytes, DWORD attributes = 0,
                  uint64_t lastWrite = 0);
// The path names a file or folder.
bool Exists(const std::u16string& path);
// The find data of one entry; fails the test when there is none.
WIN32_FIND_DATAW FindEntry(const std::u16string& path);
// Every entry below a phone folder ("" for the root), depth first: each folder's entries in enumeration
// order, each followed by its own entries when it is a folder and `visit` returns true for it.
using EntryVisitor = std::function<bool(const std::u16string& path, const WIN32_FIND_DATAW& data)>;
void WalkPhoneTree(const std::u16string& folder, const EntryVisitor& visit);
// A registry value; nullopt when its key or the value is not there.
struct RegistryValue {
    DWORD type = 0;
    Bytes data;
};
std::optional<RegistryValue> ReadRegistryValue(HKEY root, const std::u16string& key,
                                               const std::u16string& name);
// Where a phone path lies in an image's folders, by its name alone: below "\miniSDｶｰﾄﾞ" in card/, all else
// in store/. Unlike sim::files::HostPath it needs no booted image and builds no folder index, so a file
// written there on the host is found by the platform calls that follow.
std::filesystem::path HostPathIn(const std::filesystem::path& image, std::u16string_view phonePath);

// ---- "\"-separated paths of files and keys ---------------------------------------------------------------
std::u16string ParentPath(const std::u16string& path); // all before the last "\"
std::u16string LeafName(const std::u16string& path);   // all after it
// `path` is `top` or lies below it (compared as given: fold both for the platform's rule).
bool AtOrBelow(const std::u16string& path, const std::u16string& top);

// ---- Fixtures ------------------------------------------------------------------------------------------
// A test on images of its own: faults cleared, the virtual clock, the debug output captured, and a new
// temporary folder `work` for its images. Afterwards the booted image is shut down and `work` removed.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Shuts down whatever image is booted (writing its state as a program's end would) and boots this one.
    void Boot(const std::filesystem::path& image);
    // Virtual milliseconds since the image booted.
    uint64_t VirtualMs() const { return sim::clock::NowMs(); }
    // Everything written to the debug output so far.
    std::u16string DebugText();

    std::filesystem::path work;

    // The messaging calls count each use of an object after its last release, and such a use fails the
    // test; a test that makes them on purpose accepts those made so far.
    void AcceptMessagingMisuses();

  private:
    std::mutex debugMutex_;
    std::u16string debug_;
    size_t messagingMisuses_ = 0;
};

// A test on a fresh copy of the template image, booted.
class ImageTest : public SimTest {
  protected:
    void SetUp() override;

    // Writes the state as a program's end would, and boots the same image again.
    void Reboot() { Boot(image); }
    std::filesystem::path HostPath(const std::filesystem::path& relative) const { return image / relative; }

    std::filesystem::path image;
};

} // namespace vt::test
