// Deletes and folder removals that the host finishes behind the calls: what every later call sees at
// once, names used again right away, and the image on the host complete after a detach or a crash.
#include "platform/files.h"
#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::files::Volume;
using vt::test::PutPhoneFile;

// The fixture does not make this folder; each test that needs it creates it first. One test uses
// the path only as a prefix for sibling folders.
const std::u16string kFolder = u"\\My Documents\\wipe";

class FileRemovalsTest : public vt::test::ImageTest {
  protected:
    // Host entries below the image's store whose names no phone path can spell.
    std::vector<std::string> HiddenOnHost() {
        // Looks only at an entry's own name for the '*'. A plainly named file inside a hidden
        // folder is not listed itself, but its folder is, so an empty result still means that
        // nothing hidden is left.
        std::vector<std::string> found;
        for (auto& e : fs::recursive_directory_iterator(image / "store"))
            if (e.path().filename().string().find('*') != std::string::npos)
                found.push_back(fs::relative(e.path(), image).string());
        return found;
    }
    // Adds up the sizes of regular files; folders count for nothing. Links are skipped explicitly
    // because is_regular_file follows them and would count the size of their target.
    uint64_t HostUsed() {
        uint64_t total = 0;
        for (auto& e : fs::recursive_directory_iterator(image / "store"))
            if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
        return total;
    }
    // Name(kFolder, 7) gives "\My Documents\wipe\f7.bin".
    static std::u16string Name(const std::u16string& folder, int i) {
        return folder + u"\\f" + sim::FromUtf8(std::to_string(i)) + u".bin";
    }
    // Each old file has its own length, 3000 + i, and shares no content with the new one, which is
    // only a few bytes such as "new 12". Mixed-up files therefore show both in the content and in
    // the byte counts.
    static std::string OldBytes(int i) { return std::string(3000 + i, 'o'); }
    static std::string NewBytes(int i) { return "new " + std::to_string(i); }
};

bool WriteNew(const std::u16string& path, const std::string& bytes, DWORD creation) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // CloseHandle stands first so that the handle is closed even when the write failed.
    return CloseHandle(h) && ok;
}

TEST_F(FileRemovalsTest, ANameDeletedIsFreeAtOnceAndWhatTakesItOutlivesTheHostRemoval) {
    // Each way a restore or another program puts something where a file was deleted a moment before.
    struct Case {
        const char* what;
        std::function<bool(const std::u16string& path, int i)> reuse;
        bool folder;
    };
    const Case cases[] = {
        {"a file made new", [](auto& path, int i) { return WriteNew(path, NewBytes(i), CREATE_NEW); }, false},
        {"a file made always", [](auto& path, int i) { return WriteNew(path, NewBytes(i), CREATE_ALWAYS); },
         false},
        {"a folder", [](auto& path, int) { return CreateDirectoryW(path.c_str(), nullptr) != FALSE; }, true},
        {"a file moved there",
         [](auto& path, int i) {
             // The source is moved away, so nothing stays behind in \Temp to upset the free space
             // compared later.
             const std::u16string from = u"\\Temp\\moved" + sim::FromUtf8(std::to_string(i));
             return PutPhoneFile(from, NewBytes(i)) && MoveFileW(from.c_str(), path.c_str());
         },
         false},
        {"a file copied there",
         [](auto& path, int i) {
             // TRUE makes the copy fail if the target name still exists. The source is deleted
             // afterwards so that only the copy counts against the free space.
             const std::u16string from = u"\\Temp\\copied" + sim::FromUtf8(std::to_string(i));
             return PutPhoneFile(from, NewBytes(i)) && CopyFileW(from.c_str(), path.c_str(), TRUE) &&
                    DeleteFileW(from.c_str());
         },
         false},
    };
    constexpr int kFiles = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
        // Taken after the folder is made and before any file, so the later difference is file
        // content alone.
        const uint64_t freeBefore = sim::files::FreeBytes(Volume::Store);
        for (int i = 0; i < kFiles; ++i)
            ASSERT_TRUE(PutPhoneFile(Name(kFolder, i), OldBytes(i)));
        // Each name is taken again right after its own delete, while the host may still be busy
        // with the files deleted before it.
        for (int i = 0; i < kFiles; ++i) {
            const std::u16string path = Name(kFolder, i);
            ASSERT_TRUE(DeleteFileW(path.c_str()));
            EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
            ASSERT_TRUE(c.reuse(path, i)) << i << " error " << GetLastError();
        }
        // For the file cases this comes to 940 bytes: 10 files of 5 bytes, 90 of 6 and 50 of 7.
        // The loop does not run for folders, which must leave the free space as it was.
        uint64_t newBytes = 0;
        for (int i = 0; !c.folder && i < kFiles; ++i)
            newBytes += NewBytes(i).size();
        EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore - newBytes);
        // The host is read only after the reboot. By then nothing hidden may be left, and every
        // name must hold what took it, not have been lost along with the old file of the same
        // name.
        Reboot();
        EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
        for (int i = 0; i < kFiles; ++i) {
            const fs::path host = vt::test::HostPathIn(image, Name(kFolder, i));
            if (c.folder)
                EXPECT_TRUE(fs::is_directory(host)) << i;
            else
                EXPECT_EQ(vt::test::ReadHost(host), NewBytes(i)) << i;
        }
        EXPECT_EQ(sim::files::UsedBytes(Volume::Store), HostUsed());
        // Empties the folder for the next case, which starts by creating it and would fail if it
        // were still there.
        for (int i = 0; i < kFiles; ++i) {
            const std::u16string path = Name(kFolder, i);
            ASSERT_TRUE(c.folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()));
        }
        ASSERT_TRUE(RemoveDirectoryW(kFolder.c_str())) << GetLastError();
    }
}

