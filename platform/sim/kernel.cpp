// The phone's clock (real or virtual), waits, threads, time conversions and debug output.
//
// The virtual clock: time moves only when every participating thread is blocked in a platform wait
// whose condition is false; it then jumps to the earliest wake-up (a timeout ending or a scheduled
// action). Wait conditions are evaluated under the one kernel lock, so the thread that finds everyone
// stuck can check every waiter's condition itself and never races ahead of a thread just woken.
#include "platform/kernel.h"
#include "platform/sim/internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// 2007-04-20 09:05:30 JST as UTC milliseconds since 1601: where a virtual phone's clock starts.
constexpr int64_t kVirtualEpochUtcMs = 12821040330000LL;
// The 134774 days between the two epochs, times 86400000 ms.
constexpr int64_t kMsFrom1601To1970 = 11644473600000LL;
// A virtual wait that sees no progress for this long in real time has found a hang.
constexpr auto kWatchdog = std::chrono::seconds(60);

// One blocked virtual wait. It lives on the stack of its WaitUntil call, and the kernel's list
// holds a pointer to it, so it has to leave the list before that call returns. An endless wait has
// the deadline UINT64_MAX.
struct Waiter {
    const std::function<bool()>* ready;
    uint64_t deadline;
};

// The state shared by the clock and all waits. The condition variable is notified after changes
// that may satisfy a wait or leave everyone stuck; waiters then look again for themselves.
struct Kernel {
    std::mutex mutex;
    std::condition_variable changed;
    bool isVirtual = false;
    // Milliseconds since boot, the same scale as the waiters' deadlines and the keys of the
    // scheduled actions.
    uint64_t virtualNow = 0;
    SteadyClock::time_point realBoot = SteadyClock::now();
    int64_t deltaMs = 0;
    int64_t timeZoneMs = 9 * 3600 * 1000;
    // Threads that must all be blocked before virtual time may move. A count too high freezes the
    // clock; one too low lets time pass under a running thread.
    int participants = 0;
    std::list<Waiter*> waiters;
    // A multimap, because several actions may be due at the same moment; those run in the order
    // they were added.
    std::multimap<uint64_t, std::function<void()>> scheduled;
    // True while a due action runs with the mutex released. Other waiters must not move time on
    // before it has finished.
    bool advancing = false;
};

// The object is never deleted, so detached threads and the destructor of a thread's Participation
// can still use it while the process ends.
Kernel& K() {
    static Kernel* kernel = new Kernel;
    return *kernel;
}

// The caller holds the mutex, which is not recursive. Real time comes from the steady clock, so
// setting the phone's or the host's clock does not make ticks jump.
uint64_t NowLocked(Kernel& k) {
    if (k.isVirtual) return k.virtualNow;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - k.realBoot).count());
}

// UTC in milliseconds since 1601, with the mutex held by the caller. The phone's own shift is
// added in both modes, so setting the clock works the same way in each.
int64_t UtcLocked(Kernel& k) {
    int64_t base;
    if (k.isVirtual) {
        base = kVirtualEpochUtcMs + static_cast<int64_t>(k.virtualNow);
    } else {
        auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        base = kMsFrom1601To1970 + std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    }
    return base + k.deltaMs;
}

// Participation of the calling thread; threads made by CreateThread are counted by their creator.
struct Participation {
    // Whether this thread is included in the kernel's count. The destructor takes out a thread
    // that ends without calling Leave; otherwise the count would stay too high and virtual time
    // would stop.
    bool on = false;
    ~Participation() {
        if (on) clock::Leave();
    }
};
thread_local Participation participation;

// True when no participant can go on without time passing.
bool AllStuck(Kernel& k) {
    // Fewer waiters than participants means that some thread is still running and may yet change a
    // condition.
    if (static_cast<int>(k.waiters.size()) < k.participants) return false;
    // A waiter whose deadline has come or whose condition holds has merely not woken yet, and time
    // must not move past it. The conditions of other threads are called here, which is why they
    // must work from any thread under the lock.
    for (Waiter* w : k.waiters)
        if (w->deadline <= k.virtualNow || (*w->ready)()) return false;
    return true;
}

