// Top-level windows across the programs of one image: the image's table of windows.
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vt::test {
namespace {

// The simulated windows are reset on both sides of a test: after the image exists and before it
// goes away.
class ImageWindowsTest : public ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        sim::ui::Reset();
    }
    void TearDown() override {
        sim::ui::Reset();
        ImageTest::TearDown();
    }
    // Reads the table from disk each time, so it shows what another program would see. A file that
    // cannot be opened gives an empty string.
    std::string Table() const {
        std::ifstream in(image / "state" / "windows");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the whole table. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next call reads it.
    void WriteTable(const std::string& text) const { std::ofstream(image / "state" / "windows") << text; }
};

LRESULT Plain(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(ImageWindowsTest, AProgramsWindowIsListedWhileItLivesAndFoundByTheOthers) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Plain;
    windowClass.lpszClassName = u"VANTRELL2";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND window = CreateWindowExW(0, u"VANTRELL2", u"Vantrell Ver.2", 0, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // A row is handle, process id, class and title, parted by tabs. The tab in front of the id
    // keeps 12 from matching the end of 112; the handle itself is not compared.
    EXPECT_NE(Table().find("\t" + std::to_string(getpid()) + "\tVANTRELL2\tVantrell Ver.2\n"),
              std::string::npos)
        << Table();
    DestroyWindow(window);
    EXPECT_EQ(Table().find("VANTRELL2"), std::string::npos) << Table();

    // Another program's window (a live process), and one of a process that has ended.
    WriteTable("300000\t" + std::to_string(getppid()) + "\tVANTRELL2\tVantrell Ver.2\n" +
               "300002\t2147483000\tDOVRIK2\t\n");
    // The class matches without regard to case, and the handle column is read as hexadecimal: the
    // text 300000 becomes 0x300000.
    HWND other = FindWindowW(u"vantrell2", u"Vantrell Ver.2");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(other), 0x300000u);
    EXPECT_EQ(FindWindowW(u"VANTRELL2", u"another title"), nullptr);
    EXPECT_EQ(FindWindowW(u"DOVRIK2", nullptr), nullptr) << "its process is gone";
    // Passes 0x300001. The window belongs to another process, so what is checked is the request
    // left in the journal, not a change of the foreground here.
    EXPECT_TRUE(SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(other) | 1)));
    bool requested = false;
    for (const sim::ui::JournalEntry& e : sim::ui::Journal())
        requested |= e.kind == "foreground requested";
    EXPECT_TRUE(requested);
    // A damaged table names no window and breaks nothing.
    WriteTable("not a line\n\t\t\n");
    // The first line has no tabs and the second has three empty fields, so neither can be taken
    // for a VANTRELL2 window.
    EXPECT_EQ(FindWindowW(u"VANTRELL2", nullptr), nullptr);
}

} // namespace
} // namespace vt::test
