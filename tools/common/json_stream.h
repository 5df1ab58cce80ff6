// Writing one JSON document piece by piece, for output too large to hold whole (a backup's records):
// containers are opened and closed as the data arrives and each complete value is written at once. The
// text is the same as nlohmann::json's dump(2) of the whole document, so a command can stream or not
// without its output changing. Header only: every host tool may print through it.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tools {

// A document printed as `document.dump(2)` and a line end, for the commands that hold theirs whole.
template <class Json> void PrintJson(std::ostream& out, const Json& document) {
    out << document.dump(2) << "\n";
}

class JsonStream {
  public:
    explicit JsonStream(std::ostream& out) : out_(out) {}
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void BeginObject() { Open('{', '}'); }
    void BeginArray() { Open('[', ']'); }
    // Closes the innermost container; closing the outermost ends the document with a line end.
    void End() {
        const Level level = levels_.back();
        levels_.pop_back();
        if (!level.empty) out_ << '\n' << std::string(kIndent * levels_.size(), ' ');
        out_ << level.close;
        if (levels_.empty()) out_ << '\n';
    }
    // The next member's name, inside an object; its value follows.
    void Key(std::string_view name) {
        Separate();
        out_ << nlohmann::json(name).dump() << ": ";
        afterKey_ = true;
    }
    // A complete value: an array element, or the value of the member just named.
    template <class Json> void Value(const Json& value) {
        Separate();
        const std::string text = value.dump(kIndent);
        const std::string indent(kIndent * levels_.size(), ' ');
        for (char c : text) {
            out_ << c;
            if (c == '\n') out_ << indent; // a dump holds no other line ends: strings escape theirs
        }
        if (levels_.empty()) out_ << '\n';
    }
    // A member: its name and its value, a JSON value (kept as it is) or anything one is made of.
    template <class T> void Member(std::string_view name, const T& value) {
        Key(name);
        if constexpr (nlohmann::detail::is_basic_json<T>::value)
            Value(value);
        else
            Value(nlohmann::json(value));
    }

  private:
    static constexpr size_t kIndent = 2;
    struct Level {
        char close;
        bool empty = true;
    };
    void Open(char open, char close) {
        Separate();
        out_ << open;
        levels_.push_back({close});
    }
    // What goes before a member or element: nothing after a key, else a comma when one came before and
    // the line end and indentation.
    void Separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (levels_.empty()) return;
        Level& level = levels_.back();
        if (!level.empty) out_ << ',';
        level.empty = false;
        out_ << '\n' << std::string(kIndent * levels_.size(), ' ');
    }
    std::ostream& out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

} // namespace vt::tools
