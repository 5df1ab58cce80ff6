// The user agents of the phone screen.
//
// The screen agent shows the screen in an SDL window drawn by a host thread of its own, which reads the
// window system's state (never phone code) and turns mouse and keys into input: a tap, a tap-and-hold, a
// key, or a soft key, a menu choice, a box's button or a rotation. Input the window system takes from any
// thread (queued taps and keys, posted commands) goes at once; what must run on the program's own thread
// (soft keys, menus, rotation, boxes) waits there for the thread's next idle point, which comes at least
// every few milliseconds of real time. Closing the window ends every dialog and the message loop.
//
// The publishing agent wraps whichever agent answers: each time the program waits for input and the
// screen differs from the last time, it writes the snapshot under the image's state/screen/ and, when
// asked, a numbered PNG.
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/kernel.h"
#include "platform/windowing.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace sim::screen {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: a button held down for 499 ms is a tap, for 500 ms a tap-and-hold.
constexpr Uint32 kHoldMs = 500;
// Queue() only stores an action and wakes nobody, so this timeout is what limits how long a queued
// action waits for its thread.
constexpr DWORD kPollMs = 20;
constexpr WPARAM kDeviceArrival = 0x8000;
constexpr WPARAM kDeviceRemoved = 0x8004;
constexpr std::u16string_view kHelp =
    u"click: tap   press 0.5 s: tap-and-hold   Backspace: Back   Enter, Esc\n"
    u"F1/F2: soft keys   F3: top-bar OK   F4: help   F5: rotate   F6: card out/in";

// Starts SDL's video for a window a person can see: SDL falls back to drawing off the screen when it finds
// no display, which a screen nobody sees must not pass for (unless SDL_VIDEODRIVER asks for it).
bool OpenVideo(std::string* why) {
    const bool chosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
    // An explicit SDL_VIDEODRIVER skips this check and the one after SDL_Init, so a run that asks
    // for an off-screen driver gets it.
    if (!chosen && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        *why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
        return false;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        *why = SDL_GetError();
        return false;
    }
    // SDL returns null when no driver is active, and a string_view must not be built from null.
    const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (!chosen && (driver == "offscreen" || driver == "dummy")) {
        // Undoes SDL_Init, so a false result leaves no video running; after true, the caller owes
        // the SDL_Quit.
        SDL_Quit();
        *why = "SDL found no display";
        return false;
    }
    return true;
}

// Input waiting for a program thread.
struct Action {
    // Idle() carries out every kind but BoxButton, which stays queued until AnswerMessageBox() on
    // the box's thread takes it.
    enum class Kind { SoftKey, MenuItem, MenuDismiss, Rotate, BoxButton };
    Kind kind;
    DWORD thread = 0; // 0: the program's user-interface thread (the one with the menus)
    HWND window = nullptr;
    int value = 0;
    std::u16string box; // BoxButton: the text of the box answered
};

// Program threads call the public methods while thread_ runs Run(). mutex_ guards the start-up
// result, actions_, menus_ and menuThread_; closeMutex_ guards quitPosted_ and ended_. The atomics
// are read without a lock.
class ScreenAgent : public UserAgent {
  public:
    // The constructing thread becomes the one that takes actions addressed to thread 0, so the
    // agent has to be made on the program's user-interface thread.
    ScreenAgent() { uiThread_ = GetCurrentThreadId(); }
    ~ScreenAgent() override {
        // Run() checks stop_ between rounds, so it has to be set before the join. After a failed
        // Start() the thread has returned but is still joinable, and destroying it unjoined would
        // end the process.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool Start(std::string* why) {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock lock(mutex_);
        // The predicate covers a result that arrives before this wait begins as well as a spurious
        // wake-up.
        started_.wait(lock, [&] { return ready_; });
        if (!error_.empty()) {
            if (why) *why = error_;
            return false;
        }
        return true;
    }

    // Returns 0 while no click for this box is queued. The click is matched by thread and text,
    // and taking it out of the queue keeps it from answering a later box with the same text.
    int AnswerMessageBox(HWND, std::u16string_view text, std::u16string_view, UINT type) override {
        if (closed_) return CloseAnswer(type);
        ShareMenu();
        std::lock_guard lock(mutex_);
        const DWORD me = GetCurrentThreadId();
        for (auto it = actions_.begin(); it != actions_.end(); ++it)
            if (it->kind == Action::Kind::BoxButton && it->thread == me && it->box == text) {
                // The value is copied first because erase() invalidates the iterator.
                int answer = it->value;
                actions_.erase(it);
                return answer;
            }
        return 0;
    }

