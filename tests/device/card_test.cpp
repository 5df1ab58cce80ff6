// The card slot probe and the card discovery on the test image, with the slot and card changed through
// device.json and a reboot (the boot rebuilds the loaded-driver list from it).
#include "device/device.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/files_host.h"
#include "tests/support/testkit.h"
#include "ui/mainscreen/cardspace.h"
#include "ui/mainscreen/mainscreen.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Checks card slot detection, card lookup and the free-space test before a backup, all against the
// simulated phone. RebootWithCard changes the card settings and boots again, while two slot tests
// edit the driver keys in the registry directly and probe without a reboot, since a boot would
// rebuild that list. Find runs FindCard on a fresh record and hands back both places the name ends
// up. The free-space test drives ReadCardSpace and then CardHasRoomFor on the same record, as the
// second judges by what the first stored. The last test needs no phone and only adds up category
// sizes.
class CardTest : public vt::test::ImageTest {
  protected:
    void RebootWithCard(const nlohmann::json& changes) {
        // update merges, so a key not named here keeps the value an earlier call in the same test
        // gave it. The save has to come before Reboot, because the boot works from the saved
        // settings.
        sim::DeviceConfig()["card"].update(changes);
        sim::SaveDeviceConfig();
        Reboot();
    }
    // FindCard with cardRoot holding a stale name, as after an earlier find.
    BOOL Find(std::u16string& folder, std::u16string& cardRoot) {
        AppContext app;
        std::memset(&app, 0, sizeof app);
        // With a zeroed cardRoot, a failed find that left the field alone would look the same as
        // one that emptied it; the stale name tells them apart.
        lstrcpyW(app.cardRoot, u"stale");
        WCHAR out[MAX_PATH] = {};
        BOOL found = FindCard(&app, out);
        folder = out;
        cardRoot = app.cardRoot;
        return found;
    }
};

TEST_F(CardTest, SlotIsActiveOnlyWithSdHostAndSocket) {
    EXPECT_TRUE(IsCardSlotActive());
    RebootWithCard({{"socket", false}});
    EXPECT_FALSE(IsCardSlotActive());
    // The socket is switched back on because the previous change persists; otherwise the probe
    // could fail for the socket and prove nothing about slotActive.
    RebootWithCard({{"socket", true}, {"slotActive", false}});
    EXPECT_FALSE(IsCardSlotActive());
}

TEST_F(CardTest, SlotDriverNameComparesWithoutCase) {
    HKEY driver = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\11", 0, KEY_ALL_ACCESS, &driver),
              ERROR_SUCCESS);
    const char16_t name[] = u"sdh1:";
    // Registry sizes are in bytes and include the terminator: five characters plus the null make
    // 12 bytes, which is what sizeof gives for the array.
    ASSERT_EQ(RegSetValueExW(driver, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name),
              ERROR_SUCCESS);
    RegCloseKey(driver);
    EXPECT_TRUE(IsCardSlotActive());
}

TEST_F(CardTest, SlotProbePassesOverDriversItCannotRead) {
    // An entry before the SD host whose name is longer than the probe reads, and one that is "SDH1:" but
    // lacks the socket: neither stops the walk.
    HKEY active = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, KEY_ALL_ACCESS, &active),
              ERROR_SUCCESS);
    HKEY early = nullptr, noSocket = nullptr;
    ASSERT_EQ(RegCreateKeyExW(active, u"00", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &early, nullptr),
              ERROR_SUCCESS);
    std::u16string longName(200, u'X');
    RegSetValueExW(early, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(longName.c_str()),
                   DWORD((longName.size() + 1) * 2));
    ASSERT_EQ(RegCreateKeyExW(active, u"99", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &noSocket, nullptr),
              ERROR_SUCCESS);
    const char16_t sdh[] = u"SDH1:";
    RegSetValueExW(noSocket, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(sdh), sizeof sdh);
    RegCloseKey(early);
    RegCloseKey(noSocket);
    RegCloseKey(active);
    EXPECT_TRUE(IsCardSlotActive());

    // The registry is the same as for the passing probe just above, so the failed query alone
    // turns the answer to FALSE: an unreadable driver list counts as no active slot.
    sim::faults::FailNth("RegQueryInfoKeyW", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(IsCardSlotActive());
}

TEST_F(CardTest, FindCardTakesTheMountedCardFolder) {
    std::u16string folder, cardRoot;
    // Taken before the search so that the comparison afterwards shows FindCard closed whatever
    // handles it opened.
    size_t handles = sim::OpenHandleCount();
    EXPECT_TRUE(Find(folder, cardRoot));
    EXPECT_EQ(sim::OpenHandleCount(), handles);
    EXPECT_EQ(folder, u"miniSDｶｰﾄﾞ");
    EXPECT_EQ(cardRoot, u"miniSDｶｰﾄﾞ");
}

TEST_F(CardTest, FindCardGivesAWronglyNamedCardByItsName) {
    RebootWithCard({{"folder", "Storage Card"}});
    std::u16string folder, cardRoot;
    EXPECT_TRUE(Find(folder, cardRoot));
    EXPECT_EQ(folder, u"Storage Card");
    EXPECT_EQ(cardRoot, u"Storage Card");
}

TEST_F(CardTest, FindCardFailsAndEmptiesCardRootWithoutCardOrLiveSlot) {
    std::u16string folder, cardRoot;
    // The slot stays live here, so the missing card is the only reason for the failure; the second
    // half swaps the two conditions.
    RebootWithCard({{"present", false}, {"slotActive", true}});
    size_t handles = sim::OpenHandleCount();
    EXPECT_FALSE(Find(folder, cardRoot));
    EXPECT_EQ(cardRoot, u"");
    // A card in a slot whose driver is not loaded is not looked for.
    RebootWithCard({{"present", true}, {"slotActive", false}});
    EXPECT_FALSE(Find(folder, cardRoot));
    EXPECT_EQ(cardRoot, u"");
    EXPECT_EQ(sim::OpenHandleCount(), handles);
}

