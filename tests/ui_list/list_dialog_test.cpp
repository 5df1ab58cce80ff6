// The backup list dialog, opened by a small owner dialog in the main screen's place, driven by the
// scripted user on the virtual clock with the program's own resources. The card holds containers written
// by the engine's writer: usable ones, damaged ones, one of another model, one held open (unreadable).
#include "platform/files.h"
#include "platform/shell.h"
#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/scripted_user.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"
#include "ui/catalogue/list_dialog.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using vt::test::BoxMatch;
using vt::test::ScriptedUser;

const std::u16string kCard = u"miniSDｶｰﾄﾞ";
// Has the leading backslash that file calls need. The job's base path is kept without it, so Path
// below builds on kCard.
const std::u16string kFolder = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\";
const std::u16string kAll = u"全てのデータ";
// The status text for categories 1 and 3. Blanks hold the places of the categories that are
// absent, so the spaces are part of the comparison.
const std::u16string kOneAndThree = u"①  ③      ";
const std::u16string kOther = u"違う機種用";
const std::u16string kUnusable = u"扱えません";
// One minute in file time units of 100 ns: 60 x 10,000,000.
const uint64_t kMinute = 600000000ull;
const uint64_t kBase = 0x01D0000000000000ull;

// The first two are usable backups that differ in their category mask. The other two are listed as
// well, with a text that says why they cannot be used.
enum class Kind { AllData, Categories13, OtherModel, Damaged };

struct Backup {
    std::u16string name; // base name
    Kind kind;
};

// The card of most tests, oldest first: twelve backups, so the two oldest are not listed.
const std::vector<Backup> kTwelve = {
    {u"B01", Kind::AllData}, {u"B02", Kind::AllData},    {u"B03", Kind::AllData},
    {u"B04", Kind::AllData}, {u"B05", Kind::AllData},    {u"B06", Kind::Categories13},
    {u"B07", Kind::AllData}, {u"B08", Kind::AllData},    {u"B09", Kind::Categories13},
    {u"B10", Kind::Damaged}, {u"B11", Kind::OtherModel}, {u"B12", Kind::AllData},
};

// One listed line as text. The defaulted comparison lets a test compare whole lists at once.
struct Row {
    std::u16string name;
    std::u16string status;
    bool operator==(const Row&) const = default;
};

// Tests queue the user's steps, then call RunList, which blocks until the list and its owner have
// ended. Steps run inside that call, and whatever concerns the open list has to be checked there.
class ListDialogTest : public vt::test::ImageJobTest {
  protected:
    void SetUp() override {
        ImageJobTest::SetUp();
        sim::ui::Reset();
        job->instance = GetModuleHandleW(nullptr);
        // Cleared before the job is attached, or the pointer would be wiped again.
        std::memset(&app, 0, sizeof app);
        app.job = job.get();
        WCHAR folder[MAX_PATH];
        // The folder text is not used here; later calls take the card from app.cardRoot.
        ASSERT_TRUE(FindCard(&app, folder));
        // The owner's window procedure is static and finds the running test through this pointer.
        current = this;
    }
    void TearDown() override {
        // Nothing of the list is left: no window, no open file.
        EXPECT_EQ(ListDialogWindow(), nullptr);
        EXPECT_TRUE(sim::ui::Tree().empty()) << sim::ui::DumpTree();
        sim::ui::Reset();
        // The font is made on first use and kept between openings, so it has to be dropped by hand
        // for the next test to start without it.
        DeleteListFont();
        current = nullptr;
        ImageJobTest::TearDown();
    }

    // A container of this kind written for the job's device (or another model's), as bytes.
    std::string Container(Kind kind) {
        // A container of one kind has the same bytes every time, so it is written once per test
        // and copied from then on.
        auto found = containers.find(kind);
        if (found != containers.end()) return found->second;
        // The other model's name is put on the job just for the writing. The identity has to come
        // back afterwards, or the job's own backups would be the ones judged foreign.
        const DeviceIdentity own = job->device;
        if (kind == Kind::OtherModel) {
            const char16_t other[] = u"TALMO MV110KA";
            std::memcpy(job->device.oemInfo, other, sizeof other);
        }
        // 0x05 sets bits 0 and 2, which the list shows as categories 1 and 3. A mask of 0 is the
        // backup of all data.
        job->header.categoryMask = kind == Kind::Categories13 ? 0x05u : 0u;
        job->flags = 0;
        const std::u16string scratch = u"\\scratch.BK1";
        EXPECT_TRUE(vt::test::WriteContainer(job.get(), scratch, {})) << std::hex << job->flags;
        job->device = own;
        std::string bytes = vt::test::ReadPhoneFile(scratch);
        DeleteFileW(scratch.c_str());
        // A changed byte of the header's OEM string: its checksum no longer matches.
        if (kind == Kind::Damaged) bytes[40] ^= 0x5A;
        return containers[kind] = bytes;
    }

    // Puts the backups on the card, each a minute later than the one before.
    void Put(const std::vector<Backup>& backups, DWORD attributes = 0) {
        // The minute count runs on across calls within one test, so a backup from a later Put is
        // newer than all those before it. The list orders by this time, so the order of the calls
        // decides the rows.
        for (const Backup& b : backups)
            vt::test::PutPhoneFile(kFolder + b.name + u".BK1", Container(b.kind), attributes,
                                   kBase + uint64_t(++minute) * kMinute);
    }

    // The main screen's state before it opens the list: the restore file probed (empty: the newest).
    void ChooseRestoreFile(const std::u16string& name) { ProbeRestoreFile(&app, app.cardRoot, name.c_str()); }

