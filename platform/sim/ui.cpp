// Message boxes: the user agent answers them (the scripted user in tests, the unattended default
// everywhere else, devsim included).
//
// A box blocks only the thread that shows it; any thread may show one, and boxes of several threads may be
// open at once. The agent is asked on the calling thread. An agent that answers at once (the scripted
// user, the default agent) takes no virtual time. An agent that has to wait for its answer (a person) waits
// with sim::clock::WaitUntil, so that the calling thread counts as blocked and the virtual clock can move
// on while the box is open; or it answers 0, and the box runs the thread's messages (its timers and posts)
// until the agent answers at a later idle point. The owner, when it is a window, is disabled while the box
// is open; an owner that is not (yet, or any more) a window counts as none.
#include "platform/sim/sim.h"
#include "platform/sim/windowing_state.h"
#include "platform/windowing.h"

#include <algorithm>

using namespace sim::win;

namespace {

std::u16string BoxDetail(std::u16string_view caption, std::u16string_view text) {
    return std::u16string(caption) + u": " + std::u16string(text);
}

} // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // The platform titles a box without a caption "Error".
    std::u16string_view shownCaption = caption ? std::u16string_view(caption) : std::u16string_view(u"Error");
    std::u16string_view shownText = text ? std::u16string_view(text) : std::u16string_view();
    std::shared_ptr<sim::UserAgent> agent = sim::CurrentUserAgent();

    HWND ownerTop = owner && Find(owner) ? TopLevelOf(owner) : nullptr;
    bool disabledOwner = ownerTop && IsWindowEnabled(ownerTop);
    if (disabledOwner) EnableWindow(ownerTop, FALSE);
    OpenBox box{owner, std::u16string(shownText), std::u16string(shownCaption), type, GetCurrentThreadId()};
    {
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        w.boxes.push_back(box);
    }
    Journal("box shown", BoxDetail(shownCaption, shownText));

    int answer = 0;
    while ((answer = agent->AnswerMessageBox(owner, shownText, shownCaption, type)) == 0) {
        MSG message;
        Next next = NextMessage(&message, nullptr, 0, 0, true, true);
        if (next == Next::Quit) {
            PostQuitMessage(static_cast<int>(message.wParam));
            answer = sim::DefaultButton(type);
            break;
        }
        if (next == Next::Got) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    {
        Windowing& w = W();
        std::lock_guard lock(w.mutex);
        auto it = std::find_if(w.boxes.begin(), w.boxes.end(), [&](const OpenBox& b) {
            return b.thread == box.thread && b.text == box.text && b.caption == box.caption;
        });
        if (it != w.boxes.end()) w.boxes.erase(it);
    }
    Journal("box answered", BoxDetail(shownCaption, sim::FromUtf8(std::to_string(answer))));
    if (disabledOwner && IsWindow(ownerTop)) EnableWindow(ownerTop, TRUE);
    return answer;
}
