// Controls: buttons, check and radio boxes, statics and their colours, the progress bar, the list view,
// sub-classing, fonts.
#include "tests/windowing/windowing_fixture.h"

#include <gmock/gmock.h>

namespace vt::test {
namespace {

using ::testing::ElementsAre;

// The order of `checked` must stay the same as that of the id list which the OK branch of the test
// reads; the fifth value is IDC_RADIO_OTHER.
struct TapCase {
    const char* name;
    std::vector<int> taps;
    std::vector<int> checked; // of Check, A, B, C, D afterwards
};

class CheckAndRadioTaps : public WindowingTest, public ::testing::WithParamInterface<TapCase> {};

// The taps are scripted before Run because the modal call returns only when the dialog has ended.
// The last scripted tap, on OK, reads the final states and ends it.
TEST_P(CheckAndRadioTaps, ChangeStateThenNotify) {
    const TapCase& c = GetParam();
    std::vector<int> checkedAtNotify;
    std::vector<int> states;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // Set by the program: no notification.
            CheckDlgButton(dialog, IDC_RADIO_OTHER, BST_CHECKED);
            return TRUE;
        }
        // The state is read inside the notification, which is the only place where "changed first,
        // then notified" can be seen. OK is left out so that the entries line up with c.taps index
        // by index.
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) != IDOK)
            checkedAtNotify.push_back(static_cast<int>(IsDlgButtonChecked(dialog, LOWORD(wParam))));
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
            // The states must be collected before the dialog ends, since its controls are gone
            // once Run returns.
            for (int id : {IDC_CHECK, IDC_RADIO_A, IDC_RADIO_B, IDC_RADIO_C, IDC_RADIO_OTHER})
                states.push_back(static_cast<int>(IsDlgButtonChecked(dialog, id)));
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        return FALSE;
    };
    for (int id : c.taps)
        user.Tap(IDD_CONTROLS, id);
    user.Tap(IDD_CONTROLS, IDOK);
    EXPECT_EQ(Run(IDD_CONTROLS), IDOK);
    EXPECT_EQ(states, c.checked);
    // One command for each tap, in tap order, and then the OK. The check made by the program in
    // WM_INITDIALOG must not appear here.
    std::vector<int> expectedCommands = c.taps;
    expectedCommands.push_back(IDOK);
    EXPECT_EQ(Commands(), expectedCommands);
    // Radio buttons are checked when they notify, also when they already were; the box's new state shows.
    ASSERT_EQ(checkedAtNotify.size(), c.taps.size());
    // The check box is skipped because its state depends on the taps before it: in CheckTwice it
    // reads 1 at the first notification and 0 at the second.
    for (size_t i = 0; i < c.taps.size(); ++i)
        if (c.taps[i] != IDC_CHECK) {
            EXPECT_EQ(checkedAtNotify[i], 1);
        }
}

