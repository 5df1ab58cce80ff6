// Helpers of the file section tests: files made and read through the platform calls, an independent
// reading of a backup's file sections from its host bytes, and a listing of a device tree.
#pragma once

#include "engine/job.h"
#include "platform/files.h"
#include "sections/files/files_section.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace filetest {

inline const std::u16string kBackup = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\t.BK1";

// The process-wide category paths, which tests point elsewhere, as they were when this was made; put back
// when it goes.
class KeptCategoryPaths {
  public:
    KeptCategoryPaths() { memcpy(saved_, CategoryPaths, sizeof saved_); }
    ~KeptCategoryPaths() { memcpy(CategoryPaths, saved_, sizeof saved_); }
    KeptCategoryPaths(const KeptCategoryPaths&) = delete;
    KeptCategoryPaths& operator=(const KeptCategoryPaths&) = delete;

  private:
    CategoryPath saved_[CATEGORY_COUNT][CATEGORY_ROWS];
};

// A fresh image and job for each test, the category paths put back after it.
class FileSectionTest : public vt::test::ImageJobTest {
  private:
    KeptCategoryPaths keptPaths_;
};

// A file with these bytes (created or replaced), then its attributes and, when given, its last-write
// time. Fails the test when a call fails.
inline void PutFile(const std::u16string& path, const std::string& bytes,
                    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE, uint64_t lastWrite = 0) {
    vt::test::PutPhoneFile(path, bytes, attributes, lastWrite);
}
void MakeDir(const std::u16string& path);
// Contents of a phone file; "<missing>" when it cannot be opened.
inline std::string GetFile(const std::u16string& path) {
    return vt::test::ReadPhoneFile(path);
}

// A file section as the format describes it, read without the code under test.
struct Record {
    uint32_t attributes = 0, size = 0, timeLow = 0, timeHigh = 0, oid = 0;
    std::u16string name;
    std::string contents;
};
struct Block {
    std::u16string path;
    std::vector<Record> records;
};
struct Parsed {
    bool ok = false;
    std::string why;
    std::vector<Block> blocks;    // file sections in file order
    std::vector<uint32_t> starts; // every section's offset
    uint16_t fileSections = 0;
};
Parsed ParseContainer(const std::vector<uint8_t>& plain);

// Every entry below a folder ("" = the root), by path, through FindFirstFileW: attributes, size, last-write
// time and a hash of the contents (files only). Mounted volumes are not entered.
struct Node {
    DWORD attributes = 0;
    uint64_t size = 0;
    uint64_t lastWrite = 0;
    uint64_t hash = 0;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::u16string, Node>;
Tree ListTree(const std::u16string& folder);
std::string Describe(const Tree& tree);
// Differences between two listings, for test messages (empty when equal).
std::string Diff(const Tree& expected, const Tree& actual);

// Section writers and restore steps for the harness.
vt::test::SectionWriter FileSections();
int RestoreFiles(BackupJob* job, const BYTE tag[16]);

// A DirectoryRecord blob for a path (with its NUL unit) and an entry count.
void DirectoryBlob(std::vector<uint8_t>& out, const std::u16string& path, uint32_t count);
// A FileRecord: total, head, name, then the contents.
void FileRecordBytes(std::vector<uint8_t>& out, uint32_t attributes, const std::u16string& name,
                     const std::string& contents, uint64_t lastWrite = 0x01C8000000000000ull);

} // namespace filetest
