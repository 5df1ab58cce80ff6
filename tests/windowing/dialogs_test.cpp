// Dialogs: creation in the platform's order, the modal loop, nested dialogs, the dialog keys, modeless
// dialogs, full-screen shell dialogs and rotation, and templates the platform refuses.
#include "tests/windowing/windowing_fixture.h"

#include <gmock/gmock.h>

namespace vt::test {
namespace {

using ::testing::ElementsAre;

// The handler notes the state at each stage and the checks follow after Run, except for the
// owner's state during the run, which can be seen only inside the handler.
TEST_F(WindowingTest, DialogGetsSizeThenControlsThenInitDialogBeforeItIsShown) {
    HWND owner = CreateWindowExW(0, u"STATIC", u"owner", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    ASSERT_NE(owner, nullptr);
    // The starting values are the opposite of what is expected, so the test also fails when
    // WM_SIZE or WM_INITDIALOG never arrives.
    bool controlsAtSize = true, visibleAtInit = true, ownerEnabledAtInit = false;
    int firstTabStop = 0;
    LPARAM paramAtInit = 0;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        // Only sizes that come before WM_INITDIALOG count here; at later ones the controls exist
        // and would spoil the observation.
        if (message == WM_SIZE && Of(WM_INITDIALOG).empty())
            controlsAtSize = GetDlgItem(dialog, IDOK) != nullptr;
        if (message == WM_INITDIALOG) {
            visibleAtInit = IsWindowVisible(dialog);
            ownerEnabledAtInit = IsWindowEnabled(owner);
            // In WM_INITDIALOG, wParam is the control that is about to get the focus and lParam is
            // the value given to the creating call.
            firstTabStop = GetDlgCtrlID(reinterpret_cast<HWND>(wParam));
            paramAtInit = lParam;
            return TRUE;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
            EXPECT_FALSE(IsWindowEnabled(owner)) << "the owner is disabled while the dialog runs";
            EndDialog(dialog, 42);
            return TRUE;
        }
        return FALSE;
    };
    user.Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS, owner, 0x1234), 42);

    ASSERT_FALSE(Of(WM_SIZE).empty());
    EXPECT_FALSE(controlsAtSize) << "the first WM_SIZE comes before the controls exist";
    EXPECT_FALSE(visibleAtInit);
    EXPECT_TRUE(ownerEnabledAtInit) << "the owner is disabled only once the dialog runs";
    EXPECT_EQ(paramAtInit, 0x1234);
    EXPECT_EQ(firstTabStop, IDOK);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(IsWindow(received.front().window)) << "the dialog is gone when the call returns";

    std::vector<std::string> kinds;
    // Only the dialog entries are kept, so other journal lines cannot disturb the expected order.
    // In the "ended" entry, 42 is the value given to EndDialog.
    for (const sim::ui::JournalEntry& e : sim::ui::Journal())
        if (e.kind.starts_with("dialog")) kinds.push_back(e.kind + " " + sim::ToUtf8(e.detail));
    EXPECT_THAT(kinds, ElementsAre("dialog created 100", "dialog shown 100", "dialog ended 100 42",
                                   "dialog destroyed 100"));
}

TEST_F(WindowingTest, FocusGoesToFirstEnabledTabStopOnlyWhenInitDialogAnswersTrue) {
    for (INT_PTR answer : {TRUE, FALSE}) {
        int focusAfterInit = -1;
        handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
            if (message == WM_INITDIALOG) {
                // OK is disabled inside WM_INITDIALOG, after it was already proposed as the focus,
                // so the first enabled tab stop has to be looked up afterwards.
                EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
                // The command is posted, not sent, so it is handled only after WM_INITDIALOG has
                // returned and the focus has been decided.
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                return answer;
            }
            if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
                // 0 stands for no focus at all, while the -1 set at the start would mean that the
                // command never came.
                focusAfterInit = GetFocus() ? GetDlgCtrlID(GetFocus()) : 0;
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        };
        EXPECT_EQ(Run(IDD_CONTROLS), IDCANCEL);
        if (answer)
            EXPECT_EQ(focusAfterInit, IDCANCEL) << "OK is disabled, Cancel is the next tab stop";
        else
            EXPECT_EQ(focusAfterInit, 0);
    }
}