    // Works in two steps: it picks out this thread's actions under mutex_, then carries them out
    // with the lock released. True means that something was done or that the newest box has an
    // answer waiting.
    bool Idle() override {
        if (closed_) return CloseThread();
        ShareMenu();
        std::vector<Action> mine;
        bool boxAnswered = false;
        {
            const DWORD me = GetCurrentThreadId();
            // This thread's boxes, oldest first: only the newest one's loop is waiting.
            std::vector<std::u16string> open;
            for (const ui::OpenBox& b : ui::Boxes())
                if (b.thread == me) open.push_back(b.text);
            std::lock_guard lock(mutex_);
            for (auto it = actions_.begin(); it != actions_.end();)
                if (it->kind == Action::Kind::BoxButton && it->thread == me) {
                    // A box's loop asks for its answer only when its wait ends: end it. A click on a box
                    // that has closed meanwhile is forgotten.
                    if (!open.empty() && open.back() == it->box) boxAnswered = true;
                    if (std::find(open.begin(), open.end(), it->box) == open.end())
                        it = actions_.erase(it);
                    else
                        ++it;
                } else if (it->kind != Action::Kind::BoxButton &&
                           (it->thread == me || (it->thread == 0 && me == uiThread_))) {
                    mine.push_back(*it);
                    it = actions_.erase(it);
                } else {
                    // Meant for another thread, whose own Idle() will find it here.
                    ++it;
                }
        }
        // mutex_ is free again at this point: it is not recursive, so an action that led back into
        // this agent would otherwise deadlock.
        for (const Action& a : mine)
            switch (a.kind) {
            case Action::Kind::SoftKey:
                ui::PressSoftKey(a.window, a.value);
                break;
            case Action::Kind::MenuItem:
                ui::ChooseMenuItem(static_cast<UINT>(a.value));
                break;
            case Action::Kind::MenuDismiss:
                ui::DismissMenu();
                break;
            case Action::Kind::Rotate:
                ui::Rotate();
                break;
            // Does not occur, since the loop above leaves box clicks out of `mine`; the case only
            // completes the switch.
            case Action::Kind::BoxButton:
                break;
            }
        return !mine.empty() || boxAnswered;
    }

    DWORD IdleTimeoutMs() override { return kPollMs; }
    bool Holding() override { return holding_; }

  private:
    static int CloseAnswer(UINT type) {
        // The low four bits select the button set, the higher ones icon and default button.
        // MB_YESNO | MB_ICONQUESTION is 0x24, which leaves 4, MB_YESNO, and so gives IDNO.
        const UINT buttons = type & 0xF;
        if (buttons == MB_OKCANCEL || buttons == MB_YESNOCANCEL || buttons == MB_RETRYCANCEL) return IDCANCEL;
        if (buttons == MB_YESNO) return IDNO;
        return sim::DefaultButton(type);
    }

    // After the window closed: the thread's dialogs end, its menu closes and its message loop gets
    // WM_QUIT. True while that changed something.
    bool CloseThread() {
        const DWORD me = GetCurrentThreadId();
        bool acted = false;
        std::lock_guard lock(closeMutex_);
        // insert().second is true only the first time, so each thread gets one WM_QUIT. Posting it
        // on every call would make Idle() report a change without end.
        if (quitPosted_.insert(me).second) {
            PostQuitMessage(0);
            acted = true;
        }
        if (ui::DismissMenu()) acted = true;
        // A dialog can still be listed after it was told to end, so ended_ remembers its handle.
        // Dialogs of other threads are left to those threads' own Idle() calls.
        for (const ui::WindowInfo& w : ui::Tree())
            if (w.kind == "dialog" && w.thread == me && ended_.insert(w.handle).second) {
                EndDialog(w.handle, IDCANCEL);
                acted = true;
            }
        return acted;
    }

    // The calling thread's open menu, which only that thread can see, for the drawing thread.
    void ShareMenu() {
        // Read before locking, so that mutex_ is held only for the move into menus_.
        std::vector<ui::MenuItemInfo> menu = ui::OpenMenu();
        POINT at{0, 0};
        ui::OpenMenuPoint(&at.x, &at.y);
        std::lock_guard lock(mutex_);
        // The entry is overwritten even when no menu is open; the empty list is what makes a
        // closed menu disappear from the drawing.
        MenuState& m = menus_[GetCurrentThreadId()];
        m.items = std::move(menu);
        m.at = at;
    }

