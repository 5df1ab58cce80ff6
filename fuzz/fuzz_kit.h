// What the fuzz targets share: a scratch backup file that each input is written to, scrambled as
// backups are stored, so that the readers meet it through the same file calls as a real backup.
#pragma once

#include "engine/format.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzzkit {

// In memory when the machine has a tmpfs: rewriting a file on a journalling disk at every run can make
// the file system flush it each time, and then the fuzzer mostly waits.
inline std::filesystem::path TempDir() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
}

// "<target>-<pid><extension>" in TempDir().
inline std::filesystem::path ScratchPath(const char* target, const char* extension) {
    return TempDir() / (std::string(target) + "-" + std::to_string(getpid()) + extension);
}

// The program's scratch backup file, removed when the fuzzer exits. A program holds one target, so the
// name of the first call is the only one.
inline const std::filesystem::path& ScratchFile(const char* target) {
    static const std::filesystem::path path = ScratchPath(target, ".BK1");
    static const bool cleanup = std::atexit([] {
                                    std::error_code ec;
                                    std::filesystem::remove(path, ec);
                                }) == 0;
    (void)cleanup;
    return path;
}

// Writes `tag` (when not null) and then the input to `path`, every byte scrambled.
inline bool WriteScrambled(const std::filesystem::path& path, const BYTE* tag, const uint8_t* data,
                           size_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size + TAG_SIZE);
    if (tag) bytes.assign(tag, tag + TAG_SIZE);
    bytes.insert(bytes.end(), data, data + size);
    for (uint8_t& b : bytes)
        b ^= SCRAMBLE_BYTE;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace fuzzkit
