// The engine's streaming against plain system calls on the same disk: 256 MiB in 65,536-byte chunks
// written through PutBytes inside one section (to a file on the card of a temporary device image) and
// read back through GetBytes, against a write() / read() loop of the same chunks into the same folder.
// Prints the engine-to-plain ratio of each direction at the end.
//
//   engine_io [benchmark flags]     the benchmarks and their ratios
//   engine_io --write-mib=N         only writes N MiB through the engine once (for peak-memory runs)
#include "bench/bench_kit.h"
#include "engine/reader.h"
#include "engine/writer.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Chunk size of both the engine and the plain loops, so a ratio compares the same sizes of
// request.
constexpr DWORD kChunk = 65536;
constexpr DWORD kBenchBytes = 256u << 20;

fs::path g_image;
// The folder must be the card folder that bench::Device names, because that is what puts this file
// on the card, beside PlainFile().
const std::u16string kPhonePath = u"\\miniSDｶｰﾄﾞ\\bench.BK1";
// A function rather than a constant, because g_image is empty until MakeImage() has run.
fs::path PlainFile() {
    return g_image / "card" / "plain.bin";
}

bool MakeImage() {
    // The store gets 64 MiB and the card 8 GiB, since the container and the plain file both go on
    // the card.
    return bench::MakeImage("engine_io", bench::Device(67108864, 8ull << 30), g_image);
}

void RemoveImage() {
    // Shut down first: stopping the phone writes state back into the image, so the folder must
    // still be there.
    sim::Shutdown();
    std::error_code ec;
    fs::remove_all(g_image, ec);
}

std::vector<BYTE> Chunk() {
    std::vector<BYTE> chunk(kChunk);
    // Keeps the low byte only: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). The pattern repeats
    // every 256 bytes.
    for (DWORD i = 0; i < kChunk; i++)
        chunk[i] = BYTE(i * 131 + 7);
    return chunk;
}

// Ties the work area to a scope, so that every return path frees it. The file handle is not
// covered; each pass closes its own.
struct Job {
    std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    Job() { CreateWorkArea(job.get()); }
    ~Job() { FreeWorkArea(job.get()); }
};