TEST_F(FileRemovalsTest, FoldersEmptiedAsAWipeEmptiesThemGoAtOnceAndCanBeMadeAgain) {
    // Two levels, deleted as the restore's wipe deletes: a folder's files, then its folders, then it.
    const std::u16string top = kFolder, inner = kFolder + u"\\inner";
    ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
    // Both folders exist by now, yet the same figure is expected once they are gone too, so a
    // folder itself must take no space.
    const uint64_t freeBefore = sim::files::FreeBytes(Volume::Store);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(PutPhoneFile(Name(top, i), OldBytes(i)));
        ASSERT_TRUE(PutPhoneFile(Name(inner, i), OldBytes(i)));
    }
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(DeleteFileW(Name(inner, i).c_str()));
    // Succeeds only if the 200 files just deleted no longer count as content, although nothing
    // here waits for the host to finish.
    ASSERT_TRUE(RemoveDirectoryW(inner.c_str())) << GetLastError();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(DeleteFileW(Name(top, i).c_str()));
    ASSERT_TRUE(RemoveDirectoryW(top.c_str())) << GetLastError();
    EXPECT_EQ(GetFileAttributesW(top.c_str()), INVALID_FILE_ATTRIBUTES);
    // Checked without FinishRemovals: the name must be gone from the host as soon as the call
    // returns, however long the content behind it takes.
    EXPECT_FALSE(fs::exists(vt::test::HostPathIn(image, top)));
    EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore);

    ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
    // f7.bin was among the files deleted above, so finding it intact at the end shows that the
    // earlier removal did not take the new file with it.
    ASSERT_TRUE(WriteNew(Name(inner, 7), NewBytes(7), CREATE_NEW));
    // The listing must give "inner" and nothing more, so no entry still waiting for its removal
    // may appear in it.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((top + u"\\*.*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::ToUtf8(data.cFileName), "inner");
    EXPECT_FALSE(FindNextFileW(find, &data));
    FindClose(find);

    sim::files::FinishRemovals();
    EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
    EXPECT_EQ(vt::test::ReadHost(vt::test::HostPathIn(image, Name(inner, 7))), NewBytes(7));
    EXPECT_EQ(sim::files::UsedBytes(Volume::Store), HostUsed());
}

