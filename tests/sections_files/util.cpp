/*
 * Supports tests of file sections from two sides. One side works on bytes: a container is decoded
 * by offset, without going through DoRestoreFile, and the byte builders lay out directory and file
 * records in the layout that decoder expects. The other side works on the simulated phone: its
 * tree is captured as a map from path to attributes, size, time and content hash, and two such
 * maps are compared as text. Thin adapters let the shared container helpers run the real backup
 * and restore code.
 */
#include "tests/sections_files/util.h"

#include "engine/writer.h"
#include "platform/sim/sim.h"
#include "sections/files/files_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace filetest {

// A folder that is already there counts as success. A failed assertion returns only from this
// helper, so the calling test goes on unless it checks for fatal failures.
void MakeDir(const std::u16string& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << sim::ToUtf8(path);
}

// On a failed check, why holds the reason and the blocks decoded so far stay in the result; ok is
// set only once the whole index has been walked.
Parsed ParseContainer(const std::vector<uint8_t>& b) {
    Parsed out;
    static const uint8_t fileTag[16] = {'W', 'c', 'e', ' ', 'B', 'a', 'c', 'k',
                                        'u', 'p', 'D', 'a', 't', 0,   1,   0};
    static const uint8_t filesTag[16] = {'W', 'c', 'e', ' ', 'F', 'i', 'l', 'e',
                                         's', 'D', 'a', 't', 'a', 0,   1,   0};
    if (b.size() < 180 || memcmp(b.data(), fileTag, 16) != 0) {
        out.why = "no container";
        return out;
    }
    // The last four bytes hold the offset of the index, which has a 16-byte header followed by 8
    // bytes per section, the section's start coming first.
    const uint32_t indexAt = vt::test::Le32At(b, b.size() - 4);
    if (indexAt + 16 > b.size()) {
        out.why = "bad trailer";
        return out;
    }
    const uint16_t count = vt::test::Le16At(b, indexAt + 8);
    out.fileSections = vt::test::Le16At(b, indexAt + 10);
    for (uint32_t i = 0; i < count; i++)
        out.starts.push_back(vt::test::Le32At(b, indexAt + 16 + 8 * i));
    for (uint32_t i = 0; i < count; i++) {
        size_t p = out.starts[i];
        // A section runs up to the next one's start, and the last runs up to the index, so the
        // starts must be in ascending order.
        const size_t end = i + 1 < count ? out.starts[i + 1] : indexAt;
        if (memcmp(b.data() + p, filesTag, 16) != 0) continue;
        p += 16;
        Block block;
        const uint32_t blobLength = vt::test::Le32At(b, p);
        const uint32_t entries = vt::test::Le32At(b, p + 4);
        for (size_t q = p + 8; q + 1 < p + 4 + blobLength && vt::test::Le16At(b, q); q += 2)
            block.path += char16_t(vt::test::Le16At(b, q));
        // The length leaves out its own four bytes but counts the record count and the terminating
        // zero: a two-character path gives 4 + 2 * 3 = 10. A path without its terminator, or with
        // bytes after it, fails here.
        if (blobLength != 4 + 2 * (block.path.size() + 1)) {
            out.why = "directory record length " + std::to_string(blobLength);
            return out;
        }
        p += 4 + blobLength;
        for (uint32_t e = 0; e < entries; e++) {
            Record r;
            const uint32_t total = vt::test::Le32At(b, p);
            r.attributes = vt::test::Le32At(b, p + 4);
            r.size = vt::test::Le32At(b, p + 8);
            r.timeLow = vt::test::Le32At(b, p + 12);
            r.timeHigh = vt::test::Le32At(b, p + 16);
            r.oid = vt::test::Le32At(b, p + 20);
            const uint16_t nameBytes = vt::test::Le16At(b, p + 24);
            // The total also leaves out its own four bytes; 22 covers the fixed fields from the
            // attributes to the name length. A five-character name with 3 bytes of contents gives
            // 22 + 10 + 3 = 35, and the next record starts 39 bytes on.
            if (total != 22u + nameBytes + r.size) {
                out.why = "record total " + std::to_string(total);
                return out;
            }
            for (uint16_t k = 0; k < nameBytes; k += 2)
                r.name += char16_t(vt::test::Le16At(b, p + 26 + k));
            r.contents.assign(reinterpret_cast<const char*>(b.data() + p + 26 + nameBytes), r.size);
            p += 4 + total;
            block.records.push_back(std::move(r));
        }
        // A zero stands where another record's total would be, and nothing may follow it before
        // the section's end.
        if (vt::test::Le32At(b, p) != 0 || p + 4 != end) {
            out.why = "section " + std::to_string(i) + " does not end with its end marker";
            return out;
        }
        out.blocks.push_back(std::move(block));
    }
    out.ok = true;
    return out;
}

