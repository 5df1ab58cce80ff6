// The shell's shortcut files: the folder whose shortcuts run at every start, and a shortcut's text.
#pragma once

#include <string>
#include <string_view>

namespace devsim {

constexpr std::u16string_view kStartupFolder = u"\\Windows\\スタートアップ";

// A shortcut file's text: the command's length in characters, "#", then the command, in the phone's ANSI
// code page.
std::string ShortcutText(std::u16string_view command);

} // namespace devsim
