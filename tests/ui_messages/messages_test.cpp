// The message boxes: text from the string table (formatted) or as given, the job's caption and owner, the
// style as passed (plus the foreground flags without an owner), and the system's text for the last error.
#include "platform/files.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tests/support/scripted_user.h"
#include "tests/support/testkit.h"
#include "ui/messages/messages.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using vt::test::BoxMatch;
using vt::test::ScriptedUser;
using vt::test::ShownBox;

// These handle values are made up and belong to no window. The tests put them into the job and
// compare them with the owner a box reports, so they only have to be non-null and different from
// each other.
const HWND kMainScreen = reinterpret_cast<HWND>(uintptr_t(0x5C00));
const HWND kListDialog = reinterpret_cast<HWND>(uintptr_t(0x5C04));
const HWND kProgressText = reinterpret_cast<HWND>(uintptr_t(0x5C08));
constexpr UINT kForeground = MB_SETFOREGROUND | MB_TOPMOST;

class MessagesTest : public vt::test::ImageTest {
  protected:
    // The job is zeroed first, so its window fields start as null; memset is allowed here only
    // while BackupJob holds plain data. The caption points into captionText of the same object, so
    // a copy of job_ would still point at the original's buffer.
    void SetUp() override {
        ImageTest::SetUp();
        std::memset(&job_, 0, sizeof job_);
        job_.instance = GetModuleHandleW(nullptr);
        LoadStringW(job_.instance, IDS_CAPTION, job_.captionText, 120);
        job_.caption = job_.captionText;
    }
    // Reads the expected text from the same string table as the code under test, so a reworded
    // string does not break a test. An id without a string leaves the zeroed buffer as it is and
    // gives an empty text.
    std::u16string String(UINT id) const {
        WCHAR text[1024] = {};
        LoadStringW(job_.instance, id, text, 1024);
        return text;
    }
    // The one box shown, answered with `button`.
    ShownBox OnlyBox(ScriptedUser& user) const {
        // Uses EXPECT and not ASSERT because a function that returns a value cannot contain a
        // fatal assertion. If no box was shown, the size check records the failure and an empty
        // ShownBox avoids calling front() on an empty vector.
        EXPECT_TRUE(user.Done()) << user.Report();
        EXPECT_THAT(user.Failures(), testing::IsEmpty());
        std::vector<ShownBox> shown = user.Shown();
        EXPECT_EQ(shown.size(), 1u);
        return shown.empty() ? ShownBox{} : shown.front();
    }
    BackupJob job_;
};