// The backup command's card check reads the card's free space afresh and runs with whatever figure the
// card gives, none included: only a card whose space cannot be read leaves the check out, and even then
// nothing passes that no backup file can hold (0xFFFFFFFF bytes).
TEST_F(CardTest, CardCheckRunsOnTheCardsTrueFreeSpace) {
    using sim::files::Volume;
    const std::u16string folder = u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\";
    HANDLE file = CreateFileW(u"\\miniSDｶｰﾄﾞ\\filler.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The 64 KiB file keeps the used figure above 4096, so the subtraction in overFull cannot wrap
    // below zero.
    std::vector<char> bytes(65536, 'x');
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(file);
    const uint64_t used = sim::files::UsedBytes(Volume::Card);
    const DWORD mib = 1u << 20;
    // The inner lambda copies the figure because it runs later, from the table loop, when the
    // parameter is gone. A failed ASSERT_TRUE in it leaves only that lambda, not the test.
    auto free = [](uint64_t bytes) {
        return [bytes] { ASSERT_TRUE(sim::files::SetFreeBytes(Volume::Card, bytes)); };
    };
    auto overFull = [used] { ASSERT_TRUE(sim::files::SetCapacity(Volume::Card, used - 4096)); };
    auto unreadable = [] {
        sim::faults::FailPath("GetDiskFreeSpaceExW", u"\\miniSDｶｰﾄﾞ\\CEBACKUP\\", ERROR_NOT_READY);
    };

    // Room means the selection plus 0x8000 bytes fits the stored figure: 0x100000 + 0x8000 =
    // 0x108000 passes and 0x107FFF free does not. Free space of 4 GiB or more is stored as
    // 0xFFFFFFFF, so the largest selection that passes is 0xFFFF7FFF. An empty selection passes
    // even with 0 bytes free, so the 32 KiB is not asked for then.
    struct Row {
        const char* what;
        std::function<void()> arrange;
        DWORD selection;
        bool known;
        DWORD cardFree; // cardFreeBytes afterwards; 1234 was there before
        bool room;
    } table[] = {
        {"the files use more than the card holds", overFull, mib, true, 0, false},
        {"nothing to back up on that card", overFull, 0, true, 0, true},
        {"room for the selection and 32 KiB exactly", free(mib + 0x8000), mib, true, mib + 0x8000, true},
        {"one byte less", free(mib + 0x7FFF), mib, true, mib + 0x7FFF, false},
        {"4 GiB or more free, a selection that fits one backup file", free(8ull << 30), 0xFFFF7FFFu, true,
         0xFFFFFFFFu, true},
        {"4 GiB or more free, a selection too large for one", free(8ull << 30), 0xFFFFFFFFu, true,
         0xFFFFFFFFu, false},
        {"free space unreadable", unreadable, mib, false, 1234, true},
        {"free space unreadable, a selection too large for any backup", unreadable, 0xFFFFFFFFu, false, 1234,
         false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // A new value-initialised job for each row starts with flags at 0, so a JF_NO_SPACE left
        // by one row cannot show up in the next.
        auto job = std::make_unique<BackupJob>();
        AppContext app;
        std::memset(&app, 0, sizeof app);
        app.job = job.get();
        job->cardFreeBytes = 1234;
        row.arrange();
        EXPECT_EQ(ReadCardSpace(&app, folder.c_str()) != FALSE, row.known);
        sim::faults::Clear();
        EXPECT_EQ(app.cardSpaceKnown != 0, row.known);
        // JF_NO_SPACE marks a figure that could not be read, not a full card: the over-full rows
        // have 0 bytes free and still leave flags at 0.
        EXPECT_EQ(job->flags, row.known ? 0u : JF_NO_SPACE);
        EXPECT_EQ(job->cardFreeBytes, row.cardFree);
        EXPECT_EQ(CardHasRoomFor(&app, row.selection) != FALSE, row.room);
    }
}

TEST(SelectionSize, IsTheFullSizeOrTheChosenCategoriesAndStopsAtTheLargestBackup) {
    auto job = std::make_unique<BackupJob>();
    job->fullSize = 5000;
    // Bit n of the selection picks entry n. Bits 0, 2 and 4 give 1000 + 300 + 20 = 1320. Entries 1
    // and 3 together make 0x100000000, one more than a DWORD holds, so that sum has to stop at
    // 0xFFFFFFFF.
    const DWORD sizes[CATEGORY_COUNT] = {1000, 0xFFFF0000u, 300, 0x10000u, 20, 1};
    std::memcpy(job->categorySize, sizes, sizeof sizes);
    // An empty selection stands for the full backup and returns fullSize, not the sum of the
    // categories.
    EXPECT_EQ(SelectionSizeOf(job.get(), 0), 5000u);
    EXPECT_EQ(SelectionSizeOf(job.get(), 0x01 | 0x04 | 0x10), 1320u);
    EXPECT_EQ(SelectionSizeOf(job.get(), 0x02 | 0x08 | 0x20), 0xFFFFFFFFu) << "instead of wrapping to 0";
    // Here small categories follow the one that overflows, so the total must also stay at the
    // limit when more is added.
    EXPECT_EQ(SelectionSizeOf(job.get(), 0x3F), 0xFFFFFFFFu);
}

} // namespace