// In RadioUnchecksItsGroup, IDC_RADIO_OTHER is checked at the start, the first tap checks A, and
// the second checks C and clears A, which leaves {0, 0, 0, 1, 1}. The names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAndRadioTaps,
    ::testing::Values(TapCase{"Nothing", {}, {0, 0, 0, 0, 1}},
                      TapCase{"CheckOnce", {IDC_CHECK}, {1, 0, 0, 0, 1}},
                      TapCase{"CheckTwice", {IDC_CHECK, IDC_CHECK}, {0, 0, 0, 0, 1}},
                      TapCase{"RadioLeavesOtherGroup", {IDC_RADIO_A}, {0, 1, 0, 0, 1}},
                      TapCase{"RadioUnchecksItsGroup", {IDC_RADIO_A, IDC_RADIO_C}, {0, 0, 0, 1, 1}},
                      TapCase{"RadioAgainStaysAndNotifies", {IDC_RADIO_B, IDC_RADIO_B}, {0, 0, 1, 0, 1}},
                      TapCase{"OtherGroupKeepsTheFirst", {IDC_RADIO_B, IDC_RADIO_OTHER}, {0, 0, 1, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The dialog is modeless, so no modal loop runs and the test pumps the queue itself after queuing
// the tap.
TEST_F(WindowingTest, DisabledBoxKeepsItsCheckAndTakesNoTap) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CONTROLS), nullptr, RecordingProc, 0);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(CheckRadioButton(dialog, IDC_RADIO_A, IDC_RADIO_C, IDC_RADIO_B));
    CheckDlgButton(dialog, IDC_CHECK, BST_CHECKED);
    HWND box = GetDlgItem(dialog, IDC_CHECK);
    // EnableWindow returns whether the window was disabled before the call, not whether the call
    // worked. The same call therefore gives FALSE the first time and TRUE the second.
    EXPECT_FALSE(EnableWindow(box, FALSE)) << "it was enabled";
    EXPECT_TRUE(EnableWindow(box, FALSE)) << "it was disabled";
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_CHECK), 1u);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_RADIO_B), 1u);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_RADIO_A), 0u);
    // Input that reaches it anyway (a tap at its place) changes nothing and says nothing.
    sim::ui::QueueTap(box, 2, 2);
    MSG m;
    // PeekMessageW returns false on an empty queue, so the loop ends by itself. Without it the tap
    // would never be delivered and the checks below would hold for the wrong reason.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_CHECK), 1u);
    EXPECT_TRUE(Commands().empty());
    // A disabled control cannot take the focus.
    EXPECT_EQ(SetFocus(box), nullptr);
    EXPECT_NE(GetFocus(), box);
    DestroyWindow(dialog);
}

TEST_F(WindowingTest, StaticsKeepAlignmentTextAndTheColoursTheirParentSets) {
    handle = [&](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        // The message carries the device context in wParam and the control in lParam. Both dialogs
        // of this test share this handler, so the id check keeps the colours off the other
        // statics. The brush is returned directly, as the colour messages require of a dialog
        // procedure.
        if (message == WM_CTLCOLORSTATIC && GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_NOTICE) {
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 0, 0));
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
        }
        return message == WM_INITDIALOG;
    };
    HWND dialog =
        CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_DEFAULT_BY_STYLE), nullptr, RecordingProc, 0);
    HWND controls = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CONTROLS), nullptr, RecordingProc, 0);
    ShowWindow(dialog, SW_SHOW);
    ShowWindow(controls, SW_SHOW);
    HWND notice = GetDlgItem(dialog, IDC_NOTICE);
    SetDlgItemTextW(dialog, IDC_NOTICE, u"赤い注意\r\n二行目");
    // Paints come when the queue is empty, as the loop's idle.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    // Describe is read only after the queue has been drained, because the colours are set while
    // the control paints.
    std::optional<sim::ui::WindowInfo> info = sim::ui::Describe(notice);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text, u"赤い注意\r\n二行目");
    EXPECT_EQ(info->textColor, RGB(255, 0, 0));
    EXPECT_EQ(info->backColor, RGB(255, 255, 255));
    EXPECT_FALSE(sim::ui::Describe(GetDlgItem(controls, IDC_LEFT))->textColor) << "default colours";

    // Alignment is the style's, read as it is now.
    struct Alignment {
        int id;
        DWORD style;
    };
    // The mask isolates the type bits, since the style word also holds the general window bits. A
    // static without a match would show its id in the failure.
    for (Alignment a :
         {Alignment{IDC_LEFT, SS_LEFT}, Alignment{IDC_CENTER, SS_CENTER}, Alignment{IDC_RIGHT, SS_RIGHT}})
        EXPECT_EQ(sim::ui::Describe(GetDlgItem(controls, a.id))->style & SS_TYPEMASK, a.style) << a.id;
    HWND center = GetDlgItem(controls, IDC_CENTER);
    // The old type bits are cleared before the new ones go in. SS_CENTER is 1 and SS_RIGHT is 2,
    // so joining them without clearing would give 3, which is another static type altogether.
    SetWindowLongW(center, GWL_STYLE,
                   (GetWindowLongW(center, GWL_STYLE) & ~LONG_PTR{SS_TYPEMASK}) | SS_RIGHT);
    EXPECT_EQ(sim::ui::Describe(center)->style & SS_TYPEMASK, SS_RIGHT);
    EXPECT_EQ(sim::ui::Describe(GetDlgItem(controls, IDC_GROUP))->style & BS_TYPEMASK, BS_GROUPBOX);
    DestroyWindow(dialog);
    DestroyWindow(controls);
}