// Moves virtual time to the earliest wake-up and runs what is due then. Returns false when there is none.
bool AdvanceLocked(Kernel& k, std::unique_lock<std::mutex>& lock) {
    // The caller holds the lock and has found everyone stuck. With deadlines at 700 and 900 and an
    // action at 500, time goes to 500 and the action runs; a later call goes to 700.
    uint64_t next = UINT64_MAX;
    for (Waiter* w : k.waiters)
        next = std::min(next, w->deadline);
    // On a tie the action is chosen, so that what it changes can still satisfy a wait ending at
    // that same moment.
    bool action = !k.scheduled.empty() && k.scheduled.begin()->first <= next;
    if (action) next = k.scheduled.begin()->first;
    if (next == UINT64_MAX) return false;
    // An action may have been scheduled for a time already past; it then runs now, and time does
    // not go back.
    if (next > k.virtualNow) k.virtualNow = next;
    if (action) {
        // Taken out of the map before the lock is released, since the action may schedule others
        // or another thread may change the map meanwhile. One action runs per call; others due at
        // the same time follow in later calls.
        auto fn = std::move(k.scheduled.begin()->second);
        k.scheduled.erase(k.scheduled.begin());
        k.advancing = true;
        // The action may call Signal, At or NowMs, which take this same mutex and would deadlock
        // if it were still held.
        lock.unlock();
        fn();
        lock.lock();
        k.advancing = false;
    }
    k.changed.notify_all();
    return true;
}

} // namespace

namespace internal {
void ClockBoot(int64_t deltaMs, int64_t timeZoneMinutes) {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    k.deltaMs = deltaMs;
    k.timeZoneMs = timeZoneMinutes * 60 * 1000;
    // Both time bases start again, so the tick count begins at 0 with each boot whichever clock is
    // in use.
    k.realBoot = SteadyClock::now();
    k.virtualNow = 0;
}
int64_t ClockDelta() {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    return k.deltaMs;
}
} // namespace internal