TEST_F(FileRemovalsTest, AFolderHoldingWhatThePhoneCannotSeeStaysNotEmpty) {
    ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
    const fs::path host = vt::test::HostPathIn(image, kFolder);
    // The link is made directly on the host, past the phone's calls, so Refresh has to follow
    // before the folder is used again.
    fs::create_symlink("/etc/hostname", host / "link");
    sim::files::Refresh();
    // A file made and deleted leaves the folder empty as far as the phone can tell, so only the
    // link can be the reason for the refusal below.
    ASSERT_TRUE(PutPhoneFile(Name(kFolder, 1), OldBytes(1)));
    ASSERT_TRUE(DeleteFileW(Name(kFolder, 1).c_str()));
    EXPECT_FALSE(RemoveDirectoryW(kFolder.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(GetFileAttributesW(kFolder.c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // Lets pending work end before looking: the refused removal must not have taken the link with
    // it later.
    sim::files::FinishRemovals();
    EXPECT_TRUE(fs::is_symlink(host / "link"));
    EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
}

TEST_F(FileRemovalsTest, AFaultInjectedIntoADeleteOrARemovalLeavesTheEntryWhereItWas) {
    struct Case {
        const char* operation;
        std::u16string path;
    };
    // The order matters: the file's turn ends with its real deletion, and only then can the folder
    // be removed in the second turn.
    const Case cases[] = {{"DeleteFileW", Name(kFolder, 1)}, {"RemoveDirectoryW", kFolder}};
    ASSERT_TRUE(CreateDirectoryW(kFolder.c_str(), nullptr));
    ASSERT_TRUE(PutPhoneFile(Name(kFolder, 1), OldBytes(1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const uint64_t freeBefore = sim::files::FreeBytes(Volume::Store);
        sim::faults::FailPath(c.operation, c.path, ERROR_ACCESS_DENIED);
        auto remove = [&] {
            // The operation is a plain char pointer, so one side is made a std::string to compare
            // the text and not the addresses.
            return c.operation == std::string("DeleteFileW") ? DeleteFileW(c.path.c_str())
                                                             : RemoveDirectoryW(c.path.c_str());
        };
        EXPECT_FALSE(remove());
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // Cleared before the checks so that they, and the real removal at the end of the turn, run
        // without the rule.
        sim::faults::Clear();
        EXPECT_NE(GetFileAttributesW(c.path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(sim::files::FreeBytes(Volume::Store), freeBefore);
        // Without this wait, a removal wrongly started by the failed call might still be pending,
        // and the entry would be found on the host by luck.
        sim::files::FinishRemovals();
        EXPECT_TRUE(fs::exists(vt::test::HostPathIn(image, c.path)));
        // The same call now succeeds, which shows that the failed attempt left the entry usable.
        EXPECT_TRUE(remove()) << GetLastError();
    }
    sim::files::FinishRemovals();
    EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
}

TEST_F(FileRemovalsTest, DetachingWithRemovalsUnderWayLeavesTheImageComplete) {
    // Many folders, so that the workers are still at it when the phone stops.
    for (int f = 0; f < 20; ++f) {
        // Siblings named wipe0 to wipe19 with 40 files each, 800 deletes in all.
        const std::u16string folder = kFolder + sim::FromUtf8(std::to_string(f));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(PutPhoneFile(Name(folder, i), OldBytes(i)));
    }
    for (int f = 0; f < 20; ++f) {
        const std::u16string folder = kFolder + sim::FromUtf8(std::to_string(f));
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(DeleteFileW(Name(folder, i).c_str()));
        ASSERT_TRUE(RemoveDirectoryW(folder.c_str()));
    }
    // The host is examined right after this with no FinishRemovals between, so Shutdown itself has
    // to see the removals through.
    sim::Shutdown();
    EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
    for (int f = 0; f < 20; ++f)
        EXPECT_FALSE(fs::exists(vt::test::HostPathIn(image, kFolder + sim::FromUtf8(std::to_string(f)))));
    // The used bytes are asked of a phone started afresh on the image, so they do not rest on
    // counts kept from before the shutdown.
    Boot(image);
    EXPECT_EQ(sim::files::UsedBytes(Volume::Store), HostUsed());
}

TEST_F(FileRemovalsTest, WhatAnEndedProcessLeftHiddenGoesAtTheNextStart) {
    // The phone is stopped first so that the leftovers can be planted on an image that nothing is
    // using.
    sim::Shutdown();
    const fs::path docs = vt::test::HostPathIn(image, u"\\My Documents");
    // Measured before planting. The 12100 bytes added below, 5000 + 7000 + 100, must not show in
    // the figure after the start.
    const uint64_t used = HostUsed();
    vt::test::WriteHost(docs / "*vt-removed*1.1", std::string(5000, 'x'));
    // A hidden folder with a file and a filled subfolder, so the cleaning has to go down the whole
    // tree and not just delete single entries.
    fs::create_directories(docs / "*vt-removed*1.2" / "sub");
    vt::test::WriteHost(docs / "*vt-removed*1.2" / "sub" / "f", std::string(7000, 'y'));
    vt::test::WriteHost(docs / "*vt-removed*1.2" / "g", std::string(100, 'z'));
    Boot(image);
    // Nothing waits between Boot and this check, so the leftovers must be gone by the time Boot
    // returns.
    EXPECT_EQ(HiddenOnHost(), std::vector<std::string>{});
    EXPECT_EQ(sim::files::UsedBytes(Volume::Store), used);
}

} // namespace