// `result` is what the message itself returns, mostly the value from before the change. The last
// three fields are the bar's state after it.
struct ProgressCase {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result;
    int low, high, position;
};

class ProgressBar : public WindowingTest, public ::testing::WithParamInterface<std::vector<ProgressCase>> {};

// The steps run on one bar, each starting from the state the previous one left, so they cannot be
// reordered or removed singly.
TEST_P(ProgressBar, KeepsRangeAndPosition) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CONTROLS), nullptr, RecordingProc, 0);
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    std::optional<sim::ui::WindowInfo> start = sim::ui::Describe(bar);
    EXPECT_EQ(start->rangeLow, 0);
    EXPECT_EQ(start->rangeHigh, 100);
    EXPECT_EQ(start->position, 0);
    for (const ProgressCase& step : GetParam()) {
        EXPECT_EQ(SendMessageW(bar, step.message, step.wParam, step.lParam), step.result) << step.name;
        std::optional<sim::ui::WindowInfo> info = sim::ui::Describe(bar);
        EXPECT_EQ(info->rangeLow, step.low) << step.name;
        EXPECT_EQ(info->rangeHigh, step.high) << step.name;
        EXPECT_EQ(info->position, step.position) << step.name;
    }
    DestroyWindow(dialog);
}

// A trace of the values: 40 is set, then 500 is held at 100 and returns the old 40. The range 0 to
// 37 pulls the position to 37 and returns the old range packed as (0, 100). Setting -5 gives 0 and
// returns 37, and the step of 10 returns 0 and ends at 10.
INSTANTIATE_TEST_SUITE_P(
    Steps, ProgressBar,
    ::testing::Values(std::vector<ProgressCase>{
        {"position", PBM_SETPOS, 40, 0, 0, 0, 100, 40},
        {"above the range is the maximum", PBM_SETPOS, 500, 0, 40, 0, 100, 100},
        {"a smaller range moves the position in", PBM_SETRANGE, 0, MAKELPARAM(0, 37), MAKELPARAM(0, 100), 0,
         37, 37},
        {"the same range again", PBM_SETRANGE, 0, MAKELPARAM(0, 37), MAKELPARAM(0, 37), 0, 37, 37},
        {"reads the position", PBM_GETPOS, 0, 0, 37, 0, 37, 37},
        {"below the range is the minimum", PBM_SETPOS, static_cast<WPARAM>(-5), 0, 37, 0, 37, 0},
        {"a step", PBM_DELTAPOS, 10, 0, 0, 0, 37, 10}}));

// These two are globals because a window procedure is a plain function pointer and cannot capture
// a test's locals. The test must clear the record before it starts.
LRESULT (*listViewProc)(HWND, UINT, WPARAM, LPARAM) = nullptr;
std::vector<UINT> subclassSaw;

// Every message is recorded and then passed on to the procedure that was replaced. The rows and
// columns are kept by that procedure, so a message not forwarded would be lost to the list.
LRESULT SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    subclassSaw.push_back(message);
    return CallWindowProcW(listViewProc, window, message, wParam, lParam);
}

