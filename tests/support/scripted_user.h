// The scripted user: answers the message boxes a test expects, in order, and reports every other box.
//
//   vt::test::ScriptedUser user;
//   user.Expect(BoxMatch::Text(u"再起動を行います。").Caption(u"Vantrell Ver.2"), IDOK)
//       .Expect(BoxMatch::Format(u"...(エラーコード： %lu)"), IDOK);
//   ... run the code ...
//   EXPECT_TRUE(user.Done()) << user.Report();
//   EXPECT_THAT(user.Failures(), testing::IsEmpty());
//
// Besides boxes, the script holds the user's input, done in order whenever a thread of the program has
// nothing to do in a loop (sim::UserAgent::Idle), all of it queued as hardware input would be:
//
//   user.Tap(IDD_MAIN, IDC_OPEN)                // button down and up at the control's centre
//       .Expect(BoxMatch::Text(u"..."), IDOK)   // the box the tap leads to
//       .WaitForTimer(3)                        // until WM_TIMER of timer 3 went out
//       .Key(VK_ESCAPE);                         // to the window with the focus
//
// An action aimed at a control that is missing, hidden or disabled is a failure (with a dump of the window
// tree) and is dropped. When the program waits for input and the script has none left for a minute of
// phone time (the clock moves on only when nothing else runs), that is a failure too, and the front dialog
// is ended with 0 (or the thread's loop is quit) so that the test goes on.
// While a box is open and the script's next step is an action, the box stays open and its loop runs.
//
// Each box is compared with the first expectation not yet met. A box that matches it is answered as the
// expectation says and the expectation is met; any other box is a failure: it is recorded, answered with
// its default button, and the expectation stays. Boxes may come from any thread.
#pragma once

#include "platform/sim/sim.h"
#include "platform/windowing.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// One box as the program showed it, with the answer it got.
struct ShownBox {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    int answer = 0;
};

// Which box an expectation is for: a rule for the text, and optionally the exact caption and type.
class BoxMatch {
  public:
    // The text equals `text`.
    static BoxMatch Text(std::u16string_view text);
    static BoxMatch Prefix(std::u16string_view prefix);
    static BoxMatch Containing(std::u16string_view part);
    // The text is `format` filled in: %d, %u, %ld, %lu (with flags and width) stand for a decimal number,
    // %x for a hexadecimal one, %s and %ls for any text, %c for one character, %% for a percent sign.
    static BoxMatch Format(std::u16string_view format);
    // The text equals string `id` of the module's string table, for strings shown without formatting.
    // A string that does not exist matches no box.
    static BoxMatch String(HMODULE module, UINT id);
    static BoxMatch Any();

    BoxMatch& Caption(std::u16string_view caption);
    BoxMatch& Type(UINT type);

    bool Matches(const ShownBox& box) const;
    std::string Describe() const;

  private:
    enum class Rule { Exact, Prefix, Contains, Format, Any, Missing };
    Rule rule_ = Rule::Any;
    std::u16string text_;
    std::string origin_; // how the text was named, for String()
    std::optional<std::u16string> caption_;
    std::optional<UINT> type_;
};

// True when `text` is `format` filled in (the rules of BoxMatch::Format).
bool MatchesFormat(std::u16string_view format, std::u16string_view text);

class ScriptedUser {
  public:
    // Installs itself as the user agent; the destructor puts the previous agent back.
    ScriptedUser();
    ~ScriptedUser();
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    // The next box must match; it is answered with `button`, which must be one of the box's buttons.
    ScriptedUser& Expect(BoxMatch match, int button);
    // The same, answered by `respond`, which runs while the box is open (on the box's thread) and returns
    // the button pressed: a test can change the world while the program waits for the answer.
    ScriptedUser& Expect(BoxMatch match, std::function<int(const ShownBox&)> respond);

    // Input. `dialog` is a template id, or 0 for the front dialog.
    ScriptedUser& Tap(int dialog, int control);
    // Taps the centre of row `row`'s first cell of a list view.
    ScriptedUser& TapRow(int dialog, int control, int row);
    // Taps and holds the row: the program's gesture check (SHRecognizeGesture) answers a hold.
    ScriptedUser& HoldRow(int dialog, int control, int row);
    // Soft key 0 (left) or 1 (right) of the front dialog's bar.
    ScriptedUser& SoftKey(int key);
    // Chooses the item with this command in the open menu (a drop-down or a popup), or closes it.
    ScriptedUser& ChooseMenuItem(UINT command);
    ScriptedUser& DismissMenu();
    // Key down (and its character) and up, for the window with the focus (else the front dialog).
    ScriptedUser& Key(WORD virtualKey);
    ScriptedUser& Rotate();
    // The top bar's OK of the front full-screen dialog; the shell's Help; a device change (card out or in).
    ScriptedUser& TopBarOk();
    ScriptedUser& Help();
    ScriptedUser& DeviceChange(WPARAM kind);
    // Waits (the phone clock runs) until the timer with this id has fired once more.
    ScriptedUser& WaitForTimer(UINT_PTR id);
    // Anything else, run at the program's next idle point on its thread.
    ScriptedUser& Do(std::function<void()> action);

    // Every expectation was met.
    bool Done() const;
    // One line per unexpected or wrongly answered box, in UTF-8.
    std::vector<std::string> Failures() const;
    // Every box shown so far, in the order they appeared.
    std::vector<ShownBox> Shown() const;
    // The failures and the expectations not yet met, for an assertion message.
    std::string Report() const;

  private:
    ScriptedUser& Do(int dialog, int control, int row, bool hold);
    ScriptedUser& Try(std::function<std::string()> action);
    struct Agent;
    std::shared_ptr<Agent> agent_;
    std::shared_ptr<sim::UserAgent> previous_;
};

} // namespace vt::test
