// Host removals behind the phone's back. A deleted file, and a removed folder whose files are still
// being removed, leave the phone's sight at once: renamed in their own host folder to a name no phone
// path can spell, so that no listing shows them and the old name is free for a new file or folder right
// away. The unlink (for a file, the host's freeing of its blocks, which is most of the cost of a delete)
// is left to a few threads of its own, beside whatever the program does next.
#include "platform/sim/files_state.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace sim::files_impl {

HostFolderRef::~HostFolderRef() {
    if (fd < 0) return;
    close(fd);
    RemovalsFolderGone();
}

namespace {

constexpr char kHiddenPrefix[] = "*vt-removed*";
constexpr size_t kWorkers = 3;
// Folders that queued removals may keep a descriptor of at once: a wipe that outruns the workers waits
// for them rather than run out of descriptors.
constexpr size_t kFolderLimit = 256;

struct Removal {
    uint64_t order = 0;
    bool folder = false;
    std::shared_ptr<const HostFolderRef> in; // the host folder that holds the hidden name
    std::string name;                        // the hidden name
    std::shared_ptr<Volume> volume;          // a file's bytes, counted again if its unlink fails
    uint64_t bytes = 0;
};

class Pool {
  public:
    // Removals in the folder of the one before gather in a batch that the workers get once the calls
    // have moved on (to another folder, or to making files): a worker's unlink in the folder the caller
    // works in would contend with the caller for the host's lock of that folder.
    void Add(Removal r) {
        std::unique_lock lock(mu_);
        r.order = next_++;
        if (!batch_.empty() && batch_.back().in != r.in) HandOverLocked(lock);
        batch_.push_back(std::move(r));
    }

    void HandOver() {
        std::unique_lock lock(mu_);
        HandOverLocked(lock);
    }

    void WaitForFolderRoom() {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return folders_ < kFolderLimit || workers_.empty(); });
    }

    void FolderMade() {
        std::lock_guard lock(mu_);
        ++folders_;
    }
    void FolderGone() {
        std::lock_guard lock(mu_);
        --folders_;
        room_.notify_all();
    }

    // Every queued removal done (by the workers, or here when there are none), the workers ended.
    void Drain() {
        std::vector<std::thread> ending;
        {
            std::unique_lock lock(mu_);
            HandOverLocked(lock);
            if (workers_.empty()) {
                RunQueueLocked(lock);
                return;
            }
            draining_ = true;
            work_.notify_all();
            ending.swap(workers_);
        }
        for (auto& t : ending)
            t.join();
        std::lock_guard lock(mu_);
        draining_ = false;
        room_.notify_all();
    }

  private:
    void HandOverLocked(std::unique_lock<std::mutex>& lock) {
        if (batch_.empty()) return;
        for (auto& r : batch_)
            queue_.push_back(std::move(r));
        batch_.clear();
        while (workers_.size() < kWorkers && workers_.size() < queue_.size()) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break; // no thread to be had: the ones there are, or the caller, remove them
            }
        }
        if (workers_.empty()) return RunQueueLocked(lock);
        work_.notify_all();
    }

    // Without workers: the caller removes what is queued.
    void RunQueueLocked(std::unique_lock<std::mutex>& lock) {
        while (!queue_.empty()) {
            Removal r = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            Run(r);
            r = Removal{};
            lock.lock();
        }
    }

    void Work() {
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty() || draining_; });
            if (queue_.empty()) return; // draining, nothing left
            Removal r = std::move(queue_.front());
            queue_.pop_front();
            // A folder goes once everything queued before it is done: its files and folders were.
            if (r.folder) done_.wait(lock, [&] { return running_.empty() || *running_.begin() > r.order; });
            const uint64_t order = r.order;
            running_.insert(order);
            lock.unlock();
            Run(r);
            r = Removal{}; // lets go of the folder, which takes the lock
            lock.lock();
            running_.erase(running_.find(order));
            done_.notify_all();
        }
    }

    static void Run(const Removal& r) {
        if (unlinkat(r.in->fd, r.name.c_str(), r.folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return;
        // The phone saw it go: its bytes are still the host's, and the phone's free space says so again.
        // The hidden leftover goes at the next start.
        const int err = errno;
        if (r.volume) r.volume->used.fetch_add(r.bytes, std::memory_order_relaxed);
        sim::DebugOutput(u"[files] a removed " + std::u16string(r.folder ? u"folder" : u"file") +
                         u" stays on the host until the next start: " + sim::FromUtf8(std::strerror(err)) +
                         u"\n");
    }

    std::mutex mu_;
    std::condition_variable work_, done_, room_;
    std::vector<Removal> batch_;
    std::deque<Removal> queue_;
    std::multiset<uint64_t> running_;
    std::vector<std::thread> workers_;
    uint64_t next_ = 1;
    size_t folders_ = 0;
    bool draining_ = false;
};

Pool& ThePool() {
    static Pool* pool = new Pool; // never destroyed: a process may end with its image attached
    return *pool;
}

std::string HiddenName() {
    static std::atomic<uint64_t> counter{0};
    static const long process = static_cast<long>(getpid());
    char name[64];
    std::snprintf(name, sizeof name, "%s%ld.%llu", kHiddenPrefix, process,
                  static_cast<unsigned long long>(counter.fetch_add(1) + 1));
    return name;
}

// Renames `name` in `fd` to a fresh hidden name. 0 or errno.
int Hide(int fd, const std::string& name, std::string& hidden) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        hidden = HiddenName();
        if (renameat2(fd, name.c_str(), fd, hidden.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

} // namespace

void RemovalsFolderGone() {
    ThePool().FolderGone();
}

bool IsHiddenHostName(const char* name) {
    return std::strncmp(name, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0;
}

static std::shared_ptr<const HostFolderRef> RemovalFolder(Dir& dir, int fd) {
    if (dir.removals) return dir.removals;
    ThePool().WaitForFolderRoom();
    auto ref = std::make_shared<HostFolderRef>();
    ref->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (ref->fd < 0) return nullptr;
    ThePool().FolderMade();
    dir.removals = ref;
    return ref;
}

int RemoveInBackground(Dir& dir, int fd, const std::string& name, bool folder, std::shared_ptr<Volume> volume,
                       uint64_t bytes) {
    auto in = RemovalFolder(dir, fd);
    if (!in) return errno;
    Removal r;
    if (int err = Hide(fd, name, r.name)) return err;
    r.folder = folder;
    r.in = std::move(in);
    r.volume = std::move(volume);
    r.bytes = bytes;
    ThePool().Add(std::move(r));
    return 0;
}

void HandOverRemovals() {
    ThePool().HandOver();
}

void DrainRemovals() {
    ThePool().Drain();
}

} // namespace sim::files_impl