// The outer dialog's handler does not return from DialogBoxParamW until the inner one ends, so the
// inner loop takes the next tap of the script. Both dialogs share this handler, which tells them
// apart by their template.
TEST_F(WindowingTest, ModalDialogRunsInsideTheHandlingOfATap) {
    INT_PTR innerResult = 0;
    bool outerDisabledInside = false;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) return TRUE;
        if (message != WM_COMMAND) return FALSE;
        if (LOWORD(wParam) == IDC_OPEN) {
            innerResult = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INNER), dialog, RecordingProc, 0);
            return TRUE;
        }
        // Checked while the inner dialog handles its own command, when its owner must still be
        // disabled. The OK of the outer dialog skips this check.
        if (sim::ui::FindDialog(IDD_INNER) == dialog)
            outerDisabledInside = !IsWindowEnabled(GetParent(dialog));
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    };
    // The order matters: the first tap opens the inner dialog, the second closes it with IDCANCEL,
    // and only then can the outer one be tapped again.
    user.Tap(IDD_CONTROLS, IDC_OPEN).Tap(IDD_INNER, IDCANCEL).Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    EXPECT_EQ(innerResult, IDCANCEL);
    EXPECT_TRUE(outerDisabledInside);
    EXPECT_THAT(Commands(), ElementsAre(IDC_OPEN, IDCANCEL, IDOK));
}

TEST_F(WindowingTest, TapOnADialogBehindAModalOneFailsWithTheWindowTree) {
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) return TRUE;
        if (message == WM_COMMAND && LOWORD(wParam) == IDC_OPEN) {
            DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INNER), dialog, RecordingProc, 0);
            return TRUE;
        }
        if (message == WM_COMMAND) EndDialog(dialog, LOWORD(wParam));
        return message == WM_COMMAND;
    };
    ScriptedUser probe; // a user of its own, so the fixture's stays clean
    // Two of these steps must fail: the OK behind the inner dialog, because its window is
    // disabled, and the control 9999, which does not exist. A failed step is noted and the script
    // goes on, so the other OK taps still close first the inner and then the outer dialog.
    probe.Tap(IDD_CONTROLS, IDC_OPEN)
        .Tap(IDD_CONTROLS, IDOK)
        .Tap(IDD_INNER, IDOK)
        .Tap(IDD_CONTROLS, 9999)
        .Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    std::vector<std::string> failures = probe.Failures();
    ASSERT_EQ(failures.size(), 2u) << probe.Report();
    EXPECT_THAT(failures[0], ::testing::HasSubstr("is disabled"));
    EXPECT_THAT(failures[0], ::testing::HasSubstr("dialog 101 \"Inner\"")) << "the dump shows the tree";
    EXPECT_THAT(failures[1], ::testing::HasSubstr("no control 9999"));
    // Three commands from five taps: the failed ones sent nothing.
    EXPECT_THAT(Commands(), ElementsAre(IDC_OPEN, IDOK, IDOK));
}

// A key of 0 means that no key is pressed, and closeMessage posts WM_CLOSE. An empty command list
// means that the input must be dropped.
struct KeyCase {
    const char* name;
    int dialog;
    WORD key;
    bool closeMessage;
    std::vector<int> commands;
};

class DialogKeys : public WindowingTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeys, GiveTheCommandOfTheirButton) {
    const KeyCase& c = GetParam();
    handle = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) return FALSE; // no focus: Enter means the default button
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK && !c.commands.empty() && c.commands[0] != IDOK)
            return TRUE;
        // The commands are recorded but not acted on, so the dialog stays open until the script
        // ends it.
        return FALSE;
    };
    if (c.key) user.Key(c.key);
    if (c.closeMessage) user.Do([] { PostMessageW(sim::ui::FrontDialog(), WM_CLOSE, 0, 0); });
    // Run must return 77, a value no command here uses, which shows that the key or the close
    // message did not end the dialog by itself.
    user.Do([] { EndDialog(sim::ui::FrontDialog(), 77); });
    EXPECT_EQ(Run(c.dialog), 77);
    EXPECT_EQ(Commands(), c.commands);
}

