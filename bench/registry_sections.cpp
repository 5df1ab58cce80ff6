// The registry sections' cost against the registry's size: a registry of 10,000 and of 100,000 values
// (100 values a key, below HKEY_CURRENT_USER\Bench) backed up as a backup of all data, verified, and
// restored with the wipe, on a temporary device image. Work should grow linearly: the per-value times of
// the two sizes should match, and the printed ratios of the totals should be near 10.
//
//   registry_sections [benchmark flags]
#include "bench/bench_kit.h"
#include "platform/files.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"
#include "tests/support/section_harness.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kValuesPerKey = 100;
const std::u16string kBackup = u"\\miniSDｶｰﾄﾞ\\bench-registry.BK1";

fs::path g_image;
int g_values = 0; // the size of the registry now on the image

bool MakeImage() {
    return bench::MakeImage("registry_sections", bench::Device(67108864, 1ull << 30), g_image);
}

// Makes the registry hold `values` values below HKCU\Bench (and the few keys every image has).
void UseRegistryOf(int values) {
    if (g_values == values) return;
    sim::registry::DeleteTree(u"HKCU\\Bench");
    for (int k = 0; k < values / kValuesPerKey; k++) {
        const std::u16string key = u"HKCU\\Bench\\Application" + sim::FromUtf8(std::to_string(k));
        for (int v = 0; v < kValuesPerKey; v++) {
            const std::u16string name = u"Setting" + sim::FromUtf8(std::to_string(v));
            if (v % 2)
                sim::registry::SetDword(key, name, DWORD(k * v));
            else
                sim::registry::SetString(key, name, u"value " + sim::FromUtf8(std::to_string(k * 1000 + v)));
        }
    }
    g_values = values;
}

bool Backup(BackupJob* job) {
    job->flags = 0;
    job->header.categoryMask = 0;
    return vt::test::WriteContainer(job, kBackup, {{vt::test::SectionKind::Registry, BackupRegistry}});
}

bool Read(BackupJob* job, DWORD flags) {
    job->flags = flags;
    return vt::test::ReadContainer(job, kBackup,
                                   [](BackupJob* j, const BYTE*) { return DoRestoreRegistry(j); })
        .ok;
}

void BM_RegistryBackup(benchmark::State& state) {
    UseRegistryOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    for (auto _ : state)
        if (!Backup(job.get())) state.SkipWithError("backup failed");
    state.counters["ns/value"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RegistryVerify(benchmark::State& state) {
    UseRegistryOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    if (!Backup(job.get())) state.SkipWithError("backup failed");
    for (auto _ : state)
        if (!Read(job.get(), JF_SIZE_ONLY)) state.SkipWithError("verification failed");
    state.counters["ns/value"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RegistryRestore(benchmark::State& state) {
    UseRegistryOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    if (!Backup(job.get())) state.SkipWithError("backup failed");
    for (auto _ : state)
        if (!Read(job.get(), JF_WIPE | JF_KEEP_GOING)) state.SkipWithError("restore failed");
    state.counters["ns/value"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RegistryBackup)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_RegistryVerify)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_RegistryRestore)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!MakeImage()) return 1;
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::PrintSizeRatios(reporter, {"BM_RegistryBackup", "BM_RegistryVerify", "BM_RegistryRestore"},
                           "10000", "100000", "100,000 / 10,000 values", "10");
    sim::Shutdown();
    std::error_code ec;
    fs::remove_all(g_image, ec);
    return 0;
}
