// The container format, its writer and its reader, against hand-computed bytes.
#include "engine/reader.h"
#include "engine/writer.h"
#include "platform/files.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vt::test::Ascii;
using vt::test::Bytes;
using vt::test::Le16;
using vt::test::Le32;

// The left operand is taken by value, so chains such as kFileTag + SampleHeader() extend a copy
// and leave the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Zeros(size_t n) {
    // Parentheses pick the count-and-value constructor; braces would build a list of the two
    // values n and 0.
    return Bytes(n, 0);
}

// Fixture for the tests that need a job and a file. SetUp fixes the device and header figures on
// which the hand-computed sums rest. WritePlain puts chosen bytes on the image without the
// engine's writer, so damaged input can be built; ReadPlain shows what reached the file. Offsets
// and expected bytes in the tests are those of the plain content, as both helpers deal with the
// scrambling.
class ContainerTest : public vt::test::ImageJobTest {
  protected:
    void SetUp() override {
        ImageJobTest::SetUp();
        // A device with figures whose header bytes are easy to add up by hand.
        DeviceIdentity& d = job->device;
        // Everything not assigned below has to be zero: SampleHeader() expects zero bytes in those
        // places, and a leftover value would change the header sum too.
        d = DeviceIdentity{};
        d.totalPhysMemory = 0x01020304;
        d.storeTotalBytes = 0x10;
        d.storeUsedBytes = 0x20;
        const char16_t oem[] = u"TALMO MV310KA";
        // Copies 28 bytes, the 13 characters and their terminator. The sample header shows 26
        // bytes of text followed by 38 zeros.
        memcpy(d.oemInfo, oem, sizeof oem);
        d.romIdent[0] = 0xAA;
        d.romIdent[1] = 0xBB;
        d.firmwareNumber = 150;
        // SYSTEMTIME has the day of the week third: Friday (5) comes before the day of the month
        // (20). The header stores the eight words in this same order.
        job->header.createdAt = SYSTEMTIME{2007, 4, 5, 20, 9, 5, 30, 0};
        job->header.categoryMask = 0x02;
    }

    std::filesystem::path Host(const std::u16string& phonePath) const {
        return vt::test::HostPathIn(image, phonePath);
    }
    // The file's bytes with the scrambling taken off.
    Bytes ReadPlain(const std::u16string& phonePath) const {
        return vt::test::ReadUnscrambled(Host(phonePath));
    }
    void WritePlain(const std::u16string& phonePath, Bytes bytes) const {
        vt::test::WriteHost(Host(phonePath), vt::test::Scramble(std::move(bytes)));
    }
    // Opens a file as the job's backup file.
    void Open(const std::u16string& phonePath, bool write) {
        // Write mode truncates an existing file, so a test that opens the same path in a loop
        // begins with an empty file each time. Read mode needs the file to exist already, which is
        // why WritePlain comes first.
        job->file = CreateFileW(phonePath.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ, nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
        // In a helper a failed ASSERT ends the helper alone; the calling test records the failure
        // but carries on.
        ASSERT_NE(job->file, INVALID_HANDLE_VALUE);
    }
    void Close() {
        // Closing does not flush the job's write buffer. A test that wants its pending bytes in
        // the file calls FlushWrite first.
        CloseHandle(job->file);
        job->file = nullptr;
    }
    // Opens `plain` as a section of the file at `start`, with the file positioned at its first byte.
    void OpenSectionOf(const std::u16string& path, const Bytes& plain, DWORD start) {
        WritePlain(path, plain);
        Open(path, false);
        ASSERT_TRUE(SetFilePosition(job->file, start));
        job->sectionStart = start;
        // The section runs to the end of the file: 13 bytes opened at 10 give a section of 3.
        // Flags and the section's counters are left as they were, so a test that reuses the job
        // clears what it checks.
        job->sectionLength = DWORD(plain.size()) - start;
        job->sectionFile = job->file;
    }
    DWORD Position() {
        DWORD p = 0;
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // and 0 is returned.
        EXPECT_TRUE(GetFilePosition(job->file, &p));
        return p;
    }

    const std::u16string path = u"\\t.BK1";
};

// Header bytes 4 to 143 of the sample device add up to 1726 = 0x06BE.
Bytes SampleHeader() {
    const Bytes oem = {'T', 0,   'A', 0,   'L', 0,   'M', 0,   'O', 0,   ' ', 0,   'M',
                       0,   'V', 0,   '3', 0,   '1', 0,   '0', 0,   'K', 0,   'A', 0};
    // The fields come to 144 bytes: 16 up to the store figures, 16 of creation time, 8 of mask and
    // zeros, 24 with the ROM bytes, 16 around the firmware number and 64 of OEM text. The first
    // word is that length and the second is the sum of the 140 bytes after it, so changing a
    // sample value means recomputing 0x06BE.
    return Le16(144) + Le16(0x06BE) + Le32(0x01020304) + Le32(0x10) + Le32(0x20) + Le16(2007) + Le16(4) +
           Le16(5) + Le16(20) + Le16(9) + Le16(5) + Le16(30) + Le16(0) + Le32(0x02) + Zeros(4) +
           Bytes{0xAA, 0xBB} + Zeros(22) + Le16(0) + Le16(0) + Le16(150) + Zeros(10) + oem + Zeros(64 - 26);
}

// Thirteen characters and three further bytes make the 16 of a tag. The text has to keep its
// length, as offsets like 16 for the header and 160 for the first section build on it.
const Bytes kFileTag = Ascii("Wce BackupDat") + Bytes{0x00, 0x01, 0x00};
const Bytes kRegistryTag = Ascii("Wce Registry ") + Bytes{0x00, 0x01, 0x00};

// The two database tags share their text and differ in the last byte alone, so a comparison that
// stopped at the text would take one for the other.
TEST(ContainerTags, AreTheSixteenBytesOfTheFormat) {
    const struct {
        const BYTE* tag;
        Bytes bytes;
    } cases[] = {
        {FileTag, kFileTag},
        {FilesTag, Ascii("Wce FilesData") + Bytes{0x00, 0x01, 0x00}},
        {DatabaseTag, Ascii("Wce Database ") + Bytes{0x00, 0x01, 0x00}},
        {EdbDatabaseTag, Ascii("Wce Database ") + Bytes{0x00, 0x01, 0x01}},
        {RegistryTag, kRegistryTag},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes(c.tag, c.tag + 16), c.bytes);
}

// The smallest container: tag 16, header 144, index 16 and trailer 4 make 180 bytes. The trailer
// holds the index's offset, 16 + 144 = 160.
TEST_F(ContainerTest, BackupWithoutSectionsIs180BytesWithTrailer160) {
    job->flags = JF_MODE_BACKUP;
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, {}));
    // Index: length 16, sum of "Data" = 0x44 + 0x61 + 0x74 + 0x61 = 0x17A, no entries; trailer 160.
    const Bytes index = Le16(16) + Le16(0x017A) + Ascii("Data") + Le16(0) + Le16(0) + Le16(0) + Le16(0);
    ASSERT_EQ(SampleHeader().size(), 144u);
    EXPECT_EQ(ReadPlain(path), kFileTag + SampleHeader() + index + Le32(160));
    // The writer also leaves the computed sum in the job's own header, not just in the file.
    EXPECT_EQ(job->header.headerSum, 0x06BE);
}

