// The phone screen drawn from dialogs built from the programs' own templates: every control's text lies
// inside its rectangle and is not cut off, disabled controls are grey, a tap lands on the control the
// scripted user would tap, and every text of the resources has its glyphs.
#include "platform/shell.h"
#include "platform/sim/screen/fonts.h"
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt::test {
namespace {

using sim::screen::Frame;
using sim::screen::HotSpot;
using sim::screen::Snapshot;
using sim::ui::FontInfo;
using sim::ui::WindowInfo;

// Global hooks that TestDialogProc calls, since a dialog procedure is a plain function and cannot
// carry a test's lambda. Open sets this one before it creates the dialog, because WM_INITDIALOG
// arrives inside CreateDialogParamW.
std::function<void(HWND)> initialise;
// Gets the messages other than WM_INITDIALOG, and what it returns becomes the dialog procedure's
// result. A test that cares about the first paints must set it before Open, which already pumps
// them.
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> extra;

// The lParam of WM_INITDIALOG is the last argument of CreateDialogParamW; Open passes its
// fullScreen flag there, so 1 asks for the full-screen set-up and 0 leaves the template's size.
INT_PTR TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        if (lParam) {
            SHINITDLGINFO info{SHIDIM_FLAGS, dialog, SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_DONEBUTTON};
            SHInitDialog(&info);
        }
        // Runs after SHInitDialog, so the state is put into a dialog that has already been through
        // the full-screen set-up.
        if (initialise) initialise(dialog);
        return TRUE;
    }
    // FALSE leaves the message to the default dialog handling, as it does when a test sets no
    // hook.
    return extra ? extra(dialog, message, wParam, lParam) : FALSE;
}

// Renders a snapshot and fails the test on a render error or a missing glyph, yet still returns
// the frame, because the expectations are not fatal. A test that expects missing glyphs has to
// call Render itself, as CodePointsTheFontLacksAreReported does.
Frame Draw(const Snapshot& s) {
    Frame f;
    std::string why;
    EXPECT_TRUE(sim::screen::Render(s, &f, &why)) << why;
    EXPECT_TRUE(f.missingGlyphs.empty()) << "first missing code point U+" << std::hex
                                         << (f.missingGlyphs.empty() ? 0 : *f.missingGlyphs.begin());
    return f;
}

// Fixture for dialogs built from the real templates. A test opens a dialog with Open, takes a
// Snapshot with Capture, and then works on the snapshot and its rendered frame rather than on the
// live window.
class ScreenTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // The simulated windows are global to the process, so they are reset on both sides of a
        // test, inside the set-up and tear-down of SimTest.
        sim::ui::Reset();
        instance = GetModuleHandleW(nullptr);
    }
    void TearDown() override {
        // The hooks outlive the test body and may hold lambdas that refer to its locals. Clearing
        // them before Reset means that a message sent from here on finds no hook.
        initialise = nullptr;
        extra = nullptr;
        sim::ui::Reset();
        SimTest::TearDown();
    }

    // Creates a modeless dialog, so control comes back to the test, then shows it and pumps the
    // queue so that its paints are done before the caller captures the screen. The init hook stays
    // set until the next Open or TearDown.
    HWND Open(int templateId, bool fullScreen, std::function<void(HWND)> init) {
        initialise = std::move(init);
        HWND dialog =
            CreateDialogParamW(instance, MAKEINTRESOURCEW(templateId), nullptr, TestDialogProc, fullScreen);
        EXPECT_NE(dialog, nullptr);
        ShowWindow(dialog, SW_SHOW);
        Pump();
        return dialog;
    }
    // Runs what is queued (paints among them) until nothing is left.
    static void Pump() {
        // PeekMessageW returns at once when the queue is empty, where GetMessageW would block the
        // test for good.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    HINSTANCE instance = nullptr;
};

// Searches the windows and their children depth first. Handles survive the copying of a snapshot,
// so one taken from the original finds the same control in an edited copy. The pointer leads into
// the given vector and is void once that vector changes; the result is null when nothing matches.
WindowInfo* FindControl(std::vector<WindowInfo>& windows, HWND handle) {
    for (WindowInfo& w : windows) {
        if (w.handle == handle) return &w;
        if (WindowInfo* c = FindControl(w.children, handle)) return c;
    }
    return nullptr;
}

// Right and bottom are exclusive: a box from 10 to 20 holds x = 10 but not x = 20. The box {0, 0,
// 0, 0} therefore holds no pixel.
struct Box {
    int left, top, right, bottom;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};
Box BoxOf(const WindowInfo& w) {
    return {w.left, w.top, w.left + w.width, w.top + w.height};
}

