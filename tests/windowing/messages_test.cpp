// Windows and messages: classes and creation, posting from any thread, the order a loop takes messages
// in, the quit message, timers on the virtual clock, message boxes from a worker, foreground and beeps.
#include "tests/windowing/windowing_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <set>

namespace vt::test {
namespace {

using ::testing::ElementsAre;

// Each message with the virtual time of its arrival. It outlives a test, so the test that uses it
// clears it first.
std::vector<std::pair<UINT, uint64_t>> mainSaw;

// Runs a window's whole life without a user: WM_CREATE posts WM_USER + 3, which sends WM_CLOSE;
// the default handling of that destroys the window, and WM_DESTROY posts the quit message with
// code 7. Each message is noted before it is acted on, so nested ones come after the one that
// caused them.
LRESULT MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    mainSaw.push_back({message, sim::clock::NowMs()});
    if (message == WM_CREATE) PostMessageW(window, WM_USER + 3, 0, 0);
    if (message == WM_USER + 3) SendMessageW(window, WM_CLOSE, 0, 0);
    if (message == WM_DESTROY) PostQuitMessage(7);
    return DefWindowProcW(window, message, wParam, lParam);
}

// Keeps the order of arrival and any repeats, and drops the other messages, so a test need not
// know everything a window receives.
std::vector<UINT> Messages(const std::vector<std::pair<UINT, uint64_t>>& saw,
                           std::initializer_list<UINT> of) {
    std::vector<UINT> out;
    for (auto [m, at] : saw)
        if (std::find(of.begin(), of.end(), m) != of.end()) out.push_back(m);
    return out;
}

TEST_F(WindowingTest, MainWindowGetsCreateDuringTheCallAndItsPostInTheLoop) {
    mainSaw.clear();
    WNDCLASSW windowClass{CS_HREDRAW | CS_VREDRAW,     MainProc, 0,           0, instance, nullptr, nullptr,
                          GetStockObject(WHITE_BRUSH), nullptr,  u"VANTRELL2"};
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // The second registration is refused with 0 and leaves the first in force: the window below is
    // still created from it.
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // The class was registered in capitals and is asked for in small letters, so the lookup must
    // ignore case.
    HWND window =
        CreateWindowExW(0, u"vantrell2", u"Vantrell Ver.2", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    ASSERT_NE(window, nullptr);
    // The low bit has to be free, because SetForegroundWindow is also called with a handle whose
    // low bit is set.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(window) % 2, 0u) << "window handles are even";
    EXPECT_THAT(Messages(mainSaw, {WM_CREATE, WM_USER + 3}), ElementsAre(WM_CREATE)) << "posted, not sent";
    RECT rect;
    GetWindowRect(window, &rect);
    EXPECT_EQ(rect.top, 52);
    // The default placement leaves 52 pixels above and below on a height of 640, so the window
    // spans 52 to 588.
    EXPECT_EQ(rect.bottom, 640 - 52);
    EXPECT_EQ(FindWindowW(u"VANTRELL2", u"Vantrell Ver.2"), window);
    EXPECT_EQ(GetForegroundWindow(), window);
    MSG m;
    int loops = 0;
    // GetMessageW returns 0 for the quit message and -1 for an error; comparing with > 0 ends the
    // loop on both.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
        ++loops;
    }
    // The message that ended the loop is still in m, and its wParam carries the code given to
    // PostQuitMessage.
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_THAT(Messages(mainSaw, {WM_CREATE, WM_USER + 3, WM_CLOSE, WM_DESTROY}),
                ElementsAre(WM_CREATE, WM_USER + 3, WM_CLOSE, WM_DESTROY));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0)) << "a post to a window that is gone fails";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(FindWindowW(u"VANTRELL2", nullptr), nullptr);
}

TEST_F(WindowingTest, HandlesAreNeverReused) {
    // Each window is destroyed before the next is made, so a handle freed for reuse would soon
    // come round again. The insertion then reports false.
    std::set<uintptr_t> seen;
    for (int i = 0; i < 50; ++i) {
        HWND h = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 10, 10, nullptr, nullptr, instance, nullptr);
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(h)).second);
        DestroyWindow(h);
    }
}

