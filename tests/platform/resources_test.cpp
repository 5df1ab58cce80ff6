// Resources of the programs (string tables compiled from the resource scripts), the resource image reader,
// message boxes and the scripted user that answers them.
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using vt::test::BoxMatch;
using vt::test::ScriptedUser;
using vt::test::ShownBox;

// Texts as the programs must show them, written out independently of the resource scripts.
constexpr char16_t kCaption[] = u"Vantrell Ver.2";
// The %lu makes this a format rather than a finished text. The message box test matches it with
// BoxMatch::Format and checks the text with the number filled in separately.
constexpr char16_t kBackupFailed[] =
    u"バックアップの作成に失敗しました。保存先の空き容量を確認し、リセットを行ってから"
    u"再度バックアップの作成を行ってください。\n(エラーコード： %lu)";
constexpr char16_t kCardSpace[] = u"空き容量:    \n%d KB\n全容量:      \n%d KB\n";
constexpr char16_t kBackupNotice[] =
    u"注意：\n・他のアプリケーションを終了します。編集中のデータは保存してください。\n・バックアップ作成中は"
    u"、"
    u"電話の発着信及びジムラメールの送受信はできません。\n・完了後に再起動を行います。\n\n";
constexpr char16_t kNameExists[] =
    u"同じバックアップデータ名が存在します。\n古いバックアップデータを消去して、"
    u"新しいバックアップデータを作成してもよろしいですか？";
constexpr char16_t kRebooting[] = u"再起動を行います。";
constexpr char16_t kHelperRestoring[] = u"復元中です。しばらくお待ちください。";
constexpr char16_t kHelperDone[] = u"バックアップの復元が完了しました。";

// A missing module is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value. The null handle then goes back to the caller, whose own checks run on it.
HMODULE Module(const char16_t* name) {
    HMODULE module = GetModuleHandleW(name);
    EXPECT_NE(module, nullptr) << sim::ToUtf8(name);
    return module;
}

// Reads string `id` through a buffer limited to `max` units, terminator included. The buffer
// starts full of '#', so the terminator that ends the text has to come from LoadStringW. The
// returned length must equal the characters before it, which catches a count that includes the
// terminator or gives the length before truncation.
std::u16string Load(HMODULE module, UINT id, int max = 1024) {
    std::vector<WCHAR> buffer(static_cast<size_t>(max) + 1, u'#');
    int length = LoadStringW(module, id, buffer.data(), max);
    std::u16string text(buffer.data());
    EXPECT_EQ(static_cast<size_t>(length), text.size()) << "string " << id;
    return text;
}

TEST(LoadString, GivesEachProgramItsOwnTexts) {
    struct Case {
        const char16_t* module;
        UINT id;
        std::u16string_view text;
    } cases[] = {
        {u"vantrell2", 1, kCaption},         {u"vantrell2", 13, kBackupFailed},
        {u"vantrell2", 6, kCardSpace},       {u"vantrell2", 124, kBackupNotice},
        {u"vantrell2", 101, u"VANTRELL2"},   {u"vantrell2", 41, kRebooting},
        {u"dovrik2", 101, kHelperRestoring}, {u"dovrik2", 102, kCaption},
        {u"dovrik2", 103, kHelperDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.module) + " string " + std::to_string(c.id));
        HMODULE module = Module(c.module);
        EXPECT_EQ(Load(module, c.id), c.text);

        // With a buffer size of 0, LoadStringW copies nothing and stores a pointer to the text
        // inside the resource, so the address of the pointer is passed as the buffer. Texts in a
        // string block carry a length and need no terminator, so the view takes its end from the
        // returned length.
        LPCWSTR pointer = nullptr;
        int length = LoadStringW(module, c.id, reinterpret_cast<LPWSTR>(&pointer), 0);
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(std::u16string_view(pointer, static_cast<size_t>(length)), c.text);
    }
}

