#include "tests/sections_files/util.h"

#include "engine/writer.h"
#include "platform/sim/sim.h"
#include "sections/files/files_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace filetest {

namespace {

std::string U8(const std::u16string& s) {
    return sim::ToUtf8(s);
}

uint32_t At32(const std::vector<uint8_t>& b, size_t p) {
    return b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (uint32_t(b[p + 3]) << 24);
}
uint16_t At16(const std::vector<uint8_t>& b, size_t p) {
    return uint16_t(b[p] | (b[p + 1] << 8));
}

} // namespace

void PutFile(const std::u16string& path, const std::string& bytes, DWORD attributes, uint64_t lastWrite) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << U8(path) << " error " << GetLastError();
    DWORD written = 0;
    if (!bytes.empty()) {
        ASSERT_TRUE(WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr)) << U8(path);
    }
    if (lastWrite != 0) {
        FILETIME t{(DWORD)lastWrite, (DWORD)(lastWrite >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    }
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes)) << U8(path);
}

void MakeDir(const std::u16string& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << U8(path);
}

std::string GetFile(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    CloseHandle(h);
    return out;
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

WIN32_FIND_DATAW Find(const std::u16string& path) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(path.c_str(), &data);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << U8(path);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    return data;
}

std::vector<uint8_t> ReadHost(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> Unscramble(std::vector<uint8_t> bytes) {
    for (auto& b : bytes)
        b ^= 0x5A;
    return bytes;
}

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
    const uint32_t indexAt = At32(b, b.size() - 4);
    if (indexAt + 16 > b.size()) {
        out.why = "bad trailer";
        return out;
    }
    const uint16_t count = At16(b, indexAt + 8);
    out.fileSections = At16(b, indexAt + 10);
    for (uint32_t i = 0; i < count; i++)
        out.starts.push_back(At32(b, indexAt + 16 + 8 * i));
    for (uint32_t i = 0; i < count; i++) {
        size_t p = out.starts[i];
        const size_t end = i + 1 < count ? out.starts[i + 1] : indexAt;
        if (memcmp(b.data() + p, filesTag, 16) != 0) continue;
        p += 16;
        Block block;
        const uint32_t blobLength = At32(b, p);
        const uint32_t entries = At32(b, p + 4);
        for (size_t q = p + 8; q + 1 < p + 4 + blobLength && At16(b, q); q += 2)
            block.path += char16_t(At16(b, q));
        if (blobLength != 4 + 2 * (block.path.size() + 1)) {
            out.why = "directory record length " + std::to_string(blobLength);
            return out;
        }
        p += 4 + blobLength;
        for (uint32_t e = 0; e < entries; e++) {
            Record r;
            const uint32_t total = At32(b, p);
            r.attributes = At32(b, p + 4);
            r.size = At32(b, p + 8);
            r.timeLow = At32(b, p + 12);
            r.timeHigh = At32(b, p + 16);
            r.oid = At32(b, p + 20);
            const uint16_t nameBytes = At16(b, p + 24);
            if (total != 22u + nameBytes + r.size) {
                out.why = "record total " + std::to_string(total);
                return out;
            }
            for (uint16_t k = 0; k < nameBytes; k += 2)
                r.name += char16_t(At16(b, p + 26 + k));
            r.contents.assign(reinterpret_cast<const char*>(b.data() + p + 26 + nameBytes), r.size);
            p += 4 + total;
            block.records.push_back(std::move(r));
        }
        if (At32(b, p) != 0 || p + 4 != end) {
            out.why = "section " + std::to_string(i) + " does not end with its end marker";
            return out;
        }
        out.blocks.push_back(std::move(block));
    }
    out.ok = true;
    return out;
}

namespace {

uint64_t HashFile(const std::u16string& path) {
    const std::string bytes = GetFile(path);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

void ListInto(const std::u16string& folder, Tree& tree) {
    WIN32_FIND_DATAW data;
    const std::u16string pattern = folder + u"\\*.*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<std::u16string> folders;
    do {
        const std::u16string path = folder + u"\\" + data.cFileName;
        Node node;
        node.attributes = data.dwFileAttributes;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_MOUNTED_VOLUME)) folders.push_back(path);
        } else {
            node.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            node.lastWrite =
                (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
            node.hash = HashFile(path);
        }
        tree[path] = node;
    } while (FindNextFileW(h, &data));
    FindClose(h);
    for (auto& f : folders)
        ListInto(f, tree);
}

std::string Line(const std::u16string& path, const Node& n) {
    std::ostringstream s;
    s << U8(path) << " attr=0x" << std::hex << n.attributes << std::dec << " size=" << n.size
      << " time=" << n.lastWrite << " hash=" << n.hash;
    return s.str();
}

} // namespace

Tree ListTree(const std::u16string& folder) {
    Tree tree;
    ListInto(folder, tree);
    return tree;
}

std::string Describe(const Tree& tree) {
    std::string out;
    for (auto& [path, node] : tree)
        out += Line(path, node) + "\n";
    return out;
}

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

int RestoreFiles(BackupJob* job, const BYTE tag[16]) {
    if (memcmp(tag, FilesTag, 16) != 0) return 0;
    return DoRestoreFile(job);
}

vt::test::SectionWriter RawFileSection(std::vector<uint8_t> payload) {
    return {vt::test::SectionKind::Files, [payload](BackupJob* job) {
                if (!BeginSection(job, FilesTag)) return 0;
                return EndSection(job, PutBytes(job, (DWORD)payload.size(), payload.data()));
            }};
}

void Le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}
void Le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Units(std::vector<uint8_t>& out, const std::u16string& text) {
    for (char16_t c : text)
        Le16(out, c);
}

void DirectoryBlob(std::vector<uint8_t>& out, const std::u16string& path, uint32_t count) {
    Le32(out, uint32_t(4 + 2 * (path.size() + 1)));
    Le32(out, count);
    Units(out, path);
    Le16(out, 0);
}

void FileRecordBytes(std::vector<uint8_t>& out, uint32_t attributes, const std::u16string& name,
                     const std::string& contents, uint64_t lastWrite) {
    const uint32_t nameBytes = uint32_t(2 * name.size());
    Le32(out, 22 + nameBytes + uint32_t(contents.size()));
    Le32(out, attributes);
    Le32(out, uint32_t(contents.size()));
    Le32(out, uint32_t(lastWrite));
    Le32(out, uint32_t(lastWrite >> 32));
    Le32(out, 0x1234);
    Le16(out, uint16_t(nameBytes));
    Units(out, name);
    out.insert(out.end(), contents.begin(), contents.end());
}

} // namespace filetest
