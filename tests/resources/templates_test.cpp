// The readers of compiled dialog templates, menus, accelerator tables and menu-bar resources, on bytes
// built by hand: every field where it belongs, and every malformed form refused.
#include "platform/sim/templates.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace sim::templates;
using vt::test::Append;
using vt::test::Bytes;
using vt::test::Join;
using vt::test::Le16;
using vt::test::Le32;
using vt::test::Sz;

// A field that may hold either a string or a number marks the number with a leading 0xFFFF word,
// so an ordinal takes four bytes and has no terminator.
Bytes Ordinal(uint16_t value) {
    return Join({Le16(0xFFFF), Le16(value)});
}

// Alignment is counted from the start of `bytes`, so the buffer must hold the template from its
// first byte. A length that is already a multiple of four gets no padding.
void PadToDword(Bytes& bytes) {
    while (bytes.size() % 4 != 0)
        bytes.push_back(0);
}

// A template with a font, a class-named menu, two items: a button with an ordinal class and a string text,
// and a named-class control with an ordinal text, no id of its own and two bytes of creation data (its
// size word counts itself). It ends exactly with its last field, so any shorter prefix is cut short.
Bytes TwoItemDialog() {
    // The style has the 0x40 bit set, which is what makes the point size and face name part of the
    // header. The header fields come to 62 bytes, so the padding that follows adds two and the
    // first item starts at 64.
    Bytes b =
        Join({Le32(0x80C800C0u), Le32(0x10u), Le16(2), Le16(uint16_t(-3)), Le16(4), Le16(145), Le16(179),
              Sz(u"MENU1"), Ordinal(0x8002), Sz(u"タイトル"), Le16(9), Sz(u"ＭＳ ゴシック")});
    PadToDword(b);
    // The closing zero word is the size of the creation data: none. This item runs from 64 to 98,
    // and the second starts at 100 after padding.
    Append(b, Join({Le32(0x50010001u), Le32(0), Le16(85), Le16(15), Le16(47), Le16(27), Le16(1000),
                    Ordinal(0x80), Sz(u"作成開始"), Le16(0)}));
    PadToDword(b);
    // The size word 4 covers itself and the two bytes after it. Nothing is padded after this item,
    // which brings the template to 162 bytes.
    Append(b, Join({Le32(0x50000000u), Le32(0x4u), Le16(7), Le16(54), Le16(76), Le16(10), Le16(0xFFFF),
                    Sz(u"msctls_progress32"), Ordinal(103), Le16(4), Bytes{0xAB, 0xCD}}));
    return b;
}

TEST(ParseDialog, ReadsHeaderFontAndItemsFieldByField) {
    Bytes bytes = TwoItemDialog();
    auto dialog = ParseDialog(bytes);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->style, 0x80C800C0u);
    EXPECT_EQ(dialog->exStyle, 0x10u);
    // Coordinates are signed: the word 0xFFFD must come back as -3, not 65533.
    EXPECT_EQ(dialog->x, -3);
    EXPECT_EQ(dialog->y, 4);
    EXPECT_EQ(dialog->cx, 145);
    EXPECT_EQ(dialog->cy, 179);
    EXPECT_EQ(dialog->menu, u"MENU1");
    // A field given as a string leaves its ordinal at 0, and one given as an ordinal leaves its
    // string empty. The checks on both halves of the menu, class and text fields pin this down.
    EXPECT_EQ(dialog->menuOrdinal, 0);
    EXPECT_EQ(dialog->classOrdinal, 0x8002);
    EXPECT_EQ(dialog->className, u"");
    EXPECT_EQ(dialog->caption, u"タイトル");
    EXPECT_EQ(dialog->pointSize, 9);
    EXPECT_EQ(dialog->faceName, u"ＭＳ ゴシック");
    ASSERT_EQ(dialog->items.size(), 2u);

    const DialogItem& button = dialog->items[0];
    EXPECT_EQ(button.style, 0x50010001u);
    EXPECT_EQ(button.x, 85);
    EXPECT_EQ(button.y, 15);
    EXPECT_EQ(button.cx, 47);
    EXPECT_EQ(button.cy, 27);
    EXPECT_EQ(button.id, 1000);
    EXPECT_EQ(button.classOrdinal, kButtonClass);
    EXPECT_EQ(button.className, u"");
    EXPECT_EQ(button.text, u"作成開始");
    EXPECT_EQ(button.textOrdinal, 0);
    EXPECT_TRUE(button.creation.empty());

    const DialogItem& bar = dialog->items[1];
    EXPECT_EQ(bar.exStyle, 0x4u);
    // Unlike the coordinates, the id is unsigned, so 0xFFFF is not read as -1.
    EXPECT_EQ(bar.id, 0xFFFF);
    EXPECT_EQ(bar.classOrdinal, 0);
    EXPECT_EQ(bar.className, u"msctls_progress32");
    EXPECT_EQ(bar.textOrdinal, 103);
    EXPECT_EQ(bar.text, u"");
    // Size word 4 less its own two bytes leaves two bytes of data.
    EXPECT_EQ(bar.creation, (Bytes{0xAB, 0xCD}));
}