namespace {

std::string Line(const std::u16string& path, const Node& n) {
    std::ostringstream s;
    // The switch back to decimal matters because hex stays set on the stream: a size of 16 would
    // otherwise print as 10.
    s << sim::ToUtf8(path) << " attr=0x" << std::hex << n.attributes << std::dec << " size=" << n.size
      << " time=" << n.lastWrite << " hash=" << n.hash;
    return s.str();
}

} // namespace

// Folders record only their attributes. A mounted volume gets its own entry, but the callback
// returns false for it.
Tree ListTree(const std::u16string& folder) {
    Tree tree;
    vt::test::WalkPhoneTree(folder, [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
        Node node;
        node.attributes = data.dwFileAttributes;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            node.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            node.lastWrite =
                (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
            node.hash = vt::test::Fnv1a(vt::test::ReadPhoneFile(path));
        }
        tree[path] = node;
        return !(data.dwFileAttributes & FILE_ATTRIBUTE_MOUNTED_VOLUME);
    });
    return tree;
}

std::string Describe(const Tree& tree) {
    std::string out;
    for (auto& [path, node] : tree)
        out += Line(path, node) + "\n";
    return out;
}

// Returns an empty string when the trees match, so tests can compare with "" and have a failure
// print each differing path.
std::string Diff(const Tree& expected, const Tree& actual) {
    std::string out;
    for (auto& [path, node] : expected) {
        auto it = actual.find(path);
        if (it == actual.end())
            out += "missing: " + Line(path, node) + "\n";
        else if (!(it->second == node))
            out += "differs: " + Line(path, node) + "\n    now: " + Line(path, it->second) + "\n";
    }
    for (auto& [path, node] : actual)
        if (!expected.count(path)) out += "extra:   " + Line(path, node) + "\n";
    return out;
}

vt::test::SectionWriter FileSections() {
    return {vt::test::SectionKind::Files, [](BackupJob* job) { return BackupFileSections(job); }};
}

// Returns 0 for any other section's tag, leaving the job untouched.
int RestoreFiles(BackupJob* job, const BYTE tag[16]) {
    if (memcmp(tag, FilesTag, 16) != 0) return 0;
    return DoRestoreFile(job);
}

// Writes neither the section tag before it nor the end marker after it. The count must equal the
// number of file records the caller appends, since ParseContainer relies on it.
void DirectoryBlob(std::vector<uint8_t>& out, const std::u16string& path, uint32_t count) {
    vt::test::Le32(out, uint32_t(4 + 2 * (path.size() + 1)));
    vt::test::Le32(out, count);
    vt::test::Append(out, vt::test::Sz(path));
}

// The name has no terminator and its byte length is stored in 16 bits, so it must stay below 32768
// characters. The object id is a fixed value.
void FileRecordBytes(std::vector<uint8_t>& out, uint32_t attributes, const std::u16string& name,
                     const std::string& contents, uint64_t lastWrite) {
    const uint32_t nameBytes = uint32_t(2 * name.size());
    vt::test::Le32(out, 22 + nameBytes + uint32_t(contents.size()));
    vt::test::Le32(out, attributes);
    vt::test::Le32(out, uint32_t(contents.size()));
    vt::test::Le64(out, lastWrite);
    vt::test::Le32(out, 0x1234);
    vt::test::Le16(out, uint16_t(nameBytes));
    vt::test::Utf16(out, name);
    out.insert(out.end(), contents.begin(), contents.end());
}

} // namespace filetest