// The u"" of the first row is a placeholder, since its text is built in the loop. In the last row
// it is the real expectation: id 9999 has no string, and the box must still come up.
TEST_F(MessagesTest, StringBoxesCarryTextCaptionOwnerAndStyle) {
    const struct {
        const char* name;
        HWND owner;
        UINT id;
        UINT style;
        DWORD argument; // for "%lu"
        std::u16string expectedText;
        UINT expectedType;
        int answer;
    } cases[] = {
        {"error code", kMainScreen, IDS_MSG_BACKUP_FAILED, MB_ICONERROR | MB_OK, 0x80000200u, u"",
         MB_ICONERROR | MB_OK, IDOK},
        {"information", kMainScreen, IDS_MSG_BACKUP_DONE, MB_ICONINFORMATION | MB_OK, 0,
         String(IDS_MSG_BACKUP_DONE), MB_ICONINFORMATION | MB_OK, IDOK},
        {"question, second default", kMainScreen, IDS_MSG_NAME_EXISTS,
         MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, 0, String(IDS_MSG_NAME_EXISTS),
         MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2, IDNO},
        {"warning, owned by the list", kListDialog, IDS_MSG_LOW_STORAGE, MB_ICONWARNING | MB_OKCANCEL, 0,
         String(IDS_MSG_LOW_STORAGE), MB_ICONWARNING | MB_OKCANCEL, IDCANCEL},
        {"no owner comes to the front", nullptr, IDS_MSG_REBOOT_FAILED, MB_ICONINFORMATION | MB_OK, 0,
         String(IDS_MSG_REBOOT_FAILED), MB_ICONINFORMATION | MB_OK | kForeground, IDOK},
        {"missing string: empty box", kMainScreen, 9999, MB_OK, 0, u"", MB_OK, IDOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string text = c.expectedText;
        // 0x80000200 is 2147484160 unsigned. Its top bit is set, so a signed conversion would
        // print a negative number and the text would not match. If the string ever lost its "%lu",
        // find would return npos and replace would throw, which also fails the test.
        if (c.id == IDS_MSG_BACKUP_FAILED) {
            text = String(c.id);
            text.replace(text.find(u"%lu"), 3, u"2147484160");
        }
        job_.messageOwner = c.owner;
        ScriptedUser user;
        user.Expect(BoxMatch::Text(text).Caption(u"Vantrell Ver.2").Type(c.expectedType), c.answer);
        EXPECT_EQ(ShowMessage(&job_, c.style, c.id, c.argument), c.answer);
        EXPECT_EQ(OnlyBox(user).owner, c.owner);
    }
}

TEST_F(MessagesTest, ReadyTextIsShownLiterally) {
    // A skipped file named with printf directives must not be read as a format.
    const std::u16string list = String(IDS_MSG_BACKUP_SKIPPED) + u"\\My Documents\\100%s %lu %n.txt\n";
    // Both owners are tried because ready text follows the same rule as table text: the foreground
    // flags are added only when messageOwner is null.
    for (HWND owner : {kMainScreen, HWND(nullptr)}) {
        job_.messageOwner = owner;
        const UINT type = MB_ICONWARNING | MB_OKCANCEL | (owner ? 0 : kForeground);
        ScriptedUser user;
        user.Expect(BoxMatch::Text(list).Caption(u"Vantrell Ver.2").Type(type), IDCANCEL);
        EXPECT_EQ(ShowMessageText(&job_, MB_ICONWARNING | MB_OKCANCEL, list.c_str()), IDCANCEL);
        EXPECT_EQ(OnlyBox(user).owner, owner);
    }
}

TEST_F(MessagesTest, LastErrorShowsTheSystemTextTitledError) {
    // The progress text window goes before the owner window, as the first row shows with both set.
    // The second and third rows expect the list dialog and null while messageOwner is the main
    // screen, which proves that messageOwner is not consulted.
    const struct {
        const char* name;
        HWND progressText;
        HWND owner;
        DWORD error;
        HWND expectedOwner;
    } cases[] = {
        {"owned by the progress text", kProgressText, kMainScreen, ERROR_PATH_NOT_FOUND, kProgressText},
        {"owned by the owner window", nullptr, kListDialog, ERROR_NOT_READY, kListDialog},
        {"no owner at all", nullptr, nullptr, ERROR_ACCESS_DENIED, nullptr},
        {"a code without a text", nullptr, kMainScreen, 54321, kMainScreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LPWSTR expected = nullptr;
        // With the allocate flag the buffer argument is really the address of a pointer, hence the
        // cast, and the text must be given back with LocalFree. The assertion stops the test
        // before a null pointer could be made into a string. Even code 54321 must give some text
        // here.
        ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, c.error, 0, reinterpret_cast<LPWSTR>(&expected), 0, nullptr),
                  0u);
        const std::u16string text = expected;
        LocalFree(expected);
        EXPECT_FALSE(text.empty());
        job_.progressTextWindow = c.progressText;
        job_.ownerWindow = c.owner;
        job_.messageOwner = kMainScreen; // not the owner of this box
        ScriptedUser user;
        // The box of an error has its own caption and never the foreground flags.
        user.Expect(BoxMatch::Text(text).Caption(u"Error").Type(MB_ICONINFORMATION), IDOK);
        // The code is set directly before the call, because the calls above it, such as LocalFree,
        // may change the last error.
        SetLastError(c.error);
        ShowLastError(&job_);
        EXPECT_EQ(OnlyBox(user).owner, c.expectedOwner);
    }
}

TEST_F(MessagesTest, LastErrorWithoutTheSystemTextStillShowsItsBox) {
    for (const char* operation : {"FormatMessageW", "LocalAlloc"}) {
        SCOPED_TRACE(operation);
        // Clearing removes what the previous pass left, so the count checked at the end belongs to
        // this operation alone.
        sim::faults::Clear();
        sim::faults::FailNth(operation, 1, ERROR_NOT_ENOUGH_MEMORY);
        ScriptedUser user;
        user.Expect(BoxMatch::Text(u"").Caption(u"Error").Type(MB_ICONINFORMATION), IDOK);
        // This code does have a system text, so an empty box can only come from the injected
        // failure.
        SetLastError(ERROR_FILE_NOT_FOUND);
        ShowLastError(&job_);
        OnlyBox(user);
        // One fired fault proves that ShowLastError really reached the failing operation;
        // otherwise the pass would test nothing.
        EXPECT_EQ(sim::faults::Fired(), 1);
    }
}

TEST(SystemErrorTextTest, CallerBufferAndRefusals) {
    // Four characters cannot hold the message and its terminator, so the call must return 0 and
    // say why, not cut the text short.
    WCHAR small[4] = {};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, small,
                             4, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    WCHAR text[256] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, text, 256, nullptr);
    // The returned length leaves out the terminating zero, as the size of the view does.
    EXPECT_EQ(length, DWORD(std::u16string_view(text).size()));
    EXPECT_GT(length, 0u);
    // Only the system table is there: a caller's own message source is refused.
    EXPECT_EQ(FormatMessageW(0x00000800u, u"x", 2, 0, text, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace
