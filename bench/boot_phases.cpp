// Where the time of starting and stopping the phone goes, on an existing image (one of whole_runs.sh's):
// the whole start (device.json, the clock, the object store's and the card's used bytes, the registry,
// the database volumes), the count of the used bytes alone (a walk over every folder of both volumes),
// the rest of the start by difference, and the stop (the registry and the file attributes written back).
// Medians of R rounds, in milliseconds. Not a benchmark with a peer: it says what a job's run spends
// besides its job.
//
//   boot_phases IMAGE [--rounds R]
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--rounds") == 0)) {
        std::fprintf(stderr, "usage: boot_phases IMAGE [--rounds R]\n");
        return 2;
    }
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
    std::vector<double> start, walk, stop;
    for (int i = 0; i < rounds; i++) {
        std::string why;
        const auto t0 = Clock::now();
        if (!sim::Boot(argv[1], &why)) {
            std::fprintf(stderr, "boot_phases: %s\n", why.c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        sim::files::Refresh();
        const auto t2 = Clock::now();
        sim::Shutdown();
        const auto t3 = Clock::now();
        start.push_back(Milliseconds(t0, t1));
        walk.push_back(Milliseconds(t1, t2));
        stop.push_back(Milliseconds(t2, t3));
    }
    const double s = Median(start), w = Median(walk);
    std::printf(
        "start %.1f ms (used bytes of store and card %.1f ms, registry, volumes and the rest %.1f ms), "
        "stop %.1f ms\n",
        s, w, std::max(0.0, s - w), Median(stop));
    return 0;
}