// The pixels where two frames differ, and how many of them lie outside `box`.
struct Difference {
    int count = 0;
    // A part of `count`, not an addition to it.
    int outside = 0;
};
// Walks the size of `a`, so `b` must be at least as large; the callers pass two renderings of the
// same screen. Comparing a frame with one whose text was cleared leaves just the pixels the text
// put there, whatever else is drawn around it.
Difference Compare(const Frame& a, const Frame& b, const Box& box) {
    Difference d;
    for (int y = 0; y < a.image.height; y++)
        for (int x = 0; x < a.image.width; x++)
            if (a.image.At(x, y) != b.image.At(x, y)) {
                d.count++;
                if (!box.Contains(x, y)) d.outside++;
            }
    return d;
}

// Tells whether a control should leave text pixels. Blanks and line breaks alone leave none, so
// such a control would fail the check that something is drawn.
bool HasText(const WindowInfo& w) {
    if (sim::EqualFolded(w.className, u"msctls_progress32")) return false; // its text is never drawn
    for (char16_t c : w.text)
        if (c != u' ' && c != u'\n' && c != u'\r') return true;
    // A list view keeps its texts in rows, so it counts even when its window text is empty.
    return !w.rows.empty();
}

// Empties the strings but keeps the rows, so row bands, selection and frames are still drawn and a
// comparison shows nothing but text. Column headings are left in place and so do not count as a
// difference.
void Blank(WindowInfo& w) {
    w.text.clear();
    for (auto& row : w.rows)
        for (auto& t : row.texts)
            t.clear();
}

// The control alone on a full-screen dialog, at its size or (`grow`) reaching to the screen's corner:
// its text's pixels.
int TextPixelsAlone(const Snapshot& shown, const WindowInfo& control, bool grow) {
    Snapshot alone = shown;
    // Neighbours are removed so that none can cover the control once it grows. The erasing moves
    // elements of the vector, so the pointer to the control is looked up afterwards.
    for (WindowInfo& top : alone.windows)
        std::erase_if(top.children, [&](const WindowInfo& c) { return c.handle != control.handle; });
    WindowInfo* c = FindControl(alone.windows, control.handle);
    for (WindowInfo& top : alone.windows)
        if (FindControl(top.children, control.handle)) {
            // The dialog is stretched over the whole screen so that its own edge cannot cut the
            // text. Positions of controls are screen coordinates, so moving the dialog leaves the
            // control where it was.
            top.left = top.top = 0;
            top.width = shown.width;
            top.height = shown.height;
        }
    if (grow) {
        // A control at left 20 on a 480 wide screen becomes 460 wide. Centred or right-aligned
        // text moves with the new width, which is why the callers compare numbers of pixels and
        // not their places.
        c->width = shown.width - c->left;
        c->height = shown.height - c->top;
    }
    // Copied after the growing, so both snapshots have the same geometry and differ in text alone.
    Snapshot blank = alone;
    Blank(*FindControl(blank.windows, control.handle));
    return Compare(Draw(alone), Draw(blank), {0, 0, 0, 0}).count;
}

// Every visible control with text draws it, only inside its own rectangle, and whole: alone on a larger
// rectangle it draws as many text pixels.
void CheckTextInsideControls(const Snapshot& shown) {
    // This frame is drawn once and compared with a new one per control, in which that control's
    // text is blanked.
    const Frame frame = Draw(shown);
    std::vector<const WindowInfo*> controls;
    for (const WindowInfo& top : shown.windows)
        if (top.visible)
            for (const WindowInfo& c : top.children)
                if (c.visible && c.kind == "control" && HasText(c)) controls.push_back(&c);
    // Without a control to check, the loop below would pass without testing anything.
    ASSERT_FALSE(controls.empty());
    for (const WindowInfo* control : controls) {
        SCOPED_TRACE("control " + std::to_string(control->id) + " \"" + sim::ToUtf8(control->text) + "\"");
        Snapshot blank = shown;
        // Blanking one control leaves its neighbours equal in both frames, so text of an
        // overlapping control is not blamed on this one.
        Blank(*FindControl(blank.windows, control->handle));
        const Box box = BoxOf(*control);
        const Difference drawn = Compare(frame, Draw(blank), box);
        EXPECT_GT(drawn.count, 0) << "no text drawn";
        EXPECT_EQ(drawn.outside, 0) << "text outside the control's rectangle";
        // List views are held to the two checks above and left out of this one and the next; their
        // cells are laid out by column widths, not by the control's rectangle alone.
        if (control->rows.empty()) {
            EXPECT_TRUE(box.left >= 0 && box.top >= 0 && box.right <= shown.width &&
                        box.bottom <= shown.height);
        }
        if (control->rows.empty()) {
            // If a text needs 60 pixels and its control is 40 wide, the grown copy draws the
            // missing part too and the two counts differ.
            EXPECT_EQ(TextPixelsAlone(shown, *control, false), TextPixelsAlone(shown, *control, true))
                << "text cut off";
        }
    }
}

