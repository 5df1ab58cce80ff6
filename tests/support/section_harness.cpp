/*
 * Builds jobs for a sample device and drives whole containers through the engine's writer and
 * reader, so that one kind of section can run without the rest of the program. WriteContainer puts
 * header and index around the caller's section writers; ReadContainer walks the loaded index and
 * hands the sections to the caller's step. They pass state to the engine calls through the
 * BackupJob: file handle, flags, index and section fields. Both call ResetTransfer first and leave
 * job->file null, so one job can write a container and then read it.
 */
#include "tests/support/section_harness.h"

#include "engine/reader.h"
#include "engine/writer.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vt::test {

// The work area is found through the job, so it has to be freed while the job still exists.
void JobDeleter::operator()(BackupJob* job) const {
    FreeWorkArea(job);
    delete job;
}

JobPtr NewJob() {
    JobPtr job(new BackupJob{});
    if (!CreateWorkArea(job.get())) ADD_FAILURE() << "the work area could not be allocated";
    const char16_t oem[] = u"TALMO MV310KA";
    memcpy(job->device.oemInfo, oem, sizeof oem);
    job->device.totalPhysMemory = 0x03000000;
    job->device.storeTotalBytes = 0x02000000;
    job->device.storeUsedBytes = 0x00800000;
    job->device.availPhysMemory = 0x01000000;
    job->device.firmwareNumber = 150;
    const char16_t caption[] = u"Vantrell Ver.2";
    memcpy(job->captionText, caption, sizeof caption);
    // Points into the job itself, so it stays valid as long as the job does; a copied BackupJob
    // would still point at the first one's text.
    job->caption = job->captionText;
    return job;
}

SectionWriter RawSection(SectionKind kind, const BYTE tag[16], std::vector<BYTE> payload) {
    // `tag` is only a pointer here and the writer runs later, so the 16 bytes are copied into the
    // lambda.
    std::vector<BYTE> ownTag(tag, tag + 16);
    return {kind, [ownTag, payload](BackupJob* job) {
                if (!BeginSection(job, ownTag.data())) return 0;
                return EndSection(job, PutBytes(job, DWORD(payload.size()), payload.data()));
            }};
}

void ImageJobTest::SetUp() {
    ImageTest::SetUp();
    job = NewJob();
}

void ImageJobTest::TearDown() {
    job.reset();
    ImageTest::TearDown();
}

bool WriteContainer(BackupJob* job, const std::u16string& path, const std::vector<SectionWriter>& sections) {
    ResetTransfer(job);
    memset(&job->index, 0, sizeof job->index);
    const bool sizeOnly = job->flags & JF_SIZE_ONLY;
    if (sizeOnly) {
        // Counting needs no file; the placeholder is replaced by null at the end and is not
        // closed.
        job->file = INVALID_HANDLE_VALUE;
    } else {
        job->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (job->file == INVALID_HANDLE_VALUE) {
            job->file = nullptr;
            job->flags |= JF_WRITE_FAILED;
            return false;
        }
    }
    bool ok = WriteHeader(job);
    WORD counts[3] = {0, 0, 0};
    for (size_t i = 0; ok && i < sections.size(); i++) {
        const WORD before = job->index.count;
        ok = sections[i].write(job) != 0;
        // One writer may add several entries: a count going from 2 to 5 credits 3 to its kind. The
        // enum's order is the array index, so it must agree with the three assignments below.
        counts[static_cast<int>(sections[i].kind)] += job->index.count - before;
    }
    if (ok) {
        job->index.fileSections = counts[0];
        job->index.databaseSections = counts[1];
        job->index.registrySections = counts[2];
        ok = WriteIndex(job, &job->index);
    }
    if (!sizeOnly) {
        // What is left in the buffer has to reach the file before the handle is closed.
        if (ok && job->bufferedBytes > 0) ok = FlushWrite(job, job->bufferedBytes, job->writeBuffer);
        job->bufferedBytes = 0;
        if (!CloseHandle(job->file)) {
            job->flags |= JF_WRITE_FAILED;
            ok = false;
        }
    }
    job->file = nullptr;
    return ok;
}

ReadResult ReadContainer(BackupJob* job, const std::u16string& path, const RestoreStep& step) {
    ReadResult result;
    ResetTransfer(job);
    job->file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (job->file == INVALID_HANDLE_VALUE) {
        job->file = nullptr;
        job->flags |= JF_CANNOT_OPEN;
        result.why = "the file cannot be opened";
        return result;
    }
    StoreShared(job->expectedBytes, GetFileSize(job->file, nullptr));

    const SectionIndex* index = nullptr;
    if (!VerifyHeader(job)) {
        result.why = "VerifyHeader failed";
    } else if (!(index = LoadIndex(job))) {
        result.why = "LoadIndex failed";
    } else {
        result.ok = true;
        for (int i = 0; i < index->count; i++) {
            const SectionEntry& entry = index->entry[i];
            if (!SetFilePosition(job->file, entry.start)) {
                job->flags |= JF_IO_ERROR;
                result.why = "cannot seek to section " + std::to_string(i);
            } else {
                job->sectionStart = entry.start;
                // A section ends where the next one starts: starts of 100 and 160 give a length of
                // 60. For the last section this reads the entry behind it, entry[count], which
                // must hold the end.
                job->sectionLength = index->entry[i + 1].start - entry.start;
                job->sectionFile = job->file;
                job->sectionBytes = 0;
                job->sectionSum = 0;
                BYTE tag[16];
                if (!GetBytes(job, sizeof tag, tag)) {
                    result.why = "the tag of section " + std::to_string(i) + " cannot be read";
                } else {
                    result.tags.emplace_back(tag, tag + sizeof tag);
                    if (!step(job, tag))
                        result.why = "the restore step failed on section " + std::to_string(i);
                    else if (!(job->flags & JF_HEADERS_ONLY) && job->sectionSum != entry.sum)
                        result.why = "the sum of section " + std::to_string(i) + " does not match";
                }
                job->sectionFile = nullptr;
            }
            // An empty `why` means the section passed. A failure in section 2 leaves sectionsRead
            // at 2 and failedSection at 2.
            if (!result.why.empty()) {
                result.ok = false;
                result.failedSection = i;
                break;
            }
            result.sectionsRead++;
        }
    }
    CloseHandle(job->file);
    job->file = nullptr;
    return result;
}

} // namespace vt::test
