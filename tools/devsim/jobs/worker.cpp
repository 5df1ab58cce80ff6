#include "tools/devsim/jobs/worker.h"

#include "platform/kernel.h"
#include "ui/jobhost/jobhost.h"
#include "ui/jobhost/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace devsim {

namespace {

// Set by the signal handler, read and cleared by the polling loop: the only state a handler may touch.
std::atomic<int> interrupts{0};

extern "C" void OnInterrupt(int) {
    interrupts.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool TakeInterrupt() {
    return interrupts.exchange(0, std::memory_order_relaxed) != 0;
}

void CatchInterrupts() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A request to end (kill, a closed terminal) is a request to stop the job, never to leave it half
    // done: it is taken as Ctrl-C is.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    installed = true;
}

namespace {

// The worker's start routine: the phone program's guard and outcome, without its progress dialog to post
// to; the outcome is the thread's exit code.
static_assert(int(WorkerEnd::Done) == JOB_DONE && int(WorkerEnd::Cancelled) == JOB_CANCELLED &&
              int(WorkerEnd::Failed) == JOB_FAILED);
DWORD WorkerStart(LPVOID parameter) {
    return DWORD(RunWorkerRoutine(static_cast<BackupJob*>(parameter)));
}

std::string Mib(DWORD bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    return text;
}

class ProgressView {
  public:
    ProgressView(std::string label, ProgressStyle style) : label_(std::move(label)), style_(style) {}

    void Show(DWORD done, DWORD expected, double seconds) {
        if (expected != 0) done = std::min(done, expected);
        const int percent = expected ? int(std::min<uint64_t>(100, uint64_t(done) * 100 / expected)) : 0;
        if (style_ == ProgressStyle::Bar && expected == 0) {
            // A count-only pass does not know its end in advance: the bytes counted so far.
            std::printf("\r  %-22s %s counted  %.1f s ", label_.c_str(), Mib(done).c_str(), seconds);
            std::fflush(stdout);
            drawn_ = true;
        } else if (style_ == ProgressStyle::Bar) {
            constexpr int kWidth = 30;
            const int filled = percent * kWidth / 100;
            std::string bar(size_t(filled), '#');
            bar.append(size_t(kWidth - filled), '.');
            std::printf("\r  %-22s [%s] %3d%%  %s of %s  %.1f s ", label_.c_str(), bar.c_str(), percent,
                        Mib(done).c_str(), Mib(expected).c_str(), seconds);
            std::fflush(stdout);
            drawn_ = true;
        } else if (style_ == ProgressStyle::Lines && expected != 0) {
            // Quarters only, so that a log stays short.
            const int quarter = percent / 25;
            if (quarter > lastQuarter_ && quarter < 4) {
                lastQuarter_ = quarter;
                std::printf("  %s: %d%% (%s of %s)\n", label_.c_str(), quarter * 25, Mib(done).c_str(),
                            Mib(expected).c_str());
                std::fflush(stdout);
            }
        }
    }
    void Finish() {
        if (drawn_) {
            std::printf("\n");
            std::fflush(stdout);
        }
    }

  private:
    std::string label_;
    ProgressStyle style_;
    bool drawn_ = false;
    int lastQuarter_ = 0;
};

} // namespace

const char* WorkerEndName(WorkerEnd end) {
    switch (end) {
    case WorkerEnd::Done:
        return "done";
    case WorkerEnd::Cancelled:
        return "cancelled";
    case WorkerEnd::Failed:
        break;
    }
    return "failed";
}

ProgressStyle ChooseProgressStyle(bool machineReadable) {
    if (machineReadable) return ProgressStyle::None;
    return isatty(STDOUT_FILENO) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

WorkerRun RunWorker(BackupJob* job, JobRoutine routine, const std::string& label, bool cancellable,
                    ProgressStyle style) {
    CatchInterrupts();
    BeginJobRun(job, routine, cancellable ? 0 : 1);

    WorkerRun run;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ProgressView view(label, style);
    bool refusedOnce = false;
    auto takeRequest = [&] {
        if (!TakeInterrupt()) return;
        if (cancellable) {
            StoreShared(job->cancelRequested, 1);
        } else if (!refusedOnce) {
            refusedOnce = true;
            if (style == ProgressStyle::Bar) std::printf("\n");
            std::printf("  %s cannot be cancelled; it goes on\n", label.c_str());
            std::fflush(stdout);
        }
    };
    // A request kept from before this step stops it at its first read or write.
    takeRequest();
    HANDLE thread = CreateThread(nullptr, 0, WorkerStart, job, 0, nullptr);
    if (!thread) {
        // As the phone's job dialog: a worker that cannot start is a failed job.
        EndJobRun(job);
        run.end = WorkerEnd::Failed;
        return run;
    }
    job->workerThread = thread;
    while (WaitForSingleObject(thread, 100) == WAIT_TIMEOUT) {
        takeRequest();
        view.Show(LoadShared(job->bytesDone), LoadShared(job->expectedBytes), elapsed());
    }
    // A request that came too late for the routine to see is the next step's.
    if (LoadShared(job->cancelRequested) && !(job->flags & JF_CANCELLED))
        interrupts.fetch_add(1, std::memory_order_relaxed);
    run.seconds = elapsed();
    run.bytesDone = LoadShared(job->bytesDone);
    run.expectedBytes = LoadShared(job->expectedBytes);
    if (run.bytesDone > 0 || run.expectedBytes > 0) view.Show(run.bytesDone, run.expectedBytes, run.seconds);
    view.Finish();

    DWORD code = DWORD(WorkerEnd::Failed);
    if (!GetExitCodeThread(thread, &code)) code = DWORD(WorkerEnd::Failed);
    CloseHandle(thread);
    job->workerThread = nullptr;
    EndJobRun(job);
    run.end = code == DWORD(WorkerEnd::Done) || code == DWORD(WorkerEnd::Cancelled) ? WorkerEnd(code)
                                                                                    : WorkerEnd::Failed;
    return run;
}

} // namespace devsim
