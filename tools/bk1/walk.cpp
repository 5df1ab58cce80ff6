/*
 * Runs the sections of one backup file through the engine's restore step and gathers those that
 * fail or whose byte sum is wrong. Walk drives it: a ReadingJob holds the open file and the job
 * record, header and index are checked, then each selected section is run and compared with its
 * index sum. One job record serves the whole walk, so flags and file position are put back between
 * steps. Other functions turn tags, flag words and failures into text.
 */
#include "tools/bk1/walk.h"

#include "engine/drivers/drivers.h"
#include "engine/flag_names.h"
#include "engine/reader.h"
#include "platform/files.h"
#include "platform/sim/sim.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace bk1 {
namespace fs = std::filesystem;

namespace {

// The sum of every byte of a section, through the engine's reads.
bool SumSection(BackupJob* job, DWORD start, DWORD length, DWORD* sum) {
    if (!SetFilePosition(job->file, start)) return false;
    job->sectionStart = start;
    job->sectionLength = length;
    job->sectionFile = job->file;
    job->sectionSum = job->sectionBytes = 0;
    const JobFlags before = job->flags;
    BYTE* buffer = (BYTE*)job->workArea;
    bool read = true;
    // The last chunk is cut to what is left, so `left` ends at exactly 0: with a 4096-byte buffer,
    // 10000 bytes go as 4096, 4096 and 1808.
    for (DWORD left = length; read && left > 0;) {
        const DWORD n = left < job->copyBufferSize ? left : job->copyBufferSize;
        read = GetBytes(job, n, buffer) != 0;
        left -= n;
    }
    // Walk has already taken the step's own bits; what these reads set must not reach the next
    // section.
    job->flags = before;
    job->sectionFile = nullptr;
    *sum = job->sectionSum;
    return read;
}

} // namespace

// restoreObserver is a global, so only one ReadingJob should live at a time: a second replaces the
// first one's observer, and its end leaves none.
ReadingJob::ReadingJob(RestoreObserver* observer) {
    restoreObserver = observer;
}

ReadingJob::~ReadingJob() {
    restoreObserver = nullptr;
    if (job->file && job->file != INVALID_HANDLE_VALUE) CloseHandle(job->file);
    if (job->workArea) FreeWorkArea(job.get());
}

bool ReadingJob::Open(const fs::path& file) {
    job->file = sim::OpenHostFile(file, false, false);
    if (job->file && job->file != INVALID_HANDLE_VALUE) return true;
    job->file = nullptr;
    return false;
}

DWORD KindOfTag(const BYTE tag[TAG_SIZE], std::string* name) {
    if (memcmp(tag, FilesTag, TAG_SIZE) == 0) return *name = "files", JF_IN_FILES;
    if (memcmp(tag, DatabaseTag, TAG_SIZE) == 0) return *name = "database", JF_IN_DATABASES;
    if (memcmp(tag, EdbDatabaseTag, TAG_SIZE) == 0) return *name = "database (EDB)", JF_IN_DATABASES;
    if (memcmp(tag, RegistryTag, TAG_SIZE) == 0) return *name = "registry", JF_IN_REGISTRY;
    *name = "unknown";
    return 0;
}

std::string NotARegularFile(const fs::path& file) {
    std::error_code ec;
    // Symbolic links are followed, so a link to a regular file passes.
    if (fs::is_regular_file(file, ec)) return "";
    return fs::exists(file, ec) ? "is not a regular file" : "no such file";
}

