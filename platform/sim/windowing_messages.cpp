// Messages: per-thread queues, posting from any thread, sending within a thread, the loops' message
// retrieval (posted messages, then paints, then due timers, then the user agent, then a platform wait),
// dispatching, the dialog keys, and timers on the phone clock.
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <algorithm>

using sim::internal::Fail;

namespace sim::win {

namespace {
// The longest single wait of a started program on the real clock before it looks at the image
// again.
constexpr DWORD kImageRequestPollMs = 100;
}

// Makes the queue on first use, so a message can be queued for a thread that has not yet asked for
// one. The shared pointer stays good after the lock is released.
std::shared_ptr<Queue> QueueOf(DWORD thread) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    std::shared_ptr<Queue>& q = w.queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr p = Find(window);
    // A window being destroyed takes no more messages. No last error is set here.
    if (!p || p->destroying) return false;
    std::shared_ptr<Queue> q = QueueOf(p->thread);
    MSG m{window, message, wParam, lParam, static_cast<DWORD>(sim::clock::NowMs()), {0, 0}};
    // Pushing inside Signal both guards the queue and wakes its thread if that is waiting in
    // NextMessage.
    sim::clock::Signal([&] { q->posted.push_back(m); });
    return true;
}

namespace {

// A null window lets every window through, and also thread messages, whose hwnd is null; a set
// window keeps those out. A range of 0 to 0 means no limit on the message number.
bool InFilter(const MSG& m, HWND filter, UINT first, UINT last) {
    if (filter && m.hwnd != filter) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// A window of the thread that waits for its paint, parents before their children.
HWND NextToPaint(DWORD thread, HWND filter) {
    Windowing& w = W();
    std::lock_guard lock(w.mutex);
    std::function<HWND(HWND)> visit = [&](HWND h) -> HWND {
        WindowPtr p = Find(h);
        // A hidden or dying window ends the search of its whole subtree, so a child is not painted
        // while its parent is hidden.
        if (!p || p->destroying || !(p->style & WS_VISIBLE)) return nullptr;
        // A window that fails the filter is not returned, but its children are still visited, so a
        // filter on a child finds it.
        if (p->needsPaint && (!filter || filter == h)) return h;
        for (HWND child : p->children)
            if (HWND found = visit(child)) return found;
        return nullptr;
    };
    for (HWND top : w.topLevel) {
        WindowPtr p = Find(top);
        // The thread is checked for top-level windows only; children are taken to belong to the
        // same one.
        if (!p || p->thread != thread) continue;
        if (HWND found = visit(top)) return found;
    }
    return nullptr;
}

} // namespace

Next NextMessage(MSG* message, HWND filter, UINT first, UINT last, bool remove, bool wait) {
    DWORD thread = GetCurrentThreadId();
    std::shared_ptr<Queue> q = QueueOf(thread);
    for (;;) {
        bool got = false, quit = false;
        // The search and the removal are one step under the kernel lock, so no post can change the
        // deque in between.
        sim::clock::Signal([&] {
            for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
                if (!InFilter(*it, filter, first, last)) continue;
                *message = *it;
                // Erasing makes the iterator invalid, which is why the scan returns at once.
                if (remove) q->posted.erase(it);
                got = true;
                return;
            }
            // WM_QUIT is held back until no posted message is left, even one the filter skipped. A
            // peek without removal leaves the flag set.
            if (q->posted.empty() && q->quit) {
                quit = true;
                *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, 0, {0, 0}};
                if (remove) q->quit = false;
            }
        });
        if (got) return Next::Got;
        if (quit) return Next::Quit;
        if (HWND paint = NextToPaint(thread, filter)) {
            if (remove)
                if (WindowPtr p = Find(paint)) {
                    std::lock_guard lock(W().mutex);
                    // Cleared when the message is taken, not when painting is done. If it stayed
                    // set, the same WM_PAINT would come back each time and timers would never get
                    // their turn.
                    p->needsPaint = false;
                }
            *message = MSG{paint, WM_PAINT, 0, 0, static_cast<DWORD>(sim::clock::NowMs()), {0, 0}};
            return Next::Got;
        }
        uint64_t now = sim::clock::NowMs();
        uint64_t nextDue = UINT64_MAX;
        bool fired = false;
        sim::clock::Signal([&] {
            Timer* due = nullptr;
            for (Timer& t : q->timers) {
                if (filter && t.window != filter) continue;
                // Picks the timer that has been due longest: at 1000, one due at 900 goes before
                // one due at 950. On a tie the earlier in the list wins.
                if (t.dueMs <= now && (!due || t.dueMs < due->dueMs)) due = &t;
                nextDue = std::min(nextDue, t.dueMs);
            }
            if (!due) return;
            *message = MSG{due->window,
                           WM_TIMER,
                           due->id,
                           reinterpret_cast<LPARAM>(due->procedure),
                           static_cast<DWORD>(now),
                           {0, 0}};
            // Counted from now, not from the missed time, so late ticks do not pile up: a period
            // of 100 due at 900 and taken at 1000 is next due at 1100. The minimum of 1 keeps a
            // zero period from being due again at once.
            if (remove) due->dueMs = now + std::max<UINT>(due->periodMs, 1);
            fired = true;
        });
        if (fired) {
            if (remove) Journal("timer fired", sim::FromUtf8(std::to_string(message->wParam)));
            return Next::Got;
        }
        // A peek leaves here, before the user agent is asked or anything waits.
        if (!wait) return Next::None;
        // Applying requests may have changed what the caller's loop is waiting for, so it gets the
        // chance to test its end.
        if (ApplyImageRequests()) return Next::Interrupted;
        std::shared_ptr<sim::UserAgent> agent = sim::CurrentUserAgent();
        if (agent->Idle()) return Next::Interrupted;
        // No matching timer is due at this point, so nextDue is later than now and the subtraction
        // cannot wrap. The cap keeps a long delay from being cut by the cast or read as INFINITE.
        DWORD timeout = nextDue == UINT64_MAX
                            ? INFINITE
                            : static_cast<DWORD>(std::min<uint64_t>(nextDue - now, 0x7FFFFFFF));
        timeout = std::min(timeout, agent->IdleTimeoutMs());
        // Another program's requests come through the image, not the queue: a program on the image looks
        // for them a few times a second while it waits.
        if (sim::programs::IsStartedProgram() && !sim::clock::IsVirtual())
            timeout = std::min(timeout, kImageRequestPollMs);
        // The condition covers anything posted since the scan above, so that post is not slept
        // through. After a wake or a timeout the loop starts again from the posted messages.
        sim::clock::WaitUntil([&] { return !q->posted.empty() || q->quit; }, timeout);
    }
}