// The firmware number and the reserved field set here must not reach the file. The number written
// is the device's 150 and the reserved bytes are zero, while the creation time and the mask from
// SetUp survive.
TEST_F(ContainerTest, HeaderKeepsOnlyCreationTimeAndMaskOfTheOldImage) {
    job->header.firmwareNumber = 999;
    job->header.reserved36 = 7;
    job->flags = JF_MODE_BACKUP;
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, {}));
    Bytes plain = ReadPlain(path);
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.begin() + 160), SampleHeader());
}

// Follows one section through to its index entry. The entry takes 8 bytes, the section's start and
// its byte sum, which lengthens the index from 16 to 24. The index's own sum starts at "Data" and
// leaves out the length and the sum itself.
TEST_F(ContainerTest, SectionsAreFramedAndIndexedAsWritten) {
    job->flags = JF_MODE_BACKUP;
    ASSERT_TRUE(vt::test::WriteContainer(
        job.get(), path, {{vt::test::SectionKind::Registry, [](BackupJob* j) {
                               // A pair has a single length for head and tail together: 2 + 1
                               // gives 3. The result of the last PutBlob goes to EndSection, which
                               // closes the section whether that write succeeded or not.
                               return BeginSection(j, RegistryTag) && PutBlob(j, 3, "abc") &&
                                      PutPair(j, 2, "hd", 1, "t") && EndSection(j, PutBlob(j, 0, nullptr));
                           }}}));
    // Section sum: tag 1209, blob 3 + 0x61 + 0x62 + 0x63 = 297, pair 3 + 'h' + 'd' + 't' = 323, end marker 0:
    // 1829 = 0x725.
    const Bytes section = kRegistryTag + Le32(3) + Ascii("abc") + Le32(3) + Ascii("hdt") + Le32(0);
    // Index sum: "Data" 378 + count 1 + registry count 1 + start 160 + sum bytes 0x25 + 0x07 = 584.
    const Bytes index =
        Le16(24) + Le16(584) + Ascii("Data") + Le16(1) + Le16(0) + Le16(0) + Le16(1) + Le32(160) + Le32(1829);
    const Bytes plain = ReadPlain(path);
    // The section is 16 + 4 + 3 + 4 + 3 + 4 = 34 bytes, so the index begins at 160 + 34 = 194, the
    // value in the trailer.
    ASSERT_EQ(plain.size(), 160u + 34 + 24 + 4);
    EXPECT_EQ(Bytes(plain.begin() + 160, plain.end()), section + index + Le32(194));
}

TEST_F(ContainerTest, EmptyBlobIsFourZeroBytes) {
    Open(path, true);
    ASSERT_TRUE(BeginSection(job.get(), RegistryTag));
    // Measured as a difference because the tag already counts 16 bytes.
    const DWORD before = job->bytesDone;
    ASSERT_TRUE(PutBlob(job.get(), 0, nullptr));
    EXPECT_EQ(job->bytesDone - before, 4u);
    // The 20 bytes are still in the write buffer, and without this flush the file would be empty
    // when it is read back.
    ASSERT_TRUE(FlushWrite(job.get(), job->bufferedBytes, job->writeBuffer));
    Close();
    EXPECT_EQ(ReadPlain(path), kRegistryTag + Zeros(4));
}

TEST_F(ContainerTest, PendingBytesAreWrittenBeforeALargeEmission) {
    Open(path, true);
    // 16384 is the write buffer's size. Together with the 100 pending bytes the block cannot fit,
    // so the pending bytes have to go out first to keep the file in order.
    Bytes small(100, 1), large(16384, 2);
    ASSERT_TRUE(EmitBytes(job.get(), 100, small.data()));
    // The second platform write fails: the first one must have been the 100 pending bytes alone.
    sim::faults::FailNth("WriteFile", 2, ERROR_DISK_FULL);
    EXPECT_FALSE(PutBytes(job.get(), 16384, large.data()));
    // The I/O bit names the cause; JF_WRITE_FAILED is added because the call came through
    // PutBytes. EmitBytes alone sets the cause only.
    EXPECT_EQ(job->flags, JF_IO_ERROR | JF_WRITE_FAILED);
    // The pending bytes were counted when they were emitted, and the failed block adds nothing to
    // the count.
    EXPECT_EQ(job->bytesDone, 100u);
    Close();
    EXPECT_EQ(ReadPlain(path), small);
}

TEST_F(ContainerTest, LargeEmissionGoesStraightToTheFileAfterThePendingBytes) {
    Open(path, true);
    Bytes small(100, 1), large(16384, 2);
    ASSERT_TRUE(EmitBytes(job.get(), 100, small.data()));
    ASSERT_TRUE(PutBytes(job.get(), 16384, large.data()));
    EXPECT_EQ(job->bufferedBytes, 0u);
    EXPECT_EQ(GetFileSize(job->file, nullptr), 16484u);
    // The 100 bytes that went through EmitBytes are missing from the sum: section sums are kept by
    // PutBytes, while EmitBytes is the layer below it.
    EXPECT_EQ(job->sectionSum, 2u * 16384);
    Close();
    EXPECT_EQ(ReadPlain(path), small + large);
}

