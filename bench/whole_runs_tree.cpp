// Puts a generated tree into an image's "\My Documents" for the whole-run benchmark (whole_runs.sh):
//   whole_runs_tree IMAGE [--files N] [--mib M] [--folder NAME] [--folders F]
// N files (default 10,000) of M MiB together (default 1024), in folders of 100 (or spread evenly over F
// folders, each holding at least one file), with sizes spread from 1/20
// to twice the mean and pseudo-random bytes (nothing to compress, nothing alike). The files are written on
// the host into the image's store, then the object store and the card are made large enough for the tree
// and two backups of it.
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: whole_runs_tree IMAGE [--files N] [--mib M] [--folder NAME] [--folders F]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const fs::path image = argv[1];
    uint64_t files = 10000, mib = 1024, folders = 0;
    std::string folder = "bench";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--files")) {
            files = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--mib")) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--folders")) {
            folders = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--folder")) {
            folder = argv[i + 1];
        } else {
            return Usage();
        }
    }
    if (files == 0 || argc % 2 != 0 || folders > files) return Usage();
    // The folder of file i: blocks of 100, or F blocks as even as whole files make them.
    const auto folderOf = [&](uint64_t i) { return folders ? i * folders / files : i / 100; };

    std::string why;
    if (!sim::Boot(image, &why)) {
        std::fprintf(stderr, "whole_runs_tree: %s\n", why.c_str());
        return 2;
    }
    const auto documents = sim::files::HostPath(u"\\My Documents\\x");
    if (!documents) {
        std::fprintf(stderr, "whole_runs_tree: the image has no \\My Documents\n");
        return 2;
    }
    const fs::path root = documents->parent_path() / folder;

    // Sizes first, so that they add up to exactly the asked total.
    const uint64_t total = mib << 20;
    const uint64_t mean = total / files;
    Rng rng{files * 1000003u + mib};
    std::vector<uint64_t> sizes(files);
    uint64_t sum = 0;
    for (auto& size : sizes) {
        size = mean / 20 + rng.Next() % (2 * mean - mean / 20 + 1);
        sum += size;
    }
    // Spread the difference evenly (sizes stay positive: the spread is at most twice the mean).
    for (uint64_t i = 0; sum != total; i = (i + 1) % files) {
        const uint64_t step = std::max<uint64_t>(1, (sum > total ? sum - total : total - sum) / files);
        if (sum > total) {
            const uint64_t take = std::min(step, sizes[i] > 1 ? sizes[i] - 1 : 0);
            sizes[i] -= take;
            sum -= take;
        } else {
            sizes[i] += step;
            sum += step;
        }
    }

    std::vector<uint64_t> block(1 << 13); // 64 KiB of pseudo-random words, renewed per file
    for (uint64_t i = 0; i < files; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "d%03llu", static_cast<unsigned long long>(folderOf(i)));
        const fs::path dir = root / name;
        if (i == 0 || folderOf(i) != folderOf(i - 1)) fs::create_directories(dir);
        std::snprintf(name, sizeof name, "file%05llu.bin", static_cast<unsigned long long>(i));
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        for (uint64_t left = sizes[i]; left > 0;) {
            for (auto& w : block)
                w = rng.Next();
            const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out) {
            std::fprintf(stderr, "whole_runs_tree: cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }

    // Room for the tree, and on the card for two backups of it.
    sim::files::Refresh();
    const uint64_t storeUsed = sim::files::UsedBytes(sim::files::Volume::Store);
    sim::files::SetCapacity(sim::files::Volume::Store, storeUsed + storeUsed / 2 + (64u << 20));
    const uint64_t cardUsed = sim::files::UsedBytes(sim::files::Volume::Card);
    sim::files::SetCapacity(sim::files::Volume::Card, cardUsed + 3 * storeUsed + (64u << 20));
    sim::SaveDeviceConfig();
    sim::Shutdown();
    std::printf("whole_runs_tree: %llu files, %llu bytes in %s\n", static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(total), root.c_str());
    return 0;
}