// Each template is tried with Escape and with WM_CLOSE, as both turn into IDCANCEL: it is sent
// even where no Cancel control exists, but not where that control is disabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogKeys,
    ::testing::Values(
        KeyCase{"EnterMeansTheButtonWithTheDefaultStyle", IDD_DEFAULT_BY_STYLE, VK_RETURN, false, {IDC_GO}},
        KeyCase{
            "EscapeWithoutACancelControlStillCancels", IDD_DEFAULT_BY_STYLE, VK_ESCAPE, false, {IDCANCEL}},
        KeyCase{"CloseBecomesCancel", IDD_DEFAULT_BY_STYLE, 0, true, {IDCANCEL}},
        KeyCase{"EscapeIsDroppedWhenCancelIsDisabled", IDD_CANCEL_DISABLED, VK_ESCAPE, false, {}},
        KeyCase{"CloseIsDroppedWhenCancelIsDisabled", IDD_CANCEL_DISABLED, 0, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// EndDialog is called before the modal loop has started. The result 3 must still come back from
// Run, with no "dialog shown" entry and no window left over.
TEST_F(WindowingTest, EndDialogFromInitDialogNeverShowsTheDialog) {
    handle = [&](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) EndDialog(dialog, 3);
        return FALSE;
    };
    EXPECT_EQ(Run(IDD_CONTROLS), 3);
    EXPECT_TRUE(JournalOf("dialog shown").empty());
    EXPECT_TRUE(sim::ui::Tree().empty());
}

TEST_F(WindowingTest, EndDialogOfAnOuterDialogUnwindsBothLoops) {
    HWND outer = nullptr;
    INT_PTR inner = 0;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // `outer` is still null at the first WM_INITDIALOG and set at the second, which is how
            // the shared handler tells the two dialogs apart.
            if (!outer) {
                outer = dialog;
                // Posted, so that the inner dialog is opened from the outer one's running loop and
                // not from inside its initialisation.
                PostMessageW(dialog, WM_COMMAND, IDC_OPEN, 0);
            } else {
                // Ends the inner dialog, then its owner, as a device change does.
                PostMessageW(dialog, WM_DEVICECHANGE, 0, 0);
            }
            return TRUE;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDC_OPEN) {
            // This call returns first, with 1. The outer dialog was already told to end with 16,
            // but its loop can act on that only after this handler has returned.
            inner = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INNER), dialog, RecordingProc, 0);
            return TRUE;
        }
        if (message == WM_DEVICECHANGE) {
            EndDialog(dialog, 1);
            EndDialog(outer, 16);
            return TRUE;
        }
        return FALSE;
    };
    EXPECT_EQ(Run(IDD_CONTROLS), 16);
    EXPECT_EQ(inner, 1);
    EXPECT_TRUE(sim::ui::Tree().empty());
}

// No message loop runs in this test, so everything checked here must happen inside the calls
// themselves.
TEST_F(WindowingTest, ModelessDialogShowsDuringTheCallAndEndDialogOnlyHidesIt) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), nullptr, RecordingProc, 5);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(Of(WM_INITDIALOG).size(), 1u);
    EXPECT_EQ(Of(WM_INITDIALOG)[0].lParam, 5);
    EXPECT_TRUE(IsWindowVisible(dialog));
    WCHAR text[32];
    EXPECT_EQ(GetDlgItemTextW(dialog, IDC_TEXT, text, 32), 7u);
    EXPECT_EQ(std::u16string(text), u"working");
    // For a modeless dialog EndDialog leaves the window alive, so its creator must still call
    // DestroyWindow. A second DestroyWindow fails with the invalid handle error.
    EXPECT_TRUE(EndDialog(dialog, 0));
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_TRUE(DestroyWindow(dialog));
    EXPECT_FALSE(DestroyWindow(dialog));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // The template from LoadResource, built with the indirect call.
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDD_MODELESS), RT_DIALOG);
    HWND again = CreateDialogIndirectParamW(instance, LockResource(LoadResource(instance, found)), nullptr,
                                            RecordingProc, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, dialog) << "handles are never reused";
    EXPECT_EQ(sim::ui::Describe(again)->templateId, IDD_MODELESS);
    DestroyWindow(again);
}