bool RunLoop(const std::function<bool()>& done, HWND dialog) {
    while (!done()) {
        MSG m;
        Next next = NextMessage(&m, nullptr, 0, 0, true, true);
        if (next == Next::Interrupted) continue;
        if (next == Next::Quit) {
            // NextMessage has already cleared the quit flag. Setting it again lets nested loops,
            // such as a popup inside a dialog, end one after another with the same exit code.
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        // An earlier handler may have destroyed the dialog, hence the IsWindow test. A message the
        // dialog used up is neither translated nor dispatched.
        if (dialog && IsWindow(dialog) && IsDialogMessageW(dialog, &m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return true;
}

} // namespace sim::win

using namespace sim::win;

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> q;
    {
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        auto it = w.queues.find(threadId);
        // Unlike QueueOf, this makes no queue: a thread that has none yet is refused.
        if (it == w.queues.end()) return Fail(ERROR_INVALID_THREAD_ID, FALSE);
        q = it->second;
    }
    // With a null hwnd, DispatchMessageW drops the message, so the receiving thread has to act on
    // it in its own loop.
    MSG m{nullptr, message, wParam, lParam, static_cast<DWORD>(sim::clock::NowMs()), {0, 0}};
    sim::clock::Signal([&] { q->posted.push_back(m); });
    return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowPtr p = FindOrFail(window);
    if (!p) return 0;
    // A send is a direct call and so works only on the window's own thread. The 0 returned on
    // failure can also be a real answer; the last error tells them apart.
    if (p->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, LRESULT{0});
    WNDPROC proc;
    {
        std::lock_guard lock(W().mutex);
        // Read under the lock but called without it, as a window procedure may run long or send
        // further messages. `p` keeps the Window object alive even if the procedure destroys the
        // window.
        proc = p->proc;
    }
    return proc ? proc(window, message, wParam, lParam) : 0;
}

void PostQuitMessage(int exitCode) {
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId());
    sim::clock::Signal([&] {
        // A flag, not a queue entry, so messages posted later still come out before WM_QUIT. A
        // second call before it is taken replaces the exit code.
        q->quit = true;
        q->quitCode = exitCode;
    });
}

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    // Errors give -1, which is not FALSE: a caller that tests only for nonzero would go on
    // looping.
    if (!message) return Fail(ERROR_INVALID_PARAMETER, -1);
    if (window && !FindOrFail(window)) return -1;
    for (;;) {
        // Interrupted matches neither test below, so the wait simply starts again.
        Next next = NextMessage(message, window, first, last, true, true);
        if (next == Next::Got) return TRUE;
        if (next == Next::Quit) return FALSE;
    }
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
    if (!message) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Next next = NextMessage(message, window, first, last, (remove & PM_REMOVE) != 0, false);
    // WM_QUIT counts as a message here, so the caller must look at message->message to notice it.
    return next == Next::Got || next == Next::Quit;
}