TEST_F(WindowingTest, ListViewRowsColumnsSelectionAndTapsThroughASubclass) {
    subclassSaw.clear();
    HWND list = nullptr;
    handle = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            list = GetDlgItem(dialog, IDC_LIST);
            // SetWindowLongW returns the procedure it replaces, which is what SubclassProc needs
            // for forwarding. From here on, all the messages sent below already run through the
            // subclass.
            listViewProc = reinterpret_cast<WNDPROC>(
                SetWindowLongW(list, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
            // The current extended styles are read and joined with the new one, because a mask of
            // 0 in wParam makes the message replace all of them.
            SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                         SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) | LVS_EX_FULLROWSELECT);
            const char16_t* headings[] = {u"名前", u"状態"};
            for (int i = 0; i < 2; ++i) {
                LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH | LVCF_FMT, LVCFMT_LEFT, i == 0 ? 390 : 130,
                                 const_cast<LPWSTR>(headings[i]),   0,           i};
                EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column)), i);
            }
            const char16_t* names[] = {u"a.BK1", u"b.BK1", u"c.BK1"};
            for (int i = 0; i < 3; ++i) {
                // Each row is inserted at the index after the last, so the returned index equals
                // i.
                LVITEMW item{LVIF_TEXT, i, 0, 0, 0, const_cast<LPWSTR>(names[i]), 0, 0, 0};
                EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)), i);
                // The row goes in wParam and the column in the item's third field. The message
                // does not use the mask, so it stays 0.
                LVITEMW status{0, 0, 1, 0, 0, const_cast<LPWSTR>(u"OK"), 0, 0, 0};
                SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&status));
            }
            // Row 0 starts selected and focused, so the tap on row 2 has something to take away.
            // The state and its mask must both name the bits, as bits outside the mask are left
            // unchanged.
            LVITEMW state{0, 0, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, nullptr,
                          0, 0, 0};
            SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
            return TRUE;
        }
        if (message == WM_COMMAND) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    };
    std::optional<sim::ui::WindowInfo> atTap;
    // The snapshot is taken after the tap but while the list still exists. The dialog is then
    // ended by a posted command, which goes through its own loop and handler.
    user.TapRow(IDD_LIST, IDC_LIST, 2).Do([&] {
        atTap = sim::ui::Describe(list);
        PostMessageW(sim::ui::FrontDialog(), WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(Run(IDD_LIST), IDOK);
    ASSERT_TRUE(atTap);
    ASSERT_EQ(atTap->columns.size(), 2u);
    EXPECT_EQ(atTap->columns[0].text, u"名前");
    EXPECT_EQ(atTap->columns[1].width, 130);
    ASSERT_EQ(atTap->rows.size(), 3u);
    EXPECT_THAT(atTap->rows[1].texts, ElementsAre(u"b.BK1", u"OK"));
    // Pairs of selected and focused for each row: both must have left row 0 and arrived together
    // at row 2.
    std::vector<std::pair<bool, bool>> states;
    for (const sim::ui::ListRowInfo& row : atTap->rows)
        states.push_back({row.selected, row.focused});
    EXPECT_THAT(states, ElementsAre(std::pair{false, false}, std::pair{false, false}, std::pair{true, true}));
    EXPECT_THAT(subclassSaw, ::testing::Contains(WM_LBUTTONDOWN)) << "the tap went through the subclass";
}

TEST_F(WindowingTest, ListViewQueriesOnRowsThatAreGone) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_LIST), nullptr, RecordingProc, 0);
    HWND list = GetDlgItem(dialog, IDC_LIST);
    LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 200, const_cast<LPWSTR>(u"c"), 0, 0};
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    // The same record is used again further down; the row it applies to comes from wParam.
    LVITEMW state{0, 0, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, nullptr, 0, 0, 0};
    EXPECT_FALSE(SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state))) << "empty list";
    // Both rows are inserted at index 0, so y pushes x down and the order becomes y, x.
    for (const char16_t* name : {u"x", u"y"}) {
        LVITEMW item{LVIF_TEXT, 0, 0, 0, 0, const_cast<LPWSTR>(name), 0, 0, 0};
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    // The buffer starts full of z, so a call that wrote nothing could not pass. The 8 in the
    // record is its size with the terminator, and the result 1 counts the single character copied.
    WCHAR text[8] = u"zzzzzzz";
    LVITEMW get{0, 0, 0, 0, 0, text, 8, 0, 0};
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&get)), 1);
    EXPECT_EQ(std::u16string(text), u"y") << "a row inserted at 0 moves the others down";
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
    // A start index of -1 includes row 0 in the search; otherwise the search would begin after the
    // given row.
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 1);
    // The point lies one pixel below the header, which puts it in row 0. The column is 200 wide,
    // so x = 10 hits the cell and x = 300 misses it.
    LVHITTESTINFO hit{{10, sim::ui::Describe(list)->headerHeight + 1}, 0, 0, 0};
    EXPECT_EQ(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), 0);
    hit.pt.x = 300; // beyond the first cell, without full-row selection
    EXPECT_EQ(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), -1);
    // With no rows left, the focus query gives -1. The text query returns 0 and also empties the
    // buffer, so the earlier y is not mistaken for an answer.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), -1);
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&get)), 0);
    EXPECT_EQ(text[0], 0);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(GetParent(header), list);
    EXPECT_EQ(sim::ui::Describe(header)->className, u"SysHeader32");
    DestroyWindow(dialog);
    EXPECT_FALSE(IsWindow(header)) << "children go with their dialog";
}

