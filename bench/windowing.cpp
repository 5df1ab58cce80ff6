// The window system's own cost: posting and dispatching messages through a thread's queue, and making
// and destroying dialogs from a template of the window-system test program (ten controls each).
#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "tests/windowing/resource.h"

#include <benchmark/benchmark.h>

namespace {

LRESULT CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        ++*reinterpret_cast<int64_t*>(GetWindowLongW(window, GWL_USERDATA));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

INT_PTR QuietDialogProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

// 1,000,000 messages a run, posted in batches of 1,000 and dispatched by a message loop.
void BM_PostAndDispatch(benchmark::State& state) {
    sim::ui::Reset();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = CountingProc;
    windowClass.lpszClassName = u"BenchWindow";
    RegisterClassW(&windowClass);
    HWND window =
        CreateWindowExW(0, u"BenchWindow", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    int64_t handled = 0;
    SetWindowLongW(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(&handled));
    constexpr int kMessages = 1000000, kBatch = 1000;
    for (auto _ : state) {
        for (int sent = 0; sent < kMessages; sent += kBatch) {
            for (int i = 0; i < kBatch; ++i)
                PostMessageW(window, WM_APP, static_cast<WPARAM>(i), 0);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
        }
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
    DestroyWindow(window);
    sim::ui::Reset();
}
BENCHMARK(BM_PostAndDispatch)->Unit(benchmark::kMillisecond);

// 10,000 dialogs a run, each made from its template (thirteen controls), shown and destroyed.
void BM_DialogsFromTemplate(benchmark::State& state) {
    sim::ui::Reset();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    constexpr int kDialogs = 10000;
    int64_t made = 0;
    for (auto _ : state) {
        for (int i = 0; i < kDialogs; ++i) {
            HWND dialog =
                CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_CONTROLS), nullptr, QuietDialogProc, 0);
            if (!dialog) {
                state.SkipWithError("the dialog could not be made");
                return;
            }
            DestroyWindow(dialog);
            ++made;
        }
        sim::ui::ClearJournal();
    }
    state.counters["dialogs/s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
    sim::ui::Reset();
}
BENCHMARK(BM_DialogsFromTemplate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