// Every pixel of the control no darker than the disabled grey, or (enabled) some pixel as dark as text.
bool AllGrey(const Frame& f, const WindowInfo& w) {
    // Stops at the first pixel with a channel below 0xA0: 0xA0A0A0 passes, while 0x2F8F3F fails on
    // its red part. A control without area counts as grey.
    for (int y = w.top; y < w.top + w.height; y++)
        for (int x = w.left; x < w.left + w.width; x++) {
            const sim::screen::Color c = f.image.At(x, y);
            if (((c >> 16) & 0xFF) < 0xA0 || ((c >> 8) & 0xFF) < 0xA0 || (c & 0xFF) < 0xA0) return false;
        }
    return true;
}

void SetTexts(HWND dialog, std::initializer_list<std::pair<int, const char16_t*>> texts) {
    for (auto& [id, text] : texts)
        SetDlgItemTextW(dialog, id, text);
}

// The main screen as the program shows it once the size calculation is done.
void MainScreenState(HWND dialog) {
    // Checks the last id given and unchecks the other radio buttons in the range.
    CheckRadioButton(dialog, IDC_ALL_DATA, IDC_SELECTED_DATA, IDC_SELECTED_DATA);
    // Together with the disabled restore button below, this decides how many buttons end up
    // disabled. DisabledControlsAreGreyAndEnabledOnesAreNot expects four, so a change here must be
    // carried over there.
    for (int id : {IDC_CATEGORY_MY_DOCUMENTS, IDC_CATEGORY_PIM, IDC_CATEGORY_SHORT_MAIL})
        EnableWindow(GetDlgItem(dialog, id), TRUE);
    CheckDlgButton(dialog, IDC_CATEGORY_PIM, BST_CHECKED);
    CheckDlgButton(dialog, IDC_CATEGORY_JAVA, BST_CHECKED); // disabled, and still checked
    EnableWindow(GetDlgItem(dialog, IDC_START_RESTORE), FALSE);
    HWND needed = GetDlgItem(dialog, IDC_NEEDED_SIZE);
    // The static types are values in a bit field, not separate flags, so the old one is cleared
    // first. Putting SS_RIGHT (2) on top of SS_CENTER (1) would give 3, which is SS_ICON.
    SetWindowLongW(needed, GWL_STYLE, (GetWindowLongW(needed, GWL_STYLE) & ~SS_TYPEMASK) | SS_RIGHT);
    SetTexts(dialog, {{IDC_NEEDED_SIZE, u"12.3MB"},
                      {IDC_CARD_SPACE, u"空き容量:    \n1.2GB\r\n全体:\n1.9GB"},
                      {IDC_RESTORE_INFO, u"2026/12/21 10:15\n①②③"}});
}

void ProgressState(HWND dialog) {
    SetWindowTextW(dialog, u"バックアップ");
    SetTexts(dialog, {{IDC_PROGRESS_TEXT, u"バックアップ中です。\r\nしばらくお待ちください。"},
                      {IDC_PROGRESS_COUNTERS, u"1234KB\r\n/ 5678KB"}});
    // The range is packed with the minimum in the low word and the maximum in the high word.
    // Position 80 of 200 fills two fifths of the bar, and ProgressFillFollowsThePosition relies on
    // the upper limit of 200.
    SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, 200));
    SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, 80, 0);
}

void ListState(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_BACKUP_LIST);
    // Lets the selection run across both columns instead of the first alone, which the highlight
    // check of the list test needs.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
    const char16_t* headings[] = {u"ファイル名", u"データ情報"};
    // Columns come before the rows, because a text for subitem 1 needs a second column to go into.
    // They are 270 and 180 wide, 450 together.
    for (int i = 0; i < 2; i++) {
        LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH,          0, i == 0 ? 270 : 180,
                         const_cast<LPWSTR>(headings[i]), 0, i};
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    const char16_t* rows[][2] = {
        {u"20261221_1015.BK1", u"①②③④⑤⑥"}, {u"20261220_0930.BK1", u"全て"}, {u"Backup.BK1", u"② ⑤"}};
    for (int i = 0; i < 3; i++) {
        // An inserted item carries the text of column 0; the text of column 1 follows in a second
        // message that reuses the structure with iSubItem set to 1. Inserting at index i keeps the
        // rows in the order of the array.
        LVITEMW item{LVIF_TEXT, i, 0, 0, 0, const_cast<LPWSTR>(rows[i][0]), 0, 0, 0};
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        item.iSubItem = 1;
        item.pszText = const_cast<LPWSTR>(rows[i][1]);
        SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
    }
    LVITEMW state{};
    // The mask names the bits to change and the state gives their new values, so both need the
    // same flags. The message goes to row 1, the row the list test expects to be highlighted.
    state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
}

// One dialog in one screen orientation. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct DialogCase {
    const char* name;
    int templateId;
    bool fullScreen;
    bool landscape;
    void (*state)(HWND);
};

