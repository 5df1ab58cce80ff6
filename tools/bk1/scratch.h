// What bk1 makes in the temporary folder (the registry export's scratch device image) goes however the
// program ends: at the end of its scope, on Ctrl-C, SIGTERM and SIGHUP, and when standard output's
// reader goes away (`bk1 reg FILE | head`).
#pragma once

#include <filesystem>

namespace bk1 {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread and waits for them on a thread of its own, which
// removes the scratch folders then living and ends the program by the same signal (the shell sees
// 128 + its number). SIGPIPE only marks standard output closed: later writes fail quietly. Called first
// in main, before any other thread exists.
void HandleStopSignals();

// Ends the program by SIGPIPE when standard output's reader went away, once every scratch folder is gone:
// a closed pipe ends bk1 as it ends any other filter. Standard output is flushed first.
void EndQuietlyIfOutputClosed();

// While one lives, a stop signal waits: the program ends by it (as above) when the last one goes. For a
// stretch that must not be cut short, such as a backup written from an image, whose working copies would
// be left in it.
class StopsDeferred {
  public:
    StopsDeferred();
    ~StopsDeferred();
    StopsDeferred(const StopsDeferred&) = delete;
    StopsDeferred& operator=(const StopsDeferred&) = delete;
};

// A folder made in the temporary folder, removed with everything in it when this goes or a stop signal
// arrives.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Makes TMPDIR/PREFIX-XXXXXX; false when it cannot be made.
    bool Make(const char* prefix);
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace bk1