TEST(LoadString, MissingStringGivesZeroAndAnEmptyBuffer) {
    HMODULE vantrell = Module(u"vantrell2");
    // 2 is an empty slot of a block that exists, 104 and 121 gaps among the messages, 5000 a block that
    // does not exist, 70000 beyond every block.
    for (UINT id : {2u, 104u, 121u, 5000u, 70000u}) {
        // String `id` sits in block id / 16 + 1, at slot id % 16. So 2 is slot 2 of block 1, 104
        // is slot 8 of block 7, 121 is slot 9 of block 8, and 5000 would need block 313. 70000
        // does not fit in 16 bits; cut down to them it would become 4464.
        SCOPED_TRACE(id);
        // Filled beforehand so that an untouched buffer fails: the call has to write a terminator
        // at index 0 even when there is no string.
        WCHAR buffer[8] = u"xxxxxxx";
        SetLastError(0);
        EXPECT_EQ(LoadStringW(vantrell, id, buffer, 8), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
        LPCWSTR pointer = nullptr;
        EXPECT_EQ(LoadStringW(vantrell, id, reinterpret_cast<LPWSTR>(&pointer), 0), 0);
    }
    // Dovrik2 has none of Vantrell2's messages.
    EXPECT_EQ(Load(Module(u"dovrik2"), 1), u"");

    WCHAR buffer[8] = u"xxxxxxx";
    // The address of a local serves as a handle that names no module. It cannot be null, since
    // null means the main module. The error is now about the module instead of the string, yet the
    // buffer is emptied all the same.
    int dummy = 0;
    EXPECT_EQ(LoadStringW(reinterpret_cast<HINSTANCE>(&dummy), 1, buffer, 8), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(LoadString, TruncatesToOneLessThanTheBuffer) {
    // The limit counts the terminator. The caption has 14 characters, so a limit of 14 keeps 13 of
    // them and 15 is the first that keeps all; a limit of 1 leaves room for the terminator alone.
    // The Japanese text shows that the limit is in UTF-16 units, not bytes: 4 units hold three
    // characters.
    HMODULE vantrell = Module(u"vantrell2");
    EXPECT_EQ(Load(vantrell, 1, 5), u"Vant");
    EXPECT_EQ(Load(vantrell, 1, 1), u"");
    EXPECT_EQ(Load(vantrell, 1, 14), u"Vantrell Ver.");
    EXPECT_EQ(Load(vantrell, 1, 15), kCaption);
    EXPECT_EQ(Load(vantrell, 3, 4), u"この機");
}

TEST(ModuleHandle, FindsModulesByNameAndNamesTheProgramsOwn) {
    HMODULE vantrell = Module(u"vantrell2");
    HMODULE dovrik = Module(u"dovrik2");
    EXPECT_NE(vantrell, dovrik);
    // Names match without regard to case, with or without .exe, and a path finds the module named
    // by its last part. The mere beginning of a module's name, such as "vantrell", finds nothing.
    EXPECT_EQ(GetModuleHandleW(u"VANTRELL2.EXE"), vantrell);
    EXPECT_EQ(GetModuleHandleW(u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\dovrik2.exe"), dovrik);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"vantrell"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // SetMainModule decides what a null handle means, for GetModuleHandleW and LoadStringW alike,
    // so string 101 read through null changes with it. The setting outlasts the call, and the test
    // therefore finishes with vantrell2 as the main module.
    ASSERT_EQ(sim::SetMainModule(u"dovrik2"), dovrik);
    EXPECT_EQ(GetModuleHandleW(nullptr), dovrik);
    EXPECT_EQ(Load(nullptr, 101), kHelperRestoring);
    ASSERT_EQ(sim::SetMainModule(u"vantrell2"), vantrell);
    EXPECT_EQ(GetModuleHandleW(nullptr), vantrell);
    EXPECT_EQ(Load(nullptr, 101), u"VANTRELL2");
    // An unknown name is refused and leaves the earlier main module in place.
    EXPECT_EQ(sim::SetMainModule(u"nothing"), nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), vantrell);
}

// ---- The resource image reader, on images made by hand --------------------------------------------------

// Three records: the empty one that starts every image (32 bytes); string block 1 with string 1 "Hi" and
// string 15 "Z" (32-byte header, 38 bytes of data, 2 of padding: offsets 32 to 104); and resource
// "HI_RES_AWARE" of type "CEUX" holding the word 1 (60-byte header, 2 bytes of data, no padding after the
// last record: offsets 104 to 166).
std::vector<unsigned char> HandMadeImage() {
    using vt::test::Le16, vt::test::Le32, vt::test::Sz;
    // A record's header a row: data size, header size, type, name, data version, memory flags, language,
    // version, characteristics.
    // clang-format off
    vt::test::Bytes b = vt::test::Join({
        Le32(0), Le32(32), Le16(0xFFFF), Le16(0), Le16(0xFFFF), Le16(0), Le32(0), Le16(0), Le16(0), Le32(0), Le32(0),
        Le32(38), Le32(32), Le16(0xFFFF), Le16(6), Le16(0xFFFF), Le16(1), Le32(0), Le16(0x1030), Le16(0x0411), Le32(0), Le32(0),
        Le16(0), Le16(2), Le16(u'H'), Le16(u'i'), // strings 0 and 1
    });
    // Strings 2 to 14 are empty, each just a zero length word. The block's data is then 1 word for
    // string 0, 3 for "Hi", 13 for these and 2 for "Z": 19 words, the 38 bytes its header
    // declares.
    for (int i = 2; i < 15; ++i)
        Le16(b, 0);
    // The header size of 60 is 8 bytes for the two sizes, 10 for "CEUX" and 26 for "HI_RES_AWARE"
    // with their terminators, and 16 for the fixed fields. The names end at 44, a multiple of
    // four, so no padding is needed before the data version.
    vt::test::Append(b, vt::test::Join({
        Le16(1), Le16(u'Z'), Le16(0),             // string 15, padding
        Le32(2), Le32(60), Sz(u"CEUX"), Sz(u"HI_RES_AWARE"), Le32(0), Le16(0x0030), Le16(0x0411), Le32(0), Le32(0),
        Le16(1),
    }));
    // clang-format on
    EXPECT_EQ(b.size(), 166u);
    return b;
}

// Gives the new module's handle, or null when the reader refuses the image. `size` is separate
// from the vector, so it is the caller who keeps it within the bytes that exist.
HMODULE Register(const std::vector<unsigned char>& image, size_t size) {
    return sim::RegisterModuleResources(u"handmade", image.data(), size);
}

TEST(ResourceImage, ReadsStringsAndNamedResourcesOfAHandMadeImage) {
    std::vector<unsigned char> image = HandMadeImage();
    HMODULE module = Register(image, image.size());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"handmade"), module);
    EXPECT_EQ(Load(module, 1), u"Hi");
    EXPECT_EQ(Load(module, 15), u"Z");
    EXPECT_EQ(Load(module, 2), u"");

    // The image spells both names in capitals, so this lookup also shows that case does not
    // matter.
    HRSRC found = FindResourceW(module, u"hi_res_aware", u"ceux");
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(SizeofResource(module, found), 2u);
    auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 0);
    // "#1" is the text form of the number 1, and for RT_STRING that number is the block, not a
    // string. Both forms must give the same handle. The size of 38 leaves out the 2 bytes of
    // padding.
    HRSRC block = FindResourceW(module, u"#1", RT_STRING);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SizeofResource(module, block), 38u);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_STRING), block);

    // The image has string blocks and one CEUX resource. A dialog therefore fails on its type,
    // while OTHER fails on its name because its type is there.
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(102), RT_DIALOG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(FindResourceW(module, u"OTHER", u"CEUX"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // A resource of one module is not one of another's.
    EXPECT_EQ(LoadResource(Module(u"vantrell2"), found), nullptr);
}

TEST(ResourceImage, TruncatedImageIsRefusedUnlessCutAtTheEndOfARecord) {
    std::vector<unsigned char> image = HandMadeImage();
    std::vector<size_t> accepted;
    for (size_t size = 0; size < image.size(); ++size) {
        // The cut bytes get a vector of exactly their own length, so a reader that went past
        // `size` would leave the allocation instead of finding the rest of the image.
        std::vector<unsigned char> cut(image.begin(), image.begin() + static_cast<ptrdiff_t>(size));
        if (Register(cut, cut.size())) accepted.push_back(size);
    }
    // The empty record alone, the string block with or without its padding.
    EXPECT_EQ(accepted, (std::vector<size_t>{32, 102, 104}));
}

TEST(ResourceImage, DamagedImageIsRefused) {
    struct Case {
        const char* what;
        size_t offset;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"first record is not the empty one", 10, {6, 0}},
        {"header size beyond the image", 36, {0xF0, 0xFF, 0xFF, 0xFF}},
        {"header size not a multiple of four", 36, {33, 0, 0, 0}},
        {"header size below the fixed fields", 36, {28, 0, 0, 0}},
        {"data size beyond the image", 32, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"string longer than its block", 66, {0xFF, 0x7F}},
        {"string block number 0", 46, {0, 0}},
        {"name without terminator in its header", 108, {36, 0, 0, 0}},
    };
    // Each case overwrites a few bytes in place, so the image keeps its 166 bytes. Record 1 starts
    // at 32: its data size is at 32, header size at 36, block number at 46 and the length of
    // string 1 at 66. Record 2's header size is at 108; cut to 36, the header ends inside the
    // name, which runs from 18 to 44. The header size 0xFFFFFFF0 is a multiple of four and would
    // wrap to 16 if added to offset 32 in 32 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> image = HandMadeImage();
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<ptrdiff_t>(c.offset));
        EXPECT_EQ(Register(image, image.size()), nullptr);
    }
    // A fixed formula gives the same bytes on each run, beginning 11, 48, 85, 122, so a failure
    // can be repeated.
    std::vector<unsigned char> noise(300);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<unsigned char>(i * 37 + 11);
    EXPECT_EQ(Register(noise, noise.size()), nullptr);
}