    Snapshot Current() {
        // Capture() runs on the drawing thread, so the menu is filled in from what the program
        // threads left in menus_. If several have one open, the highest thread id wins, as the map
        // is walked in ascending order.
        Snapshot s = Capture();
        std::lock_guard lock(mutex_);
        for (auto& [thread, m] : menus_)
            if (!m.items.empty()) {
                s.menu = m.items;
                s.menuX = m.at.x;
                s.menuY = m.at.y;
                // Remembered so that a click on the drawn menu goes to the thread that owns it.
                menuThread_ = thread;
            }
        return s;
    }

    void Queue(Action a) {
        std::lock_guard lock(mutex_);
        actions_.push_back(a);
    }

    DWORD ThreadOf(const Snapshot& s, HWND window) {
        // Searches only the snapshot's top level, not the children. A window not found gives 0,
        // which Idle() treats as the user-interface thread.
        for (const ui::WindowInfo& w : s.windows)
            if (w.handle == window) return w.thread;
        return 0;
    }

    void Tap(int x, int y, bool hold) {
        // Looked up in the last drawn frame, so a click means what the person saw, even if the
        // program has changed its windows since.
        const HotSpot* spot = frame_.At(x, y);
        if (!spot) return;
        switch (spot->kind) {
        case HotSpot::Kind::Window: {
            POINT p{x, y};
            // Taps are queued in client coordinates: with a client area starting at (0, 26), a
            // click at (10, 40) becomes (10, 14).
            ScreenToClient(spot->window, &p);
            // Set before the tap is queued, so a thread that picks the tap up at once already
            // reads the right value from Holding().
            holding_ = hold;
            ui::QueueTap(spot->window, p.x, p.y);
            break;
        }
        case HotSpot::Kind::BoxButton:
            // The box's text travels along because AnswerMessageBox() and Idle() recognise the box
            // by it.
            Queue({Action::Kind::BoxButton, spot->thread, nullptr, spot->value, spot->box});
            break;
        case HotSpot::Kind::SoftKey:
            Queue({Action::Kind::SoftKey, ThreadOf(shown_, spot->window), spot->window, spot->value, {}});
            break;
        case HotSpot::Kind::TopBarOk:
            ui::PressTopBarOk();
            break;
        case HotSpot::Kind::MenuItem:
            Queue({Action::Kind::MenuItem, MenuThread(), nullptr, spot->value, {}});
            break;
        case HotSpot::Kind::MenuOutside:
            // With no menu in the last frame there is nothing to dismiss, and the click is
            // dropped.
            if (!shown_.menu.empty()) Queue({Action::Kind::MenuDismiss, MenuThread(), nullptr, 0, {}});
            break;
        }
    }

    DWORD MenuThread() {
        std::lock_guard lock(mutex_);
        return menuThread_;
    }

    void Key(SDL_Keycode key) {
        HWND front = GetForegroundWindow();
        switch (key) {
        case SDLK_BACKSPACE:
        case SDLK_RETURN:
        case SDLK_ESCAPE: {
            const WORD vk = key == SDLK_BACKSPACE ? VK_BACK : key == SDLK_RETURN ? VK_RETURN : VK_ESCAPE;
            // The key goes to the focused child of the foreground window, as last drawn, or to
            // that window itself when no child has the focus. Without a foreground window it is
            // dropped.
            HWND target = front;
            for (const ui::WindowInfo& w : shown_.windows)
                for (const ui::WindowInfo& c : w.children)
                    if (c.focus && w.handle == front) target = c.handle;
            if (target) ui::QueueKey(target, vk);
            break;
        }
        case SDLK_F1:
        case SDLK_F2:
            if (shown_.softKeyOwner)
                Queue({Action::Kind::SoftKey,
                       ThreadOf(shown_, shown_.softKeyOwner),
                       shown_.softKeyOwner,
                       key == SDLK_F1 ? 0 : 1,
                       {}});
            break;
        case SDLK_F3:
            ui::PressTopBarOk();
            break;
        case SDLK_F4:
            ui::Help();
            break;
        case SDLK_F5:
            // Thread 0 leaves the rotation to the user-interface thread's Idle().
            Queue({Action::Kind::Rotate, 0, nullptr, 0, {}});
            break;
        case SDLK_F6:
            // Starts as false, so the first F6 announces a removal, the second an arrival, and so
            // on in turn.
            cardOut_ = !cardOut_;
            ui::BroadcastDeviceChange(cardOut_ ? kDeviceRemoved : kDeviceArrival);
            break;
        default:
            break;
        }
    }

    void Fail(const std::string& why) {
        // Both fields change under one lock, so Start() cannot wake and find ready_ set without
        // the reason. A non-empty error_ is how it recognises failure.
        std::lock_guard lock(mutex_);
        error_ = why;
        ready_ = true;
        started_.notify_all();
    }

