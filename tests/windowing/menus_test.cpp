// Menus, soft-key bars, popup menus and the tap-and-hold gesture.
#include "tests/windowing/windowing_fixture.h"

#include <gmock/gmock.h>

namespace vt::test {
namespace {

using ::testing::ElementsAre;

// Here id names a menu bar resource, or a menu when flags holds SHCMBF_HMENU. The bar's handle is
// copied out whatever the result; it stays null if the call fails without setting it.
bool MakeBar(HWND parent, HINSTANCE instance, UINT id, DWORD flags, HWND* bar = nullptr) {
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = parent;
    info.dwFlags = flags;
    info.nToolBarId = id;
    info.hInstRes = instance;
    BOOL ok = SHCreateMenuBar(&info);
    if (bar) *bar = info.hwndMB;
    return ok;
}

TEST_F(WindowingTest, SoftKeysFromAMenuBarResourcePostTheirCommandsAndOpenTheirDropDown) {
    HWND bar = nullptr;
    std::vector<sim::ui::SoftKeyInfo> keys;
    bool commandWhileMenuOpen = false;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        switch (message) {
        case WM_INITDIALOG:
            // The bar is made while the dialog initializes, and keys is a snapshot from that
            // moment, before a drop-down has opened and the handler below has touched its items.
            EXPECT_TRUE(MakeBar(dialog, instance, IDR_BAR, 0, &bar));
            keys = sim::ui::SoftKeys(dialog);
            return TRUE;
        case WM_INITMENUPOPUP:
            // EnableMenuItem returns the item's previous state: 1 is MF_GRAYED and 0 is
            // MF_ENABLED. Both calls set the state the item already has, so the same values must
            // come back at the second opening.
            EXPECT_EQ(EnableMenuItem(reinterpret_cast<HMENU>(wParam), IDM_SECOND, MF_BYCOMMAND | MF_GRAYED),
                      1u)
                << "it was grayed in the resource";
            EXPECT_EQ(EnableMenuItem(reinterpret_cast<HMENU>(wParam), IDM_FIRST, MF_BYCOMMAND | MF_ENABLED),
                      0u);
            return TRUE;
        case WM_COMMAND:
            // A non-empty OpenMenu here would mean that the command arrived before the menu had
            // closed.
            if (!sim::ui::OpenMenu().empty()) commandWhileMenuOpen = true;
            if (LOWORD(wParam) == IDOK) EndDialog(dialog, IDOK);
            return TRUE;
        default:
            return FALSE;
        }
    };
    // Key 0 posts its command at once. Key 1 opens the drop-down twice: the first time an item is
    // chosen, the second time the menu is dismissed. The tap on IDOK then ends the dialog.
    user.SoftKey(0).SoftKey(1).ChooseMenuItem(IDM_FIRST).SoftKey(1).DismissMenu().Tap(IDD_INNER, IDOK);
    EXPECT_EQ(Run(IDD_INNER), IDOK);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, u"窓のテスト");
    EXPECT_EQ(keys[0].command, static_cast<UINT>(IDM_PLAIN_KEY));
    EXPECT_FALSE(keys[0].menu);
    EXPECT_TRUE(keys[1].menu);
    ASSERT_EQ(keys[1].items.size(), 2u);
    EXPECT_TRUE(keys[1].items[1].grayed);
    EXPECT_THAT(Commands(), ElementsAre(IDM_PLAIN_KEY, IDM_FIRST, IDOK)) << "a dismissal posts nothing";
    EXPECT_FALSE(commandWhileMenuOpen) << "the chosen command comes once the menu is gone";
    // One for the opening that ended in a choice and one for the opening that was dismissed.
    EXPECT_EQ(Of(WM_INITMENUPOPUP).size(), 2u);
    EXPECT_FALSE(IsWindow(bar)) << "the bar goes with its parent";
}

