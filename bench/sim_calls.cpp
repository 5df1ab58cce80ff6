// Each simulated file call against the host calls it stands for, on the same folder of the same disk:
// a folder of 1,000 files listed with FindFirstFileW/FindNextFileW (readdir and an lstat of each entry,
// which the find data needs), each file opened and closed (CreateFileW + CloseHandle against open and
// close), its attributes asked (GetFileAttributesW against lstat), and 64 KiB read and written through
// one handle (ReadFile/WriteFile against pread/pwrite of the same chunks). Prints the simulated / host
// ratio of each call at the end.
//
//   sim_calls [benchmark flags]
#include "bench/bench_kit.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times pairs of benchmarks that do the same work, one through the platform's file calls and one
// through the host's. Both sides reach the same files: the phone paths start at the root, and the
// host paths lie below the image's store folder. The image must exist before MakeFiles runs, and
// the files before the benchmarks do. PrintRatios then divides the times of each pair.
constexpr int kFiles = 1000;
constexpr DWORD kChunk = 65536;
// 16,777,216 bytes, or 256 chunks of 65,536. It must stay a multiple of kChunk, because the stream
// loops find the end of the file by equality.
constexpr DWORD kStreamBytes = 16u << 20; // the read and write benchmarks go round a file of this size

// Filled through MakeImage in main. The host path functions read it when called, so they give
// usable paths only after that.
fs::path g_image;
const std::u16string kFolder = u"\\bench";
const std::u16string kStream = u"\\stream.bin";

std::u16string FileName(int i) {
    char name[32];
    // 7 becomes file0007.bin. The name is pure ASCII, so widening each char to UTF-16 here, and
    // narrowing it again in HostFiles, loses nothing.
    std::snprintf(name, sizeof name, "file%04d.bin", i);
    return std::u16string(name, name + std::strlen(name));
}

std::string HostFolder() {
    return (g_image / "store" / "bench").string();
}

std::string HostStream() {
    return (g_image / "store" / "stream.bin").string();
}

std::vector<std::string> HostFiles() {
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; i++) {
        std::u16string name = FileName(i);
        files.push_back(HostFolder() + "/" + std::string(name.begin(), name.end()));
    }
    return files;
}

std::vector<std::u16string> PhoneFiles() {
    std::vector<std::u16string> files;
    for (int i = 0; i < kFiles; i++)
        files.push_back(kFolder + u"\\" + FileName(i));
    return files;
}

// The folder of small files and the stream file, made through the platform so that the simulation
// knows them as it knows any file of the phone.
bool MakeFiles() {
    if (!CreateDirectoryW(kFolder.c_str(), nullptr)) return false;
    const std::vector<BYTE> bytes(kChunk, 0x5a);
    for (const std::u16string& path : PhoneFiles()) {
        // CREATE_NEW fails when the file is already there, so this needs an image without these
        // files.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        DWORD written = 0;
        // Each small file takes the first 4,096 bytes of the chunk buffer; the stream file below
        // takes the whole buffer 256 times.
        if (h == INVALID_HANDLE_VALUE || !WriteFile(h, bytes.data(), 4096, &written, nullptr)) return false;
        CloseHandle(h);
    }
    HANDLE h = CreateFileW(kStream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    for (DWORD done = 0; done < kStreamBytes; done += kChunk) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), kChunk, &written, nullptr)) return false;
    }
    return CloseHandle(h);
}