// One backup-like pass: a section of `bytes` bytes in chunks, flushed and closed.
bool EngineWrite(DWORD bytes) {
    // Built once, on the first call, so later passes do not pay for it.
    static const std::vector<BYTE> chunk = Chunk();
    Job holder;
    BackupJob* job = holder.job.get();
    job->file =
        CreateFileW(kPhonePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (job->file == INVALID_HANDLE_VALUE) return false;
    bool ok = BeginSection(job, FilesTag);
    // Counts in whole chunks, so `bytes` should be a multiple of kChunk; 100,000 would write
    // 131,072.
    for (DWORD done = 0; ok && done < bytes; done += kChunk)
        ok = PutBytes(job, kChunk, chunk.data());
    // EndSection is called even after a failed PutBytes and is told of it through `ok`. Only then
    // is the remainder in the write buffer flushed, with the count as EndSection left it.
    ok = EndSection(job, ok) && FlushWrite(job, job->bufferedBytes, job->writeBuffer);
    return CloseHandle(job->file) && ok;
}

bool EngineRead() {
    std::vector<BYTE> buffer(kChunk);
    Job holder;
    BackupJob* job = holder.job.get();
    job->file =
        CreateFileW(kPhonePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (job->file == INVALID_HANDLE_VALUE) return false;
    const DWORD size = GetFileSize(job->file, nullptr);
    // Sets the section up by hand as the whole file from offset 0, tag included, instead of having
    // the engine look for it.
    job->sectionStart = 0;
    job->sectionLength = size;
    job->sectionFile = job->file;
    bool ok = GetBytes(job, TAG_SIZE, buffer.data());
    // The tag is already consumed, so only the rest is counted down; the last request shrinks to
    // what is left.
    for (DWORD left = size - TAG_SIZE; ok && left > 0;) {
        const DWORD n = left < kChunk ? left : kChunk;
        ok = GetBytes(job, n, buffer.data());
        left -= n;
    }
    return CloseHandle(job->file) && ok;
}

void BM_EngineWrite(benchmark::State& state) {
    for (auto _ : state)
        if (!EngineWrite(kBenchBytes)) state.SkipWithError("engine write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchBytes);
}

bool PlainWrite(DWORD bytes) {
    static const std::vector<BYTE> chunk = Chunk();
    int fd = ::open(PlainFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The tag goes first here too, so the chunks lie at the same shifted offsets as after a
    // section's tag. A short write counts as a failure.
    bool ok = fd >= 0 && ::write(fd, FilesTag, TAG_SIZE) == TAG_SIZE;
    for (DWORD done = 0; ok && done < bytes; done += kChunk)
        ok = ::write(fd, chunk.data(), kChunk) == ssize_t(kChunk);
    if (fd >= 0) ::close(fd);
    return ok;
}

void BM_PlainWrite(benchmark::State& state) {
    for (auto _ : state)
        if (!PlainWrite(kBenchBytes)) state.SkipWithError("plain write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchBytes);
}

void BM_EngineRead(benchmark::State& state) {
    // Writes its own input outside the timed loop, so this benchmark also works when a filter
    // selects it alone.
    if (!EngineWrite(kBenchBytes)) state.SkipWithError("engine write failed");
    for (auto _ : state)
        if (!EngineRead()) state.SkipWithError("engine read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchBytes);
}

void BM_PlainRead(benchmark::State& state) {
    if (!PlainWrite(kBenchBytes)) state.SkipWithError("plain write failed");
    std::vector<BYTE> buffer(kChunk);
    for (auto _ : state) {
        int fd = ::open(PlainFile().c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::read(fd, buffer.data(), TAG_SIZE) == TAG_SIZE;
        ssize_t n = 0;
        // Ends with n at 0 at the end of the file or negative on an error, which the check after
        // the close tells apart.
        while (ok && (n = ::read(fd, buffer.data(), kChunk)) > 0) {
        }
        if (fd >= 0) ::close(fd);
        if (!ok || n < 0) state.SkipWithError("plain read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchBytes);
}

// Both benchmarks of a pair need the same unit: the reporter keeps times scaled to it, and the
// ratio divides them as they are.
BENCHMARK(BM_EngineWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EngineRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Engine over plain for the writes and the reads.
void PrintRatios(const bench::TimesReporter& times) {
    auto ratio = [&times](const char* engine, const char* plain, double goal) {
        const double e = times.Time(engine), p = times.Time(plain);
        // A benchmark that the flags left out has a negative time, so its pair prints nothing; a
        // zero plain time would divide by zero.
        if (e < 0 || p <= 0) return;
        // Skips the "BM_" prefix. With 120 ms against 100 ms it prints 1.20; the goal is only
        // shown and does not affect the exit code.
        std::printf("ratio %-16s engine/plain = %.2f (goal <= %.2f)\n", engine + 3, e / p, goal);
    };
    ratio("BM_EngineWrite", "BM_PlainWrite", 1.30);
    ratio("BM_EngineRead", "BM_PlainRead", 1.20);
}

} // namespace

int main(int argc, char** argv) {
    if (!MakeImage()) return 1;
    int result = 0;
    if (argc == 2 && std::strncmp(argv[1], "--write-mib=", 12) == 0) {
        const DWORD mib = DWORD(std::strtoul(argv[1] + 12, nullptr, 10));
        // The byte count must fit in 32 bits: 4095 << 20 is 4,293,918,720, while 4096 << 20 would
        // wrap to 0. Text without a number parses as 0 and is refused.
        if (mib == 0 || mib >= 4096 || !EngineWrite(mib << 20)) {
            std::fprintf(stderr, "engine_io: writing %u MiB failed\n", mib);
            result = 1;
        }
    } else {
        bench::RunBenchmarks(argc, argv, PrintRatios);
    }
    RemoveImage();
    return result;
}
