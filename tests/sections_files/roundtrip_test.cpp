// Round trips between two different phones made by devsim: what one phone's file sections carry, put
// back into the other with the wipe, leaves the other's trees as the first one's, apart from what is
// never carried (files in ROM, files in use, the card), what the wipe cannot remove, and the two files
// that are restored through a side file.
#include "tests/sections_files/util.h"

#include "sections/files/files_section.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace filetest;
namespace fsys = std::filesystem;

namespace {

const std::u16string kCard = u"\\miniSDｶｰﾄﾞ";
const std::u16string kPim = u"\\pim.vol";
const std::u16string kCounter = u"\\Windows\\ActiveSync\\GCounterFile.mmf";

bool StartsWithFolded(const std::u16string& path, const std::u16string& prefix) {
    return path.size() >= prefix.size() && sim::EqualFolded(path.substr(0, prefix.size()), prefix);
}
bool Below(const std::u16string& path, const std::u16string& folder) {
    return StartsWithFolded(path, folder + u"\\");
}

// The files the phone's processes hold open, from its device.json.
std::set<std::u16string> HeldFiles(const fsys::path& image) {
    const auto device = nlohmann::json::parse(vt::test::ReadHost(image / "device.json"));
    std::set<std::u16string> held;
    for (auto& process : device.value("processes", nlohmann::json::array()))
        for (auto& file : process.value("openFiles", nlohmann::json::array()))
            held.insert(sim::Fold(sim::FromUtf8(file["path"].get<std::string>())));
    return held;
}

// Folders keep neither attributes nor times through a round trip.
Tree Normalized(Tree tree) {
    for (auto& [path, node] : tree)
        if (node.attributes & FILE_ATTRIBUTE_DIRECTORY)
            node =
                Node{FILE_ATTRIBUTE_DIRECTORY | (node.attributes & FILE_ATTRIBUTE_MOUNTED_VOLUME), 0, 0, 0};
    return tree;
}

struct Scope {
    DWORD mask = 0;
    std::vector<CategoryPath> rows;