void BM_SimFind(benchmark::State& state) {
    const std::u16string pattern = kFolder + u"\\*";
    for (auto _ : state) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) state.SkipWithError("FindFirstFileW failed");
        // Starts at 1 because FindFirstFileW has already returned an entry; 999 successful
        // FindNextFileW calls then make 1,000. The check below expects the listing to hold no "."
        // or ".." entries.
        int n = 1;
        while (FindNextFileW(find, &data))
            n++;
        FindClose(find);
        if (n != kFiles) state.SkipWithError("FindNextFileW missed files");
    }
    // One iteration covers all 1,000 files, so the rate is per file. The cast makes the product
    // 64-bit.
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_HostFind(benchmark::State& state) {
    const std::string folder = HostFolder();
    for (auto _ : state) {
        DIR* d = opendir(folder.c_str());
        int n = 0;
        // A folder that did not open ends the loop at once with n at 0, and the count check below
        // reports it.
        while (dirent* de = d ? readdir(d) : nullptr) {
            // Drops "." and "..", which readdir returns; the names from FileName start with "f",
            // so none of them is lost.
            if (de->d_name[0] == '.') continue;
            struct stat st;
            // The lstat is part of the timed work, and an entry counts only when it succeeds.
            // Going through dirfd spares resolving the folder's path for each file.
            if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) n++;
        }
        if (d) closedir(d);
        if (n != kFiles) state.SkipWithError("readdir missed files");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_SimOpenClose(benchmark::State& state) {
    // The paths are built before the loop, so making the strings is not timed; the other per-file
    // benchmarks do the same.
    const std::vector<std::u16string> files = PhoneFiles();
    for (auto _ : state) {
        for (const std::u16string& path : files) {
            HANDLE h =
                CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE || !CloseHandle(h)) state.SkipWithError("CreateFileW failed");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_HostOpenClose(benchmark::State& state) {
    const std::vector<std::string> files = HostFiles();
    for (auto _ : state) {
        for (const std::string& path : files) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::close(fd) != 0) state.SkipWithError("open failed");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_SimAttributes(benchmark::State& state) {
    const std::vector<std::u16string> files = PhoneFiles();
    for (auto _ : state) {
        for (const std::u16string& path : files)
            if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
                state.SkipWithError("GetFileAttributesW failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_HostAttributes(benchmark::State& state) {
    const std::vector<std::string> files = HostFiles();
    for (auto _ : state) {
        for (const std::string& path : files) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) state.SkipWithError("lstat failed");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

// One 64 KiB chunk a call, going round the stream file.
void SimStream(benchmark::State& state, bool write) {
    // Opened for both reading and writing, so the same setup serves both directions and stays
    // outside the timed loop.
    HANDLE h =
        CreateFileW(kStream.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("CreateFileW failed");
        return;
    }
    std::vector<BYTE> buffer(kChunk, 0x33);
    DWORD at = 0;
    for (auto _ : state) {
        // After 256 calls the position is at the end of the file. Without the move back to the
        // start, a read would return 0 bytes and a write would make the file grow.
        if (at == kStreamBytes) {
            SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            at = 0;
        }
        DWORD n = 0;
        BOOL ok = write ? WriteFile(h, buffer.data(), kChunk, &n, nullptr)
                        : ReadFile(h, buffer.data(), kChunk, &n, nullptr);
        // A short transfer counts as a failure too, since the bytes processed are computed as a
        // full chunk for each iteration.
        if (!ok || n != kChunk) state.SkipWithError("the call failed");
        at += kChunk;
    }
    CloseHandle(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

// The host side of SimStream. pread and pwrite take the offset as an argument, so going round the
// file only sets at back to 0 and needs no seek.
void HostStream(benchmark::State& state, bool write) {
    int fd = ::open(HostStream().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<BYTE> buffer(kChunk, 0x33);
    off_t at = 0;
    for (auto _ : state) {
        if (at == off_t(kStreamBytes)) at = 0;
        ssize_t n = write ? ::pwrite(fd, buffer.data(), kChunk, at) : ::pread(fd, buffer.data(), kChunk, at);
        if (n != ssize_t(kChunk)) state.SkipWithError("the call failed");
        at += kChunk;
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_SimRead(benchmark::State& state) {
    SimStream(state, false);
}
void BM_HostRead(benchmark::State& state) {
    HostStream(state, false);
}
// Writes replace bytes within the existing 16 MiB, so the file keeps its size and the benchmarks
// can run in any order.
void BM_SimWrite(benchmark::State& state) {
    SimStream(state, true);
}
void BM_HostWrite(benchmark::State& state) {
    HostStream(state, true);
}

// Each simulated call is registered next to its host partner, with the same unit and minimum time.
// PrintRatios looks the times up by these function names, so a renamed benchmark must be renamed
// there too.
BENCHMARK(BM_SimFind)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_HostFind)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SimOpenClose)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_HostOpenClose)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SimAttributes)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_HostAttributes)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SimRead)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_HostRead)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SimWrite)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_HostWrite)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void PrintRatios(const bench::TimesReporter& times) {
    // Each row holds the simulated benchmark, its host partner and the label to print.
    const char* pairs[][3] = {
        {"BM_SimFind", "BM_HostFind", "FindFirstFileW/FindNextFileW"},
        {"BM_SimOpenClose", "BM_HostOpenClose", "CreateFileW+CloseHandle"},
        {"BM_SimAttributes", "BM_HostAttributes", "GetFileAttributesW"},
        {"BM_SimRead", "BM_HostRead", "ReadFile 64 KiB"},
        {"BM_SimWrite", "BM_HostWrite", "WriteFile 64 KiB"},
    };
    for (const auto& pair : pairs) {
        const double s = times.Time(pair[0]), h = times.Time(pair[1]);
        // A pair without usable times is left out, and h is kept from being zero in the division.
        // Times of 30 and 20 print 1.50, which just meets the goal.
        if (s < 0 || h <= 0) continue;
        std::printf("ratio %-30s sim/host = %.2f (goal <= 1.50)\n", pair[2], s / h);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!bench::MakeImage("sim_calls", bench::Device(256u << 20, 64u << 20), g_image)) return 1;
    // A failure is kept here instead of returned at once, so that the shutdown and the removal of
    // the image below run in both cases.
    int result = 0;
    if (!MakeFiles()) {
        std::fprintf(stderr, "sim_calls: making the files failed\n");
        result = 1;
    } else {
        bench::RunBenchmarks(argc, argv, PrintRatios);
    }
    // The simulation is shut down before the folder that holds its image is deleted.
    sim::Shutdown();
    std::error_code ec;
    // With the error_code argument a failed removal does not throw, and the exit code stays that
    // of the run.
    fs::remove_all(g_image, ec);
    return result;
}