// ---- Message boxes and the scripted user ----------------------------------------------------------------

struct WorkerBoxes {
    // Written by the worker and read by the test after the wait. No button has the id 0, so a 0
    // left here means that the box gave no answer.
    int first = 0;
    int second = 0;
};

DWORD ShowBoxesFromWorker(LPVOID parameter) {
    auto* result = static_cast<WorkerBoxes*>(parameter);
    HMODULE vantrell = GetModuleHandleW(u"vantrell2");
    // Under the virtual clock this sleep accounts for the whole second that the test measures.
    Sleep(1000);
    WCHAR format[1024];
    WCHAR text[1024];
    LoadStringW(vantrell, 13, format, 1024);
    // 0x10000044 is 268435524 in decimal, the number the test expects at the end of the shown
    // text.
    wsprintfW(text, format, DWORD{0x10000044});
    result->first = MessageBoxW(nullptr, text, kCaption, MB_ICONERROR | MB_OK);
    LoadStringW(vantrell, 103, text, 1024);
    // The default button is No and the script answers Yes, so a result of IDYES can only come from
    // the script.
    result->second = MessageBoxW(nullptr, text, kCaption, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2);
    return 0;
}

TEST(MessageBox, BoxesOfAWorkerThreadAreAnsweredByTheScriptedUser) {
    // The virtual clock has to be on before the start time is read and the worker sleeps, or the
    // difference of exactly 1000 would not hold.
    sim::clock::UseVirtual(true);
    ScriptedUser user;
    // The boxes are expected in this order. The first is matched by its format, so the error code
    // is left open here and checked later in the shown text.
    user.Expect(BoxMatch::Format(kBackupFailed).Caption(kCaption).Type(MB_ICONERROR | MB_OK), IDOK)
        .Expect(BoxMatch::Text(kNameExists).Caption(kCaption), IDYES);

    WorkerBoxes result;
    uint64_t start = sim::clock::NowMs();
    HANDLE worker = CreateThread(nullptr, 0, ShowBoxesFromWorker, &result, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // `result` lives on this stack frame and the worker writes to it, so the test must wait for
    // the worker to end before it reads the answers or returns.
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);
    // Answered at once, the boxes add nothing to the worker's sleep.
    EXPECT_EQ(sim::clock::NowMs() - start, 1000u);
    sim::clock::UseVirtual(false);

    EXPECT_EQ(result.first, IDOK);
    EXPECT_EQ(result.second, IDYES);
    EXPECT_TRUE(user.Done()) << user.Report();
    EXPECT_THAT(user.Failures(), IsEmpty());
    std::vector<ShownBox> shown = user.Shown();
    ASSERT_THAT(shown, SizeIs(2));
    EXPECT_EQ(shown[0].text,
              u"バックアップの作成に失敗しました。保存先の空き容量を確認し、リセットを行ってから"
              u"再度バックアップの作成を行ってください。\n(エラーコード： 268435524)");
    EXPECT_EQ(shown[0].answer, IDOK);
    EXPECT_EQ(shown[1].type, static_cast<UINT>(MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2));
    EXPECT_EQ(shown[1].answer, IDYES);
}

