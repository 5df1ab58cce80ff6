// Device identification on the test image, with its OEM string and ROM changed per case.
#include "device/device.h"
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "platform/sim/files_host.h"
#include "tests/device/device_kit.h"
#include "tests/support/testkit.h"

#include <cstring>

namespace {

using namespace devicetest;
using IdentityTest = vt::test::ImageTest;

const std::string kTag152 = std::string("TALMO!1.52") + std::string(6, '\0');

std::string Bytes(const BYTE* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct ModelCase {
    const char* oem;
    std::string tag; // ROM at 0x9CAF4000; empty: nothing mapped there
    BOOL identified;
    DWORD firmware; // as the identity holds it
    DWORD model;
};

TEST_F(IdentityTest, OemStringAndRomTagGiveIdentityAndModelNumber) {
    const std::string zeros(6, '\0');
    const ModelCase cases[] = {
        {"TALMO MV110KA", "TALMO!1.99" + zeros, TRUE, 199, MODEL_MV110KA_FIRST},
        {"TALMO MV110KA", "TALMO!2.00" + zeros, TRUE, 200, MODEL_MV110KA},
        {"TALMO MV220KA", "TALMO!1.08" + zeros, TRUE, 108, MODEL_MV220KA},
        {"TALMO MV310KA", "TALMO!1.01" + zeros, TRUE, 101, MODEL_MV310KA},
        // Byte 7 is never read.
        {"TALMO MV220KA", "TALMO!1x23" + zeros, TRUE, 123, MODEL_MV220KA},
        // A block without the tag: still identified, without firmware or ROM identity.
        {"TALMO MV220KA", std::string(16, '\xFF'), TRUE, 0, MODEL_MV220KA},
        {"TALMO MV220KA", "", TRUE, 0, MODEL_MV220KA},
        // The comparison is exact.
        {"talmo mv220ka", "TALMO!1.08" + zeros, FALSE, 0, MODEL_UNKNOWN},
        {"TALMO MV220KA ", "TALMO!1.08" + zeros, FALSE, 0, MODEL_UNKNOWN},
        {"ACME X1", "TALMO!1.08" + zeros, FALSE, 0, MODEL_UNKNOWN},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(std::string(c.oem) + " / " + c.tag.substr(0, 10));
        SetOem(c.oem);
        SetRom(c.tag.empty() ? std::vector<RomBlock>{} : std::vector<RomBlock>{{0x9CAF4000u, c.tag}});
        DeviceIdentity id;
        std::memset(&id, 0xA5, sizeof id);
        EXPECT_EQ(ReadDeviceIdentity(&id), c.identified);
        EXPECT_EQ(sim::ToUtf8(id.oemInfo), c.oem);
        EXPECT_EQ(id.firmwareNumber, c.firmware);
        EXPECT_EQ(id.romWord1, 0u);
        EXPECT_EQ(id.romWord2, 0u);
        std::string ident = c.firmware != 0 ? std::string(c.oem) + std::string(24 - std::strlen(c.oem), '\0')
                                            : std::string(24, '\0');
        EXPECT_EQ(Bytes(id.romIdent, 24), ident);
        EXPECT_EQ(GetModelNumber(), c.model);
    }
    EXPECT_EQ(sim::device::UserModeRomReads(), 0u);
}

TEST_F(IdentityTest, OlderDevicesReadTheirIdentityBlockAtTheirOwnAddress) {
    std::string block;
    for (int i = 0; i < 24; ++i)
        block.push_back(static_cast<char>('A' + i));
    block += "\x34\x12";
    struct Case {
        const char* oem;
        uint32_t address;
    } cases[] = {{"KR-2100 series", 0xBFC2FFA0u},
                 {"LN-3300 series", 0xBFC69F00u},
                 {"TALMO KR-7700 Series", 0xBFC4FF00u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oem);
        SetOem(c.oem);
        // The tag block is there too, but these rows never look at it.
        SetRom({{c.address, block}, {0x9CAF4000u, kTag152}});
        DeviceIdentity id;
        ASSERT_TRUE(ReadDeviceIdentity(&id));
        EXPECT_EQ(Bytes(id.romIdent, 24), block.substr(0, 24));
        EXPECT_EQ(id.romWord1, 0x1234u);
        EXPECT_EQ(id.romWord2, 0u);
        EXPECT_EQ(id.firmwareNumber, 0u);
        // Not one of the supported phones.
        EXPECT_EQ(GetModelNumber(), MODEL_UNKNOWN);
    }
}

TEST_F(IdentityTest, ThreadModeIsPutBackAfterTheRomReads) {
    SetRom({{0x9CAF4000u, kTag152}});
    DeviceIdentity id;
    DWORD firmware = 0;
    ASSERT_TRUE(ReadDeviceIdentity(&id));
    EXPECT_TRUE(ReadFirmwareNumber(&firmware));
    EXPECT_FALSE(SetKMode(TRUE)); // the thread was back in user mode
    ASSERT_TRUE(ReadDeviceIdentity(&id));
    EXPECT_TRUE(SetKMode(FALSE)); // and back in kernel mode when it started there
    EXPECT_EQ(sim::device::UserModeRomReads(), 0u);
}

TEST_F(IdentityTest, FirmwareNumberIgnoresTheTagAndTakesLeadingDigits) {
    const std::string zeros(6, '\0');
    const std::pair<std::string, DWORD> cases[] = {
        {"TALMO!1.52" + zeros, 152}, {"XXXXXX1.52" + zeros, 152},  {"TALMO!1.2x" + zeros, 12},
        {"TALMO!x.23" + zeros, 0},   {std::string(16, '\xFF'), 0},
    };
    for (const auto& [tag, firmware] : cases) {
        SCOPED_TRACE(tag.substr(0, 10));
        SetRom({{0x9CAF4000u, tag}});
        DWORD read = 777;
        EXPECT_TRUE(ReadFirmwareNumber(&read));
        EXPECT_EQ(read, firmware);
    }
    SetRom({});
    DWORD read = 777;
    EXPECT_TRUE(ReadFirmwareNumber(&read));
    EXPECT_EQ(read, 0u);
}

TEST_F(IdentityTest, FirmwareAbove199WithoutTagDecidesMv110kaModel) {
    // The model number reads the digits whether or not the tag is there.
    SetOem("TALMO MV110KA");
    SetRom({{0x9CAF4000u, std::string("XXXXXX2.05") + std::string(6, '\0')}});
    DeviceIdentity id;
    ASSERT_TRUE(ReadDeviceIdentity(&id));
    EXPECT_EQ(id.firmwareNumber, 0u);
    EXPECT_EQ(GetModelNumber(), MODEL_MV110KA);
}

TEST_F(IdentityTest, FailedOemQueryLeavesMemoryFiguresFilled) {
    sim::DeviceConfig()["memory"] = {{"totalPhys", 50331648}, {"availPhys", 0x000FFFFF}};
    sim::faults::FailNth("KernelIoControl", 1, ERROR_GEN_FAILURE);
    DeviceIdentity id;
    EXPECT_FALSE(ReadDeviceIdentity(&id));
    EXPECT_EQ(id.totalPhysMemory, 50331648u);
    EXPECT_EQ(id.availPhysMemory, 0x000FFFFFu);
    EXPECT_EQ(id.storeTotalBytes, 67108864u); // the test image's object store
    EXPECT_EQ(id.oemInfo[0], 0);
    sim::faults::FailNth("KernelIoControl", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(GetModelNumber(), MODEL_UNKNOWN);
}

TEST_F(IdentityTest, OemStringTooLongForTheRecordIsNotIdentifiedButModelQuerySeesIt) {
    // 32 characters and the terminator do not fit the record's 64 bytes; the model query's 1024 do.
    SetOem("TALMO MV220KA TALMO MV220KA 1234");
    DeviceIdentity id;
    EXPECT_FALSE(ReadDeviceIdentity(&id));
    EXPECT_EQ(GetModelNumber(), MODEL_UNKNOWN);
    DWORD query = SPI_GETOEMINFO, returned = 0;
    WCHAR small[32];
    EXPECT_FALSE(
        KernelIoControl(IOCTL_HAL_GET_DEVICE_INFO, &query, sizeof query, small, sizeof small, &returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(returned, 66u);
}

// ---- Memory and storage figures ---------------------------------------------------------------------

// Makes the object store's files use `used` bytes (one sparse host file) and leaves `free` bytes free.
void SetStoreFigures(const std::filesystem::path& image, uint64_t used, uint64_t free) {
    vt::test::WriteHost(image / "store" / "Temp" / "big.bin", "");
    std::filesystem::resize_file(image / "store" / "Temp" / "big.bin", used);
    sim::files::Refresh();
    ASSERT_EQ(sim::files::UsedBytes(sim::files::Volume::Store), used);
    ASSERT_TRUE(sim::files::SetFreeBytes(sim::files::Volume::Store, free));
}

TEST_F(IdentityTest, StoreFiguresSaturateAt4GiBBeforeTheSubtraction) {
    const uint64_t GiB = 1ull << 30;
    struct Case {
        uint64_t used, free;
        DWORD total, usedWord;
    } cases[] = {
        {2 * GiB, 1 * GiB, 0xC0000000u, 0x80000000u},     // 3 GiB: both fit
        {3 * GiB, 2 * GiB, 0xFFFFFFFFu, 0x7FFFFFFFu},     // 5 GiB: the total saturates, the free does not
        {GiB / 2, 9 * GiB / 2, 0xFFFFFFFFu, 0x00000000u}, // both saturate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        SetStoreFigures(image, c.used, c.free);
        DeviceIdentity id;
        std::memset(&id, 0, sizeof id);
        ReadMemoryFigures(&id);
        EXPECT_EQ(id.storeTotalBytes, c.total);
        EXPECT_EQ(id.storeUsedBytes, c.usedWord);
    }
}

TEST_F(IdentityTest, MemoryFiguresAreReadAfreshEachTime) {
    DeviceIdentity id;
    sim::DeviceConfig()["memory"] = {{"totalPhys", 94371840}, {"availPhys", 38273024}};
    ReadMemoryFigures(&id);
    EXPECT_EQ(id.totalPhysMemory, 94371840u);
    EXPECT_EQ(id.availPhysMemory, 38273024u);
    sim::DeviceConfig()["memory"]["availPhys"] = 0x00100000;
    ReadMemoryFigures(&id);
    EXPECT_EQ(id.availPhysMemory, 0x00100000u);
}

} // namespace
