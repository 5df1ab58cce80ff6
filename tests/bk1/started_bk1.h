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

// The signal that ended a process, or 0 when it exited.
inline int EndingSignal(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace vt::test
