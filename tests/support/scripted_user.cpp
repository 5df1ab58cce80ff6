/*
 * Plays the phone's user in tests from a queue of steps written in advance. The chained
 * ScriptedUser methods append to pending; the simulator calls AnswerMessageBox for a box and Idle
 * while the program waits, and both take steps from the front, so the script's order is the order
 * of events. What goes wrong is gathered as text in failures while the program is kept going, and
 * the test reads it at the end. One mutex guards the queue and the records, and it is released
 * while a step's own code runs.
 */
#include "tests/support/scripted_user.h"

#include "platform/kernel.h"
#include "platform/sim/user_input.h"
#include "platform/sim/windowing_host.h"

#include <atomic>
#include <cstdio>
#include <deque>

namespace vt::test {

namespace {

// ---- Printf-style patterns ------------------------------------------------------------------------------

struct Token {
    enum Kind { Literal, Decimal, Hex, AnyText, OneChar } kind;
    // Set for Literal only; the other kinds leave it 0.
    char16_t unit = 0;
};

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool IsHexDigit(char16_t c) {
    return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Reads each conversion as printf would, flags first, then width and precision, then length, and
// keeps only its kind: "%08lX" becomes a single Hex token. The width is not checked against the
// text later. A blank is a flag too, so "50% done" holds the conversion "% d".
std::vector<Token> Tokenize(std::u16string_view format) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            tokens.push_back({Token::Literal, format[i]});
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() &&
               std::u16string_view(u"-+ 0#").find(format[j]) != std::u16string_view::npos)
            ++j;
        while (j < format.size() && (IsDigit(format[j]) || format[j] == u'.'))
            ++j;
        while (j < format.size() &&
               std::u16string_view(u"hlLzjt").find(format[j]) != std::u16string_view::npos)
            ++j;
        Token::Kind kind = Token::Literal;
        char16_t conversion = j < format.size() ? format[j] : 0;
        switch (conversion) {
        case u'd':
        case u'i':
        case u'u':
            kind = Token::Decimal;
            break;
        case u'x':
        case u'X':
            kind = Token::Hex;
            break;
        case u's':
        case u'S':
            kind = Token::AnyText;
            break;
        case u'c':
        case u'C':
            kind = Token::OneChar;
            break;
        case u'%':
            // Only a bare %% stands for one percent sign; with something between, as in "%5%", the
            // sign is handled as a literal below.
            if (j == i + 1) {
                tokens.push_back({Token::Literal, u'%'});
                i = j;
                continue;
            }
            break;
        default:
            break;
        }
        if (kind == Token::Literal) {
            // i stays on the percent sign, so the characters passed over are read again as
            // literals: in "100% off" the blank counts as a flag, o is no known conversion, and "
            // off" still has to match in full.
            tokens.push_back({Token::Literal, u'%'}); // not a conversion: the text stands for itself
            continue;
        }
        tokens.push_back({kind, 0});
        i = j;
    }
    return tokens;
}

// Whether text[from, to) is what a number conversion can print: blanks of a width, a sign, digits.
bool IsNumberText(std::u16string_view text, size_t from, size_t to, bool hex) {
    size_t p = from;
    while (p < to && text[p] == u' ')
        ++p;
    if (!hex && p < to && (text[p] == u'-' || text[p] == u'+')) ++p;
    if (p == to) return false;
    for (; p < to; ++p)
        if (!(hex ? IsHexDigit(text[p]) : IsDigit(text[p]))) return false;
    return true;
}

// Matches by backtracking: a token tries each end it could have, and the remaining tokens must
// match from there. For "%s: %d" and "a: b: 12", AnyText fails with "a", because b is no number,
// and succeeds with "a: b". memo_ holds one result per pair of token and position, so no pair is
// computed twice even with several %s. The tokens and the text belong to the caller and must
// outlive the matcher.
class FormatMatcher {
  public:
    FormatMatcher(const std::vector<Token>& tokens, std::u16string_view text)
        : tokens_(tokens), text_(text), memo_((tokens.size() + 1) * (text.size() + 1), 0) {}