namespace clock {

// Switching either way puts virtual time back to 0 and drops the scheduled actions, whose times
// belonged to the old run. Threads already counted stay counted.
void UseVirtual(bool on) {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    k.isVirtual = on;
    k.virtualNow = 0;
    k.scheduled.clear();
}

bool IsVirtual() {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    return k.isVirtual;
}

uint64_t NowMs() {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    return NowLocked(k);
}

int64_t LocalNowMs() {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    return UtcLocked(k) + k.timeZoneMs;
}

void SetLocalNowMs(int64_t ms) {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    // The shift grows by the difference between the wanted and the current reading, so repeated
    // settings add up correctly: at a reading of 1000, setting 6000 adds 5000. Ticks and waits are
    // not touched.
    k.deltaMs += ms - (UtcLocked(k) + k.timeZoneMs);
}

FILETIME NowFileTime() {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    // A FILETIME counts units of 100 ns, 10000 to the millisecond, split into two 32-bit halves.
    uint64_t t = static_cast<uint64_t>(UtcLocked(k)) * 10000;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// The time is a point on the scale of NowMs, not a delay. In virtual mode the action runs on
// whichever waiting thread moves the clock, in real mode on a thread of its own.
void At(uint64_t atMs, std::function<void()> action) {
    Kernel& k = K();
    std::unique_lock lock(k.mutex);
    if (k.isVirtual) {
        k.scheduled.emplace(atMs, std::move(action));
        k.changed.notify_all();
        return;
    }
    uint64_t now = NowLocked(k);
    lock.unlock();
    // A time already past gives a delay of 0 instead of wrapping around in the unsigned
    // subtraction.
    std::thread([delay = atMs > now ? atMs - now : 0, fn = std::move(action)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        fn();
    }).detach();
}

void Participate() {
    // Repeated calls count the thread once. The flag belongs to the calling thread, so it can be
    // read before locking.
    if (participation.on) return;
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    participation.on = true;
    ++k.participants;
}

void Leave() {
    if (!participation.on) return;
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    participation.on = false;
    --k.participants;
    // With one participant fewer, the rest may now all be stuck, and one of them has to wake to
    // move the clock.
    k.changed.notify_all();
}

// The condition is called with the kernel lock held, here and from AllStuck on other threads, so
// it must not call clock functions that lock. Returns true when it held, false when the time ran
// out.
bool WaitUntil(const std::function<bool()>& ready, DWORD timeoutMs) {
    Kernel& k = K();
    // Before the lock, because Participate takes the same mutex.
    if (k.isVirtual) Participate();
    std::unique_lock lock(k.mutex);
    if (ready()) return true;
    if (!k.isVirtual) {
        if (timeoutMs == INFINITE) {
            k.changed.wait(lock, ready);
            return true;
        }
        return k.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // The deadline is absolute: a timeout of 250 begun at 1000 ends at 1250.
    Waiter self{&ready, timeoutMs == INFINITE ? UINT64_MAX : k.virtualNow + timeoutMs};
    k.waiters.push_back(&self);
    auto lastProgress = SteadyClock::now();
    uint64_t seenNow = k.virtualNow;
    bool result = false;
    for (;;) {
        // Tested before the deadline, so a condition that becomes true at the very moment of the
        // timeout counts as met.
        if (ready()) {
            result = true;
            break;
        }
        if (k.virtualNow >= self.deadline) break;
        // Whichever waiter finds everyone stuck moves the clock for all, then starts the loop
        // again, as the new time may be its own deadline.
        if (!k.advancing && AllStuck(k) && AdvanceLocked(k, lock)) continue;
        // The short real-time limit makes each waiter look again without a notification, which
        // also lets the watchdog below be reached.
        k.changed.wait_for(lock, std::chrono::milliseconds(50));
        // Every move of virtual time restarts the watchdog. It needs AllStuck as well as the 60
        // seconds, so a thread that merely computes for long is not taken for a hang.
        if (k.virtualNow != seenNow) {
            seenNow = k.virtualNow;
            lastProgress = SteadyClock::now();
        } else if (SteadyClock::now() - lastProgress > kWatchdog && AllStuck(k)) {
            fprintf(stderr, "virtual clock: every thread waits and nothing is due (hang at %llu ms)\n",
                    static_cast<unsigned long long>(k.virtualNow));
            std::abort();
        }
    }
    // self is about to go out of scope, so its pointer leaves the list while the lock is still
    // held.
    k.waiters.remove(&self);
    k.changed.notify_all();
    return result;
}

// The change is made under the lock that waiters hold while testing, so it cannot fall between a
// failed test and the start of the sleep, where its notification would be lost. It must not call a
// clock function that locks.
void Signal(const std::function<void()>& change) {
    Kernel& k = K();
    std::lock_guard lock(k.mutex);
    change();
    k.changed.notify_all();
}

} // namespace clock

} // namespace sim

// ---- Platform calls -----------------------------------------------------------------------------------

using sim::Kernel;

namespace {

// Once done is set it stays set, and Acquire is not overridden, so every wait on an ended thread
// succeeds, however many there are.
struct Thread : sim::internal::Waitable {
    bool done = false; // under the kernel lock
    DWORD exitCode = STILL_ACTIVE;
    DWORD id = 0;
    bool Signaled() override { return done; }
};

// One counter serves created threads and those that merely ask for their id: 0x100, 0x104 and so
// on. An id of 0 in the thread-local variable means none was given yet.
std::atomic<DWORD> nextThreadId{0x100};
thread_local DWORD currentThreadId = 0;

constexpr int64_t kMsPerDay = 86400000LL;

// Days since 1601-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    namespace chrono = std::chrono;
    constexpr chrono::sys_days kFileTimeEpoch = chrono::year{1601} / chrono::January / 1;
    return (chrono::sys_days{chrono::year{y} / chrono::month{m} / chrono::day{d}} - kFileTimeEpoch).count();
}

void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1601-01-01 to 0000-03-01: 719468 days lie between that date and 1970,
    // 134774 of them after 1601. Years that begin in March have the leap day at their end. Day 0
    // becomes 584694, which is era 4, day 306 of its year, and so 1601-01-01.
    z += 719468 - 134774;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day within the 400-year era, giving a year from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0; each run of five months from there has 153 days.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February end a year that began in March, so they belong to the next calendar
    // year.
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool MsToSystemTime(int64_t ms, SYSTEMTIME* st) {
    // Times before 1601 are refused; the divisions below rely on a value that is not negative.
    if (ms < 0 || st == nullptr) return false;
    int64_t days = ms / kMsPerDay, rest = ms % kMsPerDay;
    int y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    if (y > 30827) return false;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / 3600000);
    st->wMinute = static_cast<WORD>(rest / 60000 % 60);
    st->wSecond = static_cast<WORD>(rest / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(rest % 1000);
    return true;
}

bool SystemTimeToMs(const SYSTEMTIME* st, int64_t* ms) {
    // February has 29 days here; the leap test below refuses the 29th in other years. wDayOfWeek
    // is not looked at.
    static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > monthDays[st->wMonth - 1] || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999)
        return false;
    bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
    if (st->wMonth == 2 && st->wDay == 29 && !leap) return false;
    *ms = DaysFromCivil(st->wYear, st->wMonth, st->wDay) * kMsPerDay + st->wHour * 3600000LL +
          st->wMinute * 60000LL + st->wSecond * 1000LL + st->wMilliseconds;
    return true;
}

