// The script agent: plays a script file as the user of a program run under devsim (script.h).
#include "platform/sim/script.h"

#include "platform/sim/device.h"
#include "platform/sim/files_host.h"
#include "platform/sim/internal.h"
#include "platform/sim/sim.h"
#include "platform/sim/user_input.h"
#include "platform/sim/windowing_host.h"
#include "platform/sim/windowing_state.h"
#include "platform/windowing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace sim::script {

namespace {

// ---- Parsing ---------------------------------------------------------------------------------------------

struct Token {
    // The characters after escapes are resolved, without the enclosing quotes.
    std::string text;
    // Keeps a text apart from a word with the same characters: `menu 12` names a command, `menu
    // "12"` an item by its text. It also lets an empty text "" count as an argument.
    bool quoted = false;
};

// Splits a line into words and quoted texts; a `#` outside quotes ends the line.
bool Tokenize(std::string_view line, std::vector<Token>& tokens, std::string& why) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // Carriage returns count as blanks, so a script with Windows line ends reads the same.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Tested only where a token could begin: `tap 5 # x` has two tokens, while a `#` inside a
        // word belongs to that word.
        if (c == '#') break;
        Token token;
        if (c == '"') {
            token.quoted = true;
            bool closed = false;
            // Starts past the opening quote and, on success, leaves `i` just past the closing one,
            // so the outer loop goes on with what follows, even without a blank between.
            for (++i; i < line.size(); ++i) {
                if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (line[i] != '\\') {
                    token.text += line[i];
                    continue;
                }
                // A backslash as the last character has nothing to escape. Leaving the loop here
                // keeps `closed` false, so the line is reported as lacking its closing quote.
                if (++i == line.size()) break;
                switch (line[i]) {
                case 'n':
                    token.text += '\n';
                    break;
                case '\\':
                    token.text += '\\';
                    break;
                case '"':
                    token.text += '"';
                    break;
                default:
                    why = std::string("bad escape \\") + line[i] + " (the escapes are \\n, \\\\ and \\\")";
                    return false;
                }
            }
            if (!closed) {
                why = "the text has no closing quote";
                return false;
            }
        } else {
            // A quote ends a word too, so `prefix"No"` gives the word prefix and the text No. At
            // least one character is taken, as blanks and quotes were handled above, so the outer
            // loop moves on.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '"')
                token.text += line[i++];
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

// Accepts an unquoted decimal or 0x number that fits 32 bits: 0x1F gives 31. A sign is refused,
// and so is a bare `0x`, which is too short for base 16 and fails on its x. On failure `value` is
// left untouched.
bool ParseNumber(const Token& token, uint32_t& value) {
    if (token.quoted || token.text.empty()) return false;
    const std::string& t = token.text;
    int base = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') ? 16 : 10;
    size_t start = base == 16 ? 2 : 0;
    uint64_t v = 0;
    for (size_t i = start; i < t.size(); ++i) {
        char c = t[i];
        int digit = c >= '0' && c <= '9'                 ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
        if (digit < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after each digit, so `v` is below 2^32 before the next multiplication and the
        // 64-bit value cannot overflow. 4294967295 passes, 4294967296 does not.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// A word the `key` action accepts in place of a key code. Names are compared exactly, in lower
// case.
struct KeyName {
    const char* name;
    WORD key;
};
constexpr KeyName kKeys[] = {{"back", VK_BACK},     {"tab", 0x09},         {"enter", VK_RETURN},
                             {"return", VK_RETURN}, {"escape", VK_ESCAPE}, {"esc", VK_ESCAPE},
                             {"space", 0x20},       {"left", 0x25},        {"up", 0x26},
                             {"right", 0x27},       {"down", 0x28}};

struct AnswerName {
    const char* name;
    int button;
};
// Read in both directions: ParseStep turns a name into a button id, and the descriptions turn ids
// back into names. The order here is also the order in which DescribeBox lists a box's buttons.
constexpr AnswerName kAnswers[] = {{"ok", IDOK},        {"cancel", IDCANCEL}, {"yes", IDYES},
                                   {"no", IDNO},        {"abort", IDABORT},   {"retry", IDRETRY},
                                   {"ignore", IDIGNORE}};

// Parses one line's tokens (not empty) into `step`; false with a reason.
bool ParseStep(const std::vector<Token>& t, Step& step, std::string& why) {
    using Kind = Step::Kind;
    std::string word = t[0].text;
    if (t[0].quoted) {
        why = "a line starts with an action, not a text";
        return false;
    }
    // The helpers below set `why` whenever they return false, and they hold `word` by reference,
    // so a message names the action as `word` stands at that moment. `number` takes the index of
    // the token to read.
    auto number = [&](size_t i, uint32_t& value, const char* what) {
        if (i >= t.size()) {
            why = word + ": missing argument " + what;
            return false;
        }
        if (!ParseNumber(t[i], value)) {
            why = word + ": " + what + " must be a number, not \"" + t[i].text + "\"";
            return false;
        }
        return true;
    };
    auto text = [&](size_t i, std::u16string& value, const char* what) {
        if (i >= t.size()) {
            why = word + ": missing argument " + what;
            return false;
        }
        if (!t[i].quoted) {
            why = word + ": " + what + " must be a quoted text";
            return false;
        }
        value = sim::FromUtf8(t[i].text);
        return true;
    };
    // `n` counts the action word as well, so `tap 5` is checked with 2. Callers run it after
    // reading the arguments, so that a missing one is reported by its own name first.
    auto count = [&](size_t n) {
        if (t.size() < n) {
            why = word + ": missing argument";
            return false;
        }
        if (t.size() > n) {
            why = word + ": too many arguments (\"" + t[n].text + "\")";
            return false;
        }
        return true;
    };
    uint32_t a = 0, b = 0, c = 0;
    if (word == "tap") {
        step.kind = Kind::Tap;
        // The number of tokens picks the form: `tap 5` taps control 5 and leaves the dialog at its
        // default, `tap 101 5` taps control 5 of dialog 101. A bare `tap` takes the first branch
        // and is told that CONTROL is missing.
        if (t.size() <= 2) {
            if (!number(1, a, "CONTROL") || !count(2)) return false;
            step.control = static_cast<int>(a);
        } else {
            if (!number(1, a, "DIALOG") || !number(2, b, "CONTROL") || !count(3)) return false;
            step.dialog = static_cast<int>(a);
            step.control = static_cast<int>(b);
        }
        return true;
    }
    if (word == "tap-row" || word == "hold-row") {
        step.kind = Kind::Tap;
        step.hold = word == "hold-row";
        // As with `tap`, an extra leading number is the dialog: `tap-row 5 2` is row 2 of control
        // 5, `tap-row 101 5 2` the same in dialog 101.
        if (t.size() <= 3) {
            if (!number(1, a, "CONTROL") || !number(2, b, "ROW") || !count(3)) return false;
        } else {
            if (!number(1, c, "DIALOG") || !number(2, a, "CONTROL") || !number(3, b, "ROW") || !count(4))
                return false;
            step.dialog = static_cast<int>(c);
        }
        step.control = static_cast<int>(a);
        step.row = static_cast<int>(b);
        return true;
    }
    struct Plain {
        const char* word;
        Kind kind;
        uint32_t number;
    };
    // Actions without arguments. `number` depends on the kind: the index of a soft key (0 left, 1
    // right) or a key code; for the others it is 0. So `back` gives the same kind and number as
    // `key back`.
    static constexpr Plain kPlain[] = {{"soft-left", Kind::SoftKey, 0},
                                       {"soft-right", Kind::SoftKey, 1},
                                       {"dismiss-menu", Kind::DismissMenu, 0},
                                       {"title-ok", Kind::TitleOk, 0},
                                       {"back", Kind::Key, VK_BACK},
                                       {"help", Kind::Help, 0},
                                       {"rotate", Kind::Rotate, 0},
                                       {"card-out", Kind::CardOut, 0},
                                       {"card-in", Kind::CardIn, 0}};
    for (const Plain& p : kPlain)
        if (word == p.word) {
            step.kind = p.kind;
            step.number = p.number;
            return count(1);
        }
    if (word == "menu") {
        step.kind = Kind::Menu;
        // A quoted argument chooses the item by its text, a number by its command.
        if (t.size() > 1 && t[1].quoted) return text(1, step.text, "TEXT") && count(2);
        return number(1, step.number, "COMMAND") && count(2);
    }
    if (word == "key") {
        step.kind = Kind::Key;
        // Names are tried first; a word that is not in the table falls through to the number, so
        // `key 0x26` and `key up` give the same step.
        if (t.size() > 1 && !t[1].quoted)
            for (const KeyName& k : kKeys)
                if (t[1].text == k.name) {
                    step.number = k.key;
                    return count(2);
                }
        if (!number(1, step.number, "NAME or CODE")) return false;
        if (step.number > 0xFF) {
            why = "key: a key code is at most 255";
            return false;
        }
        return count(2);
    }
    if (word == "hold-worker") {
        step.kind = Kind::HoldWorker;
        if (t.size() < 2 || t[1].quoted) {
            why = "hold-worker: missing argument OP";
            return false;
        }
        // OperationIndex answers kOperationCount for a name it does not know. Refusing it at parse
        // time reports the mistake before the program runs, not as a hold that no thread ever
        // reaches.
        if (sim::faults::OperationIndex(t[1].text) == sim::faults::kOperationCount) {
            why = "hold-worker: \"" + t[1].text + "\" is no operation of the platform";
            return false;
        }
        step.text = sim::FromUtf8(t[1].text);
        if (!number(2, step.number, "N") || !count(3)) return false;
        if (step.number == 0) {
            why = "hold-worker: N counts from 1";
            return false;
        }
        return true;
    }
    if (word == "release-worker") {
        step.kind = Kind::ReleaseWorker;
        return count(1);
    }
    // These share a shape of one number, but not a meaning: a timer id for `wait-timer`,
    // milliseconds for the other two.
    if (word == "wait-timer" || word == "wait" || word == "timeout") {
        step.kind = word == "wait" ? Kind::Wait : word == "timeout" ? Kind::Timeout : Kind::WaitTimer;
        return number(1, step.number, word == "wait-timer" ? "N" : "MS") && count(2);
    }
    if (word != "expect") {
        why = "unknown action \"" + word + "\"";
        return false;
    }
    if (t.size() < 2 || t[1].quoted) {
        why = "expect: missing what (box, dialog, text, enabled, disabled, checked, unchecked)";
        return false;
    }
    const std::string what = t[1].text;
    // The helpers read `word` through their reference, so from here their messages start with, for
    // example, "expect text:".
    word = "expect " + what;
    if (what == "dialog") {
        step.kind = Kind::ExpectDialog;
        return number(2, step.number, "N") && count(3);
    }
    if (what == "text") {
        step.kind = Kind::ExpectText;
        if (!number(2, a, "ID") || !text(3, step.text, "TEXT") || !count(4)) return false;
        step.control = static_cast<int>(a);
        return true;
    }
    struct State {
        const char* what;
        Kind kind;
    };
    static constexpr State kStates[] = {{"enabled", Kind::ExpectEnabled},
                                        {"disabled", Kind::ExpectDisabled},
                                        {"checked", Kind::ExpectChecked},
                                        {"unchecked", Kind::ExpectUnchecked}};
    for (const State& s : kStates)
        if (what == s.what) {
            step.kind = s.kind;
            if (!number(2, a, "ID") || !count(3)) return false;
            step.control = static_cast<int>(a);
            return true;
        }
    if (what != "box") {
        why = "expect: unknown expectation \"" + what + "\"";
        return false;
    }
    step.kind = Kind::ExpectBox;
    // `i` is the next token to read, and the optional parts must come in this order. For `expect
    // box prefix "No card" caption "Setup" -> retry` it goes 2, 3, 4, 6, 8, which equals the token
    // count, so nothing is left over.
    size_t i = 2;
    if (i < t.size() && !t[i].quoted && t[i].text == "string") {
        step.boxRule = Step::BoxRule::String;
        if (!number(i + 1, step.number, "N")) return false;
        i += 2;
    } else {
        if (i < t.size() && !t[i].quoted && t[i].text == "prefix") {
            step.boxRule = Step::BoxRule::Prefix;
            ++i;
        }
        if (!text(i, step.text, "TEXT")) return false;
        ++i;
    }
    if (i < t.size() && !t[i].quoted && t[i].text == "caption") {
        // Read into a local first because step.caption is optional: left unset, it means that the
        // box may have whatever caption it likes.
        std::u16string caption;
        if (!text(i + 1, caption, "CAPTION")) return false;
        step.caption = caption;
        i += 2;
    }
    if (i < t.size() && !t[i].quoted && t[i].text == "->") {
        if (i + 1 >= t.size()) {
            why = "expect box: missing the answer after ->";
            return false;
        }
        // With no match the answer stays 0, which the test below reports. Without an arrow it
        // stays 0 as well, and AnswerMessageBox then presses the box's default button.
        for (const AnswerName& n : kAnswers)
            if (t[i + 1].text == n.name) step.answer = n.button;
        if (step.answer == 0 || t[i + 1].quoted) {
            why = "expect box: unknown answer \"" + t[i + 1].text +
                  "\" (ok, cancel, yes, no, abort, retry, ignore)";
            return false;
        }
        i += 2;
    }
    if (i < t.size()) {
        why = "expect box: too many arguments (\"" + t[i].text + "\")";
        return false;
    }
    return true;
}

// ---- Descriptions ------------------------------------------------------------------------------------

std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    // Uses the escapes that Tokenize reads, so a text shown in the transcript can be copied into a
    // script line as it stands. Other bytes of the UTF-8 form pass unchanged.
    for (char c : sim::ToUtf8(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Falls back to the number for a button without a name. From here on the identifier means this
// function, which hides the struct of the same name; that is why later loops over kAnswers use
// auto.
std::string AnswerName(int button) {
    for (const auto& n : kAnswers)
        if (n.button == button) return n.name;
    return std::to_string(button);
}

std::string DescribeBox(std::u16string_view text, std::u16string_view caption, UINT type) {
    std::string out = "box " + Quote(caption) + ": " + Quote(text);
    // The mask keeps only the icon bits; the buttons sit in the low four. A yes/no box with an
    // error icon has type 0x14, and 0x14 & 0xF0 is 0x10, MB_ICONHAND.
    switch (type & 0xF0) {
    case MB_ICONHAND:
        out += ", icon error";
        break;
    case MB_ICONQUESTION:
        out += ", icon question";
        break;
    case MB_ICONEXCLAMATION:
        out += ", icon warning";
        break;
    case MB_ICONASTERISK:
        out += ", icon information";
        break;
    default:
        break;
    }
    std::string buttons;
    for (const auto& n : kAnswers)
        if (sim::input::HasButton(type, n.button))
            buttons += (buttons.empty() ? "" : " ") + std::string(n.name);
    return out + ", buttons " + buttons;
}

// Appends a line for each child, indented by two blanks per level, with its list rows one level
// further in. Each entry ends with a newline, the last included, which DescribeDialog takes off
// again.
void DescribeControls(const sim::ui::WindowInfo& window, std::string& out, int depth) {
    for (const sim::ui::WindowInfo& c : window.children) {
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(c.id) + " " +
               sim::ToUtf8(c.className) + " " + Quote(c.text);
        if (!c.visible) out += " hidden";
        if (!c.enabled) out += " disabled";
        if (c.check == BST_CHECKED) out += " checked";
        for (size_t r = 0; r < c.rows.size(); ++r) {
            out += "\n" + std::string(static_cast<size_t>(depth) * 2 + 2, ' ') + "row " + std::to_string(r);
            for (const std::u16string& cell : c.rows[r].texts)
                out += " " + Quote(cell);
        }
        out += "\n";
        // The contents of a list view are already told by its rows, so its child windows are left
        // out.
        if (c.className != u"SysListView32") DescribeControls(c, out, depth + 1);
    }
}

std::string DescribeDialog(int templateId) {
    std::string out = "dialog " + std::to_string(templateId);
    HWND dialog = sim::ui::FindDialog(templateId);
    // The dialog is looked up when its journal entry is read, not when it was shown, so it may
    // have closed in between; the transcript then says so.
    std::optional<sim::ui::WindowInfo> info = dialog ? sim::ui::Describe(dialog) : std::nullopt;
    if (!info) return out + " (gone again)";
    out += " " + Quote(info->text) + "\n";
    DescribeControls(*info, out, 1);
    if (out.back() == '\n') out.pop_back();
    return out;
}

// Real time, from a clock that does not go backwards. The limits use it, so that they run out
// whatever the phone clock does; `wait` and the transcript's time stamps use sim::clock::NowMs
// instead.
uint64_t RealMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- The agent -----------------------------------------------------------------------------------------

class Agent : public sim::UserAgent {
  public:
    Agent(std::vector<Step> steps, Files files, FILE* out)
        : steps_(std::move(steps)), files_(std::move(files)), out_(out) {
        // The first step's limit runs from here. stepClock_ and stepMark_ keep 0, so a first
        // `wait` measures from phone time 0 and a first `wait-timer` searches the journal from its
        // start.
        stepStart_ = lastActivity_ = RealMs();
    }

    // Plays the user's part for a message box: the step in turn must be an `expect box` that fits
    // it. The result is the id of the button pressed; anything unexpected goes to Fail, which does
    // not return, so the code after such a test can rely on it.
    int AnswerMessageBox(HWND, std::u16string_view text, std::u16string_view caption, UINT type) override {
        std::lock_guard lock(mutex_);
        // Done before the box is written, so that dialogs which appeared earlier come first in the
        // transcript.
        CatchUp();
        const std::string box = DescribeBox(text, caption, type);
        Say(box);
        lastActivity_ = RealMs();
        if (next_ == steps_.size()) Fail("the box appeared after the script's last line: " + box);
        const Step& step = steps_[next_];
        if (step.kind != Step::Kind::ExpectBox) Fail("the box appeared instead: " + box);
        std::u16string expected = step.text;
        // With a buffer length of 0, LoadStringW stores a pointer to the string resource itself
        // and returns its length. That text need not end in a null character, hence the assignment
        // with an explicit length.
        if (step.boxRule == Step::BoxRule::String) {
            LPCWSTR loaded = nullptr;
            int length =
                LoadStringW(GetModuleHandleW(nullptr), step.number, reinterpret_cast<LPWSTR>(&loaded), 0);
            if (length <= 0) Fail("the program has no string " + std::to_string(step.number));
            expected.assign(loaded, static_cast<size_t>(length));
        }
        bool matches = step.boxRule == Step::BoxRule::Prefix ? text.starts_with(expected) : text == expected;
        if (!matches || (step.caption && *step.caption != caption))
            Fail("the box does not match: " + box + "; expected text " + Quote(expected) +
                 (step.caption ? " captioned " + Quote(*step.caption) : std::string()));
        // An answer from the script is checked against the box's buttons before it is returned, so
        // the program does not receive, say, IDRETRY from a box that only has OK.
        int answer = step.answer ? step.answer : sim::DefaultButton(type);
        if (!sim::input::HasButton(type, answer))
            Fail("the box has no button " + AnswerName(answer) + ": " + box);
        Say("-> " + AnswerName(answer) + " (line " + std::to_string(step.line) + ")");
        Advance();
        return answer;
    }

    // Plays at most one step. True means that a step was completed; false that there is nothing to
    // do yet, in which case the same step is tried again at the next call.
    bool Idle() override {
        std::unique_lock lock(mutex_);
        CatchUp();
        const uint64_t now = RealMs();
        // Tested before steps_ is indexed. A program still waiting after the last line is given
        // limitMs_ without activity to end by itself.
        if (next_ == steps_.size()) {
            if (now - lastActivity_ >= limitMs_)
                Fail("the program waits for input and the script is used up (nothing happened for " +
                     std::to_string(limitMs_) + " ms)");
            return false;
        }
        // Input goes to the thread of the front dialog; the others wait for their own turn.
        if (HWND front = sim::ui::FrontDialog())
            if (auto p = sim::win::Find(front); p && p->thread != GetCurrentThreadId()) return false;
        const Step& step = steps_[next_];
        using Kind = Step::Kind;
        std::string why;
        switch (step.kind) {
        // The box is answered in AnswerMessageBox, which also moves the script on; here only the
        // time limit is watched.
        case Kind::ExpectBox:
            if (now - stepStart_ >= limitMs_)
                Fail("the box did not appear within " + std::to_string(limitMs_) + " ms");
            return false;
        case Kind::WaitTimer: {
            std::u16string id = sim::FromUtf8(std::to_string(step.number));
            std::vector<sim::ui::JournalEntry> journal = sim::ui::Journal();
            // Looks only at entries added since the step began. The minimum keeps the start within
            // the journal if that has become shorter in the meantime.
            for (size_t i = std::min(stepMark_, journal.size()); i < journal.size(); ++i)
                if (journal[i].kind == "timer fired" && journal[i].detail == id) {
                    Say("timer " + std::to_string(step.number) + " fired (line " + std::to_string(step.line) +
                        ")");
                    Advance();
                    // Must follow Advance, which sets the mark to the journal's end. If timer 1
                    // fired at entries 10 and 11, the first wait takes 10 and sets the mark to 11,
                    // so the next wait finds the second firing.
                    stepMark_ = i + 1; // a later firing already there counts for the next wait
                    return true;
                }
            if (now - stepStart_ >= limitMs_)
                Fail("timer " + std::to_string(step.number) + " did not fire within " +
                     std::to_string(limitMs_) + " ms");
            return false;
        }
        case Kind::Wait:
            // Measured in phone time and not subject to limitMs_.
            if (sim::clock::NowMs() - stepClock_ < step.number) return false;
            Done(step);
            return true;
        case Kind::Timeout:
            // Applies to the steps after this one and to the wait once the script is used up.
            // `timeout 0` becomes 1 ms.
            limitMs_ = std::max<uint32_t>(step.number, 1);
            Done(step);
            return true;
        case Kind::ReleaseWorker: {
            // Once the worker has reached the hold.
            bool reached = false;
            // Test and release happen in one call under the kernel lock, and the held thread's
            // WaitUntil depends on a change made this way to notice it.
            sim::clock::Signal([&] {
                reached = hold_->reached;
                if (reached) hold_->released = true;
            });
            if (reached) {
                Done(step);
                return true;
            }
            if (now - stepStart_ >= limitMs_)
                Fail("no thread reached the hold within " + std::to_string(limitMs_) + " ms");
            return false;
        }
        case Kind::ExpectDialog:
        case Kind::ExpectText:
        case Kind::ExpectEnabled:
        case Kind::ExpectDisabled:
        case Kind::ExpectChecked:
        case Kind::ExpectUnchecked:
            // Asked again at each call until the state holds. Once the limit has passed, the
            // latest reason becomes the failure message.
            why = Unmet(step);
            if (why.empty()) {
                Done(step);
                return true;
            }
            if (now - stepStart_ >= limitMs_) Fail(why);
            return false;
        default:
            // The step counts as done before the program handles its input, and the agent's lock is not
            // held meanwhile: what the input leads to (a nested loop, a box) is for the lines that follow.
            Done(step);
            // The mutex is not recursive: a box or a nested wait that the input leads to calls
            // this agent again on the same thread, and would lock up if it were still held. `step`
            // stays valid, as steps_ is not changed after construction.
            lock.unlock();
            why = Act(step);
            lock.lock();
            // next_ has already moved on, so the step is passed along; otherwise the report would
            // name the line after it.
            if (!why.empty()) Fail(why, &step);
            return true;
        }
    }

    DWORD IdleTimeoutMs() override {
        std::lock_guard lock(mutex_);
        // Sleeps no longer than the rest of a `wait`: with `wait 120` and 100 ms passed it gives
        // 20, with 300 ms left it gives the poll interval of 50.
        if (next_ < steps_.size() && steps_[next_].kind == Step::Kind::Wait) {
            uint64_t passed = sim::clock::NowMs() - stepClock_;
            if (passed < steps_[next_].number)
                return static_cast<DWORD>(std::min<uint64_t>(steps_[next_].number - passed, kPollMs));
        }
        return kPollMs;
    }

    // Whether the latest tap was a `hold-row`. It takes no lock, which is why the flag is atomic.
    bool Holding() override { return holding_; }

    // The program ends: the transcript says how, the journal is written, and a script not played to its
    // end makes the run a failure.
    int Ending(std::string_view how, int code) {
        std::lock_guard lock(mutex_);
        CatchUp();
        // Lines left over turn the run into a failure even when the program itself reported
        // success, so its own exit code is replaced.
        if (next_ < steps_.size()) {
            Report("the program ended (" + std::string(how) + ") before this line was done");
            code = kScriptFailedExit;
        }
        Say("program ended: " + std::string(how));
        WriteJournal(std::string(how), code);
        return code;
    }

  private:
    static constexpr DWORD kPollMs = 50;

    // Flushed line by line, so the transcript is complete up to the last event however the process
    // ends.
    void Say(const std::string& line) {
        std::fprintf(out_, "[%8llu ms] %s\n", static_cast<unsigned long long>(sim::clock::NowMs()),
                     line.c_str());
        std::fflush(out_);
    }

    // The one place where the script moves on. All marks of the step in turn are reset together;
    // setting stepMark_ to the journal's present length keeps a timer that fired before this step
    // from satisfying it.
    void Advance() {
        ++next_;
        stepStart_ = lastActivity_ = RealMs();
        stepClock_ = sim::clock::NowMs();
        stepMark_ = sim::ui::Journal().size();
    }

    void Done(const Step& step) {
        Say(step.source + " (line " + std::to_string(step.line) + ")");
        Advance();
    }

    // `step`: the step that failed, when it is not the one in turn.
    void Report(const std::string& why, const Step* step = nullptr) {
        // Without an explicit step the one in turn is blamed; with the script used up there is
        // none, and the reason stands alone. failure_ is kept for the journal, so this runs before
        // WriteJournal.
        if (!step && next_ < steps_.size()) step = &steps_[next_];
        failure_ = step ? "line " + std::to_string(step->line) + " (" + step->source + "): " + why : why;
        Say("FAILED: " + failure_);
        Say("the windows:\n" + sim::ui::DumpTree());
    }

    // Ends the program: the step in turn cannot be done.
    [[noreturn]] void Fail(const std::string& why, const Step* step = nullptr) {
        Report(why, step);
        WriteJournal("script failed", kScriptFailedExit);
        sim::Shutdown();
        // _exit neither flushes the C streams nor runs destructors, so buffered output is written
        // here. It ends the process at once, even with other threads still running and mutex_
        // held.
        std::fflush(nullptr);
        _exit(kScriptFailedExit);
    }

    // Notes the dialogs that appeared and the like since the last look.
    void CatchUp() {
        std::vector<sim::ui::JournalEntry> journal = sim::ui::Journal();
        if (seen_ > journal.size()) seen_ = 0; // the journal dropped its oldest part
        for (; seen_ < journal.size(); ++seen_) {
            // Only the kinds named below count as activity. A timer firing does not, so a program
            // that merely keeps a timer running still reaches the limit after the script's last
            // line.
            const sim::ui::JournalEntry& e = journal[seen_];
            if (e.kind == "dialog shown") {
                // For this kind of entry the detail is the dialog's template id in decimal.
                Say(DescribeDialog(std::atoi(sim::ToUtf8(e.detail).c_str())));
                lastActivity_ = RealMs();
            } else if (e.kind == "dialog ended" || e.kind == "process started" ||
                       e.kind == "foreground requested" || e.kind == "broadcast" || e.kind == "card") {
                Say(e.kind + " " + sim::ToUtf8(e.detail));
                lastActivity_ = RealMs();
            }
        }
    }

    // Why the state the step expects does not hold; empty when it does.
    std::string Unmet(const Step& step) {
        // Works on a fresh description of the front dialog at each call. A missing dialog or
        // control is a reason like the others, so the step keeps waiting for it to appear until
        // the limit.
        HWND front = sim::ui::FrontDialog();
        std::optional<sim::ui::WindowInfo> dialog = front ? sim::ui::Describe(front) : std::nullopt;
        if (!dialog) return "no dialog is in front";
        if (step.kind == Step::Kind::ExpectDialog)
            return dialog->templateId == static_cast<int>(step.number)
                       ? std::string()
                       : "the dialog in front is " + std::to_string(dialog->templateId);
        HWND item = GetDlgItem(front, step.control);
        std::optional<sim::ui::WindowInfo> control = item ? sim::ui::Describe(item) : std::nullopt;
        if (!control)
            return "dialog " + std::to_string(dialog->templateId) + " has no control " +
                   std::to_string(step.control);
        switch (step.kind) {
        case Step::Kind::ExpectText:
            return control->text == step.text ? std::string() : "its text is " + Quote(control->text);
        case Step::Kind::ExpectEnabled:
            return control->enabled ? std::string() : "it is disabled";
        case Step::Kind::ExpectDisabled:
            return control->enabled ? "it is enabled" : std::string();
        case Step::Kind::ExpectChecked:
            return control->check == BST_CHECKED ? std::string() : "it is not checked";
        case Step::Kind::ExpectUnchecked:
            return control->check == BST_UNCHECKED ? std::string() : "it is checked";
        default:
            return {};
        }
    }

    // Does an action; why it could not be done, or empty.
    std::string Act(const Step& step) {
        using Kind = Step::Kind;
        // Runs without mutex_, since the input may bring the program back into this agent. An
        // empty result means success.
        switch (step.kind) {
        case Kind::Tap:
            // Set before the tap, so that Holding() already answers for this tap while the program
            // handles it. An ordinary tap clears it again.
            holding_ = step.hold;
            return sim::input::Tap(step.dialog, step.control, step.row);
        case Kind::SoftKey:
            return sim::input::SoftKey(static_cast<int>(step.number));
        case Kind::Menu:
            return step.text.empty() ? sim::input::ChooseMenuItem(step.number)
                                     : sim::input::ChooseMenuItemByText(step.text);
        case Kind::DismissMenu:
            return sim::input::DismissMenu();
        case Kind::TitleOk:
            return sim::input::TopBarOk();
        case Kind::Key:
            return sim::input::Key(static_cast<WORD>(step.number));
        case Kind::Help:
            return sim::input::Help();
        case Kind::Rotate:
            sim::ui::Rotate();
            return {};
        case Kind::HoldWorker: {
            // A new object for each hold, so flags left by an earlier one do not count. The
            // callback shares ownership, which keeps the object alive for the held thread even
            // after hold_ is replaced.
            auto hold = std::make_shared<Hold>();
            hold_ = hold;
            sim::faults::RunAtNth(sim::ToUtf8(step.text), static_cast<int>(step.number), [hold] {
                // The calling thread waits as a platform wait does, so the phone clock counts it blocked.
                sim::clock::Signal([&] { hold->reached = true; });
                // Without a time limit: the thread stays here until `release-worker` sets the
                // flag.
                sim::clock::WaitUntil([&] { return hold->released; }, INFINITE);
            });
            return {};
        }
        case Kind::CardOut:
        case Kind::CardIn: {
            const bool in = step.kind == Kind::CardIn;
            // The card's state changes before the broadcast, so a program that looks at the card
            // on receiving the message finds the new state. When nothing changed, no message is
            // sent and the step fails.
            if (!sim::files::SetCardMounted(in))
                return in ? "card-in: the card is in already" : "card-out: no card is in";
            sim::ui::BroadcastDeviceChange(in ? 0x8000 : 0x8004);
            return {};
        }
        default:
            return "not an action";
        }
    }

    void WriteJournal(const std::string& outcome, int code) {
        if (files_.journal.empty()) return;
        struct Entry {
            uint64_t atMs;
            std::string kind, detail;
        };
        // Brings three separate records onto one timeline: the window journal, the reboot requests
        // and the idle-timer resets.
        std::vector<Entry> entries;
        for (const sim::ui::JournalEntry& e : sim::ui::Journal())
            entries.push_back({e.atMs, e.kind, sim::ToUtf8(e.detail)});
        for (const auto& r : sim::device::RebootRequests())
            entries.push_back({r.tickMs, "reboot", "answered " + std::to_string(r.result)});
        for (const auto& r : sim::device::IdleResets())
            entries.push_back({r.tickMs, "idle-timer reset", r.source + " " + std::to_string(r.reason)});
        // The stable sort keeps entries of the same millisecond in the order they were collected,
        // so window events come before reboots, and reboots before idle resets.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.atMs < b.atMs; });
        // The ordered type writes the keys in the order they are added here; the plain json type
        // would sort them by name.
        nlohmann::ordered_json doc;
        doc["program"] = sim::ToUtf8(sim::programs::ModulePath());
        doc["outcome"] = outcome;
        doc["exitCode"] = code;
        if (!failure_.empty()) doc["failure"] = failure_;
        doc["stepsDone"] = next_;
        doc["steps"] = steps_.size();
        doc["entries"] = nlohmann::ordered_json::array();
        for (const Entry& e : entries)
            doc["entries"].push_back({{"atMs", e.atMs}, {"kind", e.kind}, {"detail", e.detail}});
        std::ofstream file(files_.journal, std::ios::trunc);
        // Bytes that are not valid UTF-8 are replaced; by default dump() would throw, and when
        // called from Fail that would get in the way of the orderly end.
        file << doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }

    // A thread held at a call of an operation (hold-worker) until release-worker; changed under the
    // kernel lock (sim::clock::Signal).
    struct Hold {
        // Set by the held thread when it arrives; `release-worker` waits for it.
        bool reached = false;
        // Set by the agent; the held thread goes on once it is true.
        bool released = false;
    };

    // Guards the script position and the times, since different program threads may call the
    // agent. Holding() does without it, and Idle lets go of it around Act.
    std::mutex mutex_;
    // Starts as an object that nobody has reached, so a `release-worker` without a hold runs into
    // the time limit and not into a null pointer.
    std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
    std::vector<Step> steps_;
    Files files_;
    FILE* out_;
    // Index of the step in turn. It equals steps_.size() once the script is used up, so that has
    // to be tested before indexing.
    size_t next_ = 0;
    size_t seen_ = 0;        // journal entries looked at
    size_t stepMark_ = 0;    // the journal's length when the step in turn began
    uint64_t stepStart_ = 0; // real time the step in turn began
    uint64_t stepClock_ = 0; // phone time the step in turn began
    // Real time of the last step, box or noted journal entry; it decides when a program with no
    // script left counts as stuck.
    uint64_t lastActivity_ = 0;
    uint64_t limitMs_ = 5000; // how long a step may wait, and the program with the script used up
    std::atomic<bool> holding_{false};
    std::string failure_;
};

} // namespace

// Stops at the first bad line and returns no steps at all, so a faulty script is not played in
// part. Blank and comment lines give no step but are counted, which keeps the line numbers those
// of the file.
std::optional<std::vector<Step>> Parse(std::string_view text, std::string* error) {
    std::vector<Step> steps;
    int number = 0;
    size_t at = 0;
    // The comparison includes the end, so an empty text still makes one pass. After "tap 1\n" `at`
    // is 6, the size of the text; the last pass sees an empty line and leaves through the break
    // below.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        std::vector<Token> tokens;
        std::string why;
        Step step;
        // A failure shows only through `why`, which both functions set before returning false; a
        // false without a reason would drop the line silently.
        if (Tokenize(line, tokens, why) && !tokens.empty()) {
            step.line = number;
            // The line as written, without blanks at either end, for the transcript; a comment
            // behind the action stays in. A line with tokens has a character that is not blank, so
            // both searches succeed.
            std::string source(line.substr(0, line.find_last_not_of(" \t\r") + 1));
            step.source = source.substr(source.find_first_not_of(" \t"));
            if (ParseStep(tokens, step, why)) steps.push_back(std::move(step));
        }
        if (!why.empty()) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
        if (end == text.size()) break;
    }
    return steps;
}

namespace {
std::shared_ptr<Agent>& Installed() {
    // Allocated once and not deleted, so the agent is not destroyed with the static objects at
    // exit, when other threads or the ending hook may still use it.
    static auto* agent = new std::shared_ptr<Agent>;
    return *agent;
}
} // namespace

bool InstallAgent(const Files& files, std::string* why) {
    std::ifstream in(files.script, std::ios::binary);
    if (!in) {
        if (why) *why = "cannot read the script " + files.script.string();
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // The script is parsed before the transcript is opened or an agent installed, so a script with
    // an error leaves no trace but the message in `why`.
    std::optional<std::vector<Step>> steps = Parse(text.str(), &error);
    if (!steps) {
        if (why) *why = files.script.string() + ": " + error;
        return false;
    }
    FILE* out = stdout;
    if (!files.transcript.empty()) {
        // Opened for appending, so text already in the file is kept.
        out = std::fopen(files.transcript.c_str(), "a");
        if (!out) {
            if (why) *why = "cannot write the transcript " + files.transcript.string();
            return false;
        }
    }
    auto agent = std::make_shared<Agent>(std::move(*steps), files, out);
    Installed() = agent;
    sim::SetUserAgent(agent);
    // The callback holds its own reference to the agent and passes on the exit code that Ending
    // settles, which is how an unfinished script changes the result of the run.
    sim::programs::SetEndingHook(
        [agent](std::string_view how, int code) { return agent->Ending(how, code); });
    std::fprintf(out, "[%8llu ms] program %s started\n", static_cast<unsigned long long>(sim::clock::NowMs()),
                 sim::ToUtf8(sim::programs::ModulePath()).c_str());
    std::fflush(out);
    return true;
}

} // namespace sim::script
