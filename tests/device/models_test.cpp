// The three phones devsim makes identify as themselves, read back through the same calls the program
// makes, and their desktop window is there to be told of a restore.
#include "device/device.h"
#include "platform/sim/files_host.h"
#include "platform/windowing.h"
#include "tests/support/testkit.h"
#include "ui/mainscreen/mainscreen.h"

#include <cstring>

namespace {

namespace fs = std::filesystem;

bool RunDevsim(std::vector<std::string> args) {
    return vt::test::RunQuietly(VT_DEVSIM_PATH, std::move(args));
}

struct Phone {
    const char* model;
    DWORD firmware;
    DWORD modelNumber;
    DWORD totalPhys, availPhys, storeCapacity;
};

class DevsimModelTest : public vt::test::SimTest, public ::testing::WithParamInterface<Phone> {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        dir_ = work / "phone";
        ASSERT_TRUE(RunDevsim({"new", dir_.string(), "--model", GetParam().model}));
        Boot(dir_);
    }
    fs::path dir_;
};

TEST_P(DevsimModelTest, IdentifiesAsItsModelWithItsFiguresAndCard) {
    const Phone& p = GetParam();
    DeviceIdentity id;
    ASSERT_TRUE(ReadDeviceIdentity(&id));
    std::string name = std::string("TALMO ") + p.model;
    EXPECT_EQ(sim::ToUtf8(id.oemInfo), name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.romIdent), 24),
              name + std::string(24 - name.size(), '\0'));
    EXPECT_EQ(id.romWord1, 0u);
    EXPECT_EQ(id.romWord2, 0u);
    EXPECT_EQ(id.firmwareNumber, p.firmware);
    EXPECT_EQ(GetModelNumber(), p.modelNumber);
    DWORD firmware = 0;
    EXPECT_TRUE(ReadFirmwareNumber(&firmware));
    EXPECT_EQ(firmware, p.firmware);

    EXPECT_EQ(id.totalPhysMemory, p.totalPhys);
    EXPECT_EQ(id.availPhysMemory, p.availPhys);
    EXPECT_EQ(id.storeTotalBytes, p.storeCapacity);
    EXPECT_EQ(id.storeUsedBytes, sim::files::UsedBytes(sim::files::Volume::Store));
    EXPECT_NE(id.storeUsedBytes, 0u);

    EXPECT_TRUE(IsCardSlotActive());
    AppContext app;
    std::memset(&app, 0, sizeof app);
    WCHAR folder[MAX_PATH] = {};
    ASSERT_TRUE(FindCard(&app, folder));
    EXPECT_EQ(std::u16string(app.cardRoot), u"miniSDｶｰﾄﾞ");

    // devsim lists the desktop window itself rather than leaving it to the layer's default.
    ASSERT_TRUE(sim::DeviceConfig().contains("windows"));
    EXPECT_EQ(sim::DeviceConfig()["windows"][0]["class"], "DesktopExplorerWindow");
    EXPECT_NE(FindWindowW(u"DesktopExplorerWindow", nullptr), nullptr);
}

// Figures as IMAGE.md gives them: 45 MiB / 17.5 MiB / 48 MiB and so on.
INSTANTIATE_TEST_SUITE_P(Models, DevsimModelTest,
                         ::testing::Values(Phone{"MV110KA", 152, 1, 47185920, 18350080, 50331648},
                                           Phone{"MV220KA", 108, 3, 94371840, 38273024, 100663296},
                                           Phone{"MV310KA", 101, 4, 125829120, 52428800, 134217728}),
                         [](const auto& info) { return std::string(info.param.model); });

} // namespace