// The main screen and the list have a template for each orientation, while the progress dialog
// uses one template for both and is not stretched to full screen.
const DialogCase kDialogs[] = {
    {"MainScreenPortrait", IDD_MAIN_PORTRAIT, true, false, MainScreenState},
    {"MainScreenLandscape", IDD_MAIN_LANDSCAPE, true, true, MainScreenState},
    {"ProgressPortrait", IDD_PROGRESS, false, false, ProgressState},
    {"ProgressLandscape", IDD_PROGRESS, false, true, ProgressState},
    {"ListPortrait", IDD_LIST_PORTRAIT, true, false, ListState},
    {"ListLandscape", IDD_LIST_LANDSCAPE, true, true, ListState},
};

// Each TEST_P below runs once for each row of kDialogs.
class DialogScreenTest : public ScreenTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(DialogScreenTest, EveryControlDrawsItsWholeTextInsideItsRectangle) {
    // The rotation must come before Open, so that the dialog is created and sized on the 640 wide
    // screen.
    if (GetParam().landscape) sim::ui::Rotate();
    HWND dialog = Open(GetParam().templateId, GetParam().fullScreen, GetParam().state);
    const Snapshot shown = sim::screen::Capture();
    // Makes sure that the orientation asked for is the one tested, as a wrong one could still pass
    // the text checks.
    ASSERT_EQ(shown.width, GetParam().landscape ? 640 : 480);
    // A fatal assertion inside this helper ends the helper but not the test, so the comparison
    // below still runs.
    CheckTextInsideControls(shown);
    // What a running program publishes draws the same screen.
    auto published = sim::screen::FromJson(sim::screen::ToJson(shown));
    ASSERT_TRUE(published);
    // Pixel for pixel equality means that whatever Render reads must survive both ToJson and
    // FromJson. A new field that affects drawing has to be added to both.
    EXPECT_EQ(Draw(*published).image.pixels, Draw(shown).image.pixels);
    DestroyWindow(dialog);
}

TEST_P(DialogScreenTest, TapsLandOnTheControlTheScriptedUserTaps) {
    if (GetParam().landscape) sim::ui::Rotate();
    Open(GetParam().templateId, GetParam().fullScreen, GetParam().state);
    const Snapshot shown = sim::screen::Capture();
    const Frame frame = Draw(shown);
    int checked = 0;
    for (const WindowInfo& top : shown.windows)
        for (const WindowInfo& c : top.children) {
            // A group box is of class BUTTON as well, but it is a frame around other controls and
            // takes no tap. The type has to be masked out and compared whole: BS_GROUPBOX is 7,
            // and its bits overlap those of other button types.
            const bool takesTaps =
                sim::EqualFolded(c.className, u"SysListView32") ||
                (sim::EqualFolded(c.className, u"BUTTON") && (c.style & BS_TYPEMASK) != BS_GROUPBOX);
            if (!c.visible || !takesTaps) continue;
            // Aims below the centre: a control at top 100 with height 40 is tapped at y = 130. A
            // hot spot that covered just the upper half would be caught.
            const HotSpot* spot = frame.At(c.left + c.width / 2, c.top + c.height * 3 / 4);
            ASSERT_NE(spot, nullptr) << "control " << c.id;
            EXPECT_EQ(spot->kind, HotSpot::Kind::Window) << "control " << c.id;
            EXPECT_EQ(spot->window, c.handle) << "control " << c.id;
            checked++;
        }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogScreenTest, ::testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the enabled state twice: the snapshot against the live window, then the drawn pixels
// against the snapshot.
TEST_F(ScreenTest, DisabledControlsAreGreyAndEnabledOnesAreNot) {
    HWND dialog = Open(IDD_MAIN_PORTRAIT, true, MainScreenState);
    const Snapshot shown = sim::screen::Capture();
    const Frame frame = Draw(shown);
    int disabled = 0;
    // The dialog that Open made is taken as the last top window of the snapshot.
    for (const WindowInfo& c : shown.windows.back().children) {
        if (!sim::EqualFolded(c.className, u"BUTTON") || (c.style & BS_TYPEMASK) == BS_GROUPBOX) continue;
        SCOPED_TRACE("control " + std::to_string(c.id));
        EXPECT_EQ(c.enabled, IsWindowEnabled(GetDlgItem(dialog, c.id)) != FALSE);
        // Works in both directions: a disabled button must have no dark pixel, and an enabled one
        // must have at least one.
        EXPECT_EQ(AllGrey(frame, c), !c.enabled);
        disabled += !c.enabled;
    }
    EXPECT_EQ(disabled, 4); // three categories and the restore button
}

TEST_F(ScreenTest, ListDrawsHeaderRowsAndTheSelectedRowAcross) {
    Open(IDD_LIST_PORTRAIT, true, ListState);
    const Snapshot shown = sim::screen::Capture();
    const Frame frame = Draw(shown);
    const WindowInfo* list = nullptr;
    for (const WindowInfo& c : shown.windows.back().children)
        if (c.id == IDC_BACKUP_LIST) list = &c;
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->rowHeight, 0);
    // Row 1 is selected: its band carries the highlight in both columns, the other rows none.
    for (int row = 0; row < 3; row++) {
        // Two pixels below the top edge of the row. With a header of 30 and rows of 28, row 1 is
        // sampled at 30 + 28 + 2 = 60 below the list's top.
        const int y = list->top + list->headerHeight + row * list->rowHeight + 2;
        int highlighted = 0;
        // Counts pixels that are strong in blue and weak in red and are neither background nor
        // text. The two outermost pixels on both sides are left out, and the limit of nine tenths
        // leaves room for glyphs that cross the line.
        for (int x = list->left + 2; x < list->left + list->width - 2; x++)
            highlighted += frame.image.At(x, y) != sim::screen::kBackground &&
                           frame.image.At(x, y) != sim::screen::kText &&
                           (frame.image.At(x, y) & 0xFF) > 0x80 &&
                           ((frame.image.At(x, y) >> 16) & 0xFF) < 0x80;
        if (row == 1)
            EXPECT_GT(highlighted, list->width * 9 / 10);
        else
            EXPECT_EQ(highlighted, 0) << "row " << row;
    }
    // Each row's texts lie in its band.
    for (int row = 0; row < 3; row++) {
        // Clears the texts of this row alone, so a text that strays into a neighbouring band shows
        // up as outside.
        Snapshot blank = shown;
        for (WindowInfo& c : blank.windows.back().children)
            if (c.id == IDC_BACKUP_LIST)
                for (auto& t : c.rows[static_cast<size_t>(row)].texts)
                    t.clear();
        const int top = list->top + list->headerHeight + row * list->rowHeight;
        const Difference d =
            Compare(frame, Draw(blank), {list->left, top, list->left + list->width, top + list->rowHeight});
        EXPECT_GT(d.count, 0) << "row " << row;
        EXPECT_EQ(d.outside, 0) << "row " << row;
    }
}