TEST_F(WindowingTest, BarFromAMenuTakesInputOnlyWhileItsParentIsEnabled) {
    // A modeless dialog: Run is not used, so the test has to take the posted messages from the
    // queue itself.
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), nullptr, RecordingProc, 0);
    HWND bar = nullptr;
    ASSERT_TRUE(MakeBar(dialog, instance, IDM_BAR, SHCMBF_HMENU, &bar));
    EXPECT_EQ(GetForegroundWindow(), dialog) << "the bar's parent stays in front";
    std::vector<sim::ui::SoftKeyInfo> keys = sim::ui::SoftKeys(dialog);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, u"キャンセル");
    EXPECT_EQ(keys[0].command, static_cast<UINT>(IDCANCEL));
    EXPECT_EQ(keys[1].label, u"メニュー");
    EXPECT_EQ(SendMessageW(bar, SHCMBM_GETSUBMENU, 0, IDM_MENU_KEY), 0) << "no key of that command";
    EnableWindow(dialog, FALSE);
    // The refused press must post nothing either; a stray command would show up as a second
    // IDCANCEL in the list at the end.
    EXPECT_FALSE(sim::ui::PressSoftKey(dialog, 0));
    EnableWindow(dialog, TRUE);
    EXPECT_TRUE(sim::ui::PressSoftKey(dialog, 0));
    // There are two keys, so index 2 is one past the last.
    EXPECT_FALSE(sim::ui::PressSoftKey(dialog, 2));
    MSG m;
    // A key posts its command, so the dialog hears of it only in this loop. PeekMessageW returns
    // FALSE on an empty queue and ends the loop, where GetMessageW would wait.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    EXPECT_THAT(Commands(), ElementsAre(IDCANCEL));
    EXPECT_EQ(sim::ui::Describe(bar)->kind, "soft-key bar");
    DestroyWindow(dialog);
}

// The list's own procedure, saved when HoldMenuProc takes its place. It must be set before
// HoldMenuProc has to pass a message on.
LRESULT (*listProc)(HWND, UINT, WPARAM, LPARAM) = nullptr;
// Written by both the list and its dialog, so one sequence shows how their events interleave.
std::vector<std::string> listEvents;

// As a list whose rows open a menu on tap-and-hold: the gesture decides, the list's own handling of the
// press is not called.
LRESULT HoldMenuProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_LBUTTONDOWN) return CallWindowProcW(listProc, list, message, wParam, lParam);
    // With SHRG_RETURNCMD the gesture comes back as the return value instead of as a notification
    // to the parent. The point is in the list's client coordinates, as the mouse message gives it.
    SHRGINFO gesture{sizeof(SHRGINFO), list, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, SHRG_RETURNCMD};
    if (SHRecognizeGesture(&gesture) != GN_CONTEXTMENU) {
        listEvents.push_back("tap");
        return 0;
    }
    HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDM_POPUP));
    POINT p = gesture.ptDown;
    // TrackPopupMenuEx expects screen coordinates, while ptDown is relative to the list.
    ClientToScreen(list, &p);
    // Returns once the menu is closed. Without TPM_RETURNCMD the choice goes to the list's parent
    // as a posted WM_COMMAND, so "menu closed" is noted before the command.
    TrackPopupMenuEx(GetSubMenu(menu, 0), TPM_LEFTALIGN, p.x, p.y, GetParent(list), nullptr);
    listEvents.push_back("menu closed");
    // Destroying the loaded menu also destroys the submenu that was shown, so this has to wait
    // until the tracking is over.
    DestroyMenu(menu);
    return 1;
}