TEST_F(WindowingTest, FontsAreIdsAndADeletedOneDrawsAsTheSystemFont) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_LIST), nullptr, RecordingProc, 0);
    HWND list = GetDlgItem(dialog, IDC_LIST);
    sim::ui::FontInfo templateFont = sim::ui::Describe(list)->font;
    EXPECT_EQ(templateFont.face, u"ＭＳ ゴシック");
    EXPECT_EQ(templateFont.height, -24);
    // The record is filled from the system font and only three fields are changed, which leaves
    // the rest valid for CreateFontIndirectW. GetObjectW returns the number of bytes written,
    // hence the comparison with the record's size.
    LOGFONTW logFont{};
    ASSERT_EQ(GetObjectW(GetStockObject(SYSTEM_FONT), sizeof logFont, &logFont),
              static_cast<int>(sizeof logFont));
    logFont.lfQuality = CLEARTYPE_QUALITY;
    logFont.lfPitchAndFamily = FIXED_PITCH;
    logFont.lfCharSet = SHIFTJIS_CHARSET;
    HFONT fixed = CreateFontIndirectW(&logFont);
    SendMessageW(list, WM_SETFONT, reinterpret_cast<WPARAM>(fixed), TRUE);
    sim::ui::FontInfo font = sim::ui::Describe(list)->font;
    EXPECT_EQ(font.pitch, FIXED_PITCH);
    EXPECT_EQ(font.charSet, SHIFTJIS_CHARSET);
    EXPECT_EQ(font.quality, CLEARTYPE_QUALITY);
    EXPECT_FALSE(font.system);
    // The list holds only the handle, so deleting the font takes effect on it at once and it falls
    // back to the system font. A font must therefore live as long as the controls that use it.
    EXPECT_TRUE(DeleteObject(fixed));
    EXPECT_TRUE(sim::ui::Describe(list)->font.system);
    // Deleting a stock object reports success and does nothing, which the read after it confirms.
    EXPECT_TRUE(DeleteObject(GetStockObject(SYSTEM_FONT))) << "stock objects stay";
    EXPECT_EQ(GetObjectW(GetStockObject(SYSTEM_FONT), sizeof logFont, &logFont),
              static_cast<int>(sizeof logFont));
    DestroyWindow(dialog);
}

TEST_F(WindowingTest, WindowLongsArePointerSized) {
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MODELESS), nullptr, RecordingProc, 0);
    // The address of a real object is stored so that a slot narrower than a pointer would lose
    // part of it and fail the comparison. The first call returns the previous value, 0.
    static int job;
    LONG_PTR pointer = reinterpret_cast<LONG_PTR>(&job);
    EXPECT_EQ(SetWindowLongW(dialog, GWL_USERDATA, pointer), 0);
    EXPECT_EQ(GetWindowLongW(dialog, GWL_USERDATA), pointer);
    EXPECT_EQ(GetWindowLongW(dialog, DWL_DLGPROC), reinterpret_cast<LONG_PTR>(RecordingProc));
    // 0 is also a legal previous value, so only the last error tells a refused index, or below a
    // destroyed window, from success.
    EXPECT_EQ(SetWindowLongW(dialog, 12345, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DestroyWindow(dialog);
    EXPECT_EQ(GetWindowLongW(dialog, GWL_USERDATA), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

} // namespace
} // namespace vt::test