// The boundary of the buffer: 1 + 16383 bytes fill all 16384 places and still cause no write. The
// next byte flushes the full buffer and then stands in it alone.
TEST_F(ContainerTest, BufferFillsToItsExactSizeWithoutAWrite) {
    Open(path, true);
    Bytes one(1, 7), rest(16383, 8);
    ASSERT_TRUE(EmitBytes(job.get(), 1, one.data()));
    ASSERT_TRUE(EmitBytes(job.get(), 16383, rest.data()));
    EXPECT_EQ(job->bufferedBytes, 16384u);
    EXPECT_EQ(GetFileSize(job->file, nullptr), 0u);
    ASSERT_TRUE(EmitBytes(job.get(), 1, one.data()));
    EXPECT_EQ(GetFileSize(job->file, nullptr), 16384u);
    EXPECT_EQ(job->bufferedBytes, 1u);
    // bytesDone counts bytes as they are emitted, the one still in the buffer included, so it can
    // run ahead of the file's size.
    EXPECT_EQ(job->bytesDone, 16385u);
    Close();
}

// A cancel is noticed at the start of the next emission. The refused bytes enter neither the count
// nor the sum, so both still describe what was accepted: the 16-byte tag and 3 bytes, 19 in all.
TEST_F(ContainerTest, CancelBetweenEmissionsKeepsTheEarlierBytesOnly) {
    Open(path, true);
    ASSERT_TRUE(BeginSection(job.get(), RegistryTag));
    ASSERT_TRUE(PutBytes(job.get(), 3, "abc"));
    StoreShared(job->cancelRequested, 1);
    EXPECT_FALSE(PutBytes(job.get(), 2, "de"));
    EXPECT_EQ(job->flags, JF_CANCELLED | JF_WRITE_FAILED);
    EXPECT_EQ(job->bytesDone, 19u);
    EXPECT_EQ(job->sectionBytes, 19u);
    EXPECT_EQ(job->sectionSum, 1209u + 0x61 + 0x62 + 0x63);
    // FlushWrite does not look at the cancel request, so the accepted bytes can still be written
    // out and compared.
    ASSERT_TRUE(FlushWrite(job.get(), job->bufferedBytes, job->writeBuffer));
    Close();
    EXPECT_EQ(ReadPlain(path), kRegistryTag + Ascii("abc"));
}

// A block as large as the buffer goes straight to the file and needs an allocated block to be
// scrambled in. When that allocation fails, the writer reports JF_IO_ERROR and not JF_NO_MEMORY,
// and nothing reaches the file.
TEST_F(ContainerTest, ScrambleBlockThatCannotBeAllocatedIsAnIoError) {
    Open(path, true);
    Bytes large(16384, 2);
    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(EmitBytes(job.get(), 16384, large.data()));
    EXPECT_EQ(job->flags, JF_IO_ERROR);
    EXPECT_EQ(GetFileSize(job->file, nullptr), 0u);
    Close();
}

// The index has room for 4000 entries. The limit is enforced when a section is opened, before its
// tag is written, so no section can end up in the file without an entry.
TEST_F(ContainerTest, SectionsBeyondTheFourThousandthAreRefused) {
    Open(path, true);
    for (int i = 0; i < 4000; i++)
        ASSERT_TRUE(EndSection(job.get(), BeginSection(job.get(), FilesTag)));
    EXPECT_FALSE(BeginSection(job.get(), FilesTag));
    EXPECT_EQ(job->flags, JF_TOO_MANY_SECTIONS);
    EXPECT_EQ(job->index.count, 4000);
    // Each section is a bare tag of 16 bytes and no header was written here, so the last one
    // starts at 3999 * 16 = 63984.
    EXPECT_EQ(job->index.entry[3999].start, 3999u * 16);
    Close();
}

// Without an index to fill, the limit of 4000 sections does not apply to a count-only pass: 4001
// go through.
TEST_F(ContainerTest, SizeOnlyPassCountsEverySectionButIndexesNone) {
    job->flags = JF_SIZE_ONLY;
    auto sections = [](BackupJob* j) {
        for (int i = 0; i < 4001; i++)
            if (!EndSection(j, BeginSection(j, FilesTag) && PutBlob(j, 0, nullptr))) return 0;
        return 1;
    };
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, {{vt::test::SectionKind::Files, sections}}));
    // Header part 160, a 16-byte tag and a 4-byte end marker for each section, an index without
    // entries 16, trailer 4. The 8 bytes that each entry takes in a real backup are not in this
    // figure.
    EXPECT_EQ(job->bytesDone, 160u + 4001u * 20 + 16 + 4);
    EXPECT_EQ(job->index.count, 0);
    EXPECT_FALSE(std::filesystem::exists(Host(path)));
}

