/*
 * Checks the platform layer's text and memory calls against exact results: printf-style
 * formatting, case-insensitive comparison, zero-filled allocation, and conversion between UTF-16,
 * Shift_JIS and UTF-8. Formatting cases mostly go through a variadic helper that returns a
 * std::u16string, so whole strings are compared; the bounded forms are called directly because
 * their return value matters too. The Unicode conversions run from tables, one per direction. The
 * tests share no data, and the one that injects allocation faults clears them before it ends.
 */
#include "platform/base.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The result, terminator included, must fit in 1024 units, since wvsprintfW is not told the
// buffer's size. The variadic arguments are not converted, so each must already have the type its
// conversion reads.
std::u16string Format(LPCWSTR format, ...) {
    WCHAR out[1024];
    va_list args;
    va_start(args, format);
    wvsprintfW(out, format, args);
    va_end(args);
    return out;
}

TEST(Formatting, FollowsThePhonesConventions) {
    DWORD code = 0x80000200u;
    EXPECT_EQ(Format(u"(エラーコード： %lu)", code), u"(エラーコード： 2147484160)");
    EXPECT_EQ(Format(u"%ld|%d|%u", LONG(-5), -7, 42u), u"-5|-7|42");
    EXPECT_EQ(Format(u"%s_%02d%02d%02d_%02d%02d%02d", u"MV310KA", 7, 4, 20, 9, 5, 30),
              u"MV310KA_070420_090530");
    EXPECT_EQ(Format(u"%X|%.8X|%08x|%x", 0xBEEFu, 0x1Fu, 0xABCu, 0u), u"BEEF|0000001F|00000abc|0");
    EXPECT_EQ(Format(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abcd"), u"[   ab][ab   ][ab]");
    EXPECT_EQ(Format(u"%c%%%S", u'x', "narrow"), u"x%narrow");
    // Width counts the sign: -42 under %05d gives "-0042", five characters and not six.
    EXPECT_EQ(Format(u"%-4d|%+d|%5d|%05d", 3, 3, -42, -42), u"3   |+3|  -42|-0042");
    EXPECT_EQ(Format(u"%I64u", 10000000000ull), u"10000000000");
}

TEST(Formatting, StarArgumentsComeBeforeTheValueAndOddConversionsPrintAsWritten) {
    // A negative star width means left-justify: -4 with 7 prints "7   ", the same as %-*d with 4.
    EXPECT_EQ(Format(u"[%*d][%-*d][%*d]", 5, 42, 4, 7, -4, 7), u"[   42][7   ][7   ]");
    EXPECT_EQ(Format(u"[%.*s][%*.*s][%.*d]", 2, u"abcd", 4, 1, u"xyz", 3, 5), u"[ab][   x][005]");
    EXPECT_EQ(Format(u"%#x|%#X|%#x|%o", 255u, 255u, 0u, 8u), u"0xff|0XFF|0|10");
    // A precision switches off the 0 flag, so %08.3d pads "007" with spaces; "-" overrides 0 as
    // well. The 0x prefix counts towards the width: 0xAB in eight places is "0x0000ab".
    EXPECT_EQ(Format(u"%08.3d|%-05d|%#08x", 7, 7, 0xABu), u"     007|7    |0x0000ab");
    EXPECT_EQ(Format(u"%q|%s|%", static_cast<LPCWSTR>(nullptr)), u"%q|(null)|");
}

TEST(Formatting, BoundedFormsReportTruncation) {
    WCHAR out[8];
    EXPECT_EQ(_snwprintf(out, 8, u"%s", u"abc"), 3);
    EXPECT_EQ(std::u16string(out), u"abc");
    // On truncation the buffer is filled to its last unit and gets no terminator, so the next
    // check passes the length 4 explicitly.
    EXPECT_EQ(_snwprintf(out, 4, u"%s", u"abcdef"), -1);
    EXPECT_EQ(std::u16string(out, 4), u"abcd");
}

TEST(Strings, CaseInsensitiveRuleFoldsBeyondAscii) {
    EXPECT_EQ(lstrcmpiW(u"\\PIM.VOL", u"\\pim.vol"), 0);
    EXPECT_EQ(_wcsicmp(u"ÄÖÜ", u"äöü"), 0);
    EXPECT_EQ(_wcsicmp(u"ＡＢＣ", u"ａｂｃ"), 0); // fullwidth Latin
    EXPECT_EQ(_wcsicmp(u"ΣΑΣ", u"σας"), 0);       // final sigma folds to sigma
    EXPECT_NE(_wcsicmp(u"ｶｰﾄﾞ", u"カード"), 0);   // halfwidth and fullwidth kana are different names
    // Holds only if both sides are folded first: unfolded, "a" (0x61) would sort after "B" (0x42).
    EXPECT_LT(_wcsicmp(u"a", u"B"), 0);
    EXPECT_EQ(_wcsnicmp(u"ABCdef", u"abcXYZ", 3), 0);
    WCHAR buf[4];
    lstrcpynW(buf, u"abcdef", 4);
    EXPECT_EQ(std::u16string(buf), u"abc");
}

TEST(Memory, AllocationIsZeroFilledAndFailuresCanBeInjected) {
    auto* p = static_cast<BYTE*>(LocalAlloc(LPTR, 4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(LocalSize(p), 4096u);
    EXPECT_EQ(LocalFree(p), nullptr);
    // Counting starts here, so the 4096-byte allocation above does not count: a succeeds, b fails,
    // c succeeds again.
    sim::faults::FailNth("LocalAlloc", 2, ERROR_NOT_ENOUGH_MEMORY);
    HLOCAL a = LocalAlloc(LPTR, 1);
    HLOCAL b = LocalAlloc(LPTR, 1);
    HLOCAL c = LocalAlloc(LPTR, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    // Read after c was allocated, so this also shows that a successful call leaves the earlier
    // error in place.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(c, nullptr);
    LocalFree(a);
    LocalFree(c);
    sim::faults::Clear();
}

TEST(CodePages, ShiftJisAndUtf8) {
    char out[32];
    // Length -1 converts the terminator too: 11 characters and the NUL make 12. With an explicit
    // length, as below, no terminator is written.
    int n = WideCharToMultiByte(CP_ACP, 0, u"23#\\Windows", -1, out, sizeof out, nullptr, nullptr);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(out, "23#\\Windows");
    n = WideCharToMultiByte(CP_ACP, 0, u"スタ", 2, out, sizeof out, nullptr, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x83u); // ス is 83 58 in Shift_JIS
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x58u);
    WCHAR wide[8];
    n = MultiByteToWideChar(CP_ACP, 0, out, 4, wide, 8);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::u16string(wide, 2), u"スタ");
}

// Unicode's recommended practice: one U+FFFD for each maximal ill-formed subsequence, the text around it
// kept. The well-formed rows are the edges an over-strict decoder gets wrong.
TEST(Text, IllFormedSequencesBecomeReplacementCharacters) {
    // The number of U+FFFD follows from which prefixes are possible. E3 81 could begin a
    // character, so together they give one; ED cannot be followed by A0, so ED, A0 and 80 give one
    // each. Literals are split before "b" because a hex escape would take it as another digit.
    const struct {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } fromUtf8[] = {
        {"over-long \"/\"",
         "a\xC0\xAF"
         "b",
         u"a\uFFFD\uFFFDb"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"sequence cut off by the end", "a\xE3\x81", u"a\uFFFD"},
        {"sequence cut off by a character", "\xE3\x81z", u"\uFFFDz"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte that never starts a sequence", "\xF5\x80", u"\uFFFD\uFFFD"},
        {"last below the surrogates, U+10FFFF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF", u"\uD7FF\U0010FFFF"},
        {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& row : fromUtf8)
        EXPECT_EQ(sim::FromUtf8(row.utf8), row.utf16) << row.what;

    const struct {
        const char* what;
        std::u16string utf16;
        std::string utf8;
    } toUtf8[] = {
        {"lone high surrogate",
         u"a\xD800"
         u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {"high surrogate at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"lone low surrogate", u"\xDC00z", "\xEF\xBF\xBDz"},
        {"low surrogate before high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    };
    for (const auto& row : toUtf8)
        EXPECT_EQ(sim::ToUtf8(row.utf16), row.utf8) << row.what;
}

// Long texts are converted in pieces; a sequence that a piece boundary would cut comes through whole.
TEST(Text, LongTextsConvertWhole) {
    std::u16string wide;
    std::string narrow;
    // Each round adds 3 UTF-16 units and 7 bytes, so a cut at a power-of-two length lands inside a
    // character sooner or later.
    for (int i = 0; i < 40000; ++i) {
        wide += u"\U0001F600ス";
        narrow += "\xF0\x9F\x98\x80\xE3\x82\xB9";
    }
    // Compared with == inside EXPECT_TRUE, so a failure does not print both long texts.
    EXPECT_TRUE(sim::ToUtf8(wide) == narrow);
    EXPECT_TRUE(sim::FromUtf8(narrow) == wide);
}

} // namespace
