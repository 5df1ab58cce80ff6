// Message boxes: the user agent answers them (the scripted user in tests, the unattended default
// everywhere else, devsim included).
//
// A box blocks only the thread that shows it; any thread may show one, and boxes of several threads may be
// open at once. The agent is asked on the calling thread. An agent that answers at once (the scripted
// user, the default agent) takes no virtual time. An agent that has to wait for its answer (a person) waits
// with sim::clock::WaitUntil, so that the calling thread counts as blocked and the virtual clock can move
// on while the box is open.
#include "platform/sim/sim.h"
#include "platform/windowing.h"

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // The platform titles a box without a caption "Error".
    std::u16string_view shownCaption = caption ? std::u16string_view(caption) : std::u16string_view(u"Error");
    std::u16string_view shownText = text ? std::u16string_view(text) : std::u16string_view();
    std::shared_ptr<sim::UserAgent> agent = sim::CurrentUserAgent();
    return agent->AnswerMessageBox(owner, shownText, shownCaption, type);
}