    bool Match(size_t token, size_t at) {
        // The reference stays valid through the recursion because memo_ is never resized, and
        // deeper calls work on later tokens, so they do not touch this cell.
        int8_t& known = memo_[token * (text_.size() + 1) + at];
        if (known != 0) return known > 0;
        bool result = Compute(token, at);
        known = result ? 1 : -1;
        return result;
    }

  private:
    bool Compute(size_t token, size_t at) {
        // The whole text must be used up: a format that matches only the beginning is no match.
        if (token == tokens_.size()) return at == text_.size();
        const Token& t = tokens_[token];
        switch (t.kind) {
        case Token::Literal:
            return at < text_.size() && text_[at] == t.unit && Match(token + 1, at + 1);
        case Token::OneChar:
            return at < text_.size() && Match(token + 1, at + 1);
        case Token::AnyText:
            // Starts at an empty stretch, since %s can print nothing.
            for (size_t end = at; end <= text_.size(); ++end)
                if (Match(token + 1, end)) return true;
            return false;
        case Token::Decimal:
        case Token::Hex:
            for (size_t end = at + 1; end <= text_.size(); ++end)
                if (IsNumberText(text_, at, end, t.kind == Token::Hex) && Match(token + 1, end)) return true;
            return false;
        }
        return false;
    }

    const std::vector<Token>& tokens_;
    std::u16string_view text_;
    std::vector<int8_t> memo_; // 0 unknown, 1 matches, -1 does not
};

// ---- Descriptions -------------------------------------------------------------------------------------

std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    // Works on UTF-8 bytes, which is sound because a byte of a longer sequence never equals a line
    // break. Escaping the breaks keeps a description on one line of the report.
    for (char c : sim::ToUtf8(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

std::string Hex(UINT value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", value);
    return buffer;
}

std::string DescribeBox(const ShownBox& box) {
    return "box " + Quote(box.text) + " captioned " + Quote(box.caption) + " of type " + Hex(box.type);
}

} // namespace

bool MatchesFormat(std::u16string_view format, std::u16string_view text) {
    std::vector<Token> tokens = Tokenize(format);
    return FormatMatcher(tokens, text).Match(0, 0);
}

// ---- BoxMatch ---------------------------------------------------------------------------------------------

BoxMatch BoxMatch::Text(std::u16string_view text) {
    BoxMatch m;
    m.rule_ = Rule::Exact;
    m.text_ = text;
    return m;
}

BoxMatch BoxMatch::Prefix(std::u16string_view prefix) {
    BoxMatch m;
    m.rule_ = Rule::Prefix;
    m.text_ = prefix;
    return m;
}

BoxMatch BoxMatch::Containing(std::u16string_view part) {
    BoxMatch m;
    m.rule_ = Rule::Contains;
    m.text_ = part;
    return m;
}

BoxMatch BoxMatch::Format(std::u16string_view format) {
    BoxMatch m;
    m.rule_ = Rule::Format;
    m.text_ = format;
    return m;
}

// With a buffer size of 0, LoadStringW stores a pointer to the resource text instead of copying
// it. That text need not end in a null, so the returned length bounds it. Without a length the
// rule becomes Missing, which matches no box, so a wrong id shows up as a failure and not as an
// expected empty text.
BoxMatch BoxMatch::String(HMODULE module, UINT id) {
    BoxMatch m;
    m.origin_ = "string " + std::to_string(id);
    LPCWSTR text = nullptr;
    int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length > 0) {
        m.rule_ = Rule::Exact;
        m.text_.assign(text, static_cast<size_t>(length));
    } else {
        m.rule_ = Rule::Missing;
    }
    return m;
}

BoxMatch BoxMatch::Any() {
    return BoxMatch();
}

BoxMatch& BoxMatch::Caption(std::u16string_view caption) {
    caption_ = std::u16string(caption);
    return *this;
}

BoxMatch& BoxMatch::Type(UINT type) {
    type_ = type;
    return *this;
}