// Every offset of the file is a 32-bit word: 0xFFFFFFFF bytes is the largest backup. A backup stops
// before the byte that would pass it, writing and counting nothing of what it refused; a count-only pass
// stops counting there instead, so that its figure never wraps to a small one.
TEST_F(ContainerTest, NothingPassesTheLargestSizeThirtyTwoBitOffsetsAddress) {
    const DWORD last = 0xFFFFFFFFu;
    const Bytes head(22, 3), bytes(16384, 4);
    struct Case {
        const char* what;
        DWORD mode;
        DWORD before; // bytesDone when the write comes
        std::function<int(BackupJob*)> write;
        bool ok;
        DWORD after; // bytesDone afterwards
        DWORD flags;
        DWORD written; // bytes in the file
    } cases[] = {
        {"bytes that end at the largest size", JF_MODE_BACKUP, last - 10,
         [&](BackupJob* j) { return EmitBytes(j, 10, bytes.data()); }, true, last, 0, 10},
        {"one byte more", JF_MODE_BACKUP, last - 10,
         [&](BackupJob* j) { return EmitBytes(j, 11, bytes.data()); }, false, last - 10, JF_NO_SPACE, 0},
        {"a block that would go straight to the file", JF_MODE_BACKUP, last - 16383,
         [&](BackupJob* j) { return EmitBytes(j, 16384, bytes.data()); }, false, last - 16383, JF_NO_SPACE,
         0},
        {"section bytes", JF_MODE_BACKUP, last - 10,
         [&](BackupJob* j) { return PutBytes(j, 11, bytes.data()); }, false, last - 10,
         JF_NO_SPACE | JF_WRITE_FAILED, 0},
        {"a pair whose tail ends at the largest size", JF_MODE_BACKUP, 1000,
         [&](BackupJob* j) { return PutPair(j, 22, head.data(), last - 1000 - 26, nullptr); }, true, 1026, 0,
         26},
        {"a pair whose tail would end one byte later, refused before its length", JF_MODE_BACKUP, 1000,
         [&](BackupJob* j) { return PutPair(j, 22, head.data(), last - 1000 - 25, nullptr); }, false, 1000,
         JF_NO_SPACE | JF_WRITE_FAILED, 0},
        {"a pair whose length would wrap", JF_MODE_BACKUP, 160,
         [&](BackupJob* j) { return PutPair(j, 22, head.data(), 0xFFFFFFF0u, nullptr); }, false, 160,
         JF_NO_SPACE | JF_WRITE_FAILED, 0},
        {"counting only, one byte more", JF_MODE_SIZE_PASS, last - 10,
         [&](BackupJob* j) { return EmitBytes(j, 11, bytes.data()); }, true, last, JF_MODE_SIZE_PASS, 0},
        {"counting only, a pair that does not fit and its tail", JF_MODE_SIZE_PASS, last - 100,
         [&](BackupJob* j) {
             // A pair given no tail writes its length and head, here 4 + 22 = 26 bytes, and leaves
             // the tail to later PutBytes calls. Its limit check covers the tail too, so a pair
             // that cannot be completed is refused before its length is written. With a tail of
             // 0xFFFFFFF0 the 32-bit length would wrap to 6.
             return PutPair(j, 22, head.data(), 16384, nullptr) && PutBytes(j, 16384, bytes.data()) &&
                    EmitBytes(j, 1, bytes.data());
         },
         true, last, JF_MODE_SIZE_PASS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        job->flags = c.mode;
        // Has to come before the file is opened and the count is set, because it clears job->file
        // and bytesDone. It leaves the flags alone, so the mode set above stays.
        ResetTransfer(job.get());
        const bool sizeOnly = c.mode & JF_SIZE_ONLY;
        if (sizeOnly) {
            job->file = INVALID_HANDLE_VALUE;
        } else {
            Open(path, true);
        }
        // Only the counter is moved close to the limit; the file stays empty, which is why
        // c.written is a handful of bytes.
        job->bytesDone = c.before;
        EXPECT_EQ(c.write(job.get()) != 0, c.ok);
        EXPECT_EQ(job->bytesDone, c.after);
        EXPECT_EQ(job->flags, c.flags) << std::hex << job->flags;
        if (sizeOnly) continue;
        // Accepted bytes may still be in the buffer, and GetFileSize would not see them.
        if (job->bufferedBytes) {
            ASSERT_TRUE(FlushWrite(job.get(), job->bufferedBytes, job->writeBuffer));
        }
        EXPECT_EQ(GetFileSize(job->file, nullptr), c.written);
        Close();
    }
}

// Opening a second section, or closing when none is open, fails without setting a flag.
TEST_F(ContainerTest, SectionOpenAndCloseRules) {
    Open(path, true);
    EXPECT_EQ(EndSection(job.get(), 1), 0); // none open
    ASSERT_TRUE(BeginSection(job.get(), DatabaseTag));
    EXPECT_FALSE(BeginSection(job.get(), DatabaseTag)); // one open already
    ASSERT_TRUE(PutBytes(job.get(), 1, "x"));
    // A failed section still gets its entry, with the sum of what it wrote.
    EXPECT_EQ(EndSection(job.get(), 0), 0);
    EXPECT_EQ(job->index.count, 1);
    EXPECT_EQ(job->index.entry[0].sum, SumBytes(DatabaseTag, 16) + 'x');
    EXPECT_EQ(job->flags, 0u);
    Close();
}

// One files section was written, so the count is 1 while the kind counts now add up to 3.
// WriteIndex checks this before it emits anything, hence the unchanged bytesDone.
TEST_F(ContainerTest, IndexWithCountsThatDoNotAddUpIsNotWritten) {
    Open(path, true);
    ASSERT_TRUE(EndSection(job.get(), BeginSection(job.get(), FilesTag)));
    job->index.registrySections = 2;
    const DWORD before = job->bytesDone;
    EXPECT_FALSE(WriteIndex(job.get(), &job->index));
    EXPECT_EQ(job->flags, JF_INCONSISTENT);
    EXPECT_EQ(job->bytesDone, before);
    Close();
}

// ---- Reading -----------------------------------------------------------------------------------------

Bytes EmptyBackup() {
    // The same 180 bytes as the writer test expects, put together here so that the reader is
    // tested without depending on the writer.
    return kFileTag + SampleHeader() + Le16(16) + Le16(0x017A) + Ascii("Data") + Zeros(8) + Le32(160);
}

TEST_F(ContainerTest, EmptyBackupVerifiesAndLoadsAnEmptyIndex) {
    WritePlain(path, EmptyBackup());
    Open(path, false);
    ASSERT_TRUE(VerifyHeader(job.get()));
    EXPECT_EQ(job->header.categoryMask, 0x02u);
    EXPECT_EQ(job->header.createdAt.wYear, 2007);
    SectionIndex* index = LoadIndex(job.get());
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->count, 0);
    // The slot behind the last entry serves as an end mark: a section's end is the start of the
    // next entry, also for the last section.
    EXPECT_EQ(index->entry[0].start, 160u); // the trailer, the end of the (absent) last section
    EXPECT_EQ(job->flags, 0u);
    Close();
}