int64_t FileTimeMs(const FILETIME* ft) {
    // Dividing while still unsigned brings even the largest FILETIME into the range of int64_t;
    // the part below a millisecond is cut off.
    return static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32 | ft->dwLowDateTime) /
                                10000);
}

FILETIME MsFileTime(int64_t ms) {
    uint64_t t = static_cast<uint64_t>(ms) * 10000;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int64_t TimeZoneMs() {
    Kernel& k = sim::K();
    std::lock_guard lock(k.mutex);
    return k.timeZoneMs;
}

} // namespace

DWORD GetTickCount() {
    // Cut to 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(sim::clock::NowMs());
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0 && !sim::clock::IsVirtual()) {
        std::this_thread::yield();
        return;
    }
    // The condition is never true, so signals meant for others cannot shorten the sleep. With the
    // virtual clock a sleep of 0 comes here too, but its deadline is already reached and no time
    // passes.
    sim::clock::WaitUntil([] { return false; }, milliseconds);
}

void GetLocalTime(LPSYSTEMTIME time) {
    MsToSystemTime(sim::clock::LocalNowMs(), time);
}

BOOL SetLocalTime(const SYSTEMTIME* time) {
    int64_t ms;
    if (!SystemTimeToMs(time, &ms)) return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    sim::clock::SetLocalNowMs(ms);
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME time) {
    FILETIME now = sim::clock::NowFileTime();
    MsToSystemTime(FileTimeMs(&now), time);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, LPFILETIME fileTime) {
    int64_t ms;
    if (fileTime == nullptr || !SystemTimeToMs(time, &ms))
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    *fileTime = MsFileTime(ms);
    // Keep the sub-millisecond part out: SYSTEMTIME has none.
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME time) {
    if (fileTime == nullptr || !MsToSystemTime(FileTimeMs(fileTime), time))
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localTime) {
    if (fileTime == nullptr || localTime == nullptr)
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The offset in units of 100 ns is added modulo 2^64, so a negative one works as well: -60
    // minutes is -36000000000 units, and the wrapped sum is that much smaller. Unlike a way
    // through SYSTEMTIME, this keeps the part below a millisecond.
    uint64_t t = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32 | fileTime->dwLowDateTime) +
                 static_cast<uint64_t>(TimeZoneMs() * 10000);
    *localTime = FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localTime, LPFILETIME fileTime) {
    if (fileTime == nullptr || localTime == nullptr)
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    uint64_t t = (static_cast<uint64_t>(localTime->dwHighDateTime) << 32 | localTime->dwLowDateTime) -
                 static_cast<uint64_t>(TimeZoneMs() * 10000);
    *fileTime = FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    uint64_t x = static_cast<uint64_t>(a->dwHighDateTime) << 32 | a->dwLowDateTime;
    uint64_t y = static_cast<uint64_t>(b->dwHighDateTime) << 32 | b->dwLowDateTime;
    return x < y ? -1 : x > y ? 1 : 0;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD threadId) {
    if (start == nullptr) return sim::internal::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    // Asked before anything is made or counted, so a simulated failure leaves no participant
    // behind to stop the clock.
    if (DWORD e = sim::faults::Check("CreateThread")) return sim::internal::Fail(e, HANDLE(nullptr));
    auto thread = std::make_shared<Thread>();
    thread->id = nextThreadId.fetch_add(4);
    if (threadId) *threadId = thread->id;
    bool counted = sim::clock::IsVirtual();
    if (counted) {
        // Both the creator and the new thread take part before either can wait, so the clock never
        // moves between the thread's creation and its first step.
        sim::clock::Participate();
        Kernel& k = sim::K();
        std::lock_guard lock(k.mutex);
        ++k.participants;
    }
    // The thread's lambda holds its own reference to the object, so the object lasts until the
    // thread ends whatever happens to the handle.
    HANDLE handle = sim::RegisterHandle(thread);
    std::thread([thread, start, parameter, counted] {
        currentThreadId = thread->id;
        // The creator has already counted this thread; setting just the flag keeps a later
        // Participate from counting it again.
        if (counted) sim::participation.on = true;
        DWORD code = start(parameter);
        Kernel& k = sim::K();
        std::lock_guard lock(k.mutex);
        // Exit code, done and the count change under one lock, so a waiter that sees done also
        // sees the code, and the clock cannot move in between. Clearing the flag keeps the
        // Participation destructor from subtracting a second time.
        thread->exitCode = code;
        thread->done = true;
        if (sim::participation.on) {
            sim::participation.on = false;
            --k.participants;
        }
        k.changed.notify_all();
    }).detach();
    return handle;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = sim::Lookup<Thread>(handle);
    if (!thread || exitCode == nullptr) return sim::internal::Fail(ERROR_INVALID_HANDLE, FALSE);
    // Signal serves here for its lock: the ending thread writes the exit code under it.
    sim::clock::Signal([&] { *exitCode = thread->exitCode; });
    return TRUE;
}

