// Section harness: writes a whole container around the sections under test and reads it back entry by
// entry, the way the backup and restore drivers do, so that section kinds can be tested on their own.
//
//   auto job = vt::test::NewJob();                       // zero-filled job with its work area
//   job->flags = 0;                                      // the mode: 0 backup (JF_SIZE_ONLY: count only)
//   ASSERT_TRUE(vt::test::WriteContainer(job.get(), u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\t.BK1",
//       {{vt::test::SectionKind::Registry, [](BackupJob* j) { return MyRegistrySection(j); }}}));
//   job->flags = JF_SIZE_ONLY;                           // a verification: read, write nothing
//   auto read = vt::test::ReadContainer(job.get(), u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\t.BK1",
//       [](BackupJob* j, const BYTE tag[16]) { return MyRegistryRestore(j); });
//   EXPECT_TRUE(read.ok) << read.why;
//
// A section writer writes any number of whole sections (BeginSection ... EndSection) and returns what its
// last EndSection returned; the entries it adds count for its kind in the index. A restore step is
// called with the section open and its tag already read through GetBytes; it reads the payload with
// GetBytes / GetBlob / GetPair and returns non-zero for success. The file is a phone path on the booted
// image.
#pragma once

#include "engine/job.h"
#include "tests/support/testkit.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

struct JobDeleter {
    void operator()(BackupJob* job) const;
};
using JobPtr = std::unique_ptr<BackupJob, JobDeleter>;
// A zero-filled job with its work area, the device identity of a sample device and the caption set.
JobPtr NewJob();

// A test on a fresh template image with a new job, freed before the image goes.
class ImageJobTest : public ImageTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    JobPtr job;
};

enum class SectionKind { Files, Databases, Registry };
struct SectionWriter {
    SectionKind kind;
    std::function<int(BackupJob*)> write;
};

// One section with this tag and exactly these payload bytes behind it, counted for `kind`: for fixtures
// and damaged input.
SectionWriter RawSection(SectionKind kind, const BYTE tag[16], std::vector<BYTE> payload);

// Writes file tag and header, the sections in order, the index (with the three counts) and the trailer,
// flushes the write buffer and closes the file. Stops at the first writer that returns 0. Returns true
// when the whole container was written; job->flags tells why not. Keeps job->flags' mode bits; with
// JF_SIZE_ONLY no file is made and bytesDone is the size a real backup would have (less 8 per section).
bool WriteContainer(BackupJob* job, const std::u16string& path, const std::vector<SectionWriter>& sections);

using RestoreStep = std::function<int(BackupJob*, const BYTE tag[16])>;
struct ReadResult {
    bool ok = false;                     // header, index, every step and every section sum passed
    int sectionsRead = 0;                // sections whose step and sum passed
    int failedSection = -1;              // entry number of the first failure inside the sections
    std::string why;                     // what failed, for test messages
    std::vector<std::vector<BYTE>> tags; // the tag of every section reached, in order
};
// Opens the file, VerifyHeader, LoadIndex, then for each entry: seek to its start, open the section
// (sectionStart, sectionLength, sectionFile), read its tag with GetBytes, call `step`, close the section
// and compare sectionSum with the entry's sum (not with JF_HEADERS_ONLY set). Stops at the first failure.
// The file is closed on every path. The caller sets job->flags (the mode) and job->device beforehand.
ReadResult ReadContainer(BackupJob* job, const std::u16string& path, const RestoreStep& step);

} // namespace vt::test
