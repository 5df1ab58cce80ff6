// A small program for the window test: the start confirmation dialog shown on the phone screen, and a
// driver thread that clicks through the SDL window (pushed mouse events at the OK button's centre, as the
// scripted user taps it) and then closes the window. Started with "hold", it leaves the window alone and
// cancels the dialog once the phone file \release exists. Prints every command the dialog gets.
#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "resources/resource.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> okArrived{false};

INT_PTR ProbeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    std::printf("probe: WM_COMMAND %d\n", LOWORD(wParam));
    std::fflush(stdout);
    if (LOWORD(wParam) == IDOK) okArrived = true;
    if (LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDCANCEL);
    return TRUE;
}

template <class Ready> bool WaitFor(Ready ready) {
    for (int i = 0; i < 500; i++) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void PushButton(Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

void Drive() {
    std::optional<sim::ui::WindowInfo> ok;
    WaitFor([&] {
        HWND dialog = sim::ui::FindDialog(IDD_CONFIRM);
        ok = dialog ? sim::ui::Describe(GetDlgItem(dialog, IDOK)) : std::nullopt;
        return ok.has_value();
    });
    if (ok) {
        // A few frames, so that the screen shows the dialog the click is aimed at.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PushButton(SDL_MOUSEBUTTONDOWN, ok->left + ok->width / 2, ok->top + ok->height / 2);
        PushButton(SDL_MOUSEBUTTONUP, ok->left + ok->width / 2, ok->top + ok->height / 2);
        WaitFor([] { return okArrived.load(); });
    }
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&close);
    // A screen that did not close ends the dialog anyway, so that the test fails instead of hanging.
    if (!WaitFor([] { return sim::ui::FindDialog(IDD_CONFIRM) == nullptr; }))
        PostMessageW(sim::ui::FindDialog(IDD_CONFIRM), WM_COMMAND, IDCANCEL, 0);
}

void Hold(std::filesystem::path release) {
    HWND dialog = nullptr;
    WaitFor([&] { return (dialog = sim::ui::FindDialog(IDD_CONFIRM)) != nullptr; });
    for (int i = 0; i < 2000 && !std::filesystem::exists(release); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

} // namespace

int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    const std::u16string_view line(commandLine);
    std::thread driver =
        line.starts_with(u"hold ") ? std::thread(Hold, sim::ToUtf8(line.substr(5))) : std::thread(Drive);
    INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_CONFIRM), nullptr, ProbeProc, 0);
    driver.join();
    std::printf("probe: dialog ended with %d\n", static_cast<int>(result));
    // Not 0: the exit code 0 comes from the closed screen.
    return 10 + static_cast<int>(result);
}