    // All SDL calls from start-up to SDL_Quit are made on this thread. Each round of the main loop
    // handles the waiting input, then captures and draws one frame.
    void Run() {
        std::string why;
        if (!OpenVideo(&why)) return Fail("no display: " + why);
        Image help;
        Snapshot s = Current();
        if (!RenderLine(kHelp, s.width, &help, &why)) {
            SDL_Quit();
            return Fail(why);
        }
        const std::string title = "devsim: " + sim::ToUtf8(sim::programs::ModulePath());
        // The window is taller than the phone's screen by the help strip, which is drawn beneath
        // it.
        SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                              s.width, s.height + help.height, 0);
        SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
        if (!renderer) {
            // Covers a failed window as well as a failed renderer; the error text is copied before
            // the clean-up calls can change it.
            std::string error = std::string("no display: ") + SDL_GetError();
            if (window) SDL_DestroyWindow(window);
            SDL_Quit();
            return Fail(error);
        }
        {
            // Start() returns from here on, before the first frame has been drawn.
            std::lock_guard lock(mutex_);
            ready_ = true;
            started_.notify_all();
        }
        SDL_Texture* texture = nullptr;
        int textureW = 0, textureH = 0;
        int downX = 0, downY = 0;
        Uint32 downAt = 0;
        bool down = false;
        while (!stop_) {
            SDL_Event e;
            // Waits up to 30 ms for an event, so a screen without input is still redrawn about 30
            // times a second.
            while (SDL_WaitEventTimeout(&e, 30)) {
                if (e.type == SDL_QUIT ||
                    (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
                    // From now on Idle() and AnswerMessageBox() take their closing paths on the
                    // program's threads, although this thread is about to end.
                    closed_ = true;
                    sim::programs::NoteScreenClosed();
                    stop_ = true;
                    break;
                }
                if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
                    down = true;
                    downX = e.button.x;
                    downY = e.button.y;
                    downAt = SDL_GetTicks();
                } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT && down) {
                    down = false;
                    // The press position counts, not the release: pressing at (10, 10) and letting
                    // go at (50, 50) taps (10, 10). `down` filters out a release whose press was
                    // not seen here.
                    Tap(downX, downY, SDL_GetTicks() - downAt >= kHoldMs);
                } else if (e.type == SDL_KEYDOWN && e.key.repeat == 0) {
                    // Automatic repeats are filtered out, so holding F5 rotates once.
                    Key(e.key.keysym.sym);
                }
                // Goes on to draw once the queue is empty; otherwise each event would start
                // another 30 ms wait before the frame.
                if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) <= 0) break;
            }
            if (stop_) break;
            shown_ = Current();
            if (!Render(shown_, &frame_, &why)) break;
            // The strip's rows are appended to the frame's, so both need the same width; a
            // rotation changes it.
            if (help.width != frame_.image.width) RenderLine(kHelp, frame_.image.width, &help, &why);
            const int w = frame_.image.width, h = frame_.image.height + help.height;
            // A texture's size is fixed when it is made, so a new size needs a new one. The
            // initial zeros make the first round create it.
            if (w != textureW || h != textureH) {
                if (texture) SDL_DestroyTexture(texture);
                texture =
                    SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
                SDL_SetWindowSize(window, w, h);
                textureW = w;
                textureH = h;
            }
            std::vector<Uint32> pixels(frame_.image.pixels.begin(), frame_.image.pixels.end());
            pixels.insert(pixels.end(), help.pixels.begin(), help.pixels.end());
            // The pitch is in bytes, four per pixel: a 240 by 320 frame with a 28-row strip is
            // 83,520 pixels with a pitch of 960.
            SDL_UpdateTexture(texture, nullptr, pixels.data(), w * 4);
            SDL_RenderClear(renderer);
            SDL_RenderCopy(renderer, texture, nullptr, nullptr);
            SDL_RenderPresent(renderer);
            shownOnce_ = true;
        }
        // Released in reverse order of creation, since the texture belongs to the renderer and the
        // renderer to the window.
        if (texture) SDL_DestroyTexture(texture);
        SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(window);
        SDL_Quit();
    }

    struct MenuState {
        std::vector<ui::MenuItemInfo> items;
        POINT at{0, 0};
    };

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    // Means that start-up has finished, with or without success.
    bool ready_ = false;
    std::string error_;
    std::deque<Action> actions_;
    // Keyed by thread id; each thread writes its own entry through ShareMenu().
    std::map<DWORD, MenuState> menus_;
    DWORD menuThread_ = 0;
    DWORD uiThread_ = 0;
    std::atomic<bool> stop_{false}, closed_{false}, holding_{false}, shownOnce_{false};
    std::mutex closeMutex_;
    std::set<DWORD> quitPosted_;
    std::set<HWND> ended_;
    // The drawing thread's own.
    Snapshot shown_;
    Frame frame_;
    bool cardOut_ = false;
};