TEST_F(ScreenTest, ProgressFillFollowsThePosition) {
    Open(IDD_PROGRESS, false, ProgressState); // 80 of 200
    Snapshot shown = sim::screen::Capture();
    // Points into `shown`, so setting the position below changes what the next Draw renders
    // without touching the live progress bar.
    WindowInfo* bar = nullptr;
    for (WindowInfo& c : shown.windows.back().children)
        if (c.id == IDC_PROGRESS_BAR) bar = &c;
    ASSERT_NE(bar, nullptr);
    // 300 lies beyond the range and must draw as a full bar, like 200.
    for (int position : {0, 80, 200, 300}) {
        bar->position = position;
        const Frame frame = Draw(shown);
        int filled = 0;
        for (int x = bar->left; x < bar->left + bar->width; x++)
            filled += frame.image.At(x, bar->top + bar->height / 2) == 0x2F8F3F;
        // The fill has four pixels less than the bar's width to run in. A bar 204 wide has 200, so
        // position 80 fills 80 of them and position 300 fills 200. The tolerance of one pixel
        // takes up rounding.
        const int inner = bar->width - 4;
        EXPECT_NEAR(filled, inner * std::min(position, 200) / 200, 1) << "position " << position;
    }
}

TEST_F(ScreenTest, StaticColoursTheDialogReturnsAreDrawn) {
    // Set before Open, because the dialog is asked for its colours while it paints. wParam is the
    // device context to colour and lParam the static that is about to be drawn; other statics get
    // FALSE and keep their default colours.
    extra = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        if (message != WM_CTLCOLORSTATIC ||
            GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) != IDC_CONFIRM_NOTICE)
            return FALSE;
        SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 0, 0));
        SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        // For this message a dialog procedure returns the background brush itself as its result. A
        // stock brush does not have to be deleted.
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    };
    Open(IDD_CONFIRM, false, [](HWND dialog) {
        SetTexts(dialog, {{IDC_CONFIRM_TEXT, u"バックアップを開始します。\nよろしいですか？"},
                          {IDC_CONFIRM_NOTICE, u"※ 作業中は電源を切らないでください。"}});
    });
    Pump();
    const Snapshot shown = sim::screen::Capture();
    const Frame frame = Draw(shown);
    const WindowInfo *notice = nullptr, *text = nullptr;
    for (const WindowInfo& c : shown.windows.back().children) {
        if (c.id == IDC_CONFIRM_NOTICE) notice = &c;
        if (c.id == IDC_CONFIRM_TEXT) text = &c;
    }
    ASSERT_TRUE(notice && text);
    ASSERT_TRUE(notice->textColor && notice->backColor);
    EXPECT_FALSE(text->textColor);
    auto count = [&](const Box& b, sim::screen::Color color) {
        int n = 0;
        for (int y = b.top; y < b.bottom; y++)
            for (int x = b.left; x < b.right; x++)
                n += frame.image.At(x, y) == color;
        return n;
    };
    // A COLORREF keeps red in its low byte, so RGB(255, 0, 0) is 0x0000FF. The frame's colours
    // keep red in the high byte, so the same red is 0xFF0000 here.
    EXPECT_GT(count(BoxOf(*notice), 0xFF0000), 20);
    // The text's part above the notice (which lies over it) is black on white.
    const Box above{text->left, text->top, text->left + text->width, notice->top};
    EXPECT_EQ(count(above, 0xFF0000), 0);
    EXPECT_GT(count(above, sim::screen::kText), 20);
}