    // Runs the owner dialog, which opens the list at once and ends when the list has ended; returns the
    // list's result.
    INT_PTR RunList() {
        // A value the list does not return: -1 already means that the dialog could not be opened.
        listResult = -2;
        const INT_PTR owner = DialogBoxParamW(job->instance, MAKEINTRESOURCEW(IDD_MAIN_PORTRAIT), nullptr,
                                              OwnerProc, reinterpret_cast<LPARAM>(this));
        EXPECT_EQ(owner, 0);
        // However the list ended, and even if it never opened, it must be marked closed and the
        // message boxes must belong to the owner again.
        EXPECT_EQ(app.listOpen, 0u);
        EXPECT_EQ(job->ownerWindow, ownerDialog);
        EXPECT_EQ(job->messageOwner, ownerDialog);
        return listResult;
    }

    // The main screen's part: the list opened with the AppContext, and the list closed forced on a device
    // change.
    static INT_PTR OwnerProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
        // Only WM_INITDIALOG carries the test in lParam. Other messages, some of which arrive
        // before it, use the static pointer.
        ListDialogTest& t = *reinterpret_cast<ListDialogTest*>(
            message == WM_INITDIALOG ? lParam : reinterpret_cast<LPARAM>(current));
        switch (message) {
        case WM_INITDIALOG: {
            t.ownerDialog = dialog;
            t.job->ownerWindow = t.job->messageOwner = dialog;
            // Posted, so that the list opens after the owner has finished its own set-up. Opened
            // right here, the modal list would hold up WM_INITDIALOG until it closed.
            PostMessageW(dialog, WM_APP, 0, 0);
            return TRUE;
        }
        case WM_APP:
            // By now the owner's own controls exist, so a fault armed here counts just the windows
            // of the list.
            if (t.beforeList) t.beforeList();
            t.listResult = DialogBoxParamW(t.job->instance, MAKEINTRESOURCEW(IDD_LIST_PORTRAIT), dialog,
                                           ListDialogProc, reinterpret_cast<LPARAM>(&t.app));
            // The owner ends with 0 in any case; the list's result travels in listResult.
            EndDialog(dialog, 0);
            return TRUE;
        case WM_DEVICECHANGE:
            // The last argument forces the close, and the result handed in is the one RunList then
            // returns. The kind of device change is not looked at.
            if (t.app.listOpen) CloseListDialog(&t.app, LIST_RESULT_SELECT, TRUE);
            return TRUE;
        default:
            return FALSE;
        }
    }

    // Looked up afresh at each call, since every opening makes a new list view.
    HWND ListView() const { return GetDlgItem(ListDialogWindow(), IDC_BACKUP_LIST); }
    sim::ui::WindowInfo ListInfo() const {
        auto info = sim::ui::Describe(ListView());
        EXPECT_TRUE(info.has_value());
        return info.value_or(sim::ui::WindowInfo{});
    }
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        // A row may have no second text, as when its backup could not be read; it then counts as
        // an empty status.
        for (const auto& r : ListInfo().rows)
            rows.push_back({r.texts.at(0), r.texts.size() > 1 ? r.texts[1] : u""});
        return rows;
    }
    // The rows that are selected and focused (single selection: at most one of each).
    std::vector<int> Marked() const {
        // Selection and focus must sit on the same row. A row with one of the two fails here and
        // is still reported.
        std::vector<int> marked;
        const auto rows = ListInfo().rows;
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i].selected || rows[i].focused) {
                EXPECT_TRUE(rows[i].selected && rows[i].focused) << "row " << i;
                marked.push_back(int(i));
            }
        return marked;
    }
    // Builds the rows the list should show from what was put on the card, in the order given.
    static std::vector<Row> Listed(std::vector<Backup> newestFirst) {
        std::vector<Row> rows;
        for (const Backup& b : newestFirst) {
            const std::u16string status = b.kind == Kind::AllData        ? kAll
                                          : b.kind == Kind::Categories13 ? kOneAndThree
                                          : b.kind == Kind::OtherModel   ? kOther
                                                                         : kUnusable;
            rows.push_back({b.name, status});
        }
        return rows;
    }
    // The listed rows of kTwelve from the newest, `count` of them.
    static std::vector<Row> TwelveFrom(size_t newest, size_t count) {
        std::vector<Backup> backups;
        // Counts down from the newest index: TwelveFrom(11, 10) gives B12 to B03, and
        // TwelveFrom(10, 10) gives B11 to B02.
        for (size_t i = 0; i < count; i++)
            backups.push_back(kTwelve[newest - i]);
        return Listed(backups);
    }
    std::u16string String(UINT id) const {
        WCHAR text[512] = {};
        LoadStringW(job->instance, id, text, 512);
        return text;
    }
    // The form of the job's base path: no leading backslash and no extension.
    std::u16string Path(const std::u16string& name) const { return kCard + u"\\CEBACKUP\\" + name; }
    // The names on the card in the order the walk meets them. The tests compare them with lists in
    // ascending order.
    std::vector<std::string> OnCard() const {
        std::vector<std::string> names;
        vt::test::WalkPhoneTree(u"\\miniSDｶｰﾄﾞ\\CEBACKUP",
                                [&](const std::u16string& path, const WIN32_FIND_DATAW&) {
                                    names.push_back(sim::ToUtf8(vt::test::LeafName(path)));
                                    return false;
                                });
        return names;
    }
    // A step left over means that the list closed too early or a box never came, even when the
    // result is right.
    void ExpectScriptDone(const ScriptedUser& user) {
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
    }

    static inline ListDialogTest* current = nullptr;
    AppContext app;
    HWND ownerDialog = nullptr;
    INT_PTR listResult = -2;
    // Runs in the owner just before it opens the list.
    std::function<void()> beforeList;
    int minute = 0;
    std::map<Kind, std::string> containers;
};

