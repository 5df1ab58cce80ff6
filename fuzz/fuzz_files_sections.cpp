// Arbitrary bytes as the payload of one file section, read by the file restore step in verification mode:
// the directory record, every file record with its name and contents, the end marker. The input is the
// section's plain payload; the target puts the tag before it and scrambles both on the way to the
// temporary file. Verification touches no device, so no image is attached.
#include "engine/reader.h"
#include "fuzz/fuzz_kit.h"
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
    return fuzzkit::ScratchFile("fuzz_files_sections");
}

bool WriteScrambled(const uint8_t* data, size_t size) {
    return fuzzkit::WriteScrambled(TempFile(), FilesTag, data, size);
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
