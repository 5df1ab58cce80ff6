// The phone screen's cost: 1,000 frames of the main screen (dialog 131 full-screen, every control with
// its text) each captured from the window system and drawn, in both orientations; frames per second.
#include "platform/shell.h"
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/sim/windowing_host.h"
#include "platform/windowing.h"
#include "resources/resource.h"

#include <benchmark/benchmark.h>

namespace {

// Measures how fast dialog IDD_MAIN_PORTRAIT can be captured and drawn. The benchmark creates the
// dialog, and this procedure fills its controls once, during WM_INITDIALOG. Each frame then
// captures the windows afresh and renders them into one reused Frame. The simulated UI is reset
// before and after each run, so a rotation does not carry over to the next.
INT_PTR MainScreenProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    SHINITDLGINFO info{SHIDIM_FLAGS, dialog, SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_DONEBUTTON};
    SHInitDialog(&info);
    CheckRadioButton(dialog, IDC_ALL_DATA, IDC_SELECTED_DATA, IDC_ALL_DATA);
    SetDlgItemTextW(dialog, IDC_NEEDED_SIZE, u"12.3MB");
    SetDlgItemTextW(dialog, IDC_CARD_SPACE, u"空き容量:    \n1.2GB\n全体:\n1.9GB");
    SetDlgItemTextW(dialog, IDC_RESTORE_INFO, u"2026/12/21 10:15\n①②③④⑤⑥");
    return TRUE;
}

void BM_MainScreenFrames(benchmark::State& state) {
    sim::ui::Reset();
    if (state.range(0)) sim::ui::Rotate();
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN_PORTRAIT), nullptr,
                                     MainScreenProc, 0);
    ShowWindow(dialog, SW_SHOW);
    sim::screen::Frame frame;
    std::string why;
    // One untimed render comes first, so a failure is reported with its reason; the timed loop
    // ignores the result.
    if (!sim::screen::Render(sim::screen::Capture(), &frame, &why)) state.SkipWithError(why.c_str());
    constexpr int kFrames = 1000;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            sim::screen::Render(sim::screen::Capture(), &frame, &why);
            benchmark::DoNotOptimize(frame.image.pixels.data());
        }
    }
    // One iteration draws 1,000 frames, so the count is multiplied by kFrames: one iteration
    // measured at 2 s gives 500 frames/s.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
    DestroyWindow(dialog);
    sim::ui::Reset();
}
BENCHMARK(BM_MainScreenFrames)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("landscape")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
