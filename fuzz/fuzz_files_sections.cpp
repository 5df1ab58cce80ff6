// Arbitrary bytes as the payload of one file section, read by the file restore step in verification mode:
// the directory record, every file record with its name and contents, the end marker. The input is the
// section's plain payload; the target puts the tag before it and scrambles both on the way to the
// temporary file. Verification touches no device, so no image is attached.
#include "engine/reader.h"
#include "platform/files.h"
#include "platform/sim/sim.h"
#include "sections/files/files_section.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& TempFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz_files_sections-" + std::to_string(getpid()) + ".BK1");
    return path;
}

bool WriteScrambled(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(FilesTag, FilesTag + TAG_SIZE);
    bytes.insert(bytes.end(), data, data + size);
    for (uint8_t& b : bytes)
        b ^= SCRAMBLE_BYTE;
    std::FILE* f = std::fopen(TempFile().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

BackupJob* Job() {
    static BackupJob* job = [] {
        auto* j = new BackupJob{};
        if (!CreateWorkArea(j)) std::abort();
        return j;
    }();
    return job;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20) || !WriteScrambled(data, size)) return 0;
    BackupJob* job = Job();
    ResetTransfer(job);
    job->flags = JF_SIZE_ONLY;
    job->file = sim::OpenHostFile(TempFile(), false, false);
    if (job->file == INVALID_HANDLE_VALUE) return 0;

    job->sectionStart = 0;
    job->sectionLength = (DWORD)(TAG_SIZE + size);
    job->sectionFile = job->file;
    BYTE tag[TAG_SIZE];
    if (GetBytes(job, TAG_SIZE, tag)) DoRestoreFile(job);
    // The step reads inside its section only.
    if (job->sectionBytes > job->sectionLength) std::abort();
    job->sectionFile = nullptr;
    CloseHandle(job->file);
    job->file = nullptr;
    return 0;
}