// Publishes first and asks the inner agent afterwards, so the snapshot shows the screen as it was
// before any waiting input is carried out.
class PublishingAgent : public UserAgent {
  public:
    PublishingAgent(std::shared_ptr<UserAgent> inner, fs::path shots)
        : inner_(std::move(inner)), shots_(std::move(shots)) {}
    // The program ends: nothing of it stays on the screen.
    ~PublishingAgent() override {
        if (!sim::Attached()) return;
        std::error_code ec;
        fs::remove(PublishedSnapshot(sim::ImageRoot(), getpid()), ec);
        // Removes the folder only when it is empty, so it stays while another program's snapshot
        // is in it. Errors go to `ec` and are ignored.
        fs::remove(sim::ImageRoot() / "state" / "screen", ec);
    }

    int AnswerMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption,
                         UINT type) override {
        Publish();
        return inner_->AnswerMessageBox(owner, text, caption, type);
    }
    bool Idle() override {
        Publish();
        return inner_->Idle();
    }
    DWORD IdleTimeoutMs() override { return inner_->IdleTimeoutMs(); }
    bool Holding() override { return inner_->Holding(); }

  private:
    void Publish() {
        Snapshot s = Capture();
        std::string json = ToJson(s);
        // Held to the end, so that threads publishing at once write whole snapshots one after
        // another and the PNG numbers stay in step.
        std::lock_guard lock(mutex_);
        // An unchanged screen yields the same JSON and costs neither a file nor a number.
        if (json == last_) return;
        last_ = json;
        if (sim::Attached()) sim::WriteFileAtomically(PublishedSnapshot(sim::ImageRoot(), getpid()), json);
        if (shots_.empty()) return;
        Frame frame;
        std::string why;
        char name[32];
        // The first picture is 0001.png, the twelfth 0012.png. The number is used up even if
        // drawing then fails.
        std::snprintf(name, sizeof name, "%04d.png", ++count_);
        if (!Render(s, &frame, &why) || !WritePng(frame.image, shots_ / name, &why))
            sim::DebugOutput(sim::FromUtf8("[screen] no screenshot: " + why + "\n"));
    }

    std::shared_ptr<UserAgent> inner_;
    fs::path shots_;
    std::mutex mutex_;
    std::string last_;
    int count_ = 0;
};

} // namespace

fs::path PublishedSnapshot(const fs::path& image, int hostPid) {
    // Named by process, so programs sharing an image do not overwrite each other: image /img and
    // process 4321 give /img/state/screen/4321.json.
    return image / "state" / "screen" / (std::to_string(hostPid) + ".json");
}

bool DisplayAvailable(std::string* why) {
    std::string reason;
    if (!OpenVideo(&reason)) {
        if (why) *why = reason;
        return false;
    }
    // This was only a trial; the screen agent starts SDL again on its own thread.
    SDL_Quit();
    return true;
}

bool InstallAgents(bool screen, const fs::path& shotsDir, std::string* why) {
    if (!shotsDir.empty()) {
        std::error_code ec;
        fs::create_directories(shotsDir, ec);
        // Tests the result rather than create_directories(), which also returns false for a folder
        // that already exists.
        if (!fs::is_directory(shotsDir, ec)) {
            if (why) *why = "cannot make the screenshot folder " + shotsDir.string();
            return false;
        }
        std::string fontProblem;
        // Draws an empty snapshot as a trial, so that a missing font is reported here and not at
        // the first screenshot.
        if (Frame f; !Render(Snapshot{}, &f, &fontProblem)) {
            if (why) *why = fontProblem;
            return false;
        }
    }
    if (screen) {
        auto agent = std::make_shared<ScreenAgent>();
        // On failure the agent set before stays in place.
        if (!agent->Start(why)) return false;
        sim::SetUserAgent(agent);
    }
    if (sim::Attached()) {
        std::error_code ec;
        fs::create_directories(sim::ImageRoot() / "state" / "screen", ec);
    }
    // Has to come last: it wraps whatever agent is current, which is the screen agent if one was
    // just set.
    sim::SetUserAgent(std::make_shared<PublishingAgent>(sim::CurrentUserAgent(), shotsDir));
    return true;
}

} // namespace sim::screen
