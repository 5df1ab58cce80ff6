#include "tools/devsim/shortcut.h"

#include "platform/base.h"

namespace devsim {

std::string ShortcutText(std::u16string_view command) {
    // The phone writes shortcuts in its ANSI code page; the count is of characters of the command.
    std::u16string text(command);
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string ansi(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), ansi.data(), n, nullptr,
                            nullptr);
    return std::to_string(command.size()) + "#" + ansi;
}

} // namespace devsim
