// The programs' compiled resources as the programs and the window system meet them: found through the
// platform's resource calls and read with the simulation's template readers. Every expected id, text,
// place and style is written here from what the programs must show, not read back from the scripts.
#include "platform/base.h"
#include "platform/sim/sim.h"
#include "platform/sim/templates.h"
#include "platform/windowing.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace sim::templates;

// Style bits, as the platform defines them.
constexpr uint32_t kPopup = 0x80000000u;
// The upper 16 bits mean the same for every window, while the lower 16 depend on the window's
// class. That is why 0x1 below marks a default button in one constant and centred text in another.
constexpr uint32_t kChild = 0x40000000u;
constexpr uint32_t kVisible = 0x10000000u;
constexpr uint32_t kDisabled = 0x08000000u;
// Includes the bit of kBorder: 0x00C00000 & 0x00800000 is not zero. A frame with a caption
// therefore needs no separate border bit.
constexpr uint32_t kCaption = 0x00C00000u;
constexpr uint32_t kBorder = 0x00800000u;
constexpr uint32_t kGroup = 0x00020000u;
constexpr uint32_t kTabStop = 0x00010000u;
constexpr uint32_t kModalFrame = 0x80u;
constexpr uint32_t kSetForeground = 0x200u;
constexpr uint32_t kCenter = 0x800u;
// kSetFontStyle says that the template carries a point size and a face name, the two values
// ExpectHeader compares.
constexpr uint32_t kFullScreenFrame = kSetFontStyle | kPopup | kCaption;
constexpr uint32_t kBoxFrame = kSetFontStyle | kModalFrame | kCenter | kPopup | kCaption;

// Controls: the window bits every control of a template has, and each kind's own.
constexpr uint32_t kControl = kChild | kVisible;
constexpr uint32_t kGroupBox = kControl | 0x7;
constexpr uint32_t kAutoRadio = kControl | 0x9;
// The boxes start disabled, so the program has to enable them before the user can tick one. The
// whole value is 0x58010003.
constexpr uint32_t kAutoCheckOff = kControl | kDisabled | kTabStop | 0x3;
constexpr uint32_t kDefaultButton = kControl | kTabStop | 0x1;
constexpr uint32_t kPushButton = kControl | kTabStop;
constexpr uint32_t kLeftText = kControl | kGroup;
constexpr uint32_t kCentredText = kControl | kGroup | 0x1;
constexpr uint32_t kRightText = kControl | kGroup | 0x2;
// List view: report view, single selection, selection always shown, headings that do not sort.
constexpr uint32_t kBackupListView = kControl | kTabStop | 0x1 | 0x4 | 0x8 | 0x8000;
constexpr uint32_t kNoScroll = 0x2000;

// The id of a label that the program never has to look up: -1 in 16 bits.
constexpr uint16_t kNoId = 0xFFFF;
// These types are numbers carried in a pointer by MAKEINTRESOURCEW. They may be passed to the
// resource calls but never read as text.
LPCWSTR const kAcceleratorType = MAKEINTRESOURCEW(9);
LPCWSTR const kIconType = MAKEINTRESOURCEW(3);
LPCWSTR const kIconGroupType = MAKEINTRESOURCEW(14);

// Position and size in dialog units, which follow the dialog's font, not in pixels. The tables of
// places run parallel to the tables of controls.
struct Place {
    int16_t x, y, cx, cy;
};

// What a template item must hold apart from its place. A control has either a class number and an
// empty class name, or the number 0 and a name; both fields are compared, so a mix of the two
// fails.
struct Control {
    uint16_t id;
    uint16_t classOrdinal; // 0: a named class
    const char16_t* className;
    uint32_t style;
    const char16_t* text;
};

HMODULE Module(const char16_t* name) {
    HMODULE module = GetModuleHandleW(name);
    EXPECT_NE(module, nullptr) << sim::ToUtf8(name);
    return module;
}

// The bytes of a resource of the program, found and loaded as the programs do; empty when missing.
std::span<const uint8_t> Resource(const char16_t* module, LPCWSTR name, LPCWSTR type) {
    HMODULE handle = Module(module);
    HRSRC found = FindResourceW(handle, name, type);
    // A missing resource is no failure here, because some tests ask for resources that must not
    // exist. Callers that need one check the span for emptiness themselves.
    if (!found) return {};
    const void* data = LockResource(LoadResource(handle, found));
    EXPECT_NE(data, nullptr);
    // The span points at the module's resource data without copying it, and its length is the
    // resource's own size.
    return {static_cast<const uint8_t*>(data), SizeofResource(handle, found)};
}

