// The window-system tests' fixture: a fresh window system on the virtual clock, the scripted user, and a
// dialog procedure that records every message it gets and hands it to the test's handler.
#pragma once

#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "tests/support/scripted_user.h"
#include "tests/support/testkit.h"
#include "tests/windowing/resource.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vt::test {

struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint64_t atMs;
};

class WindowingTest : public SimTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs dialog `id` modally with the recording procedure, owned by `owner`.
    INT_PTR Run(int id, HWND owner = nullptr, LPARAM param = 0);
    // The messages the recording procedure got, of one kind.
    std::vector<Received> Of(UINT message) const;
    friend INT_PTR RecordingProc(HWND, UINT, WPARAM, LPARAM);
    // The WM_COMMAND ids it got, in order.
    std::vector<int> Commands() const;
    // The journal entries of one kind.
    std::vector<sim::ui::JournalEntry> JournalOf(const std::string& kind) const;

    HINSTANCE instance = nullptr;
    ScriptedUser user;
    // The test's handler; without one, WM_INITDIALOG answers TRUE, IDOK and IDCANCEL end the dialog with
    // their id, and everything else is left to the default.
    std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> handle;
    std::vector<Received> received;
    // Set by a test whose program posts messages of the WM_USER range itself; the others check that the
    // window system never sends one.
    bool programUsesUserRange = false;
};

// The recording dialog procedure.
INT_PTR RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace vt::test