// Each case changes one byte. A wrong tag means the data is not known at all; a wrong length or
// sum behind a good tag means a damaged backup. Offsets 20 and 159 are the two ends of the range
// that the sum covers.
TEST_F(ContainerTest, DamagedHeaderOrTagIsRefused) {
    const struct {
        size_t offset;
        BYTE value;
        JobFlags bit;
    } cases[] = {
        {0, 'w', JF_UNKNOWN_DATA},    // file tag
        {15, 0x01, JF_UNKNOWN_DATA},  // file tag's last byte
        {16, 145, JF_CORRUPT},        // header length
        {18, 0xBF, JF_CORRUPT},       // header sum
        {16 + 4, 0x05, JF_CORRUPT},   // a byte covered by the sum
        {16 + 143, 0x01, JF_CORRUPT}, // the last byte covered by the sum
    };
    for (const auto& c : cases) {
        Bytes file = EmptyBackup();
        file[c.offset] = c.value;
        WritePlain(path, file);
        job->flags = 0;
        Open(path, false);
        EXPECT_FALSE(VerifyHeader(job.get())) << c.offset;
        EXPECT_EQ(job->flags, c.bit) << c.offset;
        Close();
    }
}

// A firmware difference of up to 100 in either direction fits; the ROM word and the OEM string
// have to match exactly. A mode with JF_ANY_DEVICE lets VerifyHeader succeed on another device,
// but JF_OTHER_DEVICE is set all the same, so the caller can still tell.
TEST_F(ContainerTest, IdentityAndFirmwareDecideWhetherABackupFitsThisDevice) {
    const struct {
        WORD deviceFirmware;
        WORD romWord1;
        const char16_t* oem;
        bool fits;
    } cases[] = {
        {250, 0, u"TALMO MV310KA", true},  // difference 100
        {50, 0, u"TALMO MV310KA", true},   // difference 100 the other way
        {251, 0, u"TALMO MV310KA", false}, // difference 101
        {150, 1, u"TALMO MV310KA", false}, // ROM word
        {150, 0, u"TALMO MV310Ka", false}, // OEM string, compared with case
        {150, 0, u"TALMO MV310KAX", false},
    };
    WritePlain(path, EmptyBackup()); // made with firmware 150
    for (const auto& c : cases) {
        for (JobFlags mode : {JF_MODE_VERIFY, JF_MODE_PROBE}) {
            job->device.firmwareNumber = c.deviceFirmware;
            job->device.romWord1 = c.romWord1;
            // The copy below brings no terminator, so the cleared buffer provides it and also
            // removes the text of the earlier case.
            memset(job->device.oemInfo, 0, sizeof job->device.oemInfo);
            memcpy(job->device.oemInfo, c.oem, 2 * std::char_traits<char16_t>::length(c.oem));
            job->flags = mode;
            Open(path, false);
            const bool anyDevice = mode & JF_ANY_DEVICE;
            EXPECT_EQ(VerifyHeader(job.get()) != 0, c.fits || anyDevice) << c.deviceFirmware;
            EXPECT_EQ(job->flags, mode | (c.fits ? 0 : JF_OTHER_DEVICE)) << c.deviceFirmware;
            Close();
        }
    }
}

// The progress of a backup reads bytesDone against expectedBytes, which starts as the size calculation's
// figure: that leaves out the index entries, and the tree may have changed since. The count never passes
// the total, ends at it, and the total ends as the file's size; a verification's count ends at the file's
// size too. The file's bytes do not depend on the total.
TEST_F(ContainerTest, CountsOfBackupAndVerificationNeverPassTheirTotalAndEndAtTheFilesSize) {
    const std::vector<BYTE> payload(700, 0x5A);
    std::vector<std::pair<DWORD, DWORD>> seen; // (bytesDone, expectedBytes) after each section
    DWORD total = 0;
    // Builds new writers for every run. They refer to total and seen, so a value set just before a
    // run is the one that run uses; i is captured by value because the loop variable is gone by
    // the time a writer is called.
    auto sections = [&] {
        std::vector<vt::test::SectionWriter> writers;
        for (int i = 0; i < 3; i++) {
            writers.push_back({vt::test::SectionKind::Registry, [&, i](BackupJob* j) {
                                   // The total is set after the header, as the job sets it before.
                                   if (i == 0) StoreShared(j->expectedBytes, total);
                                   const int ok =
                                       BeginSection(j, RegistryTag) &&
                                       EndSection(j, PutBlob(j, DWORD(payload.size()), payload.data()));
                                   seen.emplace_back(LoadShared(j->bytesDone), LoadShared(j->expectedBytes));
                                   return ok;
                               }});
        }
        return writers;
    };
    job->flags = JF_SIZE_ONLY;
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, sections()));
    const DWORD figure = job->bytesDone;
    // Each of the three sections is 16 + 4 + 700 = 720 bytes, so the figure is 160 + 2160 + 16 + 4
    // = 2340. Three index entries of 8 bytes bring the file to 2364.
    const DWORD fileSize = figure + 3 * 8;
    EXPECT_EQ(job->expectedBytes, 0u) << "a count-only pass has no total";

    job->flags = JF_MODE_BACKUP;
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, sections()));
    const Bytes written = ReadPlain(path);
    ASSERT_EQ(written.size(), fileSize);
    struct Case {
        const char* what;
        DWORD total;
    };
    const Case cases[] = {
        {"the size calculation's figure", figure},
        {"a figure from before the tree grew", 200},
        {"a figure from before the tree shrank", fileSize + 5000},
        {"no total", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        total = c.total;
        seen.clear();
        ASSERT_TRUE(vt::test::WriteContainer(job.get(), path, sections()));
        EXPECT_TRUE(ReadPlain(path) == written) << "the total changes no byte";
        ASSERT_EQ(seen.size(), 3u);
        for (const auto& [done, expected] : seen) {
            if (c.total != 0) {
                EXPECT_LE(done, expected);
            }
        }
        EXPECT_EQ(job->bytesDone, fileSize);
        EXPECT_EQ(job->expectedBytes, c.total ? fileSize : 0u);
    }

    job->flags = JF_SIZE_ONLY;
    const auto read = vt::test::ReadContainer(job.get(), path, [](BackupJob* j, const BYTE*) {
        BYTE* blob = nullptr;
        DWORD length = 0;
        const int ok = GetBlob(j, &length, &blob);
        // Freed on failure as well; LocalFree accepts a null pointer, so a blob that was never
        // allocated does no harm.
        LocalFree(blob);
        return ok;
    });
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(job->expectedBytes, fileSize);
    // The trailer is needed first, to find the index, and is read again behind it. Counting it
    // both times would put the result 4 bytes above the file's size.
    EXPECT_EQ(job->bytesDone, fileSize) << "the trailer counts once";
}

