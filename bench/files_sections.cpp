// The file sections on a large tree against plain system calls moving the same bytes. A temporary image
// gets a store of N files (default 10,000 in 100 folders) holding M MiB (default 1024); then, R times each:
//
//   plain write     read() every file in 65,536-byte chunks and write() them to one file on the card
//   backup          the file sections of a full backup into a container on the card
//   plain restore   read() that one file in chunks and write() the N files into a fresh folder
//   verify          the restore step with JF_SIZE_ONLY: every byte of every section read, nothing written
//   wipe            the full wipe of the object store
//   restore         the file sections back into the emptied store
//
// and prints the best and median time of each and the ratios backup / plain write and restore / plain
// restore. The pairs alternate their order from round to round.
//
//   files_sections [--files=N] [--mib=M] [--rounds=R] [--dir=TEMPDIR] [--only=backup|restore]
//
// --only runs just that pass R times (the restore after one backup), for a profiler.
#include "engine/job.h"
#include "platform/files.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "sections/files/files_section.h"
#include "tests/support/section_harness.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 65536;
constexpr int kFolders = 100;
const std::u16string kBackup = u"\\miniSDｶｰﾄﾞ\\bench.BK1";

struct Options {
    int files = 10000;
    uint64_t mib = 1024;
    int rounds = 3;
    std::string only; // "backup" or "restore": only that pass, for profiling
    fs::path dir = fs::temp_directory_path();
};

struct TreeFile {
    fs::path rel; // below the store
    size_t size;
};

double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// CPU time (user and system) of the pass that Seconds() last measured, from its Settle() on: on a shared
// machine it varies far less than the wall time.
double g_cpuStart = 0, g_lastCpu = 0;

double Seconds(std::chrono::steady_clock::time_point start) {
    g_lastCpu = CpuSeconds() - g_cpuStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measure {
    std::vector<double> wall, cpu;
    void Add(double seconds) {
        wall.push_back(seconds);
        cpu.push_back(g_lastCpu);
    }
};

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "files_sections: %s\n", why.c_str());
    std::exit(1);
}

