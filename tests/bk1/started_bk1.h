// bk1 started as a process of its own, for the tests that stop it with a signal.
#pragma once

#include "tests/support/testkit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vt::test {

// bk1 started with TMPDIR set to `temp` and standard output on `out` (standard error too when `err` is
// not -1); its process id.
inline pid_t StartBk1(const std::vector<std::string>& args, const std::filesystem::path& temp, int out,
                      int err = -1) {
    std::vector<std::string> words;
    std::vector<char*> argv = vt::test::CommandLine(VT_BK1_PATH, args, words);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", temp.c_str(), 1);
        dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// What is in bk1's temporary folder, less ThreadSanitizer's own scratch file ("tsan.rodata.PID"): its runtime
// keeps that file there while a process starts, and a process killed at that moment leaves it behind.
inline std::vector<std::filesystem::path> LeftIn(const std::filesystem::path& temp) {
    std::vector<std::filesystem::path> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ec))
        if (!entry.path().filename().string().starts_with("tsan.rodata.")) left.push_back(entry.path());
    return left;
}

// The signal that ended a process, or 0 when it exited.
inline int EndingSignal(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace vt::test