BOOL TranslateMessage(const MSG* message) {
    if (!message || message->message != WM_KEYDOWN) return FALSE;
    WPARAM key = message->wParam;
    bool character = key == VK_BACK || key == VK_TAB || key == VK_RETURN || key == VK_ESCAPE ||
                     key == VK_SPACE || (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z');
    if (!character || !Find(message->hwnd)) return FALSE;
    // Letter keys arrive as capitals and come out in lower case: 'A' (65) becomes 'a' (97). Digits
    // and control keys keep their value.
    WPARAM ch = (key >= 'A' && key <= 'Z') ? key - 'A' + 'a' : key;
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId());
    MSG m{message->hwnd, WM_CHAR, ch, message->lParam, message->time, message->pt};
    // Put at the front so that the character follows its key press directly, ahead of messages
    // already waiting.
    sim::clock::Signal([&] { q->posted.push_front(m); });
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (!message) return 0;
    // NextMessage puts the timer's procedure in lParam. Such a timer bypasses the window
    // procedure, and this is also how a timer without a window gets through.
    if (message->message == WM_TIMER && message->lParam) {
        auto procedure = reinterpret_cast<TIMERPROC>(message->lParam);
        procedure(message->hwnd, WM_TIMER, message->wParam, static_cast<DWORD>(sim::clock::NowMs()));
        return 0;
    }
    if (!message->hwnd) return 0;
    return SendMessageW(message->hwnd, message->message, message->wParam, message->lParam);
}

// ---- Timers --------------------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC procedure) {
    if (DWORD e = sim::faults::Check("SetTimer")) return Fail(e, UINT_PTR{0});
    DWORD thread = GetCurrentThreadId();
    if (window) {
        WindowPtr p = FindOrFail(window);
        if (!p) return 0;
        // The timer goes into the queue of the window's thread, as that thread's loop is the one
        // that fires it.
        thread = p->thread;
    }
    std::shared_ptr<Queue> q = QueueOf(thread);
    uint64_t due = sim::clock::NowMs() + std::max<UINT>(elapseMs, 1);
    static UINT_PTR nextThreadTimer = 0x7F00;
    sim::clock::Signal([&] {
        // Without a window the caller's id is ignored and a fresh one is made, so each such call
        // adds a new timer.
        if (!window) id = ++nextThreadTimer;
        for (Timer& t : q->timers)
            if (t.window == window && t.id == id) {
                // The same window and id restart the existing timer with the new period and
                // procedure instead of adding a second one.
                t = Timer{window, id, elapseMs, due, procedure};
                return;
            }
        q->timers.push_back(Timer{window, id, elapseMs, due, procedure});
    });
    Journal("timer set", sim::FromUtf8(std::to_string(id) + " " + std::to_string(elapseMs)));
    // A window timer may have the id 0, so success is reported as 1; for a thread timer the caller
    // needs the new id to stop it.
    return window ? 1 : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    DWORD thread = GetCurrentThreadId();
    if (window) {
        WindowPtr p = FindOrFail(window);
        if (!p) return FALSE;
        // A thread timer is looked up in the calling thread's queue, so only the thread that set
        // it can stop it.
        thread = p->thread;
    }
    std::shared_ptr<Queue> q = QueueOf(thread);
    bool found = false;
    sim::clock::Signal([&] {
        found =
            std::erase_if(q->timers, [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
        // A WM_TIMER of it already taken from the queue but not dispatched is the caller's own.
    });
    if (!found) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Journal("timer killed", sim::FromUtf8(std::to_string(id)));
    return TRUE;
}
