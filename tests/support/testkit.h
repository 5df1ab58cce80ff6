// The test kit: each test gets a fresh small device image (cloned from the build's template), booted
// with the virtual clock, its debug output captured.
#pragma once

#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

// A new empty folder under the system's temporary folder, removed by the caller.
std::filesystem::path MakeTempDir(const std::string& tag);
// A copy of the template image in a new temporary folder.
std::filesystem::path CloneTemplate();
// Every file of an image with its size, attributes and a hash of its bytes, and the persisted state,
// leaving out the image's log: equal snapshots mean nothing on the device changed.
std::string SnapshotImage(const std::filesystem::path& image);
// Runs a program (a built tool such as devsim) with its standard output discarded; true when it exits
// with 0.
bool RunQuietly(const std::string& program, std::vector<std::string> args);
// Runs a program and captures its standard output and error (in files: listings can be large). `code` is
// its exit status, -1 when it could not be started or did not exit.
struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};
ProgramRun RunCapturing(const std::string& program, const std::vector<std::string>& args);
// A tool's output split at its line ends.
std::vector<std::string> Lines(const std::string& text);

class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the state as a program's end would, and boots the same image again.
    void Reboot();
    // Virtual milliseconds since the image booted.
    uint64_t VirtualMs() const { return sim::clock::NowMs(); }
    // Everything written to the debug output so far.
    std::u16string DebugText();
    std::filesystem::path HostPath(const std::filesystem::path& relative) const { return image / relative; }

    std::filesystem::path image;

  private:
    std::mutex debugMutex_;
    std::u16string debug_;
};

} // namespace vt::test