// Caption and type are compared only when set, and then exactly: a type of 0x24 (yes and no
// buttons with a question icon) does not match a box of type 0x4.
bool BoxMatch::Matches(const ShownBox& box) const {
    if (caption_ && box.caption != *caption_) return false;
    if (type_ && box.type != *type_) return false;
    std::u16string_view text = box.text;
    switch (rule_) {
    case Rule::Exact:
        return text == text_;
    case Rule::Prefix:
        return text.starts_with(text_);
    case Rule::Contains:
        return text.find(text_) != std::u16string_view::npos;
    case Rule::Format:
        return MatchesFormat(text_, text);
    case Rule::Any:
        return true;
    case Rule::Missing:
        return false;
    }
    return false;
}

std::string BoxMatch::Describe() const {
    std::string out;
    switch (rule_) {
    case Rule::Exact:
        out = "a box with text " + Quote(text_);
        break;
    case Rule::Prefix:
        out = "a box whose text starts with " + Quote(text_);
        break;
    case Rule::Contains:
        out = "a box whose text contains " + Quote(text_);
        break;
    case Rule::Format:
        out = "a box whose text fills in " + Quote(text_);
        break;
    case Rule::Any:
        out = "any box";
        break;
    case Rule::Missing:
        out = "a box with " + origin_ + ", which does not exist";
        break;
    }
    // Names the resource next to its text, as in: a box with text "Done" (string 12).
    if (!origin_.empty() && rule_ != Rule::Missing) out += " (" + origin_ + ")";
    if (caption_) out += " captioned " + Quote(*caption_);
    if (type_) out += " of type " + Hex(*type_);
    return out;
}

// ---- ScriptedUser -------------------------------------------------------------------------------------

struct ScriptedUser::Agent : sim::UserAgent {
    // One step of the script: a box to answer, an input action, or a wait for a timer.
    struct Expectation {
        // Used by box steps only; input and timer steps carry BoxMatch::Any() to fill the place.
        BoxMatch match;
        std::function<int(const ShownBox&)> respond;
        // Input: returns an empty text when done, else why it could not be done.
        std::function<std::string()> action;
        std::optional<UINT_PTR> timer;
        bool IsBox() const { return !action && !timer; }
    };