DWORD GetCurrentThreadId() {
    if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(4);
    return currentThreadId;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = sim::Lookup<sim::internal::Waitable>(handle);
    if (!object) return sim::internal::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    // The condition may be called repeatedly, and by another thread that checks whether everyone
    // is stuck. This flag makes the object be acquired once, and the id taken here makes the
    // waiting thread its owner, not the one that happens to call.
    bool taken = false;
    const DWORD waiter = GetCurrentThreadId();
    auto ready = [&] {
        if (taken) return true;
        if (!object->SignaledFor(waiter)) return false;
        object->AcquireFor(waiter);
        taken = true;
        return true;
    };
    if (!object->Polled() || sim::clock::IsVirtual())
        return sim::clock::WaitUntil(ready, milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    // Another program signals it without waking this one: look again every 20 ms.
    const uint64_t start = sim::clock::NowMs();
    for (;;) {
        const uint64_t waited = sim::clock::NowMs() - start;
        // What is left of the timeout, so that 50 ms is waited as 20, 20 and 10. The min keeps the
        // subtraction from wrapping when more time has passed than was asked for.
        const uint64_t left =
            milliseconds == INFINITE ? 20 : milliseconds - std::min<uint64_t>(waited, milliseconds);
        if (sim::clock::WaitUntil(ready, static_cast<DWORD>(std::min<uint64_t>(20, left))))
            return WAIT_OBJECT_0;
        // Tested after the wait, so a timeout of 0 still looks at the object once.
        if (milliseconds != INFINITE && sim::clock::NowMs() - start >= milliseconds) return WAIT_TIMEOUT;
    }
}

void NKDbgPrintfW(LPCWSTR format, ...) {
    WCHAR line[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(line, 1024, format, args);
    va_end(args);
    if (n < 0) line[1023] = 0;
    sim::DebugOutput(line);
}

void OutputDebugStringW(LPCWSTR text) {
    if (text) sim::DebugOutput(text);
}