WalkResult Walk(const fs::path& file, RestoreObserver* observer, DWORD kinds, DWORD mode,
                const SectionRead& sectionRead) {
    WalkResult r;
    if (std::string why = NotARegularFile(file); !why.empty()) {
        r.unreadable = true;
        r.error = std::move(why);
        return r;
    }
    ReadingJob holder(observer);
    BackupJob* job = holder.job.get();
    if (!holder.Open(file)) {
        r.unreadable = true;
        r.error = "cannot be opened for reading";
        return r;
    }
    if (!CreateWorkArea(job)) {
        r.unreadable = true;
        r.error = "out of memory";
        return r;
    }
    // A backup is read wherever it came from.
    job->flags = JF_ANY_DEVICE | mode;
    // LoadIndex runs only after the header is verified. JF_IO_ERROR just picks the message: both
    // cases count as damaged.
    SectionIndex* index = VerifyHeader(job) ? LoadIndex(job) : nullptr;
    if (!index) {
        r.damaged = true;
        r.error = (job->flags & JF_IO_ERROR) ? "the header or the index cannot be read"
                                             : "the header or the index is damaged (bk1 check tells which)";
        return r;
    }
    r.header = job->header;
    r.sections = index->count;
    for (int i = 0; i < index->count; i++) {
        const DWORD start = index->entry[i].start;
        job->sectionStart = start;
        // A section ends where the next begins, so the index needs an entry past the last one:
        // starts 100 and 350 give 250 bytes.
        job->sectionLength = index->entry[i + 1].start - start;
        job->sectionFile = job->file;
        job->sectionSum = job->sectionBytes = 0;
        BYTE tag[TAG_SIZE];
        std::string kindName;
        DWORD kind = 0;
        const JobFlags before = job->flags;
        if (SetFilePosition(job->file, start) && GetBytes(job, TAG_SIZE, tag))
            kind = KindOfTag(tag, &kindName);
        job->flags = before;
        job->sectionFile = nullptr;
        // A tag of no known kind gives 0 and is run whatever `kinds` selects.
        if (kind && !(kinds & kind)) continue;
        // Reading the tag moved the file position; the step has to begin at the section's start.
        if (!SetFilePosition(job->file, start)) {
            r.unreadable = true;
            r.error = "seeking to section " + std::to_string(i) + " failed";
            return r;
        }
        const int ok = RestoreSection(job);
        // Keeps only what this step added: flags going from 0x4 to 0x104 give 0x100.
        const DWORD bits = job->flags & ~before;
        job->flags = before;
        DWORD sum = job->sectionSum;
        // A step that stops early leaves the rest unread: the sum is then taken over the whole section.
        if (!ok && !SumSection(job, start, index->entry[i + 1].start - start, &sum)) {
            r.unreadable = true;
            r.error = "reading section " + std::to_string(i) + " failed";
            return r;
        }
        const size_t failuresBefore = r.failures.size();
        // One section can add two failures, the sum's first; sectionRead is handed only the first.
        if (sum != index->entry[i].sum)
            r.failures.push_back({i, start, kindName, bits | kind, true, sum, index->entry[i].sum});
        if (!ok) r.failures.push_back({i, start, kindName, bits, false, sum, index->entry[i].sum});
        // The pointer is good only during the call, since a later push_back may move the failures.
        if (sectionRead)
            sectionRead(i, r.failures.size() > failuresBefore ? &r.failures[failuresBefore] : nullptr);
    }
    return r;
}

std::string FlagNames(DWORD bits) {
    std::string out;
    // Lowest bit first, until the shift drops the top bit and gives 0. Named bits are cleared, so
    // what remains is printed as one hex number.
    for (DWORD bit = 1; bit != 0; bit <<= 1)
        if (const char* name = JobFlagName(bit); name && (bits & bit)) {
            out += (out.empty() ? "" : " | ") + std::string(name);
            bits &= ~bit;
        }
    if (bits) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%X", bits);
        out += (out.empty() ? "" : " | ") + std::string(rest);
    }
    return out.empty() ? "none" : out;
}

std::string Describe(const SectionFailure& f) {
    char text[96];
    const std::string head =
        "section " + std::to_string(f.number) + " (" + f.kind + ") at offset " + std::to_string(f.offset);
    if (f.sumOnly) {
        std::snprintf(text, sizeof text, ": its bytes add up to 0x%X, the index says 0x%X", f.sum,
                      f.storedSum);
        return head + text;
    }
    std::snprintf(text, sizeof text, " (0x%X)", f.bits);
    return head + ": the restore step fails: " + FlagNames(f.bits) + text;
}

std::string Printable(const std::u16string& text) {
    std::string out;
    size_t from = 0;
    // Runs one step past the end to write the text after the last control character: a, line feed,
    // b becomes a\x0Ab.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] >= 0x20 && text[i] != 0x7F) continue;
        out += sim::ToUtf8(std::u16string_view(text).substr(from, i - from));
        if (i < text.size()) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(text[i]));
            out += escaped;
        }
        from = i + 1;
    }
    return out;
}

} // namespace bk1