    // Returning 0 leaves the box open for the input steps ahead of it in the script, and records
    // nothing. Otherwise the box goes into shown at once and its answer is filled in when known. A
    // box that does not fit the front step is a failure and gets its default button, so the
    // program can go on.
    int AnswerMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption,
                         UINT type) override {
        ShownBox box{owner, std::u16string(text), std::u16string(caption), type, 0};
        std::function<int(const ShownBox&)> respond;
        size_t index;
        {
            std::lock_guard lock(mutex);
            // Input comes first: the box stays open while its loop runs.
            if (!pending.empty() && !pending.front().IsBox()) return 0;
            // An index and not a reference: while the lock is released for the response, another
            // box may be added and the vector may move its elements.
            index = shown.size();
            shown.push_back(box);
            if (!pending.empty() && pending.front().match.Matches(box)) {
                // The step leaves the queue only when it matches. After an unexpected box it stays
                // in front, so the right box can still meet it later.
                respond = std::move(pending.front().respond);
                pending.pop_front();
                // Timer firings up to here belong to the past and do not satisfy a later
                // WaitForTimer.
                doneMark = sim::ui::Journal().size();
            } else {
                failures.push_back("unexpected " + DescribeBox(box) + "; " +
                                   (pending.empty() ? std::string("no box was expected")
                                                    : "expected " + pending.front().match.Describe()));
            }
        }
        // The answer is chosen outside the lock: a response may show boxes of its own on other threads.
        int answer = respond ? respond(box) : sim::DefaultButton(type);
        std::lock_guard lock(mutex);
        // An answer the box has no button for could not come from a real user, so it is reported
        // and replaced by the default.
        if (respond && !sim::input::HasButton(type, answer)) {
            failures.push_back("answer " + std::to_string(answer) + " is not a button of " +
                               DescribeBox(box));
            answer = sim::DefaultButton(type);
        }
        shown[index].answer = answer;
        return answer;
    }

    // Returns true when it did something and false when the phone should carry on by itself. The
    // front step decides: a timer is looked up in the journal, an action is taken out and run, a
    // box is left to AnswerMessageBox, and an empty queue starts the idle limit.
    bool Idle() override {
        std::function<std::string()> action;
        {
            std::lock_guard lock(mutex);
            size_t journalSize = sim::ui::Journal().size();
            // Keeps the mark within the journal should that have become shorter, so that new
            // entries are not passed over.
            doneMark = std::min(doneMark, journalSize);
            if (pending.empty()) {
                // The program may be waiting for a worker: only a whole idle minute of phone time, with
                // nothing else due, means the script lacks a step.
                uint64_t now = sim::clock::NowMs();
                // The first idle call with an empty script starts the count: begun at 5000 ms of
                // phone time, it gives up at 65000.
                if (!emptySince) emptySince = now;
                if (now - *emptySince < kIdleLimitMs) return false;
                emptySince.reset();
                failures.push_back("the program waits for input and the script has none left\n" +
                                   sim::ui::DumpTree());
            } else if (pending.front().timer) {
                std::vector<sim::ui::JournalEntry> journal = sim::ui::Journal();
                // The journal keeps the timer's id as decimal text, so the number is converted
                // once for the comparison.
                std::u16string id = sim::FromUtf8(std::to_string(*pending.front().timer));
                for (size_t i = doneMark; i < journal.size(); ++i)
                    if (journal[i].kind == "timer fired" && journal[i].detail == id) {
                        pending.pop_front();
                        doneMark = i + 1; // a later firing already there counts for the next wait
                        return true;
                    }
                return false; // the clock runs on to the timer
            } else if (pending.front().action) {
                // Moved out and removed before it runs, because the action runs unlocked and may
                // lead back into Idle, which must then find the next step and not this one.
                action = std::move(pending.front().action);
                pending.pop_front();
                // Marked before the action runs, so a timer that fires during it still counts for
                // a wait that follows.
                doneMark = journalSize;
            } else {
                return false; // a box is expected: something else the program waits for shows it
            }
        }
        // Without an action, this point is reached only after the idle limit has passed; the other
        // cases have returned.
        if (!action) {
            // Nothing left to do: end what waits, so that the test goes on and reports.
            if (HWND front = sim::ui::FrontDialog())
                EndDialog(front, 0);
            else
                PostQuitMessage(0);
            return true;
        }
        std::string why = action();
        if (!why.empty()) {
            std::lock_guard lock(mutex);
            failures.push_back(why + "\n" + sim::ui::DumpTree());
        }
        return true;
    }

    // Read without the mutex, which is why holding is atomic. It keeps its value until the next
    // Tap, TapRow or HoldRow step runs.
    bool Holding() override { return holding; }

    // With an empty script the wait is bounded, so that Idle gets its chance to give up; while
    // steps remain there is no limit.
    DWORD IdleTimeoutMs() override {
        std::lock_guard lock(mutex);
        return pending.empty() ? static_cast<DWORD>(kIdleLimitMs) : INFINITE;
    }

    static constexpr uint64_t kIdleLimitMs = 60000;
    size_t doneMark = 0;              // the journal's length when the last step was done
    std::atomic<bool> holding{false}; // the last press was a hold
    std::optional<uint64_t> emptySince;
    mutable std::mutex mutex;
    std::deque<Expectation> pending;
    std::vector<ShownBox> shown;
    std::vector<std::string> failures;
};

ScriptedUser& ScriptedUser::Tap(int dialog, int control) {
    return Do(dialog, control, -1, false);
}

ScriptedUser& ScriptedUser::TapRow(int dialog, int control, int row) {
    return Do(dialog, control, row, false);
}

ScriptedUser& ScriptedUser::HoldRow(int dialog, int control, int row) {
    return Do(dialog, control, row, true);
}

ScriptedUser& ScriptedUser::SoftKey(int key) {
    return Try([key] { return sim::input::SoftKey(key); });
}

ScriptedUser& ScriptedUser::ChooseMenuItem(UINT command) {
    return Try([command] { return sim::input::ChooseMenuItem(command); });
}

ScriptedUser& ScriptedUser::DismissMenu() {
    return Try([] { return sim::input::DismissMenu(); });
}

// The action runs later, from Idle, so it must own what it captures or refer to things that live
// that long. A text it returns becomes a failure, and the script goes on with the next step.
ScriptedUser& ScriptedUser::Try(std::function<std::string()> action) {
    std::lock_guard lock(agent_->mutex);
    Agent::Expectation step{BoxMatch::Any(), nullptr, std::move(action), std::nullopt};
    agent_->pending.push_back(std::move(step));
    return *this;
}