// Reports a missing or unreadable dialog and still returns a template. The empty one given in that
// case makes the caller's comparisons fail, where reading the empty optional directly would be
// undefined.
DialogTemplate Dialog(const char16_t* module, uint16_t id) {
    auto bytes = Resource(module, MAKEINTRESOURCEW(id), RT_DIALOG);
    EXPECT_FALSE(bytes.empty()) << "dialog " << id;
    std::optional<DialogTemplate> dialog = ParseDialog(bytes);
    EXPECT_TRUE(dialog) << "dialog " << id << " does not parse";
    return dialog.value_or(DialogTemplate{});
}

// The parameters are what differs between the dialogs. The rest is common to all that are tested:
// no extended style, position 0,0, a font of 9 points, and neither a menu nor a window class of
// their own.
void ExpectHeader(const DialogTemplate& dialog, uint32_t style, int16_t cx, int16_t cy,
                  std::u16string_view face, std::u16string_view caption) {
    EXPECT_EQ(dialog.style, style);
    EXPECT_EQ(dialog.exStyle, 0u);
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.cx, cx);
    EXPECT_EQ(dialog.cy, cy);
    EXPECT_EQ(dialog.pointSize, 9);
    EXPECT_EQ(dialog.faceName, face);
    EXPECT_EQ(dialog.caption, caption);
    EXPECT_EQ(dialog.menuOrdinal, 0);
    EXPECT_EQ(dialog.menu, u"");
    EXPECT_EQ(dialog.classOrdinal, 0);
    EXPECT_EQ(dialog.className, u"");
}

// The template's items are exactly `controls`, in order, at `places`.
void ExpectControls(const DialogTemplate& dialog, std::span<const Control> controls,
                    std::span<const Place> places) {
    // These two must come first, since the loop indexes three sequences by one counter. An ASSERT
    // leaves this function only; the test that called it goes on.
    ASSERT_EQ(dialog.items.size(), controls.size());
    ASSERT_EQ(places.size(), controls.size());
    for (size_t i = 0; i < controls.size(); ++i) {
        const DialogItem& item = dialog.items[i];
        const Control& want = controls[i];
        SCOPED_TRACE("item " + std::to_string(i) + ", control " + std::to_string(want.id));
        EXPECT_EQ(item.id, want.id);
        EXPECT_EQ(item.classOrdinal, want.classOrdinal);
        // The item's string is compared with the pointer by content. For classes given by number
        // both sides are empty.
        EXPECT_EQ(item.className, want.className);
        EXPECT_EQ(item.style, want.style);
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_EQ(item.text, want.text);
        EXPECT_EQ(item.textOrdinal, 0);
        EXPECT_TRUE(item.creation.empty());
        EXPECT_EQ(item.x, places[i].x);
        EXPECT_EQ(item.y, places[i].y);
        EXPECT_EQ(item.cx, places[i].cx);
        EXPECT_EQ(item.cy, places[i].cy);
    }
}

// ---- Main screen -----------------------------------------------------------------------------------------

// The main screen's controls in template order; group box 1020's text differs between the layouts.
std::vector<Control> MainScreenControls(const char16_t* backupGroupText) {
    // Order is part of the expectation: it sets the tab order and where radio groups begin and
    // end. Control 1018 has the group style and opens the radio group, 1019 continues it, and the
    // group box 1021 carries the style only to close it.
    return {
        {1020, kButtonClass, u"", kGroupBox, backupGroupText},
        {1018, kButtonClass, u"", kAutoRadio | kGroup | kTabStop, u"全てのデータ"},
        {1019, kButtonClass, u"", kAutoRadio | kTabStop, u"選択したデータのみ"},
        {1021, kButtonClass, u"", kGroupBox | kGroup, u""},
        {1003, kButtonClass, u"", kAutoCheckOff, u"① My Documents"},
        {1004, kButtonClass, u"", kAutoCheckOff, u"② PIM"},
        {1005, kButtonClass, u"", kAutoCheckOff, u"③ Orvaneメール"},
        {1006, kButtonClass, u"", kAutoCheckOff, u"④ ジムラメール"},
        {1007, kButtonClass, u"", kAutoCheckOff, u"⑤ Javaアプリ"},
        {1008, kButtonClass, u"", kAutoCheckOff, u"⑥ ATOK辞書"},
        {1012, kStaticClass, u"", kLeftText, u"必要な容量:"},
        {1013, kStaticClass, u"", kCentredText, u""},
        {1000, kButtonClass, u"", kDefaultButton, u"作成開始"},
        {1022, kButtonClass, u"", kGroupBox, u"miniSD"},
        {1011, kStaticClass, u"", kRightText, u""},
        {1023, kButtonClass, u"", kGroupBox, u"リストア"},
        {1009, kStaticClass, u"", kLeftText, u""},
        {102, kButtonClass, u"", kDefaultButton, u"復元開始"},
    };
}

