#include "tools/bk1/scratch.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace bk1 {
namespace fs = std::filesystem;

namespace {

// Never destroyed: the signal thread may need them while the program's statics are going.
struct Folders {
    std::mutex mutex;
    std::set<fs::path> live;
};
Folders& TheFolders() {
    static Folders* folders = new Folders;
    return *folders;
}

volatile sig_atomic_t outputClosed = 0;

// The stretches in which a stop signal waits (StopsDeferred), and the signal that came meanwhile.
struct Deferral {
    std::mutex mutex;
    int holders = 0;
    int pending = 0;
};
Deferral& TheDeferral() {
    static Deferral* deferral = new Deferral;
    return *deferral;
}

void RemoveTree(const fs::path& path) {
    // The program's own thread may still be writing into the folder; a file it adds meanwhile is
    // taken by the next round.
    std::error_code ec;
    for (int round = 0; round < 100 && fs::symlink_status(path, ec).type() != fs::file_type::not_found;
         round++)
        fs::remove_all(path, ec);
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    return set;
}

// Removes the scratch folders then living and ends the program by the default action of `stop`, so that
// whoever started bk1 sees how it ended. The stop signals are blocked in every thread: the one raised here
// arrives when it is unblocked.
[[noreturn]] void EndBy(int stop) {
    {
        Folders& folders = TheFolders();
        std::lock_guard lock(folders.mutex);
        for (const fs::path& p : folders.live)
            RemoveTree(p);
        folders.live.clear();
    }
    signal(stop, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, stop);
    raise(stop);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + stop);
}

void WaitForStop() {
    const sigset_t set = StopSignals();
    for (;;) {
        int stop = 0;
        if (sigwait(&set, &stop) != 0) continue;
        {
            Deferral& deferral = TheDeferral();
            std::lock_guard lock(deferral.mutex);
            if (deferral.holders > 0) {
                if (!deferral.pending) deferral.pending = stop;
                continue;
            }
        }
        EndBy(stop);
    }
}

} // namespace

void HandleStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WaitForStop).detach();

    struct sigaction pipe {};
    pipe.sa_handler = [](int) { outputClosed = 1; };
    sigemptyset(&pipe.sa_mask);
    sigaction(SIGPIPE, &pipe, nullptr);
}

void EndQuietlyIfOutputClosed() {
    std::cout.flush();
    std::fflush(stdout);
    if (!outputClosed) return;
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
}

StopsDeferred::StopsDeferred() {
    Deferral& deferral = TheDeferral();
    std::lock_guard lock(deferral.mutex);
    deferral.holders++;
}

StopsDeferred::~StopsDeferred() {
    int stop = 0;
    {
        Deferral& deferral = TheDeferral();
        std::lock_guard lock(deferral.mutex);
        if (--deferral.holders == 0) std::swap(stop, deferral.pending);
    }
    if (stop) EndBy(stop);
}

bool ScratchFolder::Make(const char* prefix) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return false;
    std::string pattern = (temp / (std::string(prefix) + "-XXXXXX")).string();
    // Made under the lock, so that a stop signal cannot fall between making and registering it.
    Folders& folders = TheFolders();
    std::lock_guard lock(folders.mutex);
    if (!mkdtemp(pattern.data())) return false;
    path_ = pattern;
    folders.live.insert(path_);
    return true;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    RemoveTree(path_);
    Folders& folders = TheFolders();
    std::lock_guard lock(folders.mutex);
    folders.live.erase(path_);
}

} // namespace bk1
