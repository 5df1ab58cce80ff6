// Writes small sound containers as seeds for fuzz_container, as plain (unscrambled) bytes:
//   make_container_corpus DIR
#include "engine/writer.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sections of each kind, in the order a backup writes them.
struct Seed {
    const char* name;
    int files, databases, registry;
    // The three counts must match the sections that write emits: EndSection advances index.count
    // for each one, and WriteIndex refuses the container when the sum differs. For the mixed seed,
    // 2 + 2 + 1 has to equal 5.
    std::function<int(BackupJob*)> write;
};

// Two pairs, name then contents, each behind the same 24-byte head. A null tail makes PutPair
// write only the total and the head, so the contents must follow through PutBytes: "hello" gives a
// total of 29 and then five bytes, an empty file a total of 24 and none. EndSection closes the
// section even when a step fails.
int FileSection(BackupJob* job, const char* name, const char* contents) {
    BYTE head[24] = {};
    head[0] = 0x20; // archive attribute
    const DWORD nameLen = (DWORD)strlen(name), contentLen = (DWORD)strlen(contents);
    return EndSection(job, BeginSection(job, FilesTag) && PutPair(job, sizeof head, head, nameLen, name) &&
                               PutPair(job, sizeof head, head, contentLen, nullptr) &&
                               PutBytes(job, contentLen, contents) && PutBlob(job, 0, nullptr));
}

// Both strings must be non-empty, because a blob of length 0 is the end marker and would end the
// section early.
int BlobSection(BackupJob* job, const BYTE* tag, const char* a, const char* b) {
    return EndSection(job, BeginSection(job, tag) && PutBlob(job, (DWORD)strlen(a), a) &&
                               PutBlob(job, (DWORD)strlen(b), b) && PutBlob(job, 0, nullptr));
}

bool WriteSeed(const fs::path& dir, const Seed& seed) {
    auto job = std::make_unique<BackupJob>();
    if (!CreateWorkArea(job.get())) return false;
    const char16_t oem[] = u"TALMO MV310KA";
    // The copy includes the terminating zero, at which WriteHeader stops copying.
    memcpy(job->device.oemInfo, oem, sizeof oem);
    job->device.firmwareNumber = 150;
    // The third field is the day of the week, so the day of the month is 20.
    job->header.createdAt = SYSTEMTIME{2007, 4, 5, 20, 9, 5, 30, 0};
    const fs::path path = dir / seed.name;
    job->file = sim::OpenHostFile(path, true, true);
    bool ok = job->file != INVALID_HANDLE_VALUE && WriteHeader(job.get()) && seed.write(job.get());
    if (ok) {
        job->index.fileSections = (WORD)seed.files;
        job->index.databaseSections = (WORD)seed.databases;
        job->index.registrySections = (WORD)seed.registry;
        // The index and trailer may still sit in writeBuffer, so the flush comes last; without it
        // the file would lack its end.
        ok =
            WriteIndex(job.get(), &job->index) && FlushWrite(job.get(), job->bufferedBytes, job->writeBuffer);
    }
    if (job->file != INVALID_HANDLE_VALUE) CloseHandle(job->file);
    FreeWorkArea(job.get());
    if (!ok) return false;
    // Seeds hold the plain bytes; the target scrambles its input.
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // XOR with the same byte undoes the scrambling.
    for (char& c : bytes)
        c = char(c ^ SCRAMBLE_BYTE);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_container_corpus DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const Seed seeds[] = {
        {"empty.bk1", 0, 0, 0, [](BackupJob*) { return 1; }},
        {"registry.bk1", 0, 0, 1,
         [](BackupJob* j) { return BlobSection(j, RegistryTag, "HKLM", "Software"); }},
        {"mixed.bk1", 2, 2, 1,
         [](BackupJob* j) {
             // The chain stops at the first section that fails, and WriteSeed then writes no
             // index.
             return FileSection(j, "\\My Documents\\a.txt", "hello") && FileSection(j, "\\b.txt", "") &&
                    BlobSection(j, DatabaseTag, "Contacts", "record") &&
                    BlobSection(j, EdbDatabaseTag, "Tasks", "x") && BlobSection(j, RegistryTag, "HKCU", "v");
         }},
    };
    for (const Seed& seed : seeds) {
        if (!WriteSeed(dir, seed)) {
            std::fprintf(stderr, "make_container_corpus: %s failed\n", seed.name);
            return 1;
        }
    }
    return 0;
}