TEST_F(ContainerTest, TrailerAtOrBeyondItsOwnPositionIsCorrupt) {
    for (DWORD trailer : {176u, 177u, 0xFFFFFFFFu}) {
        Bytes file = EmptyBackup();
        // Drops the original trailer, so the new one stands at offset 176. An index has to begin
        // before its trailer, which makes 176 itself the first bad value.
        file.resize(176);
        file = file + Le32(trailer);
        WritePlain(path, file);
        job->flags = 0;
        ResetTransfer(job.get());
        Open(path, false);
        EXPECT_EQ(LoadIndex(job.get()), nullptr);
        EXPECT_EQ(job->flags, JF_CORRUPT);
        EXPECT_EQ(job->bytesDone, 4u); // only the trailer was read
        Close();
    }
}

// The largest index is 16 + 4000 * 8 = 32016 bytes. Its size is taken from the distance between
// the trailer's value and the trailer's own position, so one byte more is refused before anything
// but the trailer is read.
TEST_F(ContainerTest, IndexLongerThanItsLargestSizeIsRefusedUnread) {
    for (DWORD length : {32016u, 32017u}) {
        WritePlain(path, kFileTag + SampleHeader() + Zeros(length) + Le32(160));
        job->flags = 0;
        ResetTransfer(job.get());
        Open(path, false);
        EXPECT_EQ(LoadIndex(job.get()), nullptr);
        if (length == 32016) {
            // The index is all zeros, so its length field says 0 where 32016 bytes lie.
            EXPECT_EQ(job->flags, JF_CORRUPT);     // read, then found wanting
            EXPECT_EQ(job->bytesDone, 4u + 32016); // the trailer behind it counted once
        } else {
            EXPECT_EQ(job->flags, JF_NO_MEMORY);
            EXPECT_EQ(job->bytesDone, 4u);
        }
        Close();
    }
}

TEST_F(ContainerTest, DamagedIndexIsCorrupt) {
    // One registry section of a bare tag at 160; index at 176.
    auto build = [](WORD length, WORD count, WORD registry, const char* mark, int sumDelta, DWORD start) {
        Bytes body =
            Ascii(mark) + Le16(count) + Le16(0) + Le16(0) + Le16(registry) + Le32(start) + Le32(1209);
        DWORD sum = 0;
        for (BYTE b : body)
            sum += b;
        return kFileTag + SampleHeader() + kRegistryTag + Le16(length) + Le16(WORD(sum + sumDelta)) + body +
               Le32(176);
    };
    const struct {
        const char* what;
        Bytes file;
        bool sound;
    } cases[] = {
        // clang-format off
        {"sound",                   build(24, 1, 1, "Data", 0, 160), true},
        {"index length",            build(16, 1, 1, "Data", 0, 160), false},
        {"count",                   build(24, 2, 2, "Data", 0, 160), false},
        {"sum",                     build(24, 1, 1, "Data", 1, 160), false},
        {"mark",                    build(24, 1, 1, "data", 0, 160), false},
        {"kind counts",             build(24, 1, 0, "Data", 0, 160), false},
        {"entry inside the header", build(24, 1, 1, "Data", 0, 159), false},
        {"entry beyond the index",  build(24, 1, 1, "Data", 0, 177), false},
        // clang-format on
    };
    for (const auto& c : cases) {
        WritePlain(path, c.file);
        job->flags = 0;
        Open(path, false);
        SectionIndex* index = LoadIndex(job.get());
        EXPECT_EQ(index != nullptr, c.sound) << c.what;
        EXPECT_EQ(job->flags, c.sound ? 0 : JF_CORRUPT) << c.what;
        if (index) {
            EXPECT_EQ(index->entry[1].start, 176u) << "the trailer lands behind the last entry";
        }
        Close();
    }
}

// The section has 3 bytes and 4 are asked for. The request is refused as a whole, with no partial
// read, so the same section can still be read with a length that fits.
TEST_F(ContainerTest, ReadPastTheSectionEndLeavesThePositionAlone) {
    OpenSectionOf(path, Zeros(10) + Ascii("abc"), 10);
    BYTE buffer[4];
    EXPECT_FALSE(GetBytes(job.get(), 4, buffer));
    EXPECT_EQ(job->flags, JF_SECTION_READ);
    EXPECT_EQ(Position(), 10u);
    EXPECT_EQ(job->sectionBytes, 0u);
    job->flags = 0;
    ASSERT_TRUE(GetBytes(job.get(), 3, buffer));
    EXPECT_EQ(job->sectionSum, 0x61u + 0x62 + 0x63);
    EXPECT_EQ(job->sectionBytes, 3u);
    Close();
}

TEST_F(ContainerTest, SumsCoverEveryByteOfLongBlocks) {
    // 1000 bytes of 0xFF and 3 of 0x01: 255 * 1000 + 3, in a single call each way.
    const Bytes block = Bytes(1000, 0xFF) + Bytes(3, 0x01);
    OpenSectionOf(path, block, 0);
    Bytes buffer(block.size());
    ASSERT_TRUE(GetBytes(job.get(), DWORD(buffer.size()), buffer.data()));
    EXPECT_EQ(job->sectionSum, 255003u);
    EXPECT_EQ(buffer, block);
    Close();
    ResetTransfer(job.get());
    // ResetTransfer has cleared the sum and the file. No file is needed, since 1003 bytes stay in
    // the write buffer.
    EXPECT_TRUE(PutBytes(job.get(), DWORD(block.size()), block.data()));
    EXPECT_EQ(job->sectionSum, 255003u);
}