// The second button, No, is the default, so a stray Enter on a delete question deletes nothing.
const UINT kQuestion = MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2;

TEST_F(ListDialogTest, OpensFullScreenWithTheNewestTenAndHighlightsTheRestoreFile) {
    Put(kTwelve);
    // B12 is row 0, so B09 is row 3 and B11 row 1. B01 is the oldest of twelve and outside the ten
    // rows, so the highlight falls back to row 0.
    struct Case {
        const char* what;
        std::u16string restoreFile;
        int highlighted;
    } cases[] = {
        {"the restore file's row", u"B09", 3},
        {"compared ignoring case", u"b11", 1},
        {"a restore file not listed: row 0", u"B01", 0},
        {"the newest", u"", 0},
    };
    std::vector<LRESULT> fonts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseRestoreFile(c.restoreFile);
        // Copied before the list opens, because filling the list probes each backup and overwrites
        // the job's path.
        const std::u16string remembered = job->basePath;
        ScriptedUser user;
        user.Do([&] {
                const sim::ui::WindowInfo list = ListInfo();
                // Twelve backups are on the card and ten are listed: B12 down to B03.
                EXPECT_EQ(Rows(), TwelveFrom(11, 10));
                EXPECT_EQ(Marked(), std::vector<int>{c.highlighted});
                // The headings, full-row selection and the fixed-pitch font.
                ASSERT_EQ(list.columns.size(), 2u);
                EXPECT_EQ(sim::ToUtf8(list.columns[0].text), "ファイル名");
                EXPECT_EQ(sim::ToUtf8(list.columns[1].text), "データ情報");
                EXPECT_TRUE(list.listExStyle & LVS_EX_FULLROWSELECT);
                // The low two bits hold the pitch; the rest of the byte is the font family.
                EXPECT_EQ(list.font.pitch & 0x3, FIXED_PITCH);
                EXPECT_EQ(list.font.charSet, SHIFTJIS_CHARSET);
                EXPECT_EQ(list.font.quality, CLEARTYPE_QUALITY);
                // Made on first use and kept: every opening shows the same font.
                fonts.push_back(SendMessageW(ListView(), WM_GETFONT, 0, 0));
                auto label = sim::ui::Describe(GetDlgItem(ListDialogWindow(), IDC_LIST_LABEL));
                ASSERT_TRUE(label.has_value());
                EXPECT_TRUE(label->font.system);
                EXPECT_EQ(sim::ToUtf8(label->text), "バックアップデータ（最新１０件）");
                // Soft keys from menu 138: Cancel, and the menu of the four commands.
                const auto keys = sim::ui::SoftKeys(ListDialogWindow());
                ASSERT_EQ(keys.size(), 2u);
                EXPECT_EQ(sim::ToUtf8(keys[0].label), "キャンセル");
                EXPECT_EQ(keys[0].command, UINT(IDCANCEL));
                std::vector<UINT> commands;
                for (const auto& item : keys[1].items)
                    commands.push_back(item.command);
                EXPECT_EQ(commands,
                          (std::vector<UINT>{IDM_SELECT, IDM_DELETE, IDM_DELETE_NEWEST, IDM_DELETE_ALL}));
                // While open: the list owns the boxes, remembers the restore file, and the job describes the
                // last row's file.
                EXPECT_EQ(app.listOpen, 1u);
                EXPECT_EQ(job->ownerWindow, ListDialogWindow());
                EXPECT_EQ(job->messageOwner, ListDialogWindow());
                EXPECT_EQ(GetParent(ListDialogWindow()), ownerDialog);
                EXPECT_EQ(sim::ToUtf8(app.listSelection), sim::ToUtf8(remembered));
                // B03 is row 9, the last one filled, whatever the restore file is. The remembered
                // path is therefore needed to get the earlier choice back on Cancel.
                EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(u"B03")));
            })
            .SoftKey(0);
        EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
        ExpectScriptDone(user);
    }
    // One entry per case shows that the step ran each time, before the handles are compared.
    ASSERT_EQ(fonts.size(), std::size(cases));
    EXPECT_NE(fonts[0], 0);
    EXPECT_THAT(fonts, testing::Each(fonts[0]));
}

TEST_F(ListDialogTest, ColumnsAtSetUpFollowTheWidthOfTheFullScreenWindow) {
    Put({kTwelve.begin(), kTwelve.begin() + 2});
    struct Case {
        bool landscape;
        int dialogWidth, first, second;
    } cases[] = {{false, 480, 390, 130}, {true, 640, 549, 183}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.landscape ? "landscape" : "portrait");
        // Turns just when needed, so the case does not depend on how the screen was left.
        if (sim::ui::Landscape() != c.landscape) sim::ui::Rotate();
        ChooseRestoreFile(u"");
        ScriptedUser user;
        user.Do([&] {
                auto dialog = sim::ui::Describe(ListDialogWindow());
                ASSERT_TRUE(dialog.has_value());
                EXPECT_EQ(dialog->width, c.dialogWidth);
                const auto columns = ListInfo().columns;
                ASSERT_EQ(columns.size(), 2u);
                EXPECT_EQ(columns[0].width, c.first);
                EXPECT_EQ(columns[1].width, c.second);
            })
            .SoftKey(0);
        EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
        ExpectScriptDone(user);
    }
    // The last case was landscape; this brings portrait back for the next test.
    sim::ui::Rotate();
}

