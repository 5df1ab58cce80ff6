// Arbitrary bytes as a backup file: header and index checks, then every section read through the blob
// and pair framings, as the restore steps read them. The input is the file's plain bytes; the target
// scrambles them on the way to the temporary file, so that the fuzzer works on the values the reader
// compares.
#include "engine/reader.h"
#include "fuzz/fuzz_kit.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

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
    return fuzzkit::ScratchFile("fuzz_container");
}

bool WriteScrambled(const uint8_t* data, size_t size) {
    return fuzzkit::WriteScrambled(TempFile(), nullptr, data, size);
}

// Reads the open section to its end the way its kind is framed; stops at the end marker or a failure.
void ReadPayload(BackupJob* job, const BYTE tag[TAG_SIZE]) {
    const bool files = memcmp(tag, FilesTag, TAG_SIZE) == 0;
    const bool known = files || memcmp(tag, DatabaseTag, TAG_SIZE) == 0 ||
                       memcmp(tag, EdbDatabaseTag, TAG_SIZE) == 0 || memcmp(tag, RegistryTag, TAG_SIZE) == 0;
    BYTE chunk[4096];
    for (int step = 0; step < 256; step++) {
        if (files) {
            // A file entry: a fixed head, the name and contents as the tail; every other entry streams
            // its tail through GetBytes, as file contents are read.
            BYTE head[24];
            DWORD tailLen = 0;
            BYTE* tail = nullptr;
            const bool streamed = step % 2 == 1;
            if (!GetPair(job, sizeof head, head, &tailLen, streamed ? nullptr : &tail)) return;
            if (tail) LocalFree(tail);
            if (streamed) {
                while (tailLen > 0) {
                    const DWORD n = tailLen < sizeof chunk ? tailLen : sizeof chunk;
                    if (!GetBytes(job, n, chunk)) return;
                    tailLen -= n;
                }
            }
        } else {
            DWORD length = 0;
            BYTE* block = nullptr;
            if (!GetBlob(job, &length, known ? &block : nullptr)) return;
            if (block) LocalFree(block);
            if (length == 0) return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WriteScrambled(data, size)) return 0;
    static std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    memset(job.get(), 0, sizeof *job);
    job->file = sim::OpenHostFile(TempFile(), false, false);
    if (job->file == INVALID_HANDLE_VALUE) return 0;
    job->flags = JF_ANY_DEVICE | JF_SIZE_ONLY;

    VerifyHeader(job.get());
    // The index is checked whatever the header said, so that damaged headers do not hide the rest.
    if (const SectionIndex* index = LoadIndex(job.get())) {
        for (DWORD i = 0; i < index->count; i++) {
            if (!SetFilePosition(job->file, index->entry[i].start)) break;
            job->sectionStart = index->entry[i].start;
            job->sectionLength = index->entry[i + 1].start - index->entry[i].start;
            job->sectionFile = job->file;
            job->sectionSum = 0;
            job->sectionBytes = 0;
            BYTE tag[TAG_SIZE];
            if (GetBytes(job.get(), TAG_SIZE, tag)) ReadPayload(job.get(), tag);
            job->sectionFile = nullptr;
        }
    }
    CloseHandle(job->file);
    return 0;
}