TEST(ContainerSums, CoverEveryByteWhateverTheLengthAndStart) {
    // All 0xFF fills every partial sum to its largest; lengths around the loops' groups of 64 and 128 bytes
    // and blocks of 4096 bytes and starts off the usual alignment, so that the bytes before the loops'
    // first aligned group are some, none, or all of them. Unscrambling gives the sum of the plain bytes,
    // and so does scrambling them into another block.
    for (const BYTE fill : {BYTE(0xFF), BYTE(0x00), BYTE(0x5A)}) {
        for (const size_t length : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(255), size_t(4095),
                                    size_t(4096), size_t(4097), size_t(65536), size_t(69633), size_t(127),
                                    size_t(128), size_t(129), size_t(191), size_t(192)}) {
            for (const size_t start : {size_t(0), size_t(3), size_t(17), size_t(31)}) {
                SCOPED_TRACE(testing::Message()
                             << "fill " << int(fill) << ", " << length << " bytes at +" << start);
                Bytes plain(start + length, 0);
                for (size_t i = 0; i < length; i++)
                    plain[start + i] = fill != 0x5A ? fill : BYTE(i * 7 % 251);
                DWORD expected = 0;
                for (size_t i = 0; i < length; i++)
                    expected += plain[start + i];
                EXPECT_EQ(SumBytes(plain.data() + start, DWORD(length)), expected);
                // One spare byte behind the block stays zero unless the copying loop runs too far.
                Bytes copy(start + length + 1, 0);
                EXPECT_EQ(ScrambleCopyAndSum(copy.data() + start, plain.data() + start, DWORD(length)),
                          expected);
                // The whole vector is scrambled, the zeros before start included, so those bytes
                // become SCRAMBLE_BYTE. The last check relies on this to show that unscrambling
                // did not reach back before its start.
                Bytes scrambled = vt::test::Scramble(plain);
                EXPECT_EQ(Bytes(copy.begin() + long(start), copy.end() - 1),
                          Bytes(scrambled.begin() + long(start), scrambled.end()));
                EXPECT_EQ(copy.back(), 0) << "written past the block";
                // Works in place, so the comparison with the scrambled copy has to come before it.
                EXPECT_EQ(UnscrambleAndSum(scrambled.data() + start, DWORD(length)), expected);
                // Plain where asked, untouched before.
                EXPECT_EQ(Bytes(scrambled.begin() + long(start), scrambled.end()),
                          Bytes(plain.begin() + long(start), plain.end()));
                EXPECT_EQ(Bytes(scrambled.begin(), scrambled.begin() + long(start)),
                          Bytes(start, SCRAMBLE_BYTE));
            }
        }
    }
}

// A missing buffer or section is a misuse by the caller and not a damaged file, so the flag is
// JF_INCONSISTENT alone, without JF_SECTION_READ.
TEST_F(ContainerTest, ReadWithoutSectionOrBufferIsInconsistent) {
    OpenSectionOf(path, Ascii("abcd"), 0);
    EXPECT_FALSE(GetBytes(job.get(), 4, nullptr));
    EXPECT_EQ(job->flags, JF_INCONSISTENT);
    job->flags = 0;
    job->sectionFile = nullptr;
    BYTE buffer[4];
    EXPECT_FALSE(GetBytes(job.get(), 4, buffer));
    EXPECT_EQ(job->flags, JF_INCONSISTENT);
    Close();
}

// The request is seen before anything is read, so the count stays 0. JF_SECTION_READ accompanies
// JF_CANCELLED, as JF_WRITE_FAILED does on the writing side.
TEST_F(ContainerTest, CancelStopsTheNextRead) {
    OpenSectionOf(path, Ascii("abcd"), 0);
    StoreShared(job->cancelRequested, 1);
    BYTE buffer[4];
    EXPECT_FALSE(GetBytes(job.get(), 4, buffer));
    EXPECT_EQ(job->flags, JF_CANCELLED | JF_SECTION_READ);
    EXPECT_EQ(job->bytesDone, 0u);
    Close();
}

TEST_F(ContainerTest, BlobAndPairAreReadIntoBlocksOfTheirExactSize) {
    OpenSectionOf(path, Le32(3) + Ascii("abc") + Le32(5) + Ascii("hdtai") + Le32(0), 0);
    DWORD length = 0;
    BYTE* block = nullptr;
    ASSERT_TRUE(GetBlob(job.get(), &length, &block));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 3u);
    // No room is added for a terminator, so text in a blob must be handled by its length.
    EXPECT_EQ(LocalSize(block), 3u);
    EXPECT_EQ(memcmp(block, "abc", 3), 0);
    LocalFree(block);
    BYTE head[2];
    DWORD tailLen = 0;
    BYTE* tail = nullptr;
    // The stored length of 5 covers head and tail. The caller's 2 head bytes go into its own
    // buffer and the other 3 into a new block that the caller frees.
    ASSERT_TRUE(GetPair(job.get(), 2, head, &tailLen, &tail));
    EXPECT_EQ(memcmp(head, "hd", 2), 0);
    ASSERT_EQ(tailLen, 3u);
    EXPECT_EQ(memcmp(tail, "tai", 3), 0);
    LocalFree(tail);
    ASSERT_TRUE(GetBlob(job.get(), &length, &block)); // the end marker
    EXPECT_EQ(length, 0u);
    // An empty blob succeeds with a null block. That also replaces the pointer freed above, so the
    // caller has nothing to free here.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(job->sectionBytes, 4u + 3 + 4 + 5 + 4);
    Close();
}

