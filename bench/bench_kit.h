// What the benchmark programs share: a temporary phone to run on, and a console reporter that keeps
// each run's real time so that a program can print its ratios after the table.
#pragma once

#include "platform/sim/sim.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

namespace bench {

// device.json of a bench phone the programs accept: an MV310KA with room in memory, an object store of
// `storeBytes` and a card of `cardBytes`.
inline nlohmann::json Device(uint64_t storeBytes, uint64_t cardBytes) {
    return {
        {"format", 1},
        {"oemInfo", "TALMO MV310KA"},
        {"memory", {{"totalPhys", 50331648}, {"availPhys", 20971520}}},
        {"store", {{"capacity", storeBytes}}},
        {"card",
         {{"present", true}, {"capacity", cardBytes}, {"folder", "miniSDｶｰﾄﾞ"}, {"slotActive", true}}},
        {"processes", nlohmann::json::array()},
    };
}

// Makes a blank image "vt-bench-<name>-<pid>" in the temporary folder and boots it; says why on stderr
// when it cannot.
inline bool MakeImage(const char* name, const nlohmann::json& device, std::filesystem::path& image) {
    image = std::filesystem::temp_directory_path() /
            ("vt-bench-" + std::string(name) + "-" + std::to_string(getpid()));
    std::string error;
    if (!sim::CreateBlankImage(image, device, &error) || !sim::Boot(image, &error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return false;
    }
    return true;
}

// Keeps the real time per iteration of every run, by "BM_Name" or "BM_Name/argument".
class TimesReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const std::string& args = run.run_name.args;
            seconds_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
                run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The time of a run, or a negative number when it did not run.
    double Time(const std::string& run) const {
        auto it = seconds_.find(run);
        return it == seconds_.end() ? -1 : it->second;
    }

  private:
    std::map<std::string, double> seconds_;
};

// Runs the benchmarks the flags select with a TimesReporter, then hands it to `printRatios`.
template <class PrintRatios> void RunBenchmarks(int& argc, char** argv, PrintRatios printRatios) {
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
}

// Prints, for each benchmark named, the time with the large argument over the time with the small one,
// under `label` (for example "100,000 / 10,000 values"); near `linear` when the work grows linearly.
inline void PrintSizeRatios(const TimesReporter& times, std::initializer_list<const char*> names,
                            const char* small, const char* large, const char* label, const char* linear) {
    for (const char* name : names) {
        const double s = times.Time(std::string(name) + "/" + small);
        const double l = times.Time(std::string(name) + "/" + large);
        if (s <= 0 || l < 0) continue;
        std::printf("ratio %-16s %s = %.2f (linear: %s)\n", name + 3, label, l / s, linear);
    }
}

} // namespace bench