TEST(ScriptedUser, ReportsBoxesItDidNotExpectAndAnswersThemWithTheDefaultButton) {
    ScriptedUser user;
    // With Yes and No and the second button as the default, the unexpected box is answered No.
    EXPECT_EQ(MessageBoxW(nullptr, u"surprise", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);
    ASSERT_THAT(user.Failures(), SizeIs(1));
    EXPECT_THAT(user.Failures()[0], HasSubstr("\"surprise\""));
    EXPECT_EQ(user.Shown()[0].caption, u"Error"); // a box without a caption is titled "Error"

    user.Expect(BoxMatch::Text(u"A"), IDCANCEL);
    // "B" is not the box waited for: it counts as a failure, gets OK by default and leaves the
    // expectation of "A" pending. The next box takes that expectation. Failures add up over the
    // test, so "surprise" and "B" make two.
    EXPECT_EQ(MessageBoxW(nullptr, u"B", kCaption, MB_OKCANCEL), IDOK);
    EXPECT_FALSE(user.Done());
    EXPECT_EQ(MessageBoxW(nullptr, u"A", kCaption, MB_OKCANCEL), IDCANCEL);
    EXPECT_TRUE(user.Done());
    EXPECT_THAT(user.Failures(), SizeIs(2));

    // An answer the box cannot give is a failure too; the box gets its default button.
    user.Expect(BoxMatch::Any(), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"only OK", kCaption, MB_OK), IDOK);
    EXPECT_THAT(user.Failures(), SizeIs(3));
    EXPECT_THAT(user.Failures()[2], HasSubstr("not a button"));
}