TEST(ParseDialog, ReadsNoFontWithoutTheSetFontStyleAndNoneForEmptyFields) {
    // The style lacks the 0x40 bit, so the header ends after three zero words for menu, class and
    // caption. The extra word shows that bytes left over after the last field do not make the
    // reader refuse.
    Bytes bytes = Join({Le32(0x80000000u), Le32(0), Le16(0), Le16(0), Le16(0), Le16(123), Le16(28), Le16(0),
                        Le16(0), Le16(0), Le16(9)});
    auto dialog = ParseDialog(bytes);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->menuOrdinal, 0);
    EXPECT_EQ(dialog->menu, u"");
    EXPECT_EQ(dialog->caption, u"");
    EXPECT_EQ(dialog->pointSize, 0); // the trailing 9 is not a font
    EXPECT_EQ(dialog->faceName, u"");
    EXPECT_TRUE(dialog->items.empty());
}

TEST(ParseDialog, RefusesEveryTruncation) {
    Bytes bytes = TwoItemDialog();
    // The loop stops one short of the full length, which parses. A cut exactly between the two
    // items is refused as well, because the header still promises two.
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(ParseDialog(std::span(bytes.data(), size))) << "first " << size << " bytes";
}

TEST(ParseDialog, RefusesMalformedTemplates) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // `header` is only the two style words. Each case puts its own item count between it and
    // `place`, the position and size; `place` serves for items too.
    Bytes header = Join({Le32(0x80000000u), Le32(0)});
    Bytes place = Join({Le16(0), Le16(0), Le16(10), Le16(10)});
    // Each case is built to break at one point. In the alignment case the header ends at 26 and
    // the item must start at 28, leaving 22 of the 24 zero bytes; the smallest item needs 24 (18
    // fixed, then empty class, text and creation size), so it would fit only if read unaligned. In
    // the item-count case, 200 bytes have room for eight such items, not 65,535.
    Case cases[] = {
        {"an extended template", Join({Le16(1), Le16(0xFFFF), Le32(0), Le32(0), Le32(0), Le16(0), place})},
        {"a caption without terminator", Join({header, Le16(0), place, Le16(0), Le16(0), Le16(u'A')})},
        {"a face name without terminator",
         Join({Le32(0x80000040u), Le32(0), Le16(0), place, Le16(0), Le16(0), Le16(0), Le16(9), Le16(u'T')})},
        {"an item count the bytes cannot hold",
         Join({header, Le16(0xFFFF), place, Le16(0), Le16(0), Le16(0), Bytes(200, 0)})},
        {"an ordinal cut after its marker", Join({header, Le16(0), place, Le16(0xFFFF)})},
        {"an item that its alignment pushes past the end",
         Join({header, Le16(1), place, Le16(0), Le16(0), Sz(u"A"), Bytes(24, 0)})},
        {"creation data longer than what is left",
         Join({header, Le16(1), place, Le16(0), Le16(0), Le16(0), Le32(0), Le32(0), place, Le16(1),
               Ordinal(0x82), Le16(0), Le16(40), Bytes(10, 0)})},
        {"a creation-data size shorter than its own word",
         Join({header, Le16(1), place, Le16(0), Le16(0), Le16(0), Le32(0), Le32(0), place, Le16(1),
               Ordinal(0x82), Le16(0), Le16(1), Bytes(10, 0)})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(ParseDialog(c.bytes)) << c.what;
}

// Menu: "File" popup { "Open" 100, separator, "Recent" popup { "One" 201 (grayed, last) } (last) },
// "Quit" 300 (last).
Bytes NestedMenu() {
    // A popup has flags and text but no id word, and its children follow at once. An end flag
    // closes the list its item belongs to, so after "One" two lists close: that of "Recent", and
    // that of "File", whose last item "Recent" is. "Quit" is therefore read at the top level.
    return Join({Le16(0), Le16(0),                                    //
                 Le16(kMenuPopup), Sz(u"File"),                       //
                 Le16(0), Le16(100), Sz(u"Open"),                     //
                 Le16(0), Le16(0), Le16(0),                           //
                 Le16(kMenuPopup | kMenuEnd), Sz(u"Recent"),          //
                 Le16(kMenuGrayed | kMenuEnd), Le16(201), Sz(u"One"), //
                 Le16(kMenuEnd), Le16(300), Sz(u"終了")});
}

TEST(ParseMenu, ReadsItemsAndNestedPopups) {
    auto menu = ParseMenu(NestedMenu());
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), 2u);
    const MenuItem& file = (*menu)[0];
    EXPECT_TRUE(file.IsPopup());
    EXPECT_EQ(file.text, u"File");
    ASSERT_EQ(file.children.size(), 3u);
    EXPECT_EQ(file.children[0].id, 100);
    EXPECT_EQ(file.children[0].text, u"Open");
    EXPECT_TRUE(file.children[1].IsSeparator());
    const MenuItem& recent = file.children[2];
    EXPECT_TRUE(recent.IsPopup());
    EXPECT_EQ(recent.flags, kMenuPopup); // the end flag is the reader's, not the item's
    ASSERT_EQ(recent.children.size(), 1u);
    EXPECT_EQ(recent.children[0].flags, kMenuGrayed);
    EXPECT_EQ(recent.children[0].id, 201);
    EXPECT_EQ((*menu)[1].id, 300);
    EXPECT_EQ((*menu)[1].text, u"終了");
    EXPECT_FALSE((*menu)[1].IsPopup());
}

