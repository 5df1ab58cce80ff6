/*
 * Checks a backup file from front to back and collects what breaks the rules of its format.
 * Inspect builds one Inspector, whose Run takes the file, the header, the index and the sections
 * in that order, since each stage relies on sizes or offsets settled before it. A stage that can't
 * vouch for the next one ends the run and leaves a partial result, though a damaged header still
 * lets the index be checked. Broken rules become entries in problems, while a file that can't be
 * read is marked unreadable. The functions after Inspect turn results into text and JSON.
 */
#include "tools/bk1/container_check.h"

#include "engine/reader.h"
#include "platform/files.h"
#include "platform/sim/sim.h"
#include "tools/bk1/walk.h"
#include "tools/common/categories.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace bk1 {
namespace {

namespace fs = std::filesystem;

// 0 files, 1 databases, 2 registry, for the kind order and counts.
int KindRank(const std::string& kind) {
    // These ranks are both the order the sections must follow and the positions in kindCounts, so
    // the two uses have to change together.
    if (kind == "files") return 0;
    if (kind == "registry") return 2;
    return 1;
}

std::string Hex(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

class Inspector {
  public:
    Inspector(const fs::path& file, bool sums) : sums_(sums) { r_.file = file; }

    // Moves the result out of the object, so it can be called only once for each Inspector.
    Inspection Run() {
        if (!Open()) return std::move(r_);
        if (CheckHeader() && CheckIndex()) CheckSections();
        return std::move(r_);
    }

  private:
    BackupJob* job() { return holder_.job.get(); }

    // A section of -1 means that the problem concerns the file as a whole; ProblemsJson then
    // leaves the section out.
    void Add(std::string invariant, std::string message, int section = -1) {
        r_.problems.push_back({std::move(invariant), std::move(message), section});
    }
    void Unreadable(std::string why) {
        r_.unreadable = true;
        r_.error = std::move(why);
    }

    bool Open() {
        std::error_code ec;
        const auto status = fs::status(r_.file, ec);
        if (!fs::exists(status)) {
            Unreadable("no such file");
            return false;
        }
        if (fs::is_directory(status)) {
            Unreadable("is a directory");
            return false;
        }
        if (!holder_.Open(r_.file)) {
            Unreadable("cannot be opened for reading");
            return false;
        }
        DWORD high = 0;
        const DWORD low = GetFileSize(job()->file, &high);
        r_.size = ((unsigned long long)high << 32) | low;
        // Offsets in the file are 32 bits wide and the later stages cast the size to DWORD, so a
        // size with a high part has to stop here.
        if (high != 0) {
            Add("file-size",
                "the file is " + std::to_string(r_.size) + " bytes long; a backup is below 4 GiB");
            return false;
        }
        // Any device: a backup is inspected wherever it came from.
        job()->flags = JF_ANY_DEVICE | JF_SIZE_ONLY;
        return true;
    }

    // A read the engine reports as an I/O error is a damaged file when the file is simply too short for
    // it, and an unreadable one otherwise.
    bool CheckHeader() {
        // The engine reports the reason for a failure in the job's flags. Only bits that were not
        // set before the call count as its reason, and the old flags are put back so that one
        // stage's failure isn't taken for the next one's.
        const DWORD before = job()->flags;
        if (VerifyHeader(job())) {
            r_.headerRead = r_.headerParsed = true;
            r_.header = job()->header;
            return true;
        }
        const DWORD bits = job()->flags & ~before;
        job()->flags = before;
        if (bits & JF_IO_ERROR) {
            if (r_.size < FIRST_SECTION_OFFSET)
                Add("file-length", "the file is " + std::to_string(r_.size) +
                                       " bytes long, too short for the file tag and header (160 bytes)");
            else
                Unreadable("reading the header failed");
            return false;
        }
        if (bits & JF_UNKNOWN_DATA) {
            Add("file-tag", "the first 16 bytes are not the backup file tag \"Wce BackupDat\" 00 01 00");
            return false;
        }
        // The header was read: its fields are worth showing even when it is damaged, and the index can
        // still be checked on its own.
        r_.headerParsed = true;
        r_.header = job()->header;
        // A wrong length is reported alone, since the sum is defined over a header of the right
        // size. With the length correct, the sum is the remaining reason for the refusal.
        if (job()->header.headerLength != HEADER_SIZE)
            Add("header-length",
                "the header length is " + std::to_string(job()->header.headerLength) + ", not 144");
        else
            Add("header-sum", "the header sum " + Hex(job()->header.headerSum) +
                                  " does not match the sum of header bytes 4 to 143");
        return true;
    }

    // Needs a file of at least TRAILER_SIZE bytes, or the subtraction would wrap; CheckIndex tests
    // the size first. In a file of 1000 bytes the trailer starts at 996, and its four bytes hold
    // the offset of the index.
    bool ReadTrailer(DWORD* trailerOffset, DWORD* indexOffset) {
        *trailerOffset = DWORD(r_.size - TRAILER_SIZE);
        BYTE trailer[TRAILER_SIZE];
        if (!SetFilePosition(job()->file, *trailerOffset) || !ReadExact(job(), TRAILER_SIZE, trailer))
            return false;
        *indexOffset = GetLe32(trailer);
        return true;
    }

    bool CheckIndex() {
        // The smallest possible backup has no sections: 160 bytes of tag and header, a 16-byte
        // index head and a 4-byte trailer make 180.
        if (r_.size < FIRST_SECTION_OFFSET + INDEX_HEAD_SIZE + TRAILER_SIZE) {
            Add("file-length", "the file is " + std::to_string(r_.size) +
                                   " bytes long, too short for header, index and trailer (180 bytes)");
            return false;
        }
        const DWORD before = job()->flags;
        SectionIndex* index = LoadIndex(job());
        const DWORD bits = job()->flags & ~before;
        job()->flags = before;
        DWORD trailerOffset = 0, indexOffset = 0;
        // Read here even when LoadIndex has refused the index, because both offsets are needed to
        // say why.
        if (!ReadTrailer(&trailerOffset, &indexOffset)) {
            Unreadable("reading the trailer failed");
            return false;
        }
        r_.indexOffset = indexOffset;
        const SectionIndex& x = job()->index;
        if (index) {
            // The reader has accepted the index, so its entries can be used by CheckSections as
            // they are.
            Record(x);
            r_.indexRead = true;
            return true;
        }
        if (!CheckIndexSpan(bits, trailerOffset, indexOffset)) return false;
        // The section starts are examined only if the fields add no problem. The count is the
        // bound of that loop, and it must first agree with the length of the index.
        const size_t problemsBefore = r_.problems.size();
        Record(x);
        CheckIndexFields(x, trailerOffset - indexOffset);
        // What is left for the reader to refuse: entries out of order or outside the sections' span.
        if (r_.problems.size() == problemsBefore) CheckSectionStarts(x, indexOffset);
        return false;
    }

    // Why the reader could not even decode the index: a failed read, a length beyond any index, a trailer
    // that points past itself, too few bytes for the index head. True when the index was decoded.
    bool CheckIndexSpan(DWORD bits, DWORD trailerOffset, DWORD indexOffset) {
        if (bits & JF_IO_ERROR) {
            Unreadable("reading the index failed");
            return false;
        }
        // The limit is the 16-byte head and 8 bytes for each of 4000 entries: 16 + 32000 = 32016.
        if (bits & JF_NO_MEMORY) {
            Add("index-length-limit", "the index would be " + std::to_string(trailerOffset - indexOffset) +
                                          " bytes long, more than the 32016 bytes of 4000 sections");
            return false;
        }
        // Tested before the length is computed, since the unsigned subtraction below would wrap to
        // a huge value.
        if (indexOffset >= trailerOffset) {
            Add("trailer-position", "the trailer points at offset " + std::to_string(indexOffset) +
                                        ", not before its own offset " + std::to_string(trailerOffset));
            return false;
        }
        const DWORD length = trailerOffset - indexOffset;
        if (length < INDEX_HEAD_SIZE) {
            Add("index-length",
                "the index is " + std::to_string(length) + " bytes long, shorter than its 16-byte head");
            return false;
        }
        return true;
    }

    // The decoded index's own fields: its length against the bytes it spans and its count, its sum, its
    // mark and its section counts.
    void CheckIndexFields(const SectionIndex& x, DWORD length) {
        // Two lengths must agree before the sum is worth computing: the field with the bytes
        // spanned, and the field with the count. Otherwise the decoded entries would not be the
        // bytes that were summed, and a second, misleading problem would be reported.
        bool lengthsAgree = true;
        if (x.indexLength != length) {
            Add("index-length", "the index length field is " + std::to_string(x.indexLength) +
                                    " but the index is " + std::to_string(length) +
                                    " bytes long (from offset " + std::to_string(r_.indexOffset) +
                                    " to the trailer)");
            lengthsAgree = false;
        }
        // An index of 3 entries must give its length as 16 + 8 x 3 = 40.
        if (x.indexLength != INDEX_HEAD_SIZE + INDEX_ENTRY_SIZE * x.count) {
            Add("index-count", "the index length " + std::to_string(x.indexLength) + " does not hold " +
                                   std::to_string(x.count) + " entries (16 + 8 x count)");
            lengthsAgree = false;
        }
        if (lengthsAgree) {
            const WORD sum = IndexSum(x);
            if (sum != x.indexSum)
                Add("index-sum",
                    "the index sum " + Hex(x.indexSum) + " does not match the sum of its bytes " + Hex(sum));
        }
        if (memcmp(x.mark, "Data", 4) != 0) Add("index-mark", "the index does not carry the mark \"Data\"");
        if ((DWORD)x.fileSections + x.databaseSections + x.registrySections != x.count)
            Add("section-counts", "the index counts " + std::to_string(x.fileSections) + " file, " +
                                      std::to_string(x.databaseSections) + " database and " +
                                      std::to_string(x.registrySections) + " registry sections but holds " +
                                      std::to_string(x.count) + " entries");
    }

    // The sum over index bytes 4 to the end. With the lengths in agreement every index byte is in the
    // decoded fields, so it can be taken from them.
    static WORD IndexSum(const SectionIndex& x) {
        // Bytes 0 to 3 are left unset because the sum starts at byte 4. The other fields go back
        // to their places in the file, in little-endian order.
        BYTE head[16];
        PutLe16(head + 8, x.count);
        PutLe16(head + 10, x.fileSections);
        PutLe16(head + 12, x.databaseSections);
        PutLe16(head + 14, x.registrySections);
        memcpy(head + 4, x.mark, 4);
        DWORD sum = SumBytes(head + 4, 12);
        // Stops before entry[count], which holds the trailer's index offset and isn't part of the
        // index bytes.
        for (DWORD i = 0; i < x.count; i++) {
            BYTE entry[8];
            PutLe32(entry, x.entry[i].start);
            PutLe32(entry + 4, x.entry[i].sum);
            sum += SumBytes(entry, 8);
        }
        // The sum is kept in 32 bits while adding, and only its low 16 bits are compared with the
        // stored one.
        return (WORD)sum;
    }

    // Each entry, the trailer's index offset included, starts at or after the one before it, the first
    // after the header.
    void CheckSectionStarts(const SectionIndex& x, DWORD indexOffset) {
        DWORD previous = FIRST_SECTION_OFFSET;
        // Runs one step past the last section on purpose, so that the end of that section is
        // compared with its start. With starts at 160, 400 and 300, entry 2 is reported because
        // 300 is below 400.
        for (DWORD i = 0; i <= x.count; i++) {
            if (x.entry[i].start < previous) {
                Add("section-start",
                    "index entry " + std::to_string(i) + " puts a section at offset " +
                        std::to_string(x.entry[i].start) +
                        ", outside the span from the header (160) to the index (" +
                        std::to_string(indexOffset) + ") or before the section ahead of it",
                    int(i));
                // Only the first bad entry is reported, as those after it would be measured
                // against a wrong start.
                return;
            }
            previous = x.entry[i].start;
        }
    }

    // Also called for an index that was decoded but refused, so that the result can show the
    // counts it claims.
    void Record(const SectionIndex& x) {
        r_.count = x.count;
        r_.fileSections = x.fileSections;
        r_.databaseSections = x.databaseSections;
        r_.registrySections = x.registrySections;
    }

    void CheckSections() {
        const SectionIndex& x = job()->index;
        // The end of the last part that was accounted for. It begins after the header and moves to
        // the end of each section, which is how a gap or an overlap shows.
        DWORD expectedStart = FIRST_SECTION_OFFSET;
        int lastRank = 0;
        int kindCounts[3] = {0, 0, 0};
        bool ordered = true, allKnown = true;
        for (int i = 0; i < x.count; i++) {
            SectionInfo s;
            s.number = i;
            s.offset = x.entry[i].start;
            s.storedSum = x.entry[i].sum;
            const DWORD end = x.entry[i + 1].start; // the next section, or the trailer's index offset
            // The index stores no lengths. With starts at 160 and 400 and the index at 1000, the
            // two sections are 240 and 600 bytes long.
            s.length = end - s.offset;
            // Sections follow the header and one another without gaps, up to the index.
            if (s.offset != expectedStart || end < s.offset || end > r_.indexOffset) {
                Add("section-start",
                    "section " + std::to_string(i) + " starts at offset " + std::to_string(s.offset) +
                        " but the part of the file before it ends at " + std::to_string(expectedStart),
                    i);
                r_.sections.push_back(s);
                return;
            }
            expectedStart = end;
            const bool read = ReadSection(&s);
            r_.sections.push_back(s);
            // False means that the file could not be read, so there is no point in going on. A
            // damaged section returns true and the loop continues.
            if (!read) return;
            if (s.kind.empty()) {
                // A section of unknown kind can't be placed in the order or counted, so the checks
                // after the loop are dropped for the whole file.
                allKnown = false;
                continue;
            }
            const int rank = KindRank(s.kind);
            kindCounts[rank]++;
            if (rank < lastRank) ordered = false;
            // Keeps the highest rank so far: after file and registry sections (0, 2), a database
            // section (1) is below 2 and breaks the order.
            lastRank = std::max(lastRank, rank);
        }
        if (!allKnown) return;
        // The counts are compared only when the order is right, so a file gets one of these two
        // problems at most.
        if (!ordered)
            Add("section-order", "the sections are not in the order file, database, registry");
        else if (kindCounts[0] != x.fileSections || kindCounts[1] != x.databaseSections ||
                 kindCounts[2] != x.registrySections)
            Add("section-kinds",
                "the file holds " + std::to_string(kindCounts[0]) + " file, " +
                    std::to_string(kindCounts[1]) + " database and " + std::to_string(kindCounts[2]) +
                    " registry sections; the index counts " + std::to_string(x.fileSections) + ", " +
                    std::to_string(x.databaseSections) + " and " + std::to_string(x.registrySections));
    }

    // Reads one section through the engine's primitives: its tag, then (with sums) every byte.
    bool ReadSection(SectionInfo* s) {
        BackupJob* j = job();
        if (!SetFilePosition(j->file, s->offset)) {
            Unreadable("seeking to section " + std::to_string(s->number) + " failed");
            return false;
        }
        // GetBytes works on the section described by these job fields. The sum must be zero before
        // the tag is read, because the stored sum covers the tag as well.
        j->sectionStart = s->offset;
        j->sectionLength = s->length;
        j->sectionFile = j->file;
        j->sectionSum = 0;
        j->sectionBytes = 0;
        const DWORD before = j->flags;
        BYTE tag[TAG_SIZE];
        if (!GetBytes(j, TAG_SIZE, tag)) {
            const DWORD bits = j->flags & ~before;
            j->flags = before;
            // The job must not keep a section open after this call, so each way out from here on
            // clears the file.
            j->sectionFile = nullptr;
            if (bits & JF_IO_ERROR) {
                Unreadable("reading section " + std::to_string(s->number) + " failed");
                return false;
            }
            Add("section-tag",
                "section " + std::to_string(s->number) + " is " + std::to_string(s->length) +
                    " bytes long, too short for its 16-byte tag",
                s->number);
            // A section too short for its tag is damage, not a failed read. Its kind stays empty,
            // which makes CheckSections treat it as unknown.
            return true;
        }
        s->tagRead = true;
        if (std::string kind; KindOfTag(tag, &kind)) s->kind = kind;
        if (s->kind.empty())
            Add("section-tag",
                "section " + std::to_string(s->number) + " at offset " + std::to_string(s->offset) +
                    " does not start with a known section tag",
                s->number);
        if (sums_) {
            std::vector<BYTE> chunk(COPY_BUFFER_SIZE);
            // The tag is already in the running sum, so only the rest is read: 224 bytes of a
            // 240-byte section.
            DWORD left = s->length - TAG_SIZE;
            while (left > 0) {
                const DWORD n = std::min<DWORD>(left, COPY_BUFFER_SIZE);
                if (!GetBytes(j, n, chunk.data())) {
                    j->flags = before;
                    j->sectionFile = nullptr;
                    Unreadable("reading section " + std::to_string(s->number) + " failed");
                    return false;
                }
                left -= n;
            }
            // Set only after the last byte was read; without sums it stays unset, and the sum then
            // says nothing about the section.
            s->sumChecked = true;
            s->sum = j->sectionSum;
            if (s->sum != s->storedSum)
                Add("section-sum",
                    "section " + std::to_string(s->number) + " (" + (s->kind.empty() ? "unknown" : s->kind) +
                        ") at offset " + std::to_string(s->offset) + ": its bytes add up to " + Hex(s->sum) +
                        ", the index says " + Hex(s->storedSum),
                    s->number);
        }
        j->sectionFile = nullptr;
        return true;
    }

    ReadingJob holder_;
    Inspection r_;
    bool sums_;
};

} // namespace

Inspection Inspect(const fs::path& file, bool sums) {
    return Inspector(file, sums).Run();
}

std::string Utf8(const WCHAR* text, size_t max) {
    size_t n = 0;
    // The text may fill its field without a terminating zero, so the length limit is tested before
    // each character is read.
    while (n < max && text[n])
        n++;
    return sim::ToUtf8(std::u16string_view(text, n));
}

std::vector<std::string> CategoryNames(DWORD mask) {
    // A mask without bits stands for everything, not for nothing.
    if (mask == 0) return {"all data"};
    std::vector<std::string> out;
    for (int k = 0; k < CATEGORY_COUNT; k++)
        if (mask & (1u << k)) out.emplace_back(vt::tools::kCategoryNames[k]);
    // Bits above the known categories are shown as a number instead of being dropped. 0x3F is the
    // mask of the six lowest bits and has to match CATEGORY_COUNT.
    if (mask >> CATEGORY_COUNT) out.push_back("unknown bits " + Hex(mask & ~0x3Fu));
    return out;
}

// Fields are padded with zeros and run from year to millisecond, so times with four-digit years
// sort correctly as text. The time is printed as given, without a zone conversion.
std::string FormatTime(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

nlohmann::json ProblemsJson(const Inspection& r) {
    // Starts as an array, so a file without problems gives [] and not null.
    nlohmann::json problems = nlohmann::json::array();
    for (const Problem& p : r.problems) {
        nlohmann::json item = {{"invariant", p.invariant}, {"message", p.message}};
        if (p.section >= 0) item["section"] = p.section;
        problems.push_back(item);
    }
    return problems;
}

// Prints the broken rules only; the error of an unreadable file isn't among them and has to be
// shown by the caller.
void PrintProblems(const Inspection& r) {
    for (const Problem& p : r.problems)
        std::cout << "damaged: " << p.invariant << ": " << p.message << "\n";
}

} // namespace bk1