ScriptedUser& ScriptedUser::Do(int dialog, int control, int row, bool hold) {
    std::lock_guard lock(agent_->mutex);
    Agent::Expectation step{BoxMatch::Any(), nullptr, nullptr, std::nullopt};
    // The step is stored inside the agent, so a shared_ptr here would make the agent keep itself
    // alive.
    std::weak_ptr<Agent> agent = agent_;
    step.action = [dialog, control, row, hold, agent]() -> std::string {
        // Set before the tap, so that Holding already gives the right answer while the press is
        // handled.
        if (auto a = agent.lock()) a->holding = hold;
        return sim::input::Tap(dialog, control, row);
    };
    agent_->pending.push_back(std::move(step));
    return *this;
}

ScriptedUser& ScriptedUser::Key(WORD virtualKey) {
    return Do([virtualKey] { sim::input::Key(virtualKey); });
}

ScriptedUser& ScriptedUser::Rotate() {
    return Do([] { sim::ui::Rotate(); });
}

ScriptedUser& ScriptedUser::TopBarOk() {
    return Try([] { return sim::input::TopBarOk(); });
}

ScriptedUser& ScriptedUser::Help() {
    return Try([] { return sim::input::Help(); });
}

ScriptedUser& ScriptedUser::DeviceChange(WPARAM kind) {
    return Do([kind] { sim::ui::BroadcastDeviceChange(kind); });
}

ScriptedUser& ScriptedUser::WaitForTimer(UINT_PTR id) {
    std::lock_guard lock(agent_->mutex);
    Agent::Expectation step{BoxMatch::Any(), nullptr, nullptr, id};
    agent_->pending.push_back(std::move(step));
    return *this;
}

// For actions that have no way to report failure: the wrapper returns an empty text, which Idle
// takes as done.
ScriptedUser& ScriptedUser::Do(std::function<void()> action) {
    std::lock_guard lock(agent_->mutex);
    Agent::Expectation step{BoxMatch::Any(), nullptr, nullptr, std::nullopt};
    step.action = [action = std::move(action)] {
        action();
        return std::string();
    };
    agent_->pending.push_back(std::move(step));
    return *this;
}

// previous_ is read in the initializer list, before the new agent is installed. Users can thus be
// nested, provided they are destroyed in the reverse order.
ScriptedUser::ScriptedUser() : agent_(std::make_shared<Agent>()), previous_(sim::CurrentUserAgent()) {
    sim::SetUserAgent(agent_);
}

ScriptedUser::~ScriptedUser() {
    sim::SetUserAgent(previous_);
}

ScriptedUser& ScriptedUser::Expect(BoxMatch match, int button) {
    return Expect(std::move(match), [button](const ShownBox&) { return button; });
}

ScriptedUser& ScriptedUser::Expect(BoxMatch match, std::function<int(const ShownBox&)> respond) {
    std::lock_guard lock(agent_->mutex);
    agent_->pending.push_back({std::move(match), std::move(respond), nullptr, std::nullopt});
    return *this;
}

// Tells only that no step is left; unexpected boxes and failed actions have to be looked up in
// Failures.
bool ScriptedUser::Done() const {
    std::lock_guard lock(agent_->mutex);
    return agent_->pending.empty();
}

std::vector<std::string> ScriptedUser::Failures() const {
    std::lock_guard lock(agent_->mutex);
    return agent_->failures;
}

std::vector<ShownBox> ScriptedUser::Shown() const {
    std::lock_guard lock(agent_->mutex);
    return agent_->shown;
}

// Failures come first, then the steps still waiting, in script order. An empty text means that
// nothing failed and nothing is left, so a single comparison covers the whole script.
std::string ScriptedUser::Report() const {
    std::lock_guard lock(agent_->mutex);
    std::string out;
    for (const std::string& failure : agent_->failures)
        out += failure + "\n";
    for (const Agent::Expectation& e : agent_->pending)
        out +=
            e.IsBox() ? "not shown: " + e.match.Describe() + "\n" : std::string("not done: an input step\n");
    return out;
}

} // namespace vt::test
