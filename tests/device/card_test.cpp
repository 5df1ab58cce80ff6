// The card slot probe and the card discovery on the test image, with the slot and card changed through
// device.json and a reboot (the boot rebuilds the loaded-driver list from it).
#include "device/device.h"
#include "platform/registry.h"
#include "tests/support/testkit.h"
#include "ui/mainscreen/mainscreen.h"

#include <cstring>

namespace {

class CardTest : public vt::test::ImageTest {
  protected:
    void RebootWithCard(const nlohmann::json& changes) {
        sim::DeviceConfig()["card"].update(changes);
        sim::SaveDeviceConfig();
        Reboot();
    }
    // FindCard with cardRoot holding a stale name, as after an earlier find.
    BOOL Find(std::u16string& folder, std::u16string& cardRoot) {
        AppContext app;
        std::memset(&app, 0, sizeof app);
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
    RebootWithCard({{"socket", true}, {"slotActive", false}});
    EXPECT_FALSE(IsCardSlotActive());
}

TEST_F(CardTest, SlotDriverNameComparesWithoutCase) {
    HKEY driver = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\11", 0, KEY_ALL_ACCESS, &driver),
              ERROR_SUCCESS);
    const char16_t name[] = u"sdh1:";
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

    sim::faults::FailNth("RegQueryInfoKeyW", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(IsCardSlotActive());
}

TEST_F(CardTest, FindCardTakesTheMountedCardFolder) {
    std::u16string folder, cardRoot;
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

} // namespace