// An agent that looks at the screen while a box or a menu is open, then answers.
struct LookingAgent : sim::UserAgent {
    // Stays empty when the agent was not asked or saw no menu, so tests check it before they read
    // it. It holds the screen after the box or menu is gone.
    std::optional<Snapshot> seen;
    int AnswerMessageBox(HWND, std::u16string_view, std::u16string_view, UINT) override {
        // The box exists just while MessageBoxW is running, so the capture has to happen in here,
        // before the answer closes it.
        seen = sim::screen::Capture();
        return IDNO;
    }
    bool Idle() override {
        // Reports that nothing was done as long as no menu is open. Once there is one, it is
        // captured first and dismissed afterwards, which lets TrackPopupMenuEx return to the test.
        if (sim::ui::OpenMenu().empty()) return false;
        seen = sim::screen::Capture();
        return sim::ui::DismissMenu();
    }
};

// Looks at the low byte alone, which is the blue part. That is enough to tell dark label pixels
// from a light background.
int DarkPixels(const Frame& f, const HotSpot& s) {
    int dark = 0;
    for (int y = s.top; y < s.bottom; y++)
        for (int x = s.left; x < s.right; x++)
            dark += (f.image.At(x, y) & 0xFF) < 0x60;
    return dark;
}

TEST_F(ScreenTest, MessageBoxShowsItsTextAndTakesTapsOnlyOnItsButtons) {
    for (bool landscape : {false, true}) {
        // Turns the screen for the second pass; the first runs in portrait.
        if (landscape) sim::ui::Rotate();
        HWND dialog = Open(IDD_MAIN_PORTRAIT, true, MainScreenState);
        auto agent = std::make_shared<LookingAgent>();
        sim::SetUserAgent(agent);
        // Does not return until the agent has answered, so the snapshot is ready in the agent
        // afterwards.
        EXPECT_EQ(MessageBoxW(dialog, u"選択したバックアップデータを削除しますか？\n20261221_1015.BK1",
                              u"Vantrell2", MB_YESNO | MB_ICONQUESTION),
                  IDNO);
        // Taken out before the fatal assertions, so that one of them leaving the test does not
        // leave the agent installed.
        sim::SetUserAgent(nullptr);
        ASSERT_TRUE(agent->seen);
        ASSERT_EQ(agent->seen->boxes.size(), 1u);
        const Frame frame = Draw(*agent->seen);
        std::vector<std::pair<int, int>> buttons; // left edge, id
        for (const HotSpot& s : frame.spots)
            if (s.kind == HotSpot::Kind::BoxButton) {
                buttons.emplace_back(s.left, s.value);
                EXPECT_EQ(s.box, agent->seen->boxes[0].text) << "the box a button answers";
                EXPECT_GT(DarkPixels(frame, s), 20) << "button " << s.value << " has no label";
                EXPECT_TRUE(s.left >= 0 && s.right <= agent->seen->width && s.bottom <= agent->seen->height);
                // A tap on the button's centre lands on the button, not on what blocks the rest.
                const HotSpot* tapped = frame.At((s.left + s.right) / 2, (s.top + s.bottom) / 2);
                ASSERT_NE(tapped, nullptr);
                EXPECT_EQ(tapped->kind, HotSpot::Kind::BoxButton) << "button " << s.value;
                EXPECT_EQ(tapped->value, s.value);
            }
        // Sorts by left edge, so the check of Yes before No is about their places on the screen
        // and not about the order of the hot spots.
        std::sort(buttons.begin(), buttons.end());
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0].second, IDYES);
        EXPECT_EQ(buttons[1].second, IDNO);
        // The dialog under the box takes no tap.
        const HotSpot* under = frame.At(agent->seen->width / 2, 60);
        ASSERT_NE(under, nullptr);
        EXPECT_NE(under->kind, HotSpot::Kind::Window);
        // Gone before the next pass, which opens its own dialog on the rotated screen.
        DestroyWindow(dialog);
    }
}