TEST_F(ListDialogTest, SelectProbesTheFocusedRowWhicheverWayItIsChosen) {
    Put(kTwelve);
    // Four ways to the same choice. WM_CLOSE is among them: closing the window selects, and it is
    // the Cancel soft key that gives up the choice.
    struct Case {
        const char* what;
        std::function<void(ScriptedUser&)> choose;
    } cases[] = {
        {"top bar OK", [](ScriptedUser& u) { u.TopBarOk(); }},
        {"menu 選択", [](ScriptedUser& u) { u.SoftKey(1).ChooseMenuItem(IDM_SELECT); }},
        {"popup 選択", [](ScriptedUser& u) { u.HoldRow(0, IDC_BACKUP_LIST, 1).ChooseMenuItem(IDM_SELECT); }},
        {"WM_CLOSE", [](ScriptedUser& u) { u.Do([] { PostMessageW(ListDialogWindow(), WM_CLOSE, 0, 0); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The restore file is row 0 and the tap goes to row 1, so a result of B11 can come only
        // from the focused row.
        ChooseRestoreFile(u"B12");
        ScriptedUser user;
        user.TapRow(0, IDC_BACKUP_LIST, 1);
        c.choose(user);
        EXPECT_EQ(RunList(), LIST_RESULT_SELECT);
        ExpectScriptDone(user);
        // Row 1 is B11, of another model: the job now describes it.
        EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(u"B11")));
        EXPECT_TRUE(job->flags & JF_OTHER_DEVICE) << std::hex << job->flags;
    }
}

TEST_F(ListDialogTest, CancelPutsTheRememberedBackupBackAndProbesIt) {
    Put(kTwelve);
    ChooseRestoreFile(u"B10");
    // B10 is damaged, so its flags differ from those of B03, which the fill probed last, and of
    // B12, which is tapped. Equal flags at the end therefore show that B10 was probed again.
    const JobFlags remembered = job->flags;
    ASSERT_TRUE(remembered & JF_UNUSABLE);
    ScriptedUser user;
    user.TapRow(0, IDC_BACKUP_LIST, 0).SoftKey(0);
    EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
    ExpectScriptDone(user);
    // Not the last row's state (B03, usable) and not the tapped row's.
    EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(u"B10")));
    EXPECT_EQ(job->flags, remembered);
    EXPECT_EQ(sim::ToUtf8(vt::test::LeafName(job->filePath)), "B10.BK1");
}

TEST_F(ListDialogTest, CancelAfterTheRestoreFileWasDeletedAsksForAChoiceAndStaysOpen) {
    Put(kTwelve);
    ChooseRestoreFile(u"B12");
    ScriptedUser user;
    // B12 is both the focused row and the remembered file. Once it is deleted, Cancel has nothing
    // to go back to, so the list asks for a choice and refuses to close.
    user.SoftKey(1)
        .ChooseMenuItem(IDM_DELETE)
        .Expect(BoxMatch::Prefix(u"B12\n").Type(kQuestion), IDYES)
        .Expect(BoxMatch::String(job->instance, IDS_MSG_DELETED).Type(MB_ICONQUESTION | MB_OK), IDOK)
        .SoftKey(0)
        .Expect(BoxMatch::String(job->instance, IDS_MSG_NO_SELECTION).Type(MB_ICONINFORMATION | MB_OK), IDOK)
        .Do([&] {
            // Still open, the list owns the boxes again and has the focus.
            EXPECT_EQ(app.listOpen, 1u);
            EXPECT_EQ(job->ownerWindow, ListDialogWindow());
            EXPECT_EQ(GetFocus(), ListView());
            // With B12 gone there is room for one more: B11 down to B02, which was not listed
            // before.
            EXPECT_EQ(Rows(), TwelveFrom(10, 10));
        })
        .TopBarOk();
    EXPECT_EQ(RunList(), LIST_RESULT_SELECT);
    ExpectScriptDone(user);
    // The box was owned by the main screen: CloseListDialog hands the boxes back before it refuses.
    const auto shown = user.Shown();
    // The delete question, its result and the request to choose, in that order; the third is the
    // one whose owner matters.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].owner, ownerDialog);
    // The highlight had gone to row 0 (B11), which the OK chose.
    EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(u"B11")));
}

TEST_F(ListDialogTest, TapsSelectTheirRowAndATapBelowTheRowsIsSwallowed) {
    // Three rows leave empty space under them in the list, which the tap below the rows needs.
    Put({kTwelve.begin(), kTwelve.begin() + 3});
    ChooseRestoreFile(u"");
    ScriptedUser user;
    user.TapRow(0, IDC_BACKUP_LIST, 2)
        .Do([&] { EXPECT_EQ(Marked(), std::vector<int>{2}); })
        .TapRow(0, IDC_BACKUP_LIST, 1)
        .Do([&] {
            EXPECT_EQ(Marked(), std::vector<int>{1});
            const sim::ui::WindowInfo list = ListInfo();
            // Half a row under the last one: the header, three rows and half a row more.
            const int below = list.headerHeight + list.rowHeight * 3 + list.rowHeight / 2;
            // A point outside the list view would prove nothing, so the space is checked first.
            ASSERT_LT(below, list.height);
            // Just queued here, so its effect is checked in the next step and not in this one.
            sim::ui::QueueTap(ListView(), 10, below);
        })
        .Do([&] {
            EXPECT_EQ(Marked(), std::vector<int>{1});
            EXPECT_TRUE(sim::ui::OpenMenu().empty());
            // The shell was asked about the two taps on rows only.
            int gestures = 0;
            for (const auto& e : sim::ui::Journal())
                gestures += e.kind == "gesture";
            // The tap under the rows is dropped before the shell is asked whether it is a press
            // and hold.
            EXPECT_EQ(gestures, 2);
        })
        .SoftKey(0);
    EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
    ExpectScriptDone(user);
}

