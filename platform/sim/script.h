// Script files for the user agent of a program run under devsim: one action or expectation a line, `#`
// starts a comment (outside quotes). The syntax and what each line does: tools/devsim/RUN.md.
//
// The agent runs the lines in order whenever the program waits for input, writes a transcript (every
// dialog and box as it appears, every step taken, stamped with the phone clock) and, when the program
// ends, a journal as JSON. A step that cannot be done or an expectation not met within the step's time
// limit ends the program with kScriptFailedExit, naming the line, with a dump of the windows; so does a
// program that waits for input when the script is used up.
#pragma once

#include "platform/base.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::script {

// The exit code of a program whose script failed (devsim turns it into its own exit code 1).
inline constexpr int kScriptFailedExit = 121;

struct Step {
    enum class Kind {
        Tap,           // dialog (0: front), control, row (-1: none), hold
        SoftKey,       // number: 0 left, 1 right
        Menu,          // number: command, or text when it is not empty
        DismissMenu,   //
        TitleOk,       //
        Key,           // number: virtual key
        Help,          //
        Rotate,        //
        CardOut,       //
        CardIn,        //
        WaitTimer,     // number: timer id
        Wait,          // number: milliseconds
        Timeout,       // number: the time limit of the steps that follow, in milliseconds
        ExpectBox,     // boxRule, text (or number: string id), caption, answer (0: the default button)
        ExpectDialog,  // number: template id
        ExpectText,    // control, text
        ExpectEnabled, // control
        ExpectDisabled,
        ExpectChecked,
        ExpectUnchecked,
        HoldWorker,    // text: the operation, number: its n-th call from now
        ReleaseWorker, //
    };
    enum class BoxRule { Exact, Prefix, String };

    Kind kind = Kind::Tap;
    int line = 0;
    std::string source; // the line as written, without its comment
    int dialog = 0, control = 0, row = -1;
    bool hold = false;
    uint32_t number = 0;
    std::u16string text;
    BoxRule boxRule = BoxRule::Exact;
    std::optional<std::u16string> caption;
    int answer = 0;
};

// The steps of a script; nullopt with "line N: why" for the first line that does not parse.
std::optional<std::vector<Step>> Parse(std::string_view text, std::string* error);

struct Files {
    std::filesystem::path script;
    std::filesystem::path transcript; // empty: standard output
    std::filesystem::path journal;    // empty: none
};
// Reads and parses the script and installs the agent that plays it. False with a reason when the
// script cannot be read or does not parse.
bool InstallAgent(const Files& files, std::string* why);

} // namespace sim::script