TEST_F(WindowingTest, ClassAndParentFailures) {
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    // A handle that was valid once, which tests more than an invented number: the parent must be
    // checked as alive when the child is created.
    HWND gone = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    DestroyWindow(gone);
    EXPECT_EQ(CreateWindowExW(0, u"BUTTON", u"", WS_CHILD, 0, 0, 1, 1, gone, nullptr, instance, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // Injected failures of the calls a program's start-up and timers depend on.
    sim::faults::FailNth("CreateWindowExW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = u"Faulty";
    // The class data is complete, so the injected fault is the one reason for the refusal.
    sim::faults::FailNth("RegisterClassW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HWND window = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    sim::faults::FailNth("SetTimer", 1, ERROR_NOT_ENOUGH_MEMORY);
    // Zero means failure. KillTimer then finds nothing, which shows that the failed call left no
    // half-made timer behind.
    EXPECT_EQ(SetTimer(window, 3, 750, nullptr), 0u);
    EXPECT_FALSE(KillTimer(window, 3)) << "no timer was set";
    DestroyWindow(window);
}

TEST_F(WindowingTest, PostFromAnotherThreadWakesTheLoopAndSendsStayOnTheirThread) {
    // Atomic, because the worker writes it and the test's thread reads it.
    std::atomic<bool> sendFailed{false};
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            struct Start {
                HWND dialog;
                std::atomic<bool>* sendFailed;
            };
            // Static, since the handler returns long before the worker has finished with the
            // pointer; a local would be gone by then. The flag it points to lives in the test
            // body, which waits in Run for the worker's post.
            static Start start;
            start = {dialog, &sendFailed};
            HANDLE worker = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* s = static_cast<Start*>(p);
                    // Half a second on the virtual clock, in which the dialog's loop is left with
                    // nothing to do. The arrival time of 500 checked at the end comes from here.
                    Sleep(500);
                    *s->sendFailed =
                        SendMessageW(s->dialog, WM_NULL, 0, 0) == 0 && GetLastError() == ERROR_ACCESS_DENIED;
                    // Posted after the flag is stored, so the result is there once the dialog has
                    // ended. The 2 travels as wParam and becomes the return value of Run.
                    PostMessageW(s->dialog, WM_USER, 2, 0);
                    return 0;
                },
                &start, 0, nullptr);
            // Gives up the handle only; the thread runs on.
            CloseHandle(worker);
            return TRUE;
        }
        if (message == WM_USER) {
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        return FALSE;
    };
    programUsesUserRange = true;
    // The script has nothing for the user to do while the worker runs: the loop waits for the post.
    EXPECT_EQ(Run(IDD_CONTROLS), 2);
    EXPECT_TRUE(sendFailed);
    ASSERT_FALSE(Of(WM_USER).empty());
    EXPECT_EQ(Of(WM_USER)[0].atMs, 500u);
}

TEST_F(WindowingTest, TimersFireOnTheVirtualClockOnlyWhenTheQueueIsEmpty) {
    std::vector<std::string> order;
    handle = [&](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
        switch (message) {
        case WM_INITDIALOG:
            SetTimer(dialog, 3, 750, nullptr);
            return TRUE;
        case WM_TIMER:
            order.push_back("timer@" + std::to_string(sim::clock::NowMs()));
            // The count includes the tick being handled, so this is true during the second one, at
            // 1500.
            if (Of(WM_TIMER).size() == 2) {
                // Work that takes longer than the period: the timer waits for the queue to empty, and
                // comes once however many periods passed.
                PostMessageW(dialog, WM_APP, 0, 0);
                // The second post keeps the queue filled when the first piece of work ends at
                // 2500, although the timer has been due since 2250.
                PostMessageW(dialog, WM_APP, 1, 0);
            }
            return TRUE;
        case WM_APP:
            // Moves the virtual clock on by more than one period of 750.
            Sleep(1000);
            order.push_back("work@" + std::to_string(sim::clock::NowMs()));
            return TRUE;
        case WM_COMMAND:
            KillTimer(dialog, 3);
            EndDialog(dialog, IDOK);
            return TRUE;
        default:
            return FALSE;
        }
    };
    user.WaitForTimer(3).WaitForTimer(3).WaitForTimer(3).Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    // The work takes 1500 to 2500 and 2500 to 3500. The ticks due at 2250 and 3000 fall within it,
    // and a single one is delivered at 3500, when the queue is empty.
    EXPECT_THAT(order, ElementsAre("timer@750", "timer@1500", "work@2500", "work@3500", "timer@3500"));
    EXPECT_EQ(JournalOf("timer killed").size(), 1u);
    EXPECT_EQ(JournalOf("timer set").size(), 1u);
}

TEST_F(WindowingTest, KillTimerDropsAPendingTimerAndSettingAgainRestartsIt) {
    HWND window = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    SetTimer(window, 5, 1000, nullptr);
    Sleep(600);
    SetTimer(window, 5, 1000, nullptr); // due at 1600 now
    Sleep(1200);                        // 1800: due
    MSG m;
    // PM_NOREMOVE leaves the timer message pending, so that KillTimer has something to drop. The
    // same look afterwards must find nothing, even though the time had passed.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_TRUE(KillTimer(window, 5));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(KillTimer(window, 5));
    DestroyWindow(window);
}

TEST_F(WindowingTest, MessageBoxFromAWorkerWhileTheInterfaceThreadRunsItsLoop) {
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // Static, so that the thread function can use it without a capture; a lambda that
            // captures does not convert to the function pointer CreateThread needs.
            static HWND target;
            target = dialog;
            CloseHandle(CreateThread(
                nullptr, 0,
                [](LPVOID) -> DWORD {
                    // Shown without an owner, so the dialog stays enabled and its loop keeps
                    // running. The worker waits here until the script answers the box.
                    int answer = MessageBoxW(nullptr, u"ボリュームを開けません", u"\\pim.vol", MB_OK);
                    PostMessageW(target, WM_USER, static_cast<WPARAM>(answer), 0);
                    return 0;
                },
                nullptr, 0, nullptr));
            return TRUE;
        }
        if (message == WM_USER) {
            // The added 100 tells this path from an ordinary close with IDOK: the answer 1 comes
            // out of Run as 101.
            EndDialog(dialog, static_cast<INT_PTR>(wParam) + 100);
            return TRUE;
        }
        return FALSE;
    };
    programUsesUserRange = true;
    user.Expect(BoxMatch::Text(u"ボリュームを開けません").Caption(u"\\pim.vol"), IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK + 100);
    EXPECT_EQ(JournalOf("box shown").size(), 1u);
    EXPECT_EQ(JournalOf("box answered").size(), 1u);
}