// The format with its one conversion replaced by `value`.
std::u16string Filled(std::u16string format, std::u16string_view value) {
    // `format` must contain a conversion. The search for its last letter starts at the percent
    // sign, so letters before it do not matter: for "%lu" the l is passed over, the u ends it, and
    // three characters are replaced.
    size_t at = format.find(u'%');
    size_t end = format.find_first_of(u"dsu", at);
    return format.replace(at, end + 1 - at, value);
}

TEST(ScriptedUser, MatchesByTextPrefixPartFormatAndStringId) {
    HMODULE vantrell = Module(u"vantrell2");
    // Each box has the caption kCaption and the type MB_OK, which is why the rows asking for the
    // caption "Error" or for MB_YESNO must not match.
    auto box = [](std::u16string text) { return ShownBox{nullptr, std::move(text), kCaption, MB_OK, 0}; };
    // A number conversion needs at least one digit and takes nothing but digits, and its width is
    // a minimum, so %02d accepts 2007. A %s also accepts spaces, and %% stands for one percent
    // sign. A string id without a string matches nothing, not even an empty box.
    struct Case {
        const char* what;
        BoxMatch match;
        std::u16string text;
        bool matches;
    } cases[] = {
        {"exact", BoxMatch::Text(u"abc"), u"abc", true},
        {"exact, longer text", BoxMatch::Text(u"abc"), u"abcd", false},
        {"prefix", BoxMatch::Prefix(u"ab"), u"abc", true},
        {"prefix elsewhere", BoxMatch::Prefix(u"bc"), u"abc", false},
        {"part", BoxMatch::Containing(u"bc"), u"abcd", true},
        {"error code", BoxMatch::Format(kBackupFailed), Filled(kBackupFailed, u"4294967295"), true},
        {"error code missing", BoxMatch::Format(u"code %lu."), u"code .", false},
        {"error code not a number", BoxMatch::Format(u"code %lu."), u"code 12a.", false},
        {"padded numbers", BoxMatch::Format(u"%02d/%02d %d:%02d"), u"2007/04 9:05", true},
        {"texts", BoxMatch::Format(u"選択:%s%s%s"), u"選択:①  ③", true},
        {"percent", BoxMatch::Format(u"100%% %s"), u"100% done", true},
        {"string id", BoxMatch::String(vantrell, 41), kRebooting, true},
        {"string id, other text", BoxMatch::String(vantrell, 41), u"再起動", false},
        {"missing string id", BoxMatch::String(vantrell, 121), u"", false},
        {"caption", BoxMatch::Any().Caption(u"Error"), u"x", false},
        {"type", BoxMatch::Any().Type(MB_YESNO), u"x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match.Matches(box(c.text)), c.matches) << c.what;
}

TEST(ScriptedUser, PutsThePreviousAgentBack) {
    ScriptedUser outer;
    {
        ScriptedUser inner;
        inner.Expect(BoxMatch::Text(u"inner"), IDOK);
        MessageBoxW(nullptr, u"inner", kCaption, MB_OK);
        EXPECT_TRUE(inner.Done());
    }
    // The inner user is gone at the end of its block, so this box goes to the outer one. It was
    // not expected there but is still recorded, and the outer list holds it alone because the
    // inner box never reached it.
    MessageBoxW(nullptr, u"outer", kCaption, MB_OK);
    ASSERT_THAT(outer.Shown(), SizeIs(1));
    EXPECT_EQ(outer.Shown()[0].text, u"outer");
}

} // namespace
