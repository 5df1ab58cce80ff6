// Arbitrary bytes as the payload of one registry section, read by the registry restore steps in
// verification mode: every record is read and checked, nothing is written. The input is the payload's
// plain bytes behind the tag; the target scrambles them on the way to the temporary file, so that the
// fuzzer works on the values the reader compares.
#include "engine/reader.h"
#include "platform/files.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& TempFile() {
    static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                              ("fuzz_registry_sections-" + std::to_string(getpid()) + ".BK1");
    return path;
}

bool WriteScrambled(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(RegistryTag, RegistryTag + TAG_SIZE);
    bytes.insert(bytes.end(), data, data + size);
    for (uint8_t& b : bytes)
        b ^= SCRAMBLE_BYTE;
    std::FILE* f = std::fopen(TempFile().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x1000000 || !WriteScrambled(data, size)) return 0;
    static std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    memset(job.get(), 0, sizeof *job);
    job->file = sim::OpenHostFile(TempFile(), false, false);
    if (job->file == INVALID_HANDLE_VALUE) return 0;
    job->flags = JF_SIZE_ONLY;
    job->sectionStart = 0;
    job->sectionLength = (DWORD)(TAG_SIZE + size);
    job->sectionFile = job->file;
    BYTE tag[TAG_SIZE];
    if (GetBytes(job.get(), TAG_SIZE, tag)) DoRestoreRegistry(job.get());
    job->sectionFile = nullptr;
    CloseHandle(job->file);
    return 0;
}