struct BadTemplate {
    const char* name;
    int id;
    DWORD error;
};

class BadTemplates : public WindowingTest, public ::testing::WithParamInterface<BadTemplate> {};

// The modal call reports failure as -1 and the modeless one as null. The last error is reset
// before each, so the second check cannot pass on a code left by the first. No message may have
// reached the dialog procedure by then.
TEST_P(BadTemplates, FailWithTheLastErrorAndLeaveNoWindow) {
    const BadTemplate& c = GetParam();
    SetLastError(0);
    EXPECT_EQ(Run(c.id), -1);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(CreateDialogParamW(instance, MAKEINTRESOURCEW(c.id), nullptr, RecordingProc, 0), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(sim::ui::Tree().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadTemplates,
                         ::testing::Values(BadTemplate{"Missing", 999, ERROR_RESOURCE_NAME_NOT_FOUND},
                                           BadTemplate{"Truncated", IDD_TRUNCATED, ERROR_INVALID_DATA},
                                           BadTemplate{"Extended", IDD_EXTENDED, ERROR_INVALID_DATA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowingTest, DialogUnitsFollowTheTemplateFontAndCentringUsesTheWorkArea) {
    HWND controls = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CONTROLS), nullptr, RecordingProc, 0);
    HWND list = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_LIST), nullptr, RecordingProc, 0);
    HWND centred = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CENTERED), nullptr, RecordingProc, 0);
    // Units scale with each template's font. In the controls dialog 177 units high become 531
    // pixels, 3 per unit; in the list dialog 100 become 275, or 2.75 per unit, and 160 wide become
    // 480.
    RECT r{0, 0, 137, 177};
    ASSERT_TRUE(MapDialogRect(controls, &r));
    EXPECT_EQ(r.right, 480);
    EXPECT_EQ(r.bottom, 531);
    r = RECT{0, 0, 160, 100};
    ASSERT_TRUE(MapDialogRect(list, &r));
    EXPECT_EQ(r.right, 480);
    EXPECT_EQ(r.bottom, 275);
    RECT window;
    GetWindowRect(centred, &window);
    EXPECT_EQ(window.right - window.left, 280);
    EXPECT_EQ(window.left, (480 - 280) / 2);
    // The work area starts at 52 and is 536 high, which is the 640 of the screen less 52 at the
    // top and at the bottom. Horizontally the 280 wide window starts at (480 - 280) / 2 = 100.
    EXPECT_EQ(window.top, 52 + (536 - (window.bottom - window.top)) / 2);
    for (HWND h : {controls, list, centred})
        DestroyWindow(h);
}

TEST_F(WindowingTest, FullScreenDialogSizesAtOnceAndFollowsRotation) {
    std::vector<std::pair<int, bool>> sizes; // width, and whether the screen was landscape then
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // The flags make the shell resize the dialog to the full screen within this call, so
            // one WM_SIZE arrives while WM_INITDIALOG is still being handled.
            SHINITDLGINFO info{SHIDIM_FLAGS, dialog,
                               SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_SIPDOWN};
            EXPECT_TRUE(SHInitDialog(&info));
            return TRUE;
        }
        // The size from before WM_INITDIALOG is left out. The screen metrics are read at the same
        // moment, which shows that they have already turned when the dialog learns its new width.
        if (message == WM_SIZE && !Of(WM_INITDIALOG).empty())
            sizes.push_back({LOWORD(lParam), GetSystemMetrics(SM_CXSCREEN) > GetSystemMetrics(SM_CYSCREEN)});
        if (message == WM_COMMAND) EndDialog(dialog, LOWORD(wParam));
        return message == WM_COMMAND;
    };
    user.Rotate().Rotate().Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    EXPECT_THAT(sizes, ElementsAre(std::pair{480, false}, std::pair{640, true}, std::pair{480, false}));
    // The setting change reaches the dialog before its new size.
    std::vector<UINT> order;
    for (const Received& r : received)
        if (r.message == WM_SETTINGCHANGE || r.message == WM_SIZE) order.push_back(r.message);
    // The first WM_SIZE comes from the creation and the second from SHInitDialog. Each of the two
    // rotations then adds a setting change followed by a size.
    EXPECT_THAT(order, ElementsAre(WM_SIZE, WM_SIZE, WM_SETTINGCHANGE, WM_SIZE, WM_SETTINGCHANGE, WM_SIZE));
}