// Entry i belongs to control i of MainScreenControls, so a control added there needs an entry at
// the same index in both tables. For example, index 12 is button 1000, at 85,15 here and at 129,11
// in the landscape table.
constexpr Place kPortraitPlaces[] = {
    {1, 5, 136, 127},  {7, 18, 50, 10},  {7, 30, 68, 10},   {5, 42, 77, 85},  {10, 51, 67, 10},
    {10, 63, 37, 10},  {10, 75, 71, 10}, {10, 87, 55, 10},  {10, 99, 53, 10}, {10, 111, 57, 10},
    {90, 46, 38, 10},  {90, 58, 39, 9},  {85, 15, 47, 27},  {85, 70, 47, 57}, {90, 81, 39, 39},
    {1, 134, 136, 43}, {4, 145, 81, 22}, {85, 144, 47, 27},
};
// The six check boxes, indices 4 to 9, stand in two columns at x 51 and x 119. In portrait they
// are stacked in a single column at x 10.
constexpr Place kLandscapePlaces[] = {
    {1, 1, 181, 86},  {54, 14, 50, 10}, {54, 26, 66, 10},  {48, 35, 131, 49}, {51, 44, 68, 10},
    {51, 56, 37, 10}, {51, 68, 68, 10}, {119, 44, 57, 10}, {119, 56, 57, 10}, {119, 68, 57, 10},
    {6, 10, 39, 10},  {6, 21, 38, 9},   {129, 11, 49, 26}, {4, 30, 43, 54},   {6, 42, 38, 39},
    {1, 87, 181, 38}, {8, 99, 95, 20},  {129, 95, 49, 26},
};

TEST(MainScreen, PortraitAndLandscapeTemplatesHoldTheControlsInTheirPlaces) {
    {
        SCOPED_TRACE("dialog 131");
        DialogTemplate portrait = Dialog(u"vantrell2", 131);
        ExpectHeader(portrait, kFullScreenFrame, 145, 179, u"MS Shell Dlg", u"Vantrell Ver.2");
        // Both layouts use the same list of controls, so a control present in only one of them, or
        // with another id, style or order, fails. Only the text of the first group box is passed
        // in.
        ExpectControls(portrait, MainScreenControls(u"バックアップ"), kPortraitPlaces);
    }
    {
        SCOPED_TRACE("dialog 132");
        DialogTemplate landscape = Dialog(u"vantrell2", 132);
        ExpectHeader(landscape, kFullScreenFrame, 186, 130, u"MS Shell Dlg", u"Vantrell Ver.2");
        ExpectControls(landscape, MainScreenControls(u"バックアップツール"), kLandscapePlaces);
    }
}

// The controls from the one with the group style up to the next one with it, in template order.
std::set<uint16_t> GroupOf(const DialogTemplate& dialog, uint16_t id) {
    // Collects ids until the group holding `id` is complete. For 1019 on the main screen, 1020 is
    // collected first, 1018 has the group style and restarts the set, 1019 marks it as the right
    // one, and 1021 ends the loop before being added. The result is 1018 and 1019.
    std::set<uint16_t> group;
    bool inside = false;
    for (const DialogItem& item : dialog.items) {
        if (item.style & kGroup) {
            // The check comes before the item is added, so the start of the next group stays out.
            // The item sought may itself have the group style, because `inside` is set only
            // further down.
            if (inside) break;
            group.clear();
        }
        group.insert(item.id);
        if (item.id == id) inside = true;
    }
    // An id that is not in the dialog gives an empty set, not the last group collected.
    return inside ? group : std::set<uint16_t>{};
}

TEST(MainScreen, RadioGroupIsExactlyTheTwoChoicesInBothLayouts) {
    // Choosing an automatic radio button clears the others in its group, so the two choices must
    // share one. If 1021 lacked the group style, the group would run on through the check boxes up
    // to the text 1012.
    for (uint16_t id : {131, 132}) {
        SCOPED_TRACE(id);
        DialogTemplate dialog = Dialog(u"vantrell2", id);
        EXPECT_EQ(GroupOf(dialog, 1018), (std::set<uint16_t>{1018, 1019}));
        EXPECT_EQ(GroupOf(dialog, 1019), (std::set<uint16_t>{1018, 1019}));
    }
}

// ---- Progress dialog, backup list, start confirmation, restoring notice -----------------------------------

TEST(ProgressDialog, HasCancelTextBarAndCounters) {
    // Ids are unique only within one dialog: 1018 and 1019 are radio buttons on the main screen,
    // but the bar and the right-aligned text here. Button 2 is IDCANCEL and also the default, so
    // both the cancel and the confirm key reach it.
    DialogTemplate dialog = Dialog(u"vantrell2", 136);
    ExpectHeader(dialog, kBoxFrame, 135, 88, u"Tahoma", u"");
    const Control controls[] = {
        {2, kButtonClass, u"", kDefaultButton, u"キャンセル (&C)"},
        {1017, kStaticClass, u"", kLeftText, u""},
        {1018, 0, u"msctls_progress32", kControl, u"Progress1"},
        {1019, kStaticClass, u"", kRightText, u"Working..."},
    };
    // The button is first in the template and so first in the tab order, although it stands lowest
    // on the dialog at y 65.
    const Place places[] = {{14, 65, 62, 15}, {7, 7, 119, 46}, {7, 54, 76, 10}, {83, 52, 41, 27}};
    ExpectControls(dialog, controls, places);
}

