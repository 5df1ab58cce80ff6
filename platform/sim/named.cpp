// Named events and mutexes, shared by every program on one image. Each named object has a file under
// state/named/; a program that holds the object keeps a shared lock on that file, so the object exists
// while some lock is held and goes with the last holder, also one that was killed. The file holds the
// object's state (an event's signal, a mutex's owner), read and changed under the image-wide lock
// state/named/lock. Without an image, objects are the program's own.
#include "platform/kernel.h"
#include "platform/sim/internal.h"
#include "platform/sim/services.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

using sim::internal::Fail;

namespace {

namespace fs = std::filesystem;

// The image-wide lock, held while an object is made or its state read and changed. The file lock keeps
// other programs out; the threads of this one share its descriptor, so a mutex keeps them apart.
class ImageNamedLock {
  public:
    explicit ImageNamedLock(int fd) : fd_(fd), threads_(ThreadsMutex()) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~ImageNamedLock() {
        if (fd_ >= 0) flock(fd_, LOCK_UN);
    }
    ImageNamedLock(const ImageNamedLock&) = delete;
    ImageNamedLock& operator=(const ImageNamedLock&) = delete;

  private:
    static std::mutex& ThreadsMutex() {
        static std::mutex* mutex = new std::mutex; // never destroyed: handles may close at exit
        return *mutex;
    }
    int fd_;
    std::lock_guard<std::mutex> threads_;
};

struct Named;

struct Table {
    std::mutex mutex;
    std::map<std::pair<int, std::u16string>, std::weak_ptr<Named>> objects;
    fs::path root; // the image the lock file below belongs to
    int lockFd = -1;
};
Table& TheTable() {
    static Table* table = new Table; // never destroyed: handles may be closed from static destructors
    return *table;
}

// The image-wide lock's file descriptor for the attached image (-1 without one). Under the table lock.
int LockFdLocked(Table& t) {
    if (!sim::Attached()) return -1;
    if (t.lockFd >= 0 && t.root == sim::ImageRoot()) return t.lockFd;
    if (t.lockFd >= 0) close(t.lockFd);
    t.root = sim::ImageRoot();
    std::error_code ec;
    fs::create_directories(t.root / "state" / "named", ec);
    t.lockFd = open((t.root / "state" / "named" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return t.lockFd;
}

enum Kind { kEvent = 1, kMutex = 2 };

std::string FileName(int kind, std::u16string_view name) {
    uint64_t hash = 1469598103934665603ull;
    for (char16_t c : name) {
        hash = (hash ^ (c & 0xFF)) * 1099511628211ull;
        hash = (hash ^ (c >> 8)) * 1099511628211ull;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%s-%016llx-%zu", kind == kEvent ? "event" : "mutex",
                  static_cast<unsigned long long>(hash), name.size());
    return text;
}

// The object's state: an event's signal in word 0; a mutex's owner (host process, thread) and count.
struct State {
    uint32_t words[3] = {0, 0, 0};
};

struct Named : sim::internal::Waitable {
    int kind = kEvent;
    std::u16string name;
    bool manualReset = false;
    int fd = -1;     // the object's file, with this program's shared lock; -1 for a program-own object
    int lockFd = -1; // the image-wide lock
    State local;     // the state of a program-own object

    ~Named() override {
        if (fd >= 0) close(fd);
    }
    bool Polled() const override { return fd >= 0; }

    // Reads or changes the state; `change` returns true when it changed it. Under the kernel lock or not.
    template <class F> bool WithState(F change) {
        if (fd < 0) return change(local);
        ImageNamedLock lock(lockFd);
        State s;
        if (pread(fd, s.words, sizeof s.words, 0) != static_cast<ssize_t>(sizeof s.words)) s = State();
        bool changed = change(s);
        if (changed && pwrite(fd, s.words, sizeof s.words, 0) != static_cast<ssize_t>(sizeof s.words))
            sim::DebugOutput(u"[named] cannot write the state of " + name + u"\n");
        return changed;
    }
};

struct Event : Named {
    bool Signaled() override {
        bool on = false;
        WithState([&](State& s) {
            on = s.words[0] != 0;
            return false;
        });
        return on;
    }
    void Acquire() override {
        if (!manualReset) Set(false);
    }
    void Set(bool on) {
        WithState([&](State& s) {
            s.words[0] = on ? 1 : 0;
            return true;
        });
    }
};

uint32_t SelfPid() {
    return static_cast<uint32_t>(getpid());
}

// A mutex whose owner process has gone is free again (abandoned).
bool OwnerGone(const State& s) {
    return s.words[0] != 0 && s.words[0] != SelfPid() && kill(static_cast<pid_t>(s.words[0]), 0) != 0 &&
           errno == ESRCH;
}

struct Mutex : Named {
    bool Signaled() override { return SignaledFor(GetCurrentThreadId()); }
    void Acquire() override { AcquireFor(GetCurrentThreadId()); }
    bool SignaledFor(DWORD thread) override {
        bool free = false;
        WithState([&](State& s) {
            free = s.words[0] == 0 || OwnerGone(s) || (s.words[0] == SelfPid() && s.words[1] == thread);
            return false;
        });
        return free;
    }
    void AcquireFor(DWORD thread) override {
        WithState([&](State& s) {
            if (s.words[0] != SelfPid() || s.words[1] != thread) s = State{{SelfPid(), thread, 0}};
            ++s.words[2];
            return true;
        });
    }
};

// Opens or makes the named object's shared file; false when the image's state cannot hold it.
bool OpenShared(Table& t, Named& object, bool& existed) {
    object.lockFd = LockFdLocked(t);
    if (object.lockFd < 0) return false;
    fs::path file = t.root / "state" / "named" / FileName(object.kind, object.name);
    ImageNamedLock lock(object.lockFd);
    object.fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (object.fd < 0) return false;
    // Nobody else holds it when an exclusive lock can be had; then it starts afresh.
    existed = flock(object.fd, LOCK_EX | LOCK_NB) != 0;
    if (!existed) {
        State fresh;
        if (ftruncate(object.fd, 0) != 0 ||
            pwrite(object.fd, fresh.words, sizeof fresh.words, 0) != static_cast<ssize_t>(sizeof fresh.words))
            sim::DebugOutput(u"[named] cannot reset " + object.name + u"\n");
    }
    flock(object.fd, LOCK_SH);
    return true;
}

// Makes a new object or opens the existing one of that name; sets the last error as the platform does.
template <class T> HANDLE CreateNamed(int kind, LPCWSTR name, const std::function<void(T&, bool)>& init) {
    Table& t = TheTable();
    std::shared_ptr<T> object;
    bool existed = false;
    {
        std::lock_guard lock(t.mutex);
        std::pair<int, std::u16string> key{kind, name ? name : u""};
        if (name != nullptr && *name != 0) {
            if (auto it = t.objects.find(key); it != t.objects.end()) {
                if (auto live = std::dynamic_pointer_cast<T>(it->second.lock())) {
                    object = live;
                    existed = true;
                }
            }
        }
        if (!object) {
            object = std::make_shared<T>();
            object->kind = kind;
            object->name = key.second;
            if (!key.second.empty()) {
                if (!OpenShared(t, *object, existed) && sim::Attached())
                    sim::DebugOutput(u"[named] " + key.second + u" is this program's own: no shared state\n");
                t.objects[key] = object;
            }
            if (kind == kEvent && sim::services::HeldByService(key.second)) existed = true;
            init(*object, existed);
        }
    }
    HANDLE handle = sim::RegisterHandle(object);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
}

} // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (DWORD e = sim::faults::Check("CreateEventW", name ? name : u"")) return Fail(e, HANDLE(nullptr));
    return CreateNamed<Event>(kEvent, name, [&](Event& event, bool existed) {
        event.manualReset = manualReset != FALSE;
        if (!existed && initialState) event.Set(true);
    });
}

BOOL EventModify(HANDLE handle, DWORD function) {
    auto event = sim::Lookup<Event>(handle);
    if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (function != EVENT_SET && function != EVENT_RESET) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (function == EVENT_RESET) {
        sim::clock::Signal([&] { event->Set(false); });
        return TRUE;
    }
    sim::clock::Signal([&] { event->Set(true); });
    // A service that waits on the event takes the signal at once.
    if (!event->name.empty() && sim::services::EventSet(event->name) && !event->manualReset)
        sim::clock::Signal([&] { event->Set(false); });
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (DWORD e = sim::faults::Check("CreateMutexW", name ? name : u"")) return Fail(e, HANDLE(nullptr));
    const DWORD thread = GetCurrentThreadId();
    return CreateNamed<Mutex>(kMutex, name, [&](Mutex& mutex, bool existed) {
        if (!existed && initialOwner) mutex.AcquireFor(thread);
    });
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = sim::Lookup<Mutex>(handle);
    if (!mutex) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const DWORD thread = GetCurrentThreadId();
    bool owned = false;
    sim::clock::Signal([&] {
        mutex->WithState([&](State& s) {
            owned = s.words[0] == SelfPid() && s.words[1] == thread && s.words[2] > 0;
            if (!owned) return false;
            if (--s.words[2] == 0) s = State();
            return true;
        });
    });
    return owned ? TRUE : Fail(ERROR_NOT_OWNER, FALSE);
}