TEST_F(WindowingTest, HoldOnARowOpensThePopupWhoseChoiceIsPostedToTheDialog) {
    listEvents.clear();
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            HWND list = GetDlgItem(dialog, IDC_LIST);
            // From here on the list's messages go through HoldMenuProc, which passes the two
            // insertions below on to listProc.
            listProc = reinterpret_cast<WNDPROC>(
                SetWindowLongW(list, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(HoldMenuProc)));
            LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 300, const_cast<LPWSTR>(u"c"), 0, 0};
            SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
            LVITEMW item{LVIF_TEXT, 0, 0, 0, 0, const_cast<LPWSTR>(u"row"), 0, 0, 0};
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            return TRUE;
        }
        if (message == WM_COMMAND) {
            listEvents.push_back("command " + std::to_string(LOWORD(wParam)));
            if (LOWORD(wParam) == IDOK) EndDialog(dialog, IDOK);
            return TRUE;
        }
        return FALSE;
    };
    // Three presses on row 0: a hold with a choice, a tap and a hold that is dismissed. The IDOK
    // posted at the end closes the dialog, as nothing else in the script does.
    user.HoldRow(IDD_LIST, IDC_LIST, 0)
        .ChooseMenuItem(IDM_FIRST)
        .TapRow(IDD_LIST, IDC_LIST, 0)
        .HoldRow(IDD_LIST, IDC_LIST, 0)
        .DismissMenu()
        .Do([] { PostMessageW(sim::ui::FrontDialog(), WM_COMMAND, IDOK, 0); });
    EXPECT_EQ(Run(IDD_LIST), IDOK);
    // IDM_FIRST is 3001 and IDOK is 1. The second "menu closed" is followed directly by command 1,
    // so the dismissal posted nothing.
    EXPECT_THAT(listEvents, ElementsAre("menu closed", "command 3001", "tap", "menu closed", "command 1"));
    std::vector<std::u16string> gestures;
    for (const sim::ui::JournalEntry& e : JournalOf("gesture"))
        gestures.push_back(e.detail);
    EXPECT_THAT(gestures, ElementsAre(u"hold", u"tap", u"hold"));
}

TEST_F(WindowingTest, GrayedMenuItemCannotBeChosen) {
    HMENU menu = LoadMenuW(instance, MAKEINTRESOURCEW(IDM_POPUP));
    ASSERT_NE(menu, nullptr);
    HWND owner = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), nullptr, RecordingProc, 0);
    // A user of its own, since the first two steps are meant to fail and their failures are read
    // back from this object.
    ScriptedUser probe;
    probe.ChooseMenuItem(IDM_SECOND).ChooseMenuItem(4242).DismissMenu();
    // The two refused choices leave the menu open, so the dismissal is what lets this call return.
    // It still returns TRUE, because the result does not tell whether an item was chosen.
    EXPECT_TRUE(TrackPopupMenuEx(GetSubMenu(menu, 0), 0, 10, 10, owner, nullptr));
    EXPECT_EQ(probe.Failures().size(), 2u) << probe.Report();
    EXPECT_THAT(probe.Failures().at(0), ::testing::HasSubstr("3002 (grayed)"));
    // The resource has a single popup, at position 0.
    EXPECT_EQ(GetSubMenu(menu, 1), nullptr);
    // An unknown item gives the value -1, seen here unsigned, which cannot be mistaken for a
    // previous state.
    EXPECT_EQ(EnableMenuItem(menu, 4242, MF_GRAYED), 0xFFFFFFFFu);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
    DestroyWindow(owner);
}

// One way of failing to load. The name becomes the test's suffix, so it must be unique and made of
// characters that a test name allows.
struct BadMenu {
    const char* name;
    UINT id;
    DWORD flags; // SHCreateMenuBar's; ~0u: LoadMenuW
    DWORD error;
};

class BadMenus : public WindowingTest, public ::testing::WithParamInterface<BadMenu> {};

TEST_P(BadMenus, FailWithTheLastError) {
    const BadMenu& c = GetParam();
    // Clears any code left by an earlier call, so that the comparison cannot pass by accident.
    SetLastError(0);
    if (c.flags == ~0u) {
        EXPECT_EQ(LoadMenuW(instance, MAKEINTRESOURCEW(c.id)), nullptr);
    } else {
        HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), nullptr, RecordingProc, 0);
        EXPECT_FALSE(MakeBar(dialog, instance, c.id, c.flags));
        // Checked at once and again at the end: neither looking at the keys nor destroying the
        // dialog may overwrite the code.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(sim::ui::SoftKeys(dialog).empty());
        DestroyWindow(dialog);
    }
    EXPECT_EQ(GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadMenus,
    ::testing::Values(BadMenu{"MissingMenu", 999, ~0u, ERROR_RESOURCE_NAME_NOT_FOUND},
                      BadMenu{"DamagedMenu", IDM_DAMAGED, ~0u, ERROR_INVALID_DATA},
                      BadMenu{"MissingBar", 999, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
                      BadMenu{"BarWithAMissingPopup", IDR_BAR_DAMAGED, 0, ERROR_INVALID_DATA},
                      BadMenu{"BarFromADamagedMenu", IDM_DAMAGED, SHCMBF_HMENU, ERROR_INVALID_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vt::test
