/*
 * Runs dialogs on the simulated window system and keeps the messages their procedure receives for
 * the test to examine. SetUp resets the window system and publishes the running fixture through a
 * file-level pointer, because a dialog procedure has no parameter for it. Run then drives
 * RecordingProc, which records first and answers second. Of and Commands read that record, and
 * TearDown checks the scripted user and the message range before it resets the window system.
 */
#include "tests/windowing/windowing_fixture.h"

namespace vt::test {

namespace {
WindowingTest* current = nullptr;
}

INT_PTR RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowingTest& t = *current;
    // Recorded before the handler runs, so a message whose handler opens another dialog stands
    // ahead of the messages that dialog causes.
    t.received.push_back({dialog, message, wParam, lParam, sim::clock::NowMs()});
    if (t.handle) return t.handle(dialog, message, wParam, lParam);
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

void WindowingTest::SetUp() {
    SimTest::SetUp();
    sim::ui::Reset();
    instance = GetModuleHandleW(nullptr);
    ASSERT_NE(instance, nullptr);
    current = this;
}

void WindowingTest::TearDown() {
    EXPECT_TRUE(user.Failures().empty()) << user.Report();
    EXPECT_TRUE(user.Done()) << user.Report();
    // The window system never sends a message of the programs' own range.
    for (const Received& r : received)
        if (!programUsesUserRange) {
            EXPECT_FALSE(r.message >= WM_USER && r.message < WM_APP) << "message 0x" << std::hex << r.message;
        }
    sim::ui::Reset();
    current = nullptr;
    SimTest::TearDown();
}

INT_PTR WindowingTest::Run(int id, HWND owner, LPARAM param) {
    return DialogBoxParamW(instance, MAKEINTRESOURCEW(id), owner, RecordingProc, param);
}

std::vector<Received> WindowingTest::Of(UINT message) const {
    std::vector<Received> out;
    for (const Received& r : received)
        if (r.message == message) out.push_back(r);
    return out;
}

std::vector<int> WindowingTest::Commands() const {
    std::vector<int> ids;
    for (const Received& r : Of(WM_COMMAND))
        ids.push_back(LOWORD(r.wParam));
    return ids;
}

std::vector<sim::ui::JournalEntry> WindowingTest::JournalOf(const std::string& kind) const {
    std::vector<sim::ui::JournalEntry> out;
    for (const sim::ui::JournalEntry& e : sim::ui::Journal())
        if (e.kind == kind) out.push_back(e);
    return out;
}

} // namespace vt::test