TEST(BackupList, PortraitListHasNoScrollBarsAndLandscapeLabelNoId) {
    constexpr char16_t kLabel[] = u"バックアップデータ（最新１０件）";
    {
        SCOPED_TRACE("dialog 137");
        DialogTemplate portrait = Dialog(u"vantrell2", 137);
        ExpectHeader(portrait, kFullScreenFrame, 170, 186, u"ＭＳ ゴシック", u"Vantrell Ver.2");
        // The portrait list adds kNoScroll to the style the landscape list has. Its height of 171
        // from y 15 ends exactly at the dialog's 186.
        const Control controls[] = {
            {1024, 0, u"SysListView32", kBackupListView | kNoScroll, u""},
            {1026, kStaticClass, u"", kLeftText, kLabel},
        };
        const Place places[] = {{0, 15, 161, 171}, {2, 3, 129, 10}};
        ExpectControls(portrait, controls, places);
    }
    {
        SCOPED_TRACE("dialog 138");
        DialogTemplate landscape = Dialog(u"vantrell2", 138);
        ExpectHeader(landscape, kFullScreenFrame, 225, 124, u"ＭＳ ゴシック", u"Vantrell Ver.2");
        // The label has no usable id here, so code that looks up 1026 finds it in the portrait
        // dialog only. The list keeps id 1024 in both.
        const Control controls[] = {
            {1024, 0, u"SysListView32", kBackupListView, u""},
            {kNoId, kStaticClass, u"", kLeftText, kLabel},
        };
        const Place places[] = {{0, 13, 216, 120}, {2, 1, 181, 10}};
        ExpectControls(landscape, controls, places);
    }
}

TEST(StartConfirmation, PutsTheNoticeAboveTheTextItOverlaps) {
    DialogTemplate dialog = Dialog(u"vantrell2", 141);
    ExpectHeader(dialog, kBoxFrame, 135, 104, u"MS UI Gothic", u"");
    // Controls earlier in a template lie above later ones, so 1026 must be listed before 1025
    // despite its higher id.
    const Control controls[] = {
        {IDOK, kButtonClass, u"", kDefaultButton, u"OK"},
        {IDCANCEL, kButtonClass, u"", kPushButton, u"キャンセル"},
        {1026, kStaticClass, u"", kLeftText, u"※"},
        {1025, kStaticClass, u"", kLeftText, u""},
    };
    // The notice 1026 covers x 11 to 130 and y 19 to 78, the text 1025 x 3 to 115 and y 6 to 78.
    // They share the area from 11,19 to 115,78, where the order of the items decides which is on
    // top.
    const Place places[] = {{15, 79, 50, 18}, {70, 79, 50, 18}, {11, 19, 119, 59}, {3, 6, 112, 72}};
    ExpectControls(dialog, controls, places);
}

TEST(RestoringNotice, IsAVisibleBorderedPopupWithOneText) {
    DialogTemplate dialog = Dialog(u"dovrik2", 102);
    // The visible style, missing from the frames of the other dialogs, makes the window appear on
    // creation without a separate call to show it. Without a caption it needs the border bit of
    // its own.
    ExpectHeader(dialog, kSetFontStyle | kCenter | kSetForeground | kPopup | kVisible | kBorder, 123, 28,
                 u"MS UI Gothic", u"");
    // The text is part of the template itself. The same words exist as string 101 of dovrik2, so a
    // change of wording concerns both places.
    const Control controls[] = {
        {1001, kStaticClass, u"", kLeftText, u"復元中です。しばらくお待ちください。"}};
    const Place places[] = {{7, 8, 109, 8}};
    ExpectControls(dialog, controls, places);
}

TEST(Dialogs, EachProgramHoldsOnlyItsOwnTemplates) {
    // Numbers are counted separately for each type of resource: 131 is a dialog of vantrell2 and
    // also one of its strings. The checks here concern dialogs alone.
    for (uint16_t id : {131, 132, 136, 137, 138, 141}) {
        EXPECT_FALSE(Resource(u"vantrell2", MAKEINTRESOURCEW(id), RT_DIALOG).empty()) << id;
        EXPECT_TRUE(Resource(u"dovrik2", MAKEINTRESOURCEW(id), RT_DIALOG).empty()) << id;
    }
    EXPECT_TRUE(Resource(u"vantrell2", MAKEINTRESOURCEW(102), RT_DIALOG).empty());
}

