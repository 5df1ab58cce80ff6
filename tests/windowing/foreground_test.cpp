// The foreground within a program (WM_ACTIVATE to the window that loses it and to the one that gains it)
// and the help viewer's start.
#include "tests/windowing/windowing_fixture.h"

#include <gmock/gmock.h>

namespace vt::test {
namespace {

// One WM_ACTIVATE as it arrived: state is the raw wParam, and other is the lParam, the handle of
// the window on the far side of the change. The entries are kept in order of arrival, which is
// what the tests compare.
struct Activation {
    HWND window;
    WPARAM state;
    LPARAM other;
};
// Points at the running test's vector, because a plain window procedure has no access to the
// fixture. While it is null, Recording still handles messages but notes nothing.
std::vector<Activation>* activations = nullptr;

// Notes the activation and then hands every message to the default procedure, so the recording
// changes nothing in how the window behaves.
LRESULT Recording(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ACTIVATE && activations) activations->push_back({window, wParam, lParam});
    return DefWindowProcW(window, message, wParam, lParam);
}

class ForegroundTest : public WindowingTest {
  protected:
    // The class is registered anew for each test. A second registration of a living class fails,
    // so this relies on the earlier test's classes being gone by now.
    void SetUp() override {
        WindowingTest::SetUp();
        activations = &seen;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = Recording;
        windowClass.lpszClassName = u"FOREGROUNDTEST";
        ASSERT_NE(RegisterClassW(&windowClass), 0);
    }
    void TearDown() override {
        // Cleared before the base teardown, so that an activation sent during it is not recorded.
        activations = nullptr;
        WindowingTest::TearDown();
    }
    HWND Make(const WCHAR* title) {
        return CreateWindowExW(0, u"FOREGROUNDTEST", title, WS_VISIBLE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                               nullptr, nullptr, nullptr, nullptr);
    }
    std::vector<Activation> seen;
};

TEST_F(ForegroundTest, TheWindowLosingTheForegroundHearsFirstThenTheOneGainingIt) {
    HWND first = Make(u"first");
    HWND second = Make(u"second");
    ASSERT_TRUE(first && second);
    // Creating the two visible windows already moved the foreground. With that dropped, second is
    // in front and the next call must give exactly two entries.
    seen.clear();
    ASSERT_TRUE(SetForegroundWindow(first));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].window, second);
    EXPECT_EQ(seen[0].state, WPARAM(WA_INACTIVE));
    EXPECT_EQ(seen[0].other, reinterpret_cast<LPARAM>(first));
    EXPECT_EQ(seen[1].window, first);
    EXPECT_EQ(seen[1].state, WPARAM(WA_ACTIVE));
    EXPECT_EQ(seen[1].other, reinterpret_cast<LPARAM>(second));
    seen.clear();
    EXPECT_TRUE(SetForegroundWindow(first));
    EXPECT_TRUE(seen.empty()) << "it was in front already";
    // Only the last entry is checked below, since the dying window may hear of its own
    // deactivation first.
    DestroyWindow(first);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().window, second) << "the next window takes the front";
    EXPECT_EQ(seen.back().state, WPARAM(WA_ACTIVE));
    DestroyWindow(second);
}

TEST_F(ForegroundTest, TheHelpViewerStartsWithItsAnchorAndGivesTwoHandlesToClose) {
    struct Case {
        const char16_t* application;
        bool starts;
    };
    // A bare name and a path in the Windows directory both start the viewer, whatever the case of
    // the letters. The same file name in another directory does not, nor does another program.
    const Case cases[] = {{u"peghelp.exe", true},
                          {u"\\Windows\\PegHelp.exe", true},
                          {u"\\My Documents\\peghelp.exe", false},
                          {u"notes.exe", false}};
    for (const Case& c : cases) {
        sim::ui::ClearJournal();
        // A writable array, because CreateProcessW takes its command line as a non-const pointer.
        WCHAR anchor[] = u"Vantrell.htm#Main_Contents";
        PROCESS_INFORMATION info{};
        const BOOL started = CreateProcessW(c.application, anchor, nullptr, nullptr, FALSE, 0, nullptr,
                                            nullptr, nullptr, &info);
        const std::vector<sim::ui::JournalEntry> journal = JournalOf("process started");
        if (!c.starts) {
            EXPECT_FALSE(started);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
            EXPECT_TRUE(journal.empty());
            continue;
        }
        ASSERT_TRUE(started);
        ASSERT_EQ(journal.size(), 1u);
        // The journal names the program without directory and in lower case, so both starting
        // cases give the same text.
        EXPECT_EQ(journal[0].detail, u"peghelp.exe Vantrell.htm#Main_Contents");
        EXPECT_TRUE(CloseHandle(info.hThread));
        EXPECT_TRUE(CloseHandle(info.hProcess));
        EXPECT_FALSE(CloseHandle(info.hProcess)) << "closed once";
    }
    // The next call fails although the name is one that started above, and a failed start must
    // leave no journal entry.
    sim::faults::FailNth("CreateProcessW", 1, ERROR_NOT_ENOUGH_MEMORY);
    sim::ui::ClearJournal();
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessW(u"peghelp.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                nullptr, &info));
    EXPECT_TRUE(JournalOf("process started").empty());
}

} // namespace
} // namespace vt::test