TEST_F(ScreenTest, PopupMenuAppearsAtItsPointWithItsItems) {
    HWND dialog = Open(IDD_LIST_PORTRAIT, true, ListState);
    HMENU menu = LoadMenuW(instance, MAKEINTRESOURCEW(IDM_LIST_POPUP));
    ASSERT_NE(menu, nullptr);
    auto agent = std::make_shared<LookingAgent>();
    sim::SetUserAgent(agent);
    // A menu resource has a bar as its top level, so the popup to track is its first submenu. The
    // call lasts until the agent's Idle dismisses the menu.
    TrackPopupMenuEx(GetSubMenu(menu, 0), 0, 200, 300, dialog, nullptr);
    sim::SetUserAgent(nullptr);
    DestroyMenu(menu);
    ASSERT_TRUE(agent->seen);
    ASSERT_FALSE(agent->seen->menu.empty());
    const Frame frame = Draw(*agent->seen);
    std::vector<int> commands;
    for (const HotSpot& s : frame.spots)
        if (s.kind == HotSpot::Kind::MenuItem) {
            commands.push_back(s.value);
            // The items start two pixels to the right of x = 200, where the menu is opened.
            EXPECT_EQ(s.left, 202) << "the menu starts at its point";
            EXPECT_GE(s.top, 300);
            EXPECT_GT(DarkPixels(frame, s), 20) << "item " << s.value << " has no text";
        }
    // Greyed items and those that open a submenu must offer no tap. The comparison covers the
    // order of the items too.
    std::vector<int> expected;
    for (const auto& item : agent->seen->menu)
        if (!item.grayed && !item.popup) expected.push_back(static_cast<int>(item.command));
    EXPECT_EQ(commands, expected);
    // The first spot is the menu's; elsewhere a tap closes the menu.
    EXPECT_EQ(frame.spots.front().kind, HotSpot::Kind::MenuItem);
    EXPECT_EQ(frame.At(10, 10)->kind, HotSpot::Kind::MenuOutside);
}

TEST_F(ScreenTest, FixedFaceCircledDigitIsTwoBlanksWide) {
    std::string why;
    sim::screen::Fonts* fonts = sim::screen::Fonts::Get(&why);
    ASSERT_NE(fonts, nullptr) << why;
    // Held for the whole loop, as GlyphOf is called on fonts that are shared.
    std::lock_guard lock(fonts->mutex);
    for (int pixels : {22, 24})
        EXPECT_EQ(fonts->GlyphOf(true, pixels, U'①').advance, 2 * fonts->GlyphOf(true, pixels, U' ').advance);
}

// A lone static on a full-screen dialog.
Snapshot OneStatic(std::u16string text, DWORD style) {
    // Builds the snapshot by hand, without a live window, so that a text rule can be tested apart
    // from any template. Callers adjust the control through windows[0].children[0].
    WindowInfo dialog;
    dialog.kind = "dialog";
    dialog.visible = true;
    dialog.top = sim::ui::kBarHeight;
    dialog.width = 480;
    dialog.height = 536;
    WindowInfo control;
    control.kind = "control";
    control.className = u"STATIC";
    control.visible = control.enabled = true;
    control.style = style;
    control.left = 20;
    control.top = 100;
    control.width = 300;
    control.height = 200;
    // A negative height gives the character height in pixels, without the extra leading of the
    // line.
    control.font.height = -24;
    control.text = std::move(text);
    // Copies the control, so its fields must be complete by now.
    dialog.children = {control};
    Snapshot s;
    s.windows = {dialog};
    return s;
}

// Unlike Draw, it does not object to missing glyphs; it serves comparisons of whole screens.
std::vector<sim::screen::Color> Pixels(const Snapshot& s) {
    Frame f;
    std::string why;
    EXPECT_TRUE(sim::screen::Render(s, &f, &why)) << why;
    return f.image.pixels;
}

TEST_F(ScreenTest, EveryTextOfTheResourcesHasItsGlyphs) {
    for (const FontInfo& font : {FontInfo{u"System", -24, 400, 2, 128, 0, true},
                                 FontInfo{u"ＭＳ ゴシック", -22, 400, 1, 128, 5, false}}) {
        int strings = 0;
        // String ids have 16 bits, so trying them all finds strings without a list to maintain.
        for (UINT id = 0; id < 0x10000; id++) {
            LPCWSTR found = nullptr;
            // With a buffer size of 0, LoadStringW stores a pointer to the resource itself and
            // returns its length. That text is not null-terminated, so the copy below is made with
            // the length.
            int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&found), 0);
            if (length <= 0) continue;
            Snapshot s = OneStatic(std::u16string(found, static_cast<size_t>(length)), SS_LEFT);
            s.windows[0].children[0].font = font;
            Draw(s); // fails on a missing glyph
            strings++;
        }
        // Guards against a pass in which the resources were not found and nothing was drawn.
        EXPECT_GT(strings, 50);
    }
}