// Deterministic, incompressible-looking contents.
void Fill(std::vector<char>& buffer, uint64_t& state) {
    auto* words = reinterpret_cast<uint64_t*>(buffer.data());
    for (size_t i = 0; i < buffer.size() / 8; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

std::vector<TreeFile> MakeTree(const fs::path& store, const Options& o) {
    std::vector<TreeFile> files;
    const uint64_t total = o.mib << 20;
    const uint64_t average = total / o.files;
    uint64_t used = 0, state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < o.files; i++) {
        // Sizes from half to one and a half times the average; the last file makes the total exact.
        uint64_t size = average / 2 + (state % (average + 1));
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        if (i == o.files - 1) size = total > used ? total - used : average;
        used += size;
        char name[64];
        std::snprintf(name, sizeof name, "data/d%03d/f%05d.bin", i % kFolders, i);
        files.push_back({name, size});
    }
    std::vector<char> buffer(1 << 20);
    for (auto& f : files) {
        fs::create_directories((store / f.rel).parent_path());
        const int fd = ::open((store / f.rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Die("cannot make " + f.rel.string());
        for (size_t done = 0; done < f.size;) {
            Fill(buffer, state);
            const size_t n = std::min(buffer.size(), f.size - done);
            if (::write(fd, buffer.data(), n) != (ssize_t)n) Die("write failed");
            done += n;
        }
        ::close(fd);
    }
    return files;
}

// Every timed pass starts with no dirty pages waiting, so that none pays for the writes of the one before.
void Settle() {
    ::sync();
    g_cpuStart = CpuSeconds();
}

double PlainWrite(const fs::path& store, const std::vector<TreeFile>& files, const fs::path& archive) {
    std::vector<char> buffer(kChunk);
    Settle();
    const auto start = std::chrono::steady_clock::now();
    const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (auto& f : files) {
        const int in = ::open((store / f.rel).c_str(), O_RDONLY);
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            if (::write(out, buffer.data(), n) != n) Die("plain write failed");
        ::close(in);
    }
    ::close(out);
    return Seconds(start);
}

double PlainRestore(const fs::path& archive, const std::vector<TreeFile>& files, const fs::path& target) {
    std::vector<char> buffer(kChunk);
    Settle();
    const auto start = std::chrono::steady_clock::now();
    const int in = ::open(archive.c_str(), O_RDONLY);
    for (int i = 0; i < kFolders; i++) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "d%03d", i);
        fs::create_directories(target / "data" / folder);
    }
    for (auto& f : files) {
        const int out = ::open((target / f.rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < f.size;) {
            const size_t n = std::min(buffer.size(), f.size - done);
            if (::read(in, buffer.data(), n) != (ssize_t)n || ::write(out, buffer.data(), n) != (ssize_t)n)
                Die("plain restore failed");
            done += n;
        }
        ::close(out);
    }
    ::close(in);
    return Seconds(start);
}

uint64_t TreeBytes(const fs::path& root, int* count) {
    uint64_t bytes = 0;
    *count = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            bytes += e.file_size();
            ++*count;
        }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* key) { return a.substr(std::strlen(key)); };
        if (a.starts_with("--files="))
            o.files = std::stoi(value("--files="));
        else if (a.starts_with("--mib="))
            o.mib = std::stoull(value("--mib="));
        else if (a.starts_with("--rounds="))
            o.rounds = std::stoi(value("--rounds="));
        else if (a.starts_with("--only="))
            o.only = value("--only=");
        else if (a.starts_with("--dir="))
            o.dir = value("--dir=");
        else
            Die("usage: files_sections [--files=N] [--mib=M] [--rounds=R] [--dir=TEMPDIR]");
    }

    const fs::path image = o.dir / ("vt-files-bench-" + std::to_string(getpid()));
    const uint64_t capacity = (o.mib << 20) * 3 + (64ull << 20);
    nlohmann::json device = {
        {"format", 1},
        {"oemInfo", "TALMO MV310KA"},
        {"memory", {{"totalPhys", 125829120}, {"availPhys", 52428800}}},
        {"store", {{"capacity", capacity}}},
        {"card", {{"present", true}, {"capacity", capacity}, {"folder", "miniSDｶｰﾄﾞ"}, {"slotActive", true}}},
        {"processes", nlohmann::json::array()},
    };
    std::string error;
    if (!sim::CreateBlankImage(image, device, &error)) Die(error);
    const fs::path store = image / "store";
    std::printf("making %d files, %llu MiB in %s ...\n", o.files, (unsigned long long)o.mib, image.c_str());
    const auto files = MakeTree(store, o);
    uint64_t treeBytes = 0;
    for (auto& f : files)
        treeBytes += f.size;
    sim::clock::UseVirtual(false);
    if (!sim::Boot(image, &error)) Die(error);

    auto job = vt::test::NewJob();
    const fs::path archive = image / "card" / "plain.bin";
    const fs::path plainTarget = image / "card" / "plain-restore";
    auto backupOnce = [&] {
        job->flags = 0;
        job->header.categoryMask = 0;
        DeleteFileW(kBackup.c_str()); // a new file, as every backup makes
        Settle();
        const auto start = std::chrono::steady_clock::now();
        if (!vt::test::WriteContainer(job.get(), kBackup,
                                      {{vt::test::SectionKind::Files, BackupFileSections}}))
            Die("backup failed, flags " + std::to_string(job->flags));
        return Seconds(start);
    };
    auto step = [](BackupJob* j, const BYTE*) { return DoRestoreFile(j); };
    auto readOnce = [&](DWORD flags, const char* what) {
        job->flags = flags;
        job->header.categoryMask = 0;
        Settle();
        const auto start = std::chrono::steady_clock::now();
        const auto read = vt::test::ReadContainer(job.get(), kBackup, step);
        if (!read.ok) Die(std::string(what) + " failed: " + read.why);
        return Seconds(start);
    };
    if (!o.only.empty()) {
        if (o.only == "restore") backupOnce();
        for (int round = 0; round < o.rounds; round++) {
            if (o.only == "backup") {
                std::printf("backup  %.3f s\n", backupOnce());
            } else {
                job->flags = JF_WIPE | JF_KEEP_GOING;
                job->header.categoryMask = 0;
                WipeCategoryFiles(job.get());
                std::printf("restore %.3f s\n", readOnce(JF_WIPE | JF_KEEP_GOING, "restore"));
            }
        }
        sim::Shutdown();
        fs::remove_all(image);
        return 0;
    }

    Measure plainWrite, backup, plainRestore, verify, wipe, restore;
    for (int round = 0; round < o.rounds; round++) {
        // Each pair runs in both orders over the rounds, so that neither always follows the other's writes.
        const bool plainFirst = round % 2 == 0;
        if (plainFirst) plainWrite.Add(PlainWrite(store, files, archive));
        backup.Add(backupOnce());
        if (!plainFirst) plainWrite.Add(PlainWrite(store, files, archive));

        verify.Add(readOnce(JF_SIZE_ONLY, "verification"));

        job->flags = JF_WIPE | JF_KEEP_GOING;
        job->header.categoryMask = 0;
        Settle();
        auto start = std::chrono::steady_clock::now();
        WipeCategoryFiles(job.get());
        wipe.Add(Seconds(start));
        int left = 0;
        TreeBytes(store, &left);
        if (left != 0) Die("the wipe left " + std::to_string(left) + " files");

        if (plainFirst) plainRestore.Add(PlainRestore(archive, files, plainTarget));
        restore.Add(readOnce(JF_WIPE | JF_KEEP_GOING, "restore"));
        if (!plainFirst) plainRestore.Add(PlainRestore(archive, files, plainTarget));
        int count = 0;
        const uint64_t bytes = TreeBytes(store, &count);
        if (count != o.files || bytes != treeBytes) Die("the restore brought back a different tree");
        fs::remove_all(plainTarget);
        fs::remove(archive);
        DeleteFileW(kBackup.c_str());
    }
    sim::Shutdown();
    fs::remove_all(image);

    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double mib = double(treeBytes) / (1 << 20);
    auto line = [&](const char* what, const Measure& m) {
        std::printf("%-14s best %7.3f s  median %7.3f s  %7.1f MiB/s  cpu %6.3f s  rounds:", what,
                    best(m.wall), median(m.wall), mib / best(m.wall), median(m.cpu));
        for (double t : m.wall)
            std::printf(" %.3f", t);
        std::printf("\n");
    };
    std::printf("%d files, %.0f MiB, %d rounds (cpu: median user + system time)\n", o.files, mib, o.rounds);
    line("plain write", plainWrite);
    line("backup", backup);
    line("plain restore", plainRestore);
    line("verify", verify);
    line("wipe", wipe);
    line("restore", restore);
    auto ratio = [&](const char* what, const Measure& ours, const Measure& plain) {
        std::printf("ratio %-24s best %.2f  median %.2f  cpu %.2f\n", what,
                    best(ours.wall) / best(plain.wall), median(ours.wall) / median(plain.wall),
                    median(ours.cpu) / median(plain.cpu));
    };
    ratio("backup / plain write:", backup, plainWrite);
    ratio("restore / plain restore:", restore, plainRestore);
    return 0;
}