TEST(ParseMenu, RefusesTruncationsMissingEndsAndOtherForms) {
    Bytes bytes = NestedMenu();
    // Cuts that fall between two items are refused too, since no list may stop before its end
    // flag.
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(ParseMenu(std::span(bytes.data(), size))) << "first " << size << " bytes";
    EXPECT_FALSE(ParseMenu(Join({Le16(0), Le16(0), Le16(0), Le16(1), Sz(u"no end")})));
    EXPECT_FALSE(ParseMenu(Join({Le16(1), Le16(4), Le32(0), Le32(0), Le16(kMenuEnd), Le16(1), Sz(u"ex")})));
    EXPECT_FALSE(ParseMenu(Join({Le16(0), Le16(8), Le16(kMenuEnd), Le16(1), Sz(u"x")}))); // header too long
}

// `depth` popups nested one in another, the innermost holding one command.
Bytes MenuNestedTo(int depth) {
    Bytes b = Join({Le16(0), Le16(0)});
    // The top level counts as the first, so the loop starts at 1: a depth of 3 gives two popups
    // and then the leaf. Each popup is the last of its list, so nothing has to follow the leaf to
    // close the outer levels.
    for (int i = 1; i < depth; ++i)
        Append(b, Join({Le16(kMenuPopup | kMenuEnd), Sz(u"p")}));
    Append(b, Join({Le16(kMenuEnd), Le16(7), Sz(u"leaf")}));
    return b;
}

TEST(ParseMenu, BoundsTheNesting) {
    // The limit itself is still accepted, and one level more is refused.
    EXPECT_TRUE(ParseMenu(MenuNestedTo(kMaxMenuDepth)));
    EXPECT_FALSE(ParseMenu(MenuNestedTo(kMaxMenuDepth + 1)));
    EXPECT_FALSE(ParseMenu(MenuNestedTo(100000))); // refused, not a stack overflow
}

TEST(ParseAccelerators, ReadsEntriesUpToTheEndFlag) {
    // An entry is four words: flags, key, command and a filler word that does not appear in the
    // parsed table.
    Bytes bytes = Join({Le16(kAccelVirtualKey | kAccelControl), Le16('A'), Le16(40002), Le16(0),
                        Le16(kAccelVirtualKey | kAccelControl | kAccelEnd), Le16('Q'), Le16(40000), Le16(0)});
    auto table = ParseAccelerators(bytes);
    ASSERT_TRUE(table);
    constexpr uint16_t kCtrlKey = kAccelVirtualKey | kAccelControl; // the end flag is the reader's
    EXPECT_EQ(*table, (std::vector<Accelerator>{{kCtrlKey, 'A', 40002}, {kCtrlKey, 'Q', 40000}}));

    // No bytes at all is a valid, empty table, which is why the loop below starts at 1. At size 8
    // the first entry is whole, but it lacks the end flag and is refused.
    EXPECT_TRUE(ParseAccelerators({}).value().empty());
    for (size_t size = 1; size < bytes.size(); ++size)
        EXPECT_FALSE(ParseAccelerators(std::span(bytes.data(), size))) << "first " << size << " bytes";
    EXPECT_FALSE(ParseAccelerators(Join({Le16(1), Le16('A'), Le16(1), Le16(0)}))); // no end flag
}

TEST(ParseMenuBar, ReadsPlainAndDropDownButtons) {
    // The first two words are the menu's id and the button count; four words for each button
    // follow, 20 bytes in all.
    Bytes bytes = Join({Le16(118), Le16(2), Le16(40000), Le16(0), Le16(kPlainButton), Le16(0), Le16(118),
                        Le16(105), Le16(0), Le16(0)});
    auto bar = ParseMenuBar(bytes);
    ASSERT_TRUE(bar);
    EXPECT_EQ(*bar, (MenuBar{118, {{40000, 0, kPlainButton, 0}, {118, 105, 0, 0}}}));
    EXPECT_TRUE(bar->buttons[0].IsPlain());
    EXPECT_FALSE(bar->buttons[1].IsPlain());

    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(ParseMenuBar(std::span(bytes.data(), size))) << "first " << size << " bytes";
    // A drop-down button in a bar without a menu has nothing to open.
    EXPECT_FALSE(ParseMenuBar(Join({Le16(0), Le16(1), Le16(118), Le16(105), Le16(0), Le16(0)})));
    // The count claims 65,535 buttons where 64 bytes hold eight.
    EXPECT_FALSE(ParseMenuBar(Join({Le16(0), Le16(0xFFFF), Bytes(64, 0)})));
}

} // namespace
