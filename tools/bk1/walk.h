// Reading every section of a backup through the phone's own restore steps: in verification mode for the
// check, the listing, the extraction and the databases (a RestoreObserver hears what the steps read), and
// as a real restore of the registry sections into a scratch device image for the registry export.
#pragma once

#include "engine/format.h"
#include "engine/job.h"
#include "engine/observer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk1 {

// A section whose restore step failed, or whose bytes do not add up to its index sum.
struct SectionFailure {
    int number = 0;
    DWORD offset = 0;
    std::string kind;
    DWORD bits = 0;       // what the step ORed into the status word, the kind's in-progress bit included
    bool sumOnly = false; // the bytes do not add up (reported apart from a failing step)
    DWORD sum = 0, storedSum = 0;
};

struct WalkResult {
    bool unreadable = false; // cannot be opened or read
    bool damaged = false;    // the header or the index is refused: no section was read
    std::string error;
    BackupHeader header{};
    int sections = 0;
    std::vector<SectionFailure> failures;
    int ExitCode() const { return unreadable ? 2 : damaged || !failures.empty() ? 1 : 0; }
};

// The job record of one reading of a backup, its own (the engine's are large): the backup's handle closed,
// the work area freed and `observer` listening while it lives.
struct ReadingJob {
    std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    explicit ReadingJob(RestoreObserver* observer = nullptr);
    ~ReadingJob();
    ReadingJob(const ReadingJob&) = delete;
    ReadingJob& operator=(const ReadingJob&) = delete;
    // Opens the host file `file` for reading as job->file; false when it cannot be opened.
    bool Open(const std::filesystem::path& file);
};

// Section kinds a walk runs; the others are passed over.
#define WALK_FILES JF_IN_FILES
#define WALK_DATABASES JF_IN_DATABASES
#define WALK_REGISTRY JF_IN_REGISTRY
#define WALK_ALL (WALK_FILES | WALK_DATABASES | WALK_REGISTRY)

// Called once each section run has been read through and its sum compared: with its first failure, or
// nullptr when it is sound.
using SectionRead = std::function<void(int number, const SectionFailure* failure)>;

// Opens the backup, checks header and index (any device), and runs each section of the selected kinds
// through its restore step with `observer` listening. `mode` is JF_SIZE_ONLY for a verification, 0 for
// a restore into whatever image is attached.
WalkResult Walk(const std::filesystem::path& file, RestoreObserver* observer, DWORD kinds, DWORD mode,
                const SectionRead& sectionRead = nullptr);

// The in-progress bit and name ("files", "database", "database (EDB)", "registry") of a section tag; 0
// and "unknown" for a tag of no section kind.
DWORD KindOfTag(const BYTE tag[TAG_SIZE], std::string* name);
// Why `file` cannot be read as a backup ("no such file", "is not a regular file"); "" for a regular file.
std::string NotARegularFile(const std::filesystem::path& file);

// "JF_SECTION_READ | JF_IN_FILES" for 0x10100; "none" for 0.
std::string FlagNames(DWORD bits);
// "section 3 (files) at offset 1234: the restore step fails: ..." for people.
std::string Describe(const SectionFailure& failure);
// A name from a backup for a terminal: control characters and NUL escaped.
std::string Printable(const std::u16string& text);

} // namespace bk1