TEST_F(ListDialogTest, HoldOpensThePopupAtThePointAndItsDeleteTakesThatRow) {
    Put({kTwelve.begin(), kTwelve.begin() + 3});
    ChooseRestoreFile(u"");
    ScriptedUser user;
    std::string expectedAt;
    user.Do([&] {
            // Where HoldRow presses: the centre of row 2's first cell, on the screen.
            const sim::ui::WindowInfo list = ListInfo();
            const int x = list.left + list.columns[0].width / 2;
            const int y = list.top + list.headerHeight + list.rowHeight * 2 + list.rowHeight / 2;
            expectedAt = std::to_string(x) + "," + std::to_string(y);
            // Leaves just the menus that the two holds open in the journal, which is read after
            // the run.
            sim::ui::ClearJournal();
        })
        .HoldRow(0, IDC_BACKUP_LIST, 2)
        .Do([&] {
            EXPECT_EQ(Marked(), std::vector<int>{2});
            std::vector<UINT> commands;
            for (const auto& item : sim::ui::OpenMenu())
                commands.push_back(item.command);
            // The popup offers the two commands that concern one row; the commands for several
            // backups are in the soft key's menu.
            EXPECT_EQ(commands, (std::vector<UINT>{IDM_SELECT, IDM_DELETE}));
        })
        .DismissMenu()
        .Do([&] { EXPECT_EQ(Rows().size(), 3u); })
        .HoldRow(0, IDC_BACKUP_LIST, 2)
        .ChooseMenuItem(IDM_DELETE)
        .Expect(BoxMatch::Prefix(u"B01\n"), IDYES)
        .Expect(BoxMatch::String(job->instance, IDS_MSG_DELETED), IDOK)
        .SoftKey(0);
    EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
    ExpectScriptDone(user);
    std::vector<std::string> shownAt;
    for (const auto& e : sim::ui::Journal())
        if (e.kind == "menu shown") shownAt.push_back(sim::ToUtf8(e.detail));
    // Both holds pressed the same row, so the menu must have opened twice at the same point.
    EXPECT_EQ(shownAt, (std::vector<std::string>{expectedAt, expectedAt}));
    EXPECT_EQ(OnCard(), (std::vector<std::string>{"B02.BK1", "B03.BK1"}));
}

TEST_F(ListDialogTest, DeletingTheChosenBackup) {
    struct Case {
        const char* what;
        std::u16string name; // the backup on the focused row 0
        int answer;
        DWORD attributes;
        UINT result; // 0: no second box
        bool deleted;
    } cases[] = {
        {"yes", u"N2", IDYES, 0, IDS_MSG_DELETED, true},
        {"no", u"N2", IDNO, 0, 0, false},
        {"read-only: cannot be deleted", u"N2", IDYES, FILE_ATTRIBUTE_READONLY, IDS_MSG_NOT_DELETED, false},
        {"a name with % shown literally", u"50%d_%s", IDYES, 0, IDS_MSG_DELETED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : OnCard()) {
            // A read-only file from an earlier case cannot be deleted until the attribute is
            // cleared.
            SetFileAttributesW((kFolder + sim::FromUtf8(name)).c_str(), FILE_ATTRIBUTE_NORMAL);
            ASSERT_TRUE(DeleteFileW((kFolder + sim::FromUtf8(name)).c_str()));
        }
        // Put first and so older: the backup under test is newer and takes row 0.
        Put({{u"N1", Kind::AllData}});
        Put({{c.name, Kind::Categories13}}, c.attributes);
        // The remembered file is N1 on row 1, so the tap on row 0 has to move the highlight for
        // the right backup to be deleted.
        ChooseRestoreFile(u"N1");
        std::u16string question = String(IDS_ASK_DELETE_ONE);
        // The expected question is made by replacing the text, not by formatting, so a name such
        // as 50%d_%s stands in it unchanged.
        question.replace(question.find(u"%s"), 2, c.name);
        ScriptedUser user;
        user.TapRow(0, IDC_BACKUP_LIST, 0)
            .SoftKey(1)
            .ChooseMenuItem(IDM_DELETE)
            .Expect(BoxMatch::Text(question).Type(kQuestion), c.answer);
        // After No there must be no second box, so none is announced to the script.
        if (c.result != 0)
            user.Expect(BoxMatch::String(job->instance, c.result).Type(MB_ICONQUESTION | MB_OK), IDOK);
        user.Do([&] {
                // Records a deletion that really happened: it stays 0 when the answer is No and
                // when the file refuses to go.
                EXPECT_EQ(app.listDeleted, c.deleted ? 1u : 0u);
                EXPECT_EQ(Rows().size(), c.deleted ? 1u : 2u);
                // After a deletion the refill highlights the remembered file; otherwise the tap's row stays.
                EXPECT_EQ(Marked(), std::vector<int>{0});
                EXPECT_EQ(sim::ToUtf8(Rows()[0].name), sim::ToUtf8(c.deleted ? u"N1" : c.name));
            })
            .SoftKey(0);
        EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
        ExpectScriptDone(user);
        // The card is checked as well as the rows, so a row that went without its file would be
        // noticed.
        EXPECT_EQ(vt::test::Exists(kFolder + c.name + u".BK1"), !c.deleted);
    }
}