// Each case draws two statics and says whether their pixels must be identical. A rule about a
// difference needs `same` false, which shows that the style or character has an effect at all.
TEST_F(ScreenTest, StaticTextRules) {
    struct Case {
        const char* rule;
        const char16_t* a;
        DWORD styleA;
        const char16_t* b;
        DWORD styleB;
        bool same;
    };
    // The ampersand case gives its second text SS_NOPREFIX, because a single & would otherwise be
    // taken as the mark that underlines the B.
    const Case cases[] = {
        {"\\r\\n breaks as \\n does", u"空き容量:\r\n1.2GB", SS_LEFT, u"空き容量:\n1.2GB", SS_LEFT, true},
        {"a break starts a new line", u"空き容量:\n1.2GB", SS_LEFT, u"空き容量:1.2GB", SS_LEFT, false},
        {"&& is one ampersand", u"A&&B", SS_LEFT, u"A&B", SS_LEFT | SS_NOPREFIX, true},
        {"& underlines the next letter", u"キャンセル (&C)", SS_LEFT, u"キャンセル (C)", SS_LEFT, false},
        {"trailing blanks stay on right-aligned lines", u"空き容量:    \n1.2GB", SS_RIGHT,
         u"空き容量:\n1.2GB", SS_RIGHT, false},
        {"alignment is read at each paint", u"12.3MB", SS_CENTER, u"12.3MB", SS_RIGHT, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pixels(OneStatic(c.a, c.styleA)) == Pixels(OneStatic(c.b, c.styleB)), c.same) << c.rule;
}

// A line too long for its static wraps (between Japanese characters, or at a blank) instead of being cut:
// it draws as many text pixels as the same characters broken by hand into short lines.
TEST_F(ScreenTest, LongLinesWrapInsteadOfBeingCut) {
    auto textPixels = [](const std::u16string& text) {
        Snapshot s = OneStatic(text, SS_LEFT);
        // Narrow enough that the long texts must wrap, and high enough below that the wrapped
        // lines are not cut at the bottom.
        s.windows[0].children[0].width = 200;
        s.windows[0].children[0].height = 420;
        Snapshot blank = s;
        blank.windows[0].children[0].text.clear();
        return Compare(Draw(s), Draw(blank), {0, 0, 0, 0}).count;
    };
    for (std::u16string text : {u"バックアップデータを作成しています。しばらくお待ちください。",
                                u"Backing up the data of this phone"}) {
        std::u16string byHand;
        // The index counts blanks too, and a blank is skipped before the break test. In the
        // English text the blanks at 14 and 19 thus suppress a break, and one line becomes
        // "thedataofth", 11 letters, which still fits.
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == u' ') continue;
            byHand += text[i];
            if (i % 5 == 4) byHand += u'\n';
        }
        // Both versions now hold the same visible characters, and blanks draw no pixels. The
        // English text has 27 letters left, so its one blank goes in after the 13th.
        std::erase(text, u' ');
        text.insert(text.size() / 2, u" "); // one blank: the English line wraps at it
        EXPECT_EQ(textPixels(text), textPixels(byHand)) << sim::ToUtf8(text);
    }
}

TEST_F(ScreenTest, CodePointsTheFontLacksAreReported) {
    Frame f;
    std::string why;
    // Missing glyphs do not make Render fail; they are collected in the frame. The emoji is a
    // surrogate pair in the UTF-16 text and must be reported as one code point.
    ASSERT_TRUE(sim::screen::Render(OneStatic(u"OK \U0001F600 \u0E01", SS_LEFT), &f, &why)) << why;
    EXPECT_EQ(f.missingGlyphs, (std::set<char32_t>{U'\U0001F600', U'\u0E01'}));
}

// Each key takes its taps and shows its label (the close key has none).
TEST_F(ScreenTest, SoftKeyBarShowsTheFrontDialogsKeys) {
    HWND dialog = Open(IDD_MAIN_PORTRAIT, true, MainScreenState);
    SHMENUBARINFO bar{};
    bar.cbSize = sizeof bar;
    bar.hwndParent = dialog;
    bar.nToolBarId = IDR_DATA_BAR;
    bar.hInstRes = instance;
    ASSERT_TRUE(SHCreateMenuBar(&bar));
    const Snapshot shown = sim::screen::Capture();
    // Capture must name the dialog the bar was created for, since taps on the keys are sent to it.
    ASSERT_EQ(shown.softKeyOwner, dialog);
    ASSERT_EQ(shown.softKeys.size(), 2u);
    EXPECT_TRUE(shown.softKeys[1].menu);
    const Frame frame = Draw(shown);
    for (int key = 0; key < 2; key++) {
        // The keys are 240 wide, so their centres are at x = 120 and x = 360; y = 614 lies in the
        // bar at the bottom of the 640 high screen.
        const HotSpot* spot = frame.At(key * 240 + 120, 640 - 26);
        ASSERT_NE(spot, nullptr);
        EXPECT_EQ(spot->kind, HotSpot::Kind::SoftKey);
        EXPECT_EQ(spot->window, dialog);
        EXPECT_EQ(spot->value, key);
        int light = 0; // the label, white on the dark bar
        for (int y = spot->top; y < spot->bottom; y++)
            for (int x = spot->left; x < spot->right; x++)
                light += (frame.image.At(x, y) & 0xFF) > 0xC0;
        // Holds both ways: a key with a label needs more than 30 light pixels, and a key without
        // one must not have them.
        EXPECT_EQ(light > 30, !shown.softKeys[static_cast<size_t>(key)].label.empty()) << "key " << key;
    }
}

} // namespace
} // namespace vt::test