TEST_F(WindowingTest, BoxDisablesItsOwnerAndItsLoopRunsTheThreadsTimers) {
    int ticksDuringBox = 0;
    bool ownerDisabled = false;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // Posted, so the box opens from the dialog's running loop and not from within its
            // initialization.
            PostMessageW(dialog, WM_COMMAND, IDC_OPEN, 0);
            return TRUE;
        }
        if (message == WM_TIMER) {
            ++ticksDuringBox;
            // Read during the tick, as the owner is enabled again once the box has been answered.
            ownerDisabled = !IsWindowEnabled(dialog);
            return TRUE;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDC_OPEN) {
            // Set just before the box opens, so a tick can only be delivered by the box's own
            // loop. The script waits for one tick at 5000 ms and then answers, hence the count of
            // 1.
            SetTimer(dialog, 5, 5000, nullptr);
            MessageBeep(MB_ICONQUESTION);
            int answer = MessageBoxW(dialog, u"再起動します", u"Vantrell Ver.2", MB_OK | MB_ICONINFORMATION);
            EndDialog(dialog, answer);
            return TRUE;
        }
        return FALSE;
    };
    user.WaitForTimer(5).Expect(BoxMatch::Text(u"再起動します"), IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    EXPECT_EQ(ticksDuringBox, 1);
    EXPECT_TRUE(ownerDisabled);
    ASSERT_EQ(JournalOf("beep").size(), 1u);
    // The journal gives the beep's type in hexadecimal; MB_ICONQUESTION is 0x20.
    EXPECT_EQ(JournalOf("beep")[0].detail, u"0x20");
    // The first message received went to the dialog, which makes its window the expected owner.
    EXPECT_EQ(user.Shown().at(0).owner, received.front().window);
}

TEST_F(WindowingTest, ForegroundWithTheLowBitReachesTheOwnedDialog) {
    HWND main = CreateWindowExW(0, u"STATIC", u"main", WS_VISIBLE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                nullptr, nullptr, instance, nullptr);
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), main, RecordingProc, 0);
    HWND other = CreateWindowExW(0, u"STATIC", u"other", WS_VISIBLE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                 nullptr, nullptr, instance, nullptr);
    // Created last and visible, so it took the front without being asked to.
    EXPECT_EQ(GetForegroundWindow(), other);
    SetForegroundWindow(main);
    EXPECT_EQ(GetForegroundWindow(), main);
    // Moves the front away from main, so that the next call starts from an unrelated window.
    SetForegroundWindow(other);
    // The plain handle brought main itself forward above; with the low bit set, the same handle
    // brings forward the dialog that main owns.
    SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(main) | 1));
    EXPECT_EQ(GetForegroundWindow(), dialog);
    EXPECT_GE(JournalOf("foreground").size(), 4u);
    for (HWND h : {other, main})
        DestroyWindow(h);
    EXPECT_FALSE(IsWindow(dialog)) << "owned windows go with their owner";
}

TEST_F(WindowingTest, BackKeyBecomesCharacterEightForTheFocusedButton) {
    // Both are static because the replacement procedure below captures nothing. The characters
    // would outlast a repeated run, so they are cleared.
    static std::vector<WPARAM> chars;
    static WNDPROC buttonProc;
    chars.clear();
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            HWND cancel = GetDlgItem(dialog, IDCANCEL);
            // The unary plus turns the lambda into a plain function pointer, which the cast
            // requires. Everything but WM_CHAR goes on to the button's old procedure.
            buttonProc = reinterpret_cast<WNDPROC>(
                SetWindowLongW(cancel, GWL_WNDPROC,
                               reinterpret_cast<LONG_PTR>(+[](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                                   if (m == WM_CHAR) {
                                       chars.push_back(w);
                                       // Closes the dialog by a posted command, so the procedure
                                       // has returned before the dialog goes.
                                       PostMessageW(GetParent(h), WM_COMMAND, IDCANCEL, 0);
                                       return 0;
                                   }
                                   return CallWindowProcW(buttonProc, h, m, w, l);
                               })));
            SetFocus(cancel);
            // FALSE keeps the focus set just above; TRUE would let the dialog give it to its
            // default control, and the key would miss this button.
            return FALSE;
        }
        if (message == WM_COMMAND) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    };
    user.Key(VK_BACK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDCANCEL);
    // The key press reaches the button as WM_CHAR with the backspace character, 8, exactly once.
    EXPECT_THAT(chars, ElementsAre(WPARAM{8}));
}

} // namespace
} // namespace vt::test