TEST_F(ListDialogTest, DeletingTheLastRowClosesTheListWithSelect) {
    Put({{u"ONLY", Kind::AllData}});
    ChooseRestoreFile(u"");
    ScriptedUser user;
    // No tap is needed: filling the list has already focused row 0.
    user.SoftKey(1)
        .ChooseMenuItem(IDM_DELETE)
        .Expect(BoxMatch::Prefix(u"ONLY\n"), IDYES)
        .Expect(BoxMatch::String(job->instance, IDS_MSG_DELETED), IDOK);
    // An empty list offers nothing to choose, so it closes by itself; the script has no step that
    // closes it.
    EXPECT_EQ(RunList(), LIST_RESULT_SELECT);
    ExpectScriptDone(user);
    EXPECT_TRUE(OnCard().empty());
    // The select found no row and so no backup: the probe opened nothing.
    EXPECT_EQ(ProbeRestoreFile(&app, app.cardRoot, nullptr), 0);
}

TEST_F(ListDialogTest, DeletingTheListedBackups) {
    // The command takes the listed backups, not every one on the card. Of fifteen, K15 to K06 are
    // listed and go, and the refill then shows K05 to K01.
    struct Case {
        const char* what;
        int backups;
        int answer;
        int readOnly; // the index (oldest first) of a read-only backup, or -1
        UINT message; // 0: none
        INT_PTR result;
        std::vector<std::string> left;
        std::vector<std::string> rows; // newest first, while the list stays
    } cases[] = {
        {"fifteen: the five oldest stay, the newest of them highlighted",
         15,
         IDYES,
         -1,
         IDS_MSG_DELETED,
         LIST_RESULT_CANCEL,
         {"K01.BK1", "K02.BK1", "K03.BK1", "K04.BK1", "K05.BK1"},
         {"K05", "K04", "K03", "K02", "K01"}},
        {"four: all go and the list closes with select",
         4,
         IDYES,
         -1,
         IDS_MSG_DELETED,
         LIST_RESULT_SELECT,
         {},
         {}},
        {"a read-only one is listed again",
         4,
         IDYES,
         2,
         IDS_MSG_SOME_NOT_DELETED,
         LIST_RESULT_CANCEL,
         {"K03.BK1"},
         {"K03"}},
        {"no",
         4,
         IDNO,
         -1,
         0,
         LIST_RESULT_CANCEL,
         {"K01.BK1", "K02.BK1", "K03.BK1", "K04.BK1"},
         {"K04", "K03", "K02", "K01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : OnCard())
            ASSERT_TRUE(DeleteFileW((kFolder + sim::FromUtf8(name)).c_str()));
        for (int i = 0; i < c.backups; i++) {
            // The names count from 1 in two digits: index 9 gives K10, and the read-only index 2
            // is K03.
            char16_t name[] = {u'K', char16_t(u'0' + (i + 1) / 10), char16_t(u'0' + (i + 1) % 10), 0};
            Put({{name, Kind::AllData}}, i == c.readOnly ? FILE_ATTRIBUTE_READONLY : 0);
        }
        ChooseRestoreFile(u"");
        ScriptedUser user;
        user.SoftKey(1)
            .ChooseMenuItem(IDM_DELETE_NEWEST)
            .Expect(BoxMatch::String(job->instance, IDS_MSG_ASK_DELETE_NEWEST).Type(kQuestion), c.answer);
        if (c.message != 0)
            user.Expect(BoxMatch::String(job->instance, c.message).Type(MB_ICONINFORMATION | MB_OK), IDOK);
        // Where the list closes by itself, a further step would never run and would be reported as
        // left over.
        if (c.result == LIST_RESULT_CANCEL)
            user.Do([&] {
                    std::vector<std::string> rows;
                    for (const Row& r : Rows())
                        rows.push_back(sim::ToUtf8(r.name));
                    EXPECT_EQ(rows, c.rows);
                    EXPECT_EQ(Marked(), std::vector<int>{0});
                    // The remembered file, the newest, has been deleted by now, so the refill must
                    // remember the backup on row 0 in its place. After No this is not checked.
                    if (c.answer == IDYES) {
                        EXPECT_EQ(sim::ToUtf8(app.listSelection),
                                  sim::ToUtf8(Path(sim::FromUtf8(c.rows[0]))));
                    }
                })
                .SoftKey(0);
        EXPECT_EQ(RunList(), c.result);
        ExpectScriptDone(user);
        EXPECT_EQ(OnCard(), c.left);
        // The one backup left is the read-only one. The next case clears the card without touching
        // attributes, so the attribute is taken off here.
        if (c.readOnly >= 0)
            SetFileAttributesW((kFolder + sim::FromUtf8(c.left[0])).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(ListDialogTest, DeletingAllFromTheListThenShowsTheNewestBackupLeft) {
    // The list stays open when nothing was there to delete or the answer is No. After Yes it
    // closes with select even if a backup refused to go, and the job must then describe the one
    // that stayed.
    struct Case {
        const char* what;
        bool emptyBeforehand; // the files went while the list was open
        std::u16string kept;  // a read-only backup that stays, or none
        std::vector<std::pair<UINT, int>> boxes;
        INT_PTR result;
    } cases[] = {
        {"no backups left: message 106, the list stays",
         true,
         u"",
         {{IDS_MSG_NO_BACKUPS, IDOK}},
         LIST_RESULT_CANCEL},
        {"no", false, u"", {{IDS_MSG_ASK_DELETE_ALL, IDNO}}, LIST_RESULT_CANCEL},
        {"yes: every one deleted",
         false,
         u"",
         {{IDS_MSG_ASK_DELETE_ALL, IDYES}, {IDS_MSG_DELETED, IDOK}},
         LIST_RESULT_SELECT},
        {"yes, the focused one read-only",
         false,
         u"D2",
         {{IDS_MSG_ASK_DELETE_ALL, IDYES}, {IDS_MSG_SOME_NOT_DELETED, IDOK}},
         LIST_RESULT_SELECT},
        {"yes, another one read-only: that one, not the focused row's gone file",
         false,
         u"D1",
         {{IDS_MSG_ASK_DELETE_ALL, IDYES}, {IDS_MSG_SOME_NOT_DELETED, IDOK}},
         LIST_RESULT_SELECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : OnCard()) {
            SetFileAttributesW((kFolder + sim::FromUtf8(name)).c_str(), FILE_ATTRIBUTE_NORMAL);
            ASSERT_TRUE(DeleteFileW((kFolder + sim::FromUtf8(name)).c_str()));
        }
        // The newest comes first: D3 is row 0, D2 row 1 and D1 row 2.
        Put({{u"D1", Kind::AllData}, {u"D2", Kind::Categories13}, {u"D3", Kind::AllData}});
        if (!c.kept.empty())
            SetFileAttributesW((kFolder + c.kept + u".BK1").c_str(), FILE_ATTRIBUTE_READONLY);
        ChooseRestoreFile(u"");
        ScriptedUser user;
        // Focuses D2 and not the newest, so a backup chosen by the old focus can be told from one
        // found by a new search.
        user.TapRow(0, IDC_BACKUP_LIST, 1); // D2
        // The rows stay on the screen while their files go, so the command has to look at the card
        // and not at its rows.
        if (c.emptyBeforehand)
            user.Do([&] {
                for (const auto& name : OnCard())
                    DeleteFileW((kFolder + sim::FromUtf8(name)).c_str());
            });
        user.SoftKey(1).ChooseMenuItem(IDM_DELETE_ALL);
        for (const auto& [id, answer] : c.boxes)
            user.Expect(BoxMatch::String(job->instance, id), answer);
        // A list that stayed open is closed by Cancel; otherwise it has closed by itself.
        if (c.result == LIST_RESULT_CANCEL) user.Do([&] { EXPECT_EQ(app.listOpen, 1u); }).SoftKey(0);
        EXPECT_EQ(RunList(), c.result);
        ExpectScriptDone(user);
        if (c.result == LIST_RESULT_SELECT) {
            // The job describes the backup that is left, or none.
            EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(c.kept)));
            EXPECT_EQ(OnCard(), c.kept.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{sim::ToUtf8(c.kept) + ".BK1"});
        }
    }
}

TEST_F(ListDialogTest, RotationKeepsTheColumnsAtThreeAndTwoFifthsOfTheListWidth) {
    Put({kTwelve.begin(), kTwelve.begin() + 2});
    ChooseRestoreFile(u"");
    ScriptedUser user;
    std::vector<std::pair<int, int>> seen;
    const auto resize = [&](int width, int height) {
        // What the landscape or portrait layout does to the list view: a new size.
        const sim::ui::WindowInfo list = ListInfo();
        POINT at = {list.left, list.top};
        // The list's place is known in screen coordinates, while MoveWindow places a child in its
        // parent's client area. Without the conversion the list would move as well as change its
        // size.
        ScreenToClient(ListDialogWindow(), &at);
        MoveWindow(ListView(), at.x, at.y, width, height, TRUE);
        // Read straight after the move: the columns must already fit, with no further message
        // needed.
        const sim::ui::WindowInfo now = ListInfo();
        seen.push_back({now.columns[0].width, now.columns[1].width});
        ASSERT_FALSE(now.children.empty());
        EXPECT_EQ(now.children[0].width, width); // the header
    };
    user.Rotate()
        .Do([&] {
            EXPECT_TRUE(sim::ui::Landscape());
            resize(433, 240);
        })
        .Rotate()
        .Do([&] {
            EXPECT_FALSE(sim::ui::Landscape());
            resize(322, 342);
        })
        .SoftKey(0);
    EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
    ExpectScriptDone(user);
    // A fifth is taken first and rounded down: 433 / 5 gives 86, so 258 and 172 with 3 pixels to
    // spare, and 322 / 5 gives 64, so 192 and 128 with 2 to spare.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{86 * 3, 86 * 2}, {64 * 3, 64 * 2}}));
}

TEST_F(ListDialogTest, HelpAndBackLeaveTheListAsItIs) {
    Put({kTwelve.begin(), kTwelve.begin() + 2});
    struct Case {
        const char* what;
        std::function<void(ScriptedUser&)> input;
    } cases[] = {
        {"help", [](ScriptedUser& u) { u.Help(); }},
        {"Back", [](ScriptedUser& u) { u.Key(VK_BACK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseRestoreFile(u"");
        ScriptedUser user;
        // Moves the highlight away from row 0, where a new fill would put it, so a refill would be
        // noticed.
        user.TapRow(0, IDC_BACKUP_LIST, 1);
        c.input(user);
        user.Do([&] {
                EXPECT_EQ(app.listOpen, 1u);
                EXPECT_EQ(Marked(), std::vector<int>{1});
                // The list must still be in front: neither input may open another dialog over it
                // or bring up the owner.
                EXPECT_EQ(sim::ui::FrontDialog(), ListDialogWindow());
            })
            .SoftKey(0);
        EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
        ExpectScriptDone(user);
        EXPECT_TRUE(user.Shown().empty());
    }
}

TEST_F(ListDialogTest, ADeviceChangeClosesTheListForcedWithoutAProbe) {
    Put(kTwelve);
    // Three different backups are in play: B09 remembered, B12 focused and B03 probed last. The
    // path at the end tells which of them the close used.
    ChooseRestoreFile(u"B09");
    ScriptedUser user;
    user.TapRow(0, IDC_BACKUP_LIST, 0).DeviceChange(0x8004);
    EXPECT_EQ(RunList(), LIST_RESULT_SELECT);
    ExpectScriptDone(user);
    // The job still describes the fill's last probe, not the focused row nor the remembered file.
    EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(Path(u"B03")));
    EXPECT_TRUE(user.Shown().empty());
}

TEST_F(ListDialogTest, AnUnreadableBackupIsListedWithoutStatus) {
    Put({kTwelve.begin(), kTwelve.begin() + 3});
    // Opened with no sharing, so every other attempt to open the file fails while this handle
    // lives. It is closed after the list has ended.
    HANDLE held = CreateFileW((kFolder + u"B02.BK1").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ChooseRestoreFile(u"");
    ScriptedUser user;
    user.Do([&] {
            // The backup that cannot be read keeps its place and its name; the rows after it are
            // filled as usual.
            EXPECT_EQ(Rows(), (std::vector<Row>{{u"B03", kAll}, {u"B02", u""}, {u"B01", kAll}}));
        })
        .SoftKey(0);
    EXPECT_EQ(RunList(), LIST_RESULT_CANCEL);
    ExpectScriptDone(user);
    CloseHandle(held);
}

TEST_F(ListDialogTest, FailedAllocationsAndFileCallsStillListEveryRowAndLeaveNothingBehind) {
    Put(kTwelve);
    // A first opening makes what the window system keeps for the run (stock objects, template fonts).
    {
        ScriptedUser user;
        user.TopBarOk();
        ASSERT_EQ(RunList(), LIST_RESULT_SELECT);
    }
    // The font made by the first opening goes before the handles are counted, since the check
    // after each run also counts without it.
    DeleteListFont();
    const size_t handles = sim::OpenHandleCount();
    size_t rowsShown = 0;
    // Repeats the opening with failures in the named operations. Each run must still end by select
    // with its script done, and the check then looks at the rows and at what is left behind.
    const auto report = vt::test::SweepFaults(
        {.reset = [&] { ChooseRestoreFile(u"B12"); },
         .run =
             [&] {
                 ScriptedUser user;
                 // The rows are counted while the list is open and checked after it has gone.
                 user.Do([&] { rowsShown = Rows().size(); }).TopBarOk();
                 return RunList() == LIST_RESULT_SELECT && user.Done() && user.Failures().empty();
             },
         .check =
             [&](const vt::test::FaultRun& run) {
                 // A file whose probe fails keeps its row; only a failed search of the card leaves the
                 // list empty. The later search is the main screen's look for the newest backup, once the
                 // select has closed the list.
                 const bool cardSearchFailed = run.fault.operation == "FindFirstFileW" && run.fault.call == 1;
                 // A failed read, open or allocation costs a row its status at most. When the
                 // first search of the card fails there are no names to show, so the count is 0.
                 EXPECT_EQ(rowsShown, cardSearchFailed ? 0u : 10u);
                 // The list's font lives for the run; the rest is gone with the list.
                 DeleteListFont();
                 EXPECT_EQ(sim::OpenHandleCount(), handles);
                 EXPECT_EQ(ListDialogWindow(), nullptr);
                 EXPECT_TRUE(sim::ui::Tree().empty()) << sim::ui::DumpTree();
             }},
        {.operations = {"LocalAlloc", "FindFirstFileW", "ReadFile", "CreateFileW"},
         .errors = {ERROR_NOT_ENOUGH_MEMORY}});
    EXPECT_EQ(report.Count(vt::test::FaultOutcome::Failed), 0) << report.Table();
}

TEST_F(ListDialogTest, AListWhoseControlsCannotBeMadeDoesNotOpenAndChangesNothing) {
    Put({kTwelve.begin(), kTwelve.begin() + 2});
    // The list view is the template's first control, the label its second.
    for (int control : {1, 2}) {
        SCOPED_TRACE(control);
        ChooseRestoreFile(u"B01");
        // B01 is on row 1, not the newest, so a fill or a new search that ran in spite of the
        // failure would change this path.
        const std::u16string restoreFile = job->basePath;
        // A marker that no probe would write: it shows whether the set-up got as far as
        // remembering the restore file.
        std::memcpy(app.listSelection, u"untouched", sizeof u"untouched");
        // Armed through beforeList, because the owner makes windows of its own first and they
        // would use up the count.
        beforeList = [control] { sim::faults::FailNth("CreateWindowExW", control, ERROR_NOT_ENOUGH_MEMORY); };
        ScriptedUser user;
        // -1 is the dialog call's own failure. RunList also checks that the owner still has the
        // message boxes.
        EXPECT_EQ(RunList(), -1);
        // Disarmed at once, so the failure cannot reach into the next case.
        sim::faults::Clear();
        ExpectScriptDone(user);
        EXPECT_TRUE(user.Shown().empty());
        EXPECT_EQ(sim::ToUtf8(job->basePath), sim::ToUtf8(restoreFile));
        EXPECT_EQ(sim::ToUtf8(app.listSelection), "untouched");
    }
}

} // namespace