TEST_F(WindowingTest, ShellInputReachesTheForegroundDialogThroughItsLoop) {
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            SHINITDLGINFO info{SHIDIM_FLAGS, dialog, SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN};
            SHInitDialog(&info);
            return TRUE;
        }
        if (message == WM_HELP) OutputDebugStringW(u"help asked\n");
        // Posting the command puts it behind the message being handled, so WM_DEVICECHANGE is
        // finished before the IDC_OPEN command arrives.
        if (message == WM_DEVICECHANGE) PostMessageW(dialog, WM_COMMAND, IDC_OPEN, 0);
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) EndDialog(dialog, IDOK);
        return message == WM_COMMAND || message == WM_HELP || message == WM_DEVICECHANGE;
    };
    // The OK comes last because it ends the dialog and with it the loop that delivers the other
    // two.
    user.Help().DeviceChange(0x8004).TopBarOk();
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    std::vector<UINT> order;
    // Only these three kinds are kept, as the dialog also receives sizes and other messages whose
    // order is not the subject here.
    for (const Received& r : received)
        if (r.message == WM_HELP || r.message == WM_DEVICECHANGE || r.message == WM_COMMAND)
            order.push_back(r.message);
    EXPECT_THAT(order, ElementsAre(WM_HELP, WM_DEVICECHANGE, WM_COMMAND, WM_COMMAND));
    EXPECT_THAT(Commands(), ElementsAre(IDC_OPEN, IDOK));
    ASSERT_EQ(Of(WM_DEVICECHANGE).size(), 1u);
    EXPECT_EQ(Of(WM_DEVICECHANGE)[0].wParam, 0x8004u);
    std::vector<std::u16string> debug;
    for (const sim::ui::JournalEntry& e : JournalOf("debug"))
        debug.push_back(e.detail);
    EXPECT_THAT(debug, ElementsAre(u"help asked\n")) << "debug lines are journaled with the rest";
    EXPECT_EQ(JournalOf("broadcast").size(), 1u);
}

// Here the window is a plain one without a modal loop, so the test calls the shell helpers itself,
// as a window procedure would on the matching messages.
TEST_F(WindowingTest, MainWindowFollowsTheWorkAreaThroughTheShellsSettingChange) {
    HWND main = CreateWindowExW(0, u"STATIC", u"main", WS_VISIBLE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                nullptr, nullptr, instance, nullptr);
    SHACTIVATEINFO activation{};
    EXPECT_FALSE(SHHandleWMSettingChange(main, 0, 0, &activation)) << "the record's size is not set";
    // The size field marks the record as valid, and the helpers refuse it while it is 0. The same
    // record must then be passed to both of them, as it carries the activation state from one call
    // to the next.
    activation.cbSize = sizeof activation;
    EXPECT_TRUE(SHHandleWMActivate(main, WA_ACTIVE, 0, &activation, 0));
    EXPECT_TRUE(activation.fActive);
    // Rotated directly and not through the scripted user, since no dialog loop is running to play
    // a script.
    sim::ui::Rotate();
    EXPECT_TRUE(SHHandleWMSettingChange(main, 0, 0, &activation));
    RECT r;
    GetWindowRect(main, &r);
    EXPECT_EQ(r.right - r.left, 640);
    // After the turn the screen is 640 by 480. The two strips of 52 stay, which leaves 480 - 104 =
    // 376 for the height.
    EXPECT_EQ(r.bottom - r.top, 480 - 2 * 52);
    DestroyWindow(main);
}

} // namespace
} // namespace vt::test
