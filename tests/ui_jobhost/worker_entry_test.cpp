// The worker's start routine: the routine's result, JF_CANCELLED and any exception it lets out become one
// outcome, posted once to the window that waits for it.
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "platform/windowing.h"
#include "tests/support/testkit.h"
#include "ui/jobhost/jobhost.h"

#include <gmock/gmock.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Memory that is never there: a standard container's allocation fails as it does when the phone runs out.
template <class T> struct ExhaustedAllocator {
    using value_type = T;
    ExhaustedAllocator() = default;
    template <class U> ExhaustedAllocator(const ExhaustedAllocator<U>&) {}
    T* allocate(size_t) { throw std::bad_alloc(); }
    void deallocate(T*, size_t) {}
    template <class U> bool operator==(const ExhaustedAllocator<U>&) const { return true; }
};

int Succeeds(BackupJob*) {
    return 1;
}
int Fails(BackupJob*) {
    return 0;
}
int Throws(BackupJob*) {
    throw std::runtime_error("routine fault");
}
int ContainerRunsOutOfMemory(BackupJob*) {
    std::vector<int, ExhaustedAllocator<int>> list;
    list.push_back(1);
    return 1;
}
int CancelledAndFails(BackupJob* job) {
    job->flags |= JF_CANCELLED;
    return 0;
}
int CancelledAndThrows(BackupJob* job) {
    job->flags |= JF_CANCELLED;
    throw 7; // not even a std::exception
}
int SucceedsAfterCancelRequest(BackupJob* job) {
    StoreShared(job->cancelRequested, 1); // the engine never looked at it
    return 1;
}

class WorkerEntryTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        sim::DeviceConfig()["windows"] =
            nlohmann::json::array({{{"class", "ProgressDialog"}, {"title", ""}}});
        std::memset(&job_, 0, sizeof job_);
        job_.notifyWindow = FindWindowW(u"ProgressDialog", nullptr);
        ASSERT_NE(job_.notifyWindow, nullptr);
        sim::device::ClearPosts();
    }
    // Runs WorkerEntry on its own thread to its end; returns the thread's exit code.
    DWORD RunWorker(JobRoutine routine) {
        job_.workerRoutine = routine;
        const uint64_t started = VirtualMs();
        HANDLE thread = CreateThread(nullptr, 0, WorkerEntry, &job_, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD code = 12345;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        CloseHandle(thread);
        EXPECT_GE(VirtualMs() - started, 500u) << "the routine starts after the dialog has shown";
        return code;
    }
    BackupJob job_;
};

TEST_F(WorkerEntryTest, OutcomeIsPostedOnceWithTheFaultBitWhenTheRoutineThrows) {
    const struct {
        const char* name;
        JobRoutine routine;
        WPARAM outcome;
        bool fault;
    } cases[] = {
        {"succeeds", Succeeds, JOB_DONE, false},
        {"fails", Fails, JOB_FAILED, false},
        {"throws", Throws, JOB_FAILED, true},
        {"container out of memory", ContainerRunsOutOfMemory, JOB_FAILED, true},
        {"cancelled", CancelledAndFails, JOB_CANCELLED, false},
        {"cancelled, then throws", CancelledAndThrows, JOB_CANCELLED, true},
        {"cancel requested but not noticed", SucceedsAfterCancelRequest, JOB_DONE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_.flags = JF_MODE_BACKUP;
        sim::device::ClearPosts();
        EXPECT_EQ(RunWorker(c.routine), 0u);
        EXPECT_EQ((job_.flags & JF_WORKER_FAULT) != 0, c.fault);
        const std::vector<sim::device::PostRecord> posts = sim::device::Posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].windowClass, u"ProgressDialog");
        EXPECT_EQ(posts[0].message, WM_USER);
        EXPECT_EQ(posts[0].wParam, c.outcome);
        EXPECT_EQ(posts[0].lParam, 0);
    }
}

TEST_F(WorkerEntryTest, RefusedPostEndsTheWorkerAllTheSame) {
    // The window that waited is gone (or refuses the post): the worker ends normally, nothing is retried.
    sim::faults::FailNth("PostMessageW", 1, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(RunWorker(Throws), 0u);
    EXPECT_EQ(sim::faults::Fired(), 1);
    EXPECT_TRUE(sim::device::Posts().empty());
    EXPECT_NE(job_.flags & JF_WORKER_FAULT, 0u);

    job_.notifyWindow = nullptr;
    EXPECT_EQ(RunWorker(Succeeds), 0u);
    EXPECT_TRUE(sim::device::Posts().empty());
}

TEST(RunWorkerRoutineTest, GuardWithoutThreadOrWindow) {
    BackupJob job;
    std::memset(&job, 0, sizeof job);
    job.workerRoutine = ContainerRunsOutOfMemory;
    EXPECT_EQ(RunWorkerRoutine(&job), JOB_FAILED);
    EXPECT_EQ(job.flags, JF_WORKER_FAULT);
    job.workerRoutine = nullptr; // no routine is a failed job, not a crash
    EXPECT_EQ(RunWorkerRoutine(&job), JOB_FAILED);
}

} // namespace