// ---- Menus, menu bars, accelerators
// ------------------------------------------------------------------------

struct Item {
    uint16_t id;
    const char16_t* text;
};

// Like Dialog, reports a missing or unreadable menu and then returns an empty one, so the size
// checks in the tests fail before an item is indexed.
std::vector<MenuItem> Menu(uint16_t id) {
    auto bytes = Resource(u"vantrell2", MAKEINTRESOURCEW(id), RT_MENU);
    EXPECT_FALSE(bytes.empty()) << "menu " << id;
    auto menu = ParseMenu(bytes);
    EXPECT_TRUE(menu) << "menu " << id << " does not parse";
    return menu.value_or(std::vector<MenuItem>{});
}

// Each item must be a plain command with no flags at all, neither greyed nor checked. This holds
// for the last one too, so the mark that ends a menu in the resource must not show up in its
// flags.
void ExpectCommands(const std::vector<MenuItem>& items, std::initializer_list<Item> want) {
    ASSERT_EQ(items.size(), want.size());
    size_t i = 0;
    for (const Item& w : want) {
        SCOPED_TRACE(w.id);
        EXPECT_FALSE(items[i].IsPopup());
        EXPECT_EQ(items[i].flags, 0);
        EXPECT_EQ(items[i].id, w.id);
        EXPECT_EQ(items[i].text, w.text);
        ++i;
    }
}

TEST(Menus, ListBarMenuGivesCancelKeyAndMenuKey) {
    std::vector<MenuItem> menu = Menu(138);
    // Checked with ASSERT because the next lines index both items.
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_FALSE(menu[0].IsPopup());
    // The first key sends IDCANCEL directly, while the second has no command of its own and opens
    // the popup checked below.
    EXPECT_EQ(menu[0].id, IDCANCEL);
    EXPECT_EQ(menu[0].text, u"キャンセル");
    EXPECT_TRUE(menu[1].IsPopup());
    EXPECT_EQ(menu[1].text, u"メニュー");
    ExpectCommands(menu[1].children,
                   {{32787, u"選択"}, {32786, u"削除"}, {32778, u"最新10件削除"}, {32777, u"全て削除"}});
}

TEST(Menus, ListPopupAndDataMenuHoldTheirCommandsInTheirFirstPopup) {
    std::vector<MenuItem> popup = Menu(139);
    ASSERT_EQ(popup.size(), 1u);
    EXPECT_TRUE(popup[0].IsPopup());
    // These are the first two commands of the list's menu key, with the same ids, so one handler
    // can serve both ways in.
    ExpectCommands(popup[0].children, {{32787, u"選択"}, {32786, u"削除"}});

    std::vector<MenuItem> data = Menu(118);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(data[0].IsPopup());
    EXPECT_EQ(data[0].text, u"データ一覧");
    // Command 32777 also appears in menu 138 under a shorter text. The id ties the two together,
    // not the wording.
    ExpectCommands(
        data[0].children,
        {{32774, u"復元データ変更"}, {32776, u"バックアップリスト"}, {32777, u"バックアップデータ全削除"}});
}

TEST(MenuBars, MainBarHasTwoPlainKeysAndDataBarADropDown) {
    // A missing resource reaches the reader as an empty span, so the ASSERT below covers both a
    // missing bar and an unreadable one.
    auto main = ParseMenuBar(Resource(u"vantrell2", MAKEINTRESOURCEW(4), RT_RCDATA));
    ASSERT_TRUE(main);
    // The bar names no menu, hence the leading 0. Its second key sends 32776, the command that
    // menu 118 lists as "バックアップリスト".
    EXPECT_EQ(*main, (MenuBar{0, {{40000, 0, kPlainButton, 0}, {32776, 105, kPlainButton, 0}}}));

    // The drop-down opens the first popup of menu 118, "データ一覧".
    auto data = ParseMenuBar(Resource(u"vantrell2", MAKEINTRESOURCEW(118), RT_RCDATA));
    ASSERT_TRUE(data);
    // This bar names menu 118, and its second key lacks kPlainButton, which makes it the
    // drop-down. The key's 105 is the string read below, and its text must equal the title of that
    // popup.
    EXPECT_EQ(*data, (MenuBar{118, {{40000, 0, kPlainButton, 0}, {118, 105, 0, 0}}}));
    WCHAR text[32] = {};
    LoadStringW(Module(u"vantrell2"), 105, text, 32);
    EXPECT_EQ(std::u16string_view(text), u"データ一覧");
}