    bool Contains(const std::u16string& path) const {
        if (mask == 0) return !sim::EqualFolded(path, kCard) && !Below(path, kCard);
        for (auto& row : rows) {
            const std::u16string p = row.path;
            if (sim::EqualFolded(path, p) || (!row.singleFile && Below(path, p))) return true;
        }
        return false;
    }
    bool IsFolderRow(const std::u16string& path) const {
        for (auto& row : rows)
            if (!row.singleFile && sim::EqualFolded(path, row.path)) return true;
        return false;
    }
};

Scope ScopeOf(DWORD mask) {
    Scope scope{mask, {}};
    for (int group = 0; group < CATEGORY_COUNT; group++) {
        if (!(mask & (1u << group))) continue;
        for (int row = 0; row < CATEGORY_ROWS && CategoryPaths[group][row].path[0]; row++)
            scope.rows.push_back(CategoryPaths[group][row]);
    }
    return scope;
}

// What the second phone must hold after the restore, worked out from the two listings.
Tree ExpectedAfterRestore(const Tree& a, const std::set<std::u16string>& heldA, const Tree& b,
                          const std::set<std::u16string>& heldB, const Scope& scope) {
    auto isRom = [](const Node& n) {
        return !(n.attributes & FILE_ATTRIBUTE_DIRECTORY) && (n.attributes & FILE_ATTRIBUTE_INROM);
    };
    auto kept = [&](const std::u16string& p) {
        return (scope.mask == 0 || (scope.mask & CATEGORY_PIM)) &&
               (sim::EqualFolded(p, kPim) || sim::EqualFolded(p, kCounter));
    };
    Tree expected;
    for (auto& [path, node] : b)
        if (!scope.Contains(path)) expected[path] = node;

    // What the backup carried of the first phone.
    std::set<std::u16string> foldersWithEntries;
    for (auto& [path, node] : a) {
        if (!scope.Contains(path) || isRom(node) || Below(path, kCard)) continue;
        if (heldA.count(sim::Fold(path)) && !kept(path)) continue;
        if (sim::EqualFolded(path, kPim) && kept(path)) {
            expected[u"\\pim.vol2"] = node;
        } else {
            expected[path] = node;
        }
        foldersWithEntries.insert(sim::Fold(vt::test::ParentPath(path)));
    }
    // A category folder whose block was empty is not made.
    for (auto it = expected.begin(); it != expected.end();) {
        const bool drop = scope.Contains(it->first) && scope.IsFolderRow(it->first) &&
                          !foldersWithEntries.count(sim::Fold(it->first));
        it = drop ? expected.erase(it) : std::next(it);
    }

    // What the wipe could not remove: files in ROM and in use, with their folders, and the category
    // folders themselves, which are only emptied.
    for (auto& [path, node] : b) {
        if (!scope.Contains(path)) continue;
        const bool survivor = isRom(node) || heldB.count(sim::Fold(path));
        if (survivor) {
            if (kept(path) && sim::EqualFolded(path, kCounter) && a.count(path)) {
                // Restored at once; the displaced counter is still held, so it stays under its old name.
                expected[path + u"3"] = node;
                continue;
            }
            expected[path] = node;
            for (std::u16string p = vt::test::ParentPath(path); !p.empty() && scope.Contains(p);
                 p = vt::test::ParentPath(p))
                expected[p] = b.at(p);
        } else if ((node.attributes & FILE_ATTRIBUTE_DIRECTORY) && scope.IsFolderRow(path)) {
            expected[path] = node;
        }
    }
    return Normalized(expected);
}

class FilesRoundTrip : public vt::test::SimTest {
  protected:
    fsys::path NewPhone(const std::string& name, int seed) {
        const fsys::path dir = work / name;
        const std::vector<std::string> args = {"new", dir.string(), "--seed", std::to_string(seed)};
        EXPECT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, args)) << "devsim new " << dir << " --seed " << seed;
        return dir;
    }

    // Backs up `mask` on phone A, checks the count-only pass and the verification there, restores into
    // phone B and compares B with what it must hold.
    void RoundTrip(DWORD mask) {
        const fsys::path a = NewPhone("a" + std::to_string(mask), 1);
        const fsys::path b = NewPhone("b" + std::to_string(mask), 2);
        auto job = vt::test::NewJob();

        Boot(a);
        const Tree treeA = ListTree(u"");
        job->flags = 0;
        job->header.categoryMask = mask;
        ASSERT_TRUE(vt::test::WriteContainer(job.get(), kBackup, {FileSections()})) << std::hex << job->flags;
        const int sections = job->index.count;
        const Scope scopeA = ScopeOf(mask);
        const fsys::path backup = a / "card" / "CEBACKUP" / "t.BK1";
        const auto size = fsys::file_size(backup);

        job->flags = JF_SIZE_ONLY | JF_HEADERS_ONLY;
        ASSERT_TRUE(vt::test::WriteContainer(job.get(), kBackup, {FileSections()}));
        EXPECT_EQ(job->bytesDone, size - 8 * sections) << "the count-only pass counts what the backup wrote";

        Boot(a);
        const std::string beforeVerify = vt::test::SnapshotImageLessClock(a);
        job->flags = JF_SIZE_ONLY;
        WipeCategoryFiles(job.get());
        auto verify = vt::test::ReadContainer(job.get(), kBackup, RestoreFiles);
        ASSERT_TRUE(verify.ok) << verify.why << std::hex << " flags 0x" << job->flags;
        EXPECT_EQ(verify.sectionsRead, sections);
        Boot(a);
        EXPECT_EQ(vt::test::SnapshotImageLessClock(a), beforeVerify) << "verification changed the phone";
        sim::Shutdown();

        fsys::copy_file(backup, b / "card" / "CEBACKUP" / "t.BK1");
        Boot(b);
        const Tree treeB = ListTree(u"");
        job->flags = JF_WIPE | JF_KEEP_GOING;
        job->header.categoryMask = mask;
        job->warningText[0] = 0;
        WipeCategoryFiles(job.get());
        const Scope scope = ScopeOf(mask);
        ASSERT_EQ(scope.rows.size(), scopeA.rows.size());
        for (size_t i = 0; i < scope.rows.size(); i++)
            ASSERT_EQ(std::u16string(scope.rows[i].path), std::u16string(scopeA.rows[i].path));
        auto read = vt::test::ReadContainer(job.get(), kBackup, RestoreFiles);
        ASSERT_TRUE(read.ok) << read.why << std::hex << " flags 0x" << job->flags;
        EXPECT_EQ(read.sectionsRead, sections);

        const Tree expected = ExpectedAfterRestore(treeA, HeldFiles(a), treeB, HeldFiles(b), scope);
        EXPECT_EQ(Diff(expected, Normalized(ListTree(u""))), "");
        auto inScope = [&](const Tree& tree) {
            Tree out;
            for (auto& [path, node] : tree)
                if (scope.Contains(path)) out[path] = node;
            return Normalized(out);
        };
        EXPECT_NE(Diff(inScope(treeA), inScope(treeB)), "") << "the two phones should differ to begin with";
    }

  private:
    KeptCategoryPaths keptPaths_;
};

} // namespace

TEST_F(FilesRoundTrip, FullBackupComesBackOnAnotherPhone) {
    RoundTrip(0);
}

TEST_F(FilesRoundTrip, EachCategoryComesBackOnAnotherPhone) {
    for (DWORD mask = CATEGORY_MY_DOCUMENTS; mask <= CATEGORY_ATOK_DICTIONARY; mask <<= 1) {
        SCOPED_TRACE(mask);
        RoundTrip(mask);
    }
}