TEST_F(ContainerTest, LengthClaimBeyondTheSectionIsRefusedBeforeAllocating) {
    // Were anything allocated, the injected failure would show as JF_NO_MEMORY.
    for (DWORD claim : {5u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        OpenSectionOf(path, Le32(claim) + Ascii("abcd"), 0);
        job->flags = 0;
        sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
        DWORD length = 0;
        BYTE* block = nullptr;
        EXPECT_FALSE(GetBlob(job.get(), &length, &block));
        EXPECT_EQ(job->flags, JF_SECTION_READ) << claim;
        EXPECT_EQ(block, nullptr);
        Close();
        // When the claim is refused in time, the injected failure is never used up and would
        // otherwise stay armed.
        sim::faults::Clear();

        OpenSectionOf(path, Le32(claim) + Ascii("abcd"), 0);
        job->flags = 0;
        sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
        BYTE head[1];
        DWORD tailLen = 0;
        BYTE* tail = nullptr;
        // With a head of 0 bytes the entire claim is the tail's length, so the pair meets the same
        // limit as the blob.
        EXPECT_FALSE(GetPair(job.get(), 0, head, &tailLen, &tail));
        EXPECT_EQ(job->flags, JF_SECTION_READ) << claim;
        Close();
        sim::faults::Clear();
    }
}

TEST_F(ContainerTest, BlockThatCannotBeAllocatedIsOutOfMemory) {
    // Here the claim of 4 fits the section exactly, so the reader gets past the length check and
    // as far as the allocation.
    OpenSectionOf(path, Le32(4) + Ascii("abcd"), 0);
    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    DWORD length = 0;
    BYTE* block = nullptr;
    EXPECT_FALSE(GetBlob(job.get(), &length, &block));
    EXPECT_EQ(job->flags, JF_NO_MEMORY);
    Close();
}

// A pair of 1 byte cannot fill a head of 2. The reader sets the tail length to 0, replacing the
// caller's 7, and leaves the flags clear, so the caller has to go by the result.
TEST_F(ContainerTest, PairShorterThanItsHeadFailsWithoutABit) {
    OpenSectionOf(path, Le32(1) + Ascii("abcd"), 0);
    BYTE head[2];
    DWORD tailLen = 7;
    EXPECT_FALSE(GetPair(job.get(), 2, head, &tailLen, nullptr));
    EXPECT_EQ(tailLen, 0u);
    EXPECT_EQ(job->flags, 0u);
    Close();
}

TEST_F(ContainerTest, HarnessReadsBackEverySectionAndFindsAFlippedByte) {
    job->flags = JF_MODE_BACKUP;
    auto blobs = [](BackupJob* j) {
        return EndSection(j, BeginSection(j, FilesTag) && PutBlob(j, 3, "abc") && PutBlob(j, 0, nullptr));
    };
    ASSERT_TRUE(vt::test::WriteContainer(
        job.get(), path, {{vt::test::SectionKind::Files, blobs}, {vt::test::SectionKind::Files, blobs}}));
    auto step = [](BackupJob* j, const BYTE*) {
        DWORD n;
        do {
            // The content is not asked for, only the length, which is enough to find the end
            // marker. Damage in the content shows in the section's sum.
            if (!GetBlob(j, &n, nullptr)) return 0;
        } while (n != 0);
        return 1;
    };
    job->flags = JF_MODE_VERIFY;
    auto read = vt::test::ReadContainer(job.get(), path, step);
    EXPECT_TRUE(read.ok) << read.why;
    EXPECT_EQ(read.sectionsRead, 2);

    Bytes plain = ReadPlain(path);
    // The first section takes 16 + 4 + 3 + 4 = 27 bytes. Past it, the second one's tag and its
    // blob length, index 1 is the 'b' of "abc", which becomes 'c' and raises the sum by one.
    // Sections are numbered from 0, so the failing one is 1.
    plain[160 + 27 + 16 + 4 + 1] ^= 1; // a payload byte of the second section
    WritePlain(path, plain);
    job->flags = JF_MODE_VERIFY;
    read = vt::test::ReadContainer(job.get(), path, step);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failedSection, 1);
}

TEST(WorkArea, IsOneZeroFilledBlockSplitIntoItsThreeBuffers) {
    BackupJob job{};
    ASSERT_TRUE(CreateWorkArea(&job));
    // 65536 for the copy buffer, 16384 for the write buffer and 4096 for the warning text. The
    // last two start at 65536 and 65536 + 16384 = 81920, and one FreeWorkArea releases all three.
    EXPECT_EQ(LocalSize(job.workArea), 86016u);
    EXPECT_EQ(job.copyBufferSize, 65536u);
    EXPECT_EQ(job.writeBufferSize, 16384u);
    EXPECT_EQ(job.writeBuffer, (BYTE*)job.workArea + 65536);
    EXPECT_EQ((BYTE*)job.warningText, (BYTE*)job.workArea + 81920);
    FreeWorkArea(&job);
    EXPECT_EQ(job.workArea, nullptr);

    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CreateWorkArea(&job));
    // After a failed creation the job must not keep a pointer into the block freed above.
    EXPECT_EQ(job.warningText, nullptr);
    sim::faults::Clear();
}

// Shows what a caller can rely on between two transfers. Handles, counters and section state are
// cleared; a cancel request, the flags, the header, the index and the base path remain. A cancel
// is therefore not lost when a new transfer starts, and old flags have to be cleared separately.
TEST(ResetTransfer, ZeroesTheTransferBlockOnly) {
    BackupJob job{};
    job.file = INVALID_HANDLE_VALUE;
    job.bytesDone = job.expectedBytes = job.progressShift = job.bufferedBytes = 5;
    job.sectionFile = INVALID_HANDLE_VALUE;
    job.sectionStart = job.sectionLength = job.sectionBytes = job.sectionSum = 5;
    job.cancelRequested = 1;
    job.flags = JF_WARNINGS;
    job.header.categoryMask = 3;
    job.index.count = 2;
    job.basePath[0] = u'x';
    ResetTransfer(&job);
    EXPECT_EQ(job.file, nullptr);
    EXPECT_EQ(job.sectionFile, nullptr);
    for (DWORD w : {job.bytesDone, job.expectedBytes, job.progressShift, job.bufferedBytes, job.sectionStart,
                    job.sectionLength, job.sectionBytes, job.sectionSum})
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(job.cancelRequested, 1u);
    EXPECT_EQ(job.flags, JF_WARNINGS);
    EXPECT_EQ(job.header.categoryMask, 3u);
    EXPECT_EQ(job.index.count, 2);
    EXPECT_EQ(job.basePath[0], u'x');
}

} // namespace