TEST(Accelerators, TableIsNamedSoTheNumbersTheProgramAsksForFindNothing) {
    auto table = ParseAccelerators(Resource(u"vantrell2", u"IDC_VANTRELL", kAcceleratorType));
    ASSERT_TRUE(table);
    constexpr uint16_t kCtrlKey = kAccelVirtualKey | kAccelControl;
    // Ctrl+Q sends 40000, the same command as the first key of both menu bars.
    EXPECT_EQ(*table, (std::vector<Accelerator>{{kCtrlKey, 'A', 40002}, {kCtrlKey, 'Q', 40000}}));

    HMODULE vantrell = Module(u"vantrell2");
    SetLastError(0);
    // The table can be found by its text name only. The type exists in the program, so asking for
    // number 101 fails on the name and not on the type; that 101 is also a string id makes no
    // difference.
    EXPECT_EQ(FindResourceW(vantrell, MAKEINTRESOURCEW(101), kAcceleratorType), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST(ProgramIcon, IsNamedSoTheNumberTheClassAsksForFindsNothing) {
    auto group = Resource(u"vantrell2", u"IDI_VANTRELL", kIconGroupType);
    // A reserved word, type 1 (icons), the count, then 14 bytes an image ending in its icon's id.
    ASSERT_GE(group.size(), 6u);
    // Joins two bytes, low byte first, without checking bounds. The size checks around it must
    // therefore come before the reads: 6 bytes for the first three words, the exact total for the
    // entries.
    auto word = [&](size_t at) { return static_cast<uint16_t>(group[at] | (group[at + 1] << 8)); };
    EXPECT_EQ(word(0), 0);
    EXPECT_EQ(word(2), 1);
    const size_t count = word(4);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(group.size(), 6 + 14 * count);
    for (size_t i = 0; i < count; ++i) {
        // The id is the last word of each 14-byte entry. For the first image it is at 6 + 12 = 18,
        // which ends at the 20 bytes a group of one image has.
        uint16_t id = word(6 + 14 * i + 12);
        // The group only refers to its images. Each one is a separate resource that has to be
        // found under the number given here.
        EXPECT_FALSE(Resource(u"vantrell2", MAKEINTRESOURCEW(id), kIconType).empty()) << "icon " << id;
    }

    SetLastError(0);
    // As with the accelerators, a group of this type exists but not under the number, so the error
    // concerns the name.
    EXPECT_EQ(FindResourceW(Module(u"vantrell2"), MAKEINTRESOURCEW(103), kIconGroupType), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST(HighResolution, DeclarationHoldsTheValueOne) {
    auto bytes = Resource(u"vantrell2", u"HI_RES_AWARE", u"CEUX");
    ASSERT_EQ(bytes.size(), 2u);
    // The value is one 16-bit word stored low byte first, so the bytes must be 1 and 0. The size
    // check above makes both reads valid.
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 1);
}

// ---- Missing and foreign resources ------------------------------------------------------------------------

TEST(MissingResources, FailWithTheirErrorAndNeverHandOutBytes) {
    // The type is looked up before the name. Vantrell2 has dialogs, menus and raw data, so unknown
    // numbers fail on the name; dovrik2 has no menu or raw data and fails on the type. "#131x" is
    // not a number and does not find dialog 131, and 70000 is too large for a 16-bit id. A null
    // name or type is a wrong parameter, not a missing resource.
    struct Case {
        const char16_t* module;
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    } cases[] = {
        {u"vantrell2", MAKEINTRESOURCEW(133), RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", MAKEINTRESOURCEW(102), RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND}, // Dovrik2's
        {u"vantrell2", MAKEINTRESOURCEW(140), RT_MENU, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", MAKEINTRESOURCEW(5), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", u"#131x", RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", u"#70000", RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", u"", RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", u"HI_RES_AWARE", u"CEUY", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"dovrik2", MAKEINTRESOURCEW(138), RT_MENU, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"dovrik2", MAKEINTRESOURCEW(4), RT_RCDATA, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"dovrik2", MAKEINTRESOURCEW(131), RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"vantrell2", nullptr, RT_DIALOG, ERROR_INVALID_PARAMETER},
        {u"vantrell2", MAKEINTRESOURCEW(131), nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // A numeric name is not a pointer to text and must not be converted as one. Null counts as
        // a number too, so its row is traced as #0.
        SCOPED_TRACE(sim::ToUtf8(c.module) + (IS_INTRESOURCE(c.name)
                                                  ? " #" + std::to_string(uintptr_t(c.name))
                                                  : " " + sim::ToUtf8(c.name)));
        // Cleared before each lookup so that the error left by the previous row cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(Module(c.module), c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    // A resource found in one program is no resource of another, nor of a handle that names no module.
    HMODULE vantrell = Module(u"vantrell2");
    HMODULE dovrik = Module(u"dovrik2");
    HRSRC main = FindResourceW(vantrell, MAKEINTRESOURCEW(131), RT_DIALOG);
    ASSERT_NE(main, nullptr);
    // Its address gives a handle that is not null and belongs to no module.
    int notAModule = 0;
    for (HMODULE other : {dovrik, reinterpret_cast<HMODULE>(&notAModule)}) {
        SetLastError(0);
        EXPECT_EQ(LoadResource(other, main), nullptr);
        // The resource handle itself is valid, but not for this module, so the error speaks of
        // missing data. The size must be 0 as well, so a caller that ignores the error still has
        // no length to read.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
        EXPECT_EQ(SizeofResource(other, main), 0u);
    }
    // Null passes through both calls, so a failed lookup can be chained into LoadResource and
    // LockResource and still end in null.
    EXPECT_EQ(LoadResource(vantrell, nullptr), nullptr);
    EXPECT_EQ(LockResource(nullptr), nullptr);
    SetLastError(0);
    // The same bogus handle gives another error here than with LoadResource: the search fails on
    // the module before it looks at name or type.
    EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(&notAModule), MAKEINTRESOURCEW(131), RT_DIALOG),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(MissingResources, StringsOfTheOtherProgramOrOfNoTableGiveAnEmptyText) {
    // Dovrik2's strings 101 to 103 all lie in block 7, so 104 is an empty slot of a block it has,
    // while 1 and 131 would need blocks 1 and 9. In vantrell2, 0 is the first slot of block 1, 137
    // the slot after the last text of block 9, and 65535 the last slot of block 4096.
    struct Case {
        const char16_t* module;
        UINT id;
    } cases[] = {{u"dovrik2", 1},   {u"dovrik2", 131},   {u"dovrik2", 104},
                 {u"vantrell2", 0}, {u"vantrell2", 137}, {u"vantrell2", 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.module) + " string " + std::to_string(c.id));
        // The old content must give way to an empty text, so a caller that ignores the return
        // value does not show what was there before.
        WCHAR buffer[16] = u"unchanged";
        SetLastError(0);
        EXPECT_EQ(LoadStringW(Module(c.module), c.id, buffer, 16), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
}

// ---- String tables
// -----------------------------------------------------------------------------------------

std::u16string String(const char16_t* module, UINT id) {
    // Asks for the text in place instead of a copy, so no buffer size can cut a long message
    // short. The length is needed because the text in the resource need not be terminated. A
    // missing string gives an empty result.
    LPCWSTR text = nullptr;
    int length = LoadStringW(Module(module), id, reinterpret_cast<LPWSTR>(&text), 0);
    return text ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

TEST(Strings, EveryTextOfBackupToolIsExact) {
    // The comparison covers each character, including the spaces before a line break in 6 and the
    // break at the end of 5 or 9. Neighbouring literals join without anything between them, so a
    // line split in this table is not a line break in the text. The conversions such as %lu and %d
    // have to match the arguments the program passes.
    struct Case {
        UINT id;
        std::u16string_view text;
    } cases[] = {
        {1, u"Vantrell Ver.2"},
        {3, u"この機種では使えません。"},
        {4, u"保存先が見つかりません。"},
        {5, u"保存先の容量は不明です\n"},
        {6, u"空き容量:    \n%d KB\n全容量:      \n%d KB\n"},
        {7, u"%02d/%02d/%02d %d:%02d"},
        {8, u"バックアップが扱えない\n形式か、壊れています。"},
        {9, u"違う機種用のバックアップがあります\n"},
        {12, u"バックアップの作成が完了しました。"},
        {13, u"バックアップの作成に失敗しました。保存先の空き容量を確認し、リセットを行ってから再度バックアッ"
             u"プの作成を行ってください。\n(エラーコード： %lu)"},
        {16, u"バックアップの復元に失敗しました。\nフルリセット後に再度バックアップを復元してください。\nエラ"
             u"ーコードは %lu です。"},
        {20, u"キャンセル中です"},
        {21, u"%d KB"},
        {22, u"バックアップに必要な容量を計算中..."},
        {23, u"バックアップの作成中..."},
        {24, u"バックアップの復元中..."},
        {25, u"バックアップの検証中..."},
        {27, u"バックアップの作成中です。\n完了するまで本体を操作しないでください。\n途中で止める場合は、「キ"
             u"ャンセル」ボタンを押してください。"},
        {28, u"バックアップの復元中です。\n完了するまで本体を操作しないでください。\n途中で止めることはできま"
             u"せん。\nもし、失敗した場合は、フルリセットしてからやり直してください。"},
        {29, u"バックアップの検証中です。\n完了するまで本体を操作しないでください。\n途中で止める場合は、「キ"
             u"ャンセル」ボタンを押してください。"},
        {30, u"バックアップに必要な容量を計算中です。\nそのまましばらくお待ちください。\nバックアップを作成し"
             u"ない場合は、「キャンセル」ボタンを押すことで先に進みます。"},
        {32, u"メモリ不足によりツールの起動ができませんでした。\n全ての起動しているアプリケーションを終了して"
             u"から再度起動してください。"},
        {34, u"データ記憶用メモリの空きが少なくなっています。\n空きが少ない状態でバックアップの作成をすると、"
             u"バックアップの復元が正常に行えない可能性があります。\n先にデータ記憶用メモリの空きを増やすこと"
             u"をお勧めします。"},
        {35, u"復元できないファイルがありました。\n"},
        {37, u"使用中のファイルがあります。全ての起動しているアプリケーションを終了し、一度リセットしてから再"
             u"起動することをお勧めします。\nバックアップの作成を行う事は可能ですが該当ファイルはバックアップ"
             u"の対象外になります。"},
        {39, u"バックアップできないファイルがありました。\n"},
        {40,
         u"本体のバックアップツールで作成されたデータです。本体のバックアップツールを使って復元して下さい。"},
        {41, u"再起動を行います。"},
        {42, u"再起動できませんでした。\n裏蓋を外してリセットを行ってください。"},
        {46, u"保存先の空き容量が不足しています。\nバックアップの作成を中止しました。"},
        {49, u"バックアップデータの検証に失敗しました。 "
             u"リセット後、再度バックアップの作成を行うことをお勧めします。\n(エラーコード： %lu)"},
        {101, u"VANTRELL2"},
        {102, u"%s\nデータを削除します。\nよろしいですか？"},
        {103, u"同じバックアップデータ名が存在します。\n古いバックアップデータを消去して、新しいバックアップ"
              u"データを作成してもよろしいですか？"},
        {105, u"データ一覧"},
        {106, u"バックアップデータが存在しません。"},
        {107, u"全てのバックアップデータを削除します。\nよろしいですか？"},
        {108, u"扱えません"},
        {109, u"違う機種用"},
        {110, u"計算中"},
        {111, u"ファイル名"},
        {112, u"データ情報"},
        {113, u"(最新)"},
        {114, u"全てのデータ"},
        {115, u"選択:%s%s%s%s%s%s"},
        {116, u"USBケーブルをはずしてください。"},
        {117, u"いくつかのバックアップデータが削除できませんでした。"},
        {118, u"削除できませんでした。"},
        {119, u"削除しました。"},
        {120, u"バックアップデータが選択されていません。データを選択してください。"},
        {122, u"保存先または\n復元データが見つかりません。"},
        {123, u"バックアップの作成を開始します。"},
        {124,
         u"注意：\n・他のアプリケーションを終了します。編集中のデータは保存してください。\n・バックアップ作成"
         u"中は、電話の発着信及びジムラメールの送受信はできません。\n・完了後に再起動を行います。\n\n"},
        {125, u"バックアップの復元を開始します。"},
        {126, u"注意：\n・他のアプリケーションを終了します。編集中のデータは保存してください。\n・復元中は、"
              u"電話の発着信及びジムラメールの送受信はできません。\n・復元実行中に再起動が行われます。\n\n"},
        {127, u"復元データが見つかりません。"},
        {128, u"%s%s%s%s%s%s"},
        {129, u"バックアップの作成を中止しました。再起動を行います。"},
        {130, u"最新10件のバックアップデータを削除します。\nよろしいですか？"},
        {131, u"USBケーブルがはずれている\nことをご確認ください。"},
        {132, u"バックアップの作成に失敗しました。リセットしてください。"},
        {133, u"バックアップの復元を中止しました。再起動を行います。"},
        {134, u"本体にインストールされたVantrell "
              u"Ver.2は実行できません。\nminiSDカードにインストールしてご使用ください。"},
        {135, u"本機種には対応しておりません。"},
        {136, u"Vantrell Ver.2を実行するために必要なファイルが不足しています。\n再度、Vantrell "
              u"Ver.2をminiSDカードにインストールしてください。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String(u"vantrell2", c.id), c.text) << "string " << c.id;
    // The version message: the product and version, then one line with the rights notice.
    std::u16string version = String(u"vantrell2", 36);
    // An ASSERT, because the next step cuts off this beginning. It is 14 characters long, counting
    // each %s as two and the line break as one.
    ASSERT_TRUE(version.starts_with(u"%s Version %s\n")) << sim::ToUtf8(version);
    std::u16string notice = version.substr(14);
    EXPECT_FALSE(notice.empty());
    // The notice is the last line of the message, so it may not contain a line break, not even at
    // its end.
    EXPECT_EQ(notice.find(u'\n'), std::u16string::npos);
}

TEST(Strings, EveryTextOfHelperIsExact) {
    // The helper keeps copies of its own: string 101 repeats the text of its dialog 102, and 102
    // is the caption that vantrell2 has as string 1.
    EXPECT_EQ(String(u"dovrik2", 101), u"復元中です。しばらくお待ちください。");
    EXPECT_EQ(String(u"dovrik2", 102), u"Vantrell Ver.2");
    EXPECT_EQ(String(u"dovrik2", 103), u"バックアップの復元が完了しました。");
}

} // namespace
