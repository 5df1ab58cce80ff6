// Arbitrary bytes as the payload of one registry section, read by the registry restore steps in
// verification mode: every record is read and checked, nothing is written. The input is the payload's
// plain bytes behind the tag; the target scrambles them on the way to the temporary file, so that the
// fuzzer works on the values the reader compares.
#include "engine/reader.h"
#include "fuzz/fuzz_kit.h"
#include "platform/files.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& TempFile() {
    return fuzzkit::ScratchFile("fuzz_registry_sections");
}

bool WriteScrambled(const uint8_t* data, size_t size) {
    return fuzzkit::WriteScrambled(TempFile(), RegistryTag, data, size);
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
