// The idle-timer binding: each model binds its library from the card, and a library that is missing,
// does not load or lacks the export leaves the platform's routine; the library itself passes the shell's
// answer through.
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "tests/device/device_kit.h"
#include "tests/support/testkit.h"
#include "ui/shell/idletimer_binding.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

// Checks which idle-timer routine a phone ends up with, given its model and the libraries on its
// card. Each case sets the OEM string and ROM tag, fills the card folder, and only then binds,
// because binding reads all three. The bound routine is then called, and the resets the simulator
// recorded show whether the library or the platform answered. A separate test loads the library
// directly, without the binding, to check its export, its reference count and its return value.
enum class Card { Both, Stelvan2Only, NoExport, NotALibrary, None };

// loaded and source are separate because a library can load and still not be used: without the
// export, Stelvan2.dll stays loaded while the resets come from the platform's routine.
struct BindCase {
    const char* name;
    const char* oem;
    const char* tag; // ROM tag block at 0x9CAF4000, "" for none
    Card card;
    DWORD model;
    const char16_t* loaded; // the library bound, null for the platform's routine
    const char* source;     // what one call of the bound routine resets the timer by
};

std::string Library(const char* path) {
    return vt::test::ReadHost(path);
}

class IdleTimerBindingTest : public vt::test::ImageTest, public ::testing::WithParamInterface<BindCase> {
  protected:
    void PutCard(Card card) {
        const std::u16string folder = u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\";
        // CreateDirectoryW makes one level at a time, so the parent comes first. The folder exists
        // even for Card::None, which makes that case a missing file, not a missing folder.
        CreateDirectoryW(u"\\miniSDｶｰﾄﾞ\\Program Files", nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        // Both falls through so that it writes Stelvan1.dll and then Stelvan2.dll. The two broken
        // cases use the name Stelvan2.dll because their rows are MV220KA phones, which bind that
        // library.
        switch (card) {
        case Card::Both:
            vt::test::PutPhoneFile(folder + u"Stelvan1.dll", Library(VT_STELVAN1_PATH));
            [[fallthrough]];
        case Card::Stelvan2Only:
            vt::test::PutPhoneFile(folder + u"Stelvan2.dll", Library(VT_STELVAN2_PATH));
            break;
        case Card::NoExport:
            vt::test::PutPhoneFile(folder + u"Stelvan2.dll", Library(VT_NO_EXPORT_PATH));
            break;
        case Card::NotALibrary:
            vt::test::PutPhoneFile(folder + u"Stelvan2.dll", "MZ\x90\x00 a library of the phone itself");
            break;
        case Card::None:
            break;
        }
    }
};

TEST_P(IdleTimerBindingTest, BindsTheModelsLibraryOrFallsBack) {
    const BindCase& c = GetParam();
    devicetest::SetOem(c.oem);
    devicetest::SetRom(
        *c.tag ? std::vector<devicetest::RomBlock>{{0x9CAF4000u, std::string(c.tag) + std::string(6, '\0')}}
               : std::vector<devicetest::RomBlock>{});
    PutCard(c.card);
    // The constructor binds at once, so this must stay below the OEM, ROM and card set-up;
    // declared earlier, it would bind for the test image's own settings.
    devicetest::BoundIdleTimer bound;
    BackupJob& job = bound.job;
    AppContext& app = bound.app;
    EXPECT_EQ(job.modelNumber, c.model);
    // The routine is expected to be set in every row, fallbacks included, so the calls below need
    // no null check.
    ASSERT_NE(job.idleTimerReset, nullptr);
    EXPECT_EQ(app.idleLib != nullptr, c.loaded != nullptr);
    // Two calls must leave exactly two records, which shows that each call resets the timer once
    // and that the routine still works after its first use.
    job.idleTimerReset();
    job.idleTimerReset();
    const auto resets = sim::device::IdleResets();
    ASSERT_EQ(resets.size(), 2u);
    for (const auto& r : resets) {
        EXPECT_EQ(r.source, c.source);
        // The std::string is needed for a comparison by content; two const char pointers would be
        // compared by address.
        EXPECT_EQ(r.reason, std::string(c.source) == "shell" ? 9u : 0u);
    }
    if (c.loaded != nullptr) {
        // A loaded library's file is in use until the program frees it.
        const std::u16string path = std::u16string(u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\") + c.loaded;
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        UnbindIdleTimer(&app);
        EXPECT_EQ(app.idleLib, nullptr);
        // The same delete that was refused above now succeeds, so UnbindIdleTimer gave up the last
        // reference and did not merely clear idleLib.
        EXPECT_TRUE(DeleteFileW(path.c_str()));
    }
}

// The tag decides between the two MV110KA models: 1.99 gives model 1 with Stelvan1.dll, 2.00 gives
// model 2 with Stelvan2.dll. Model 1 does not take Stelvan2.dll when its own library is missing,
// but falls back to the platform. The name field becomes part of the test's name, so it must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Models, IdleTimerBindingTest,
    ::testing::Values(
        BindCase{"MV220KA", "TALMO MV220KA", "TALMO!1.08", Card::Both, 3, u"Stelvan2.dll", "shell"},
        BindCase{"MV220KAWithoutTag", "TALMO MV220KA", "", Card::Both, 3, u"Stelvan2.dll", "shell"},
        BindCase{"MV110KAFirmware199", "TALMO MV110KA", "TALMO!1.99", Card::Both, 1, u"Stelvan1.dll",
                 "system"},
        BindCase{"MV110KAFirmware199NoStelvan1", "TALMO MV110KA", "TALMO!1.99", Card::Stelvan2Only, 1,
                 nullptr, "system"},
        BindCase{"MV110KAFirmware200", "TALMO MV110KA", "TALMO!2.00", Card::Both, 2, u"Stelvan2.dll",
                 "shell"},
        BindCase{"MV310KA", "TALMO MV310KA", "TALMO!1.01", Card::Both, 4, u"Stelvan2.dll", "shell"},
        BindCase{"UnknownDevice", "ACME X1", "TALMO!1.08", Card::Both, 0, nullptr, "system"},
        BindCase{"LibraryWithoutExport", "TALMO MV220KA", "TALMO!1.08", Card::NoExport, 3, u"Stelvan2.dll",
                 "system"},
        BindCase{"NotALibrary", "TALMO MV220KA", "TALMO!1.08", Card::NotALibrary, 3, nullptr, "system"},
        BindCase{"NoLibrary", "TALMO MV220KA", "TALMO!1.08", Card::None, 3, nullptr, "system"}),
    [](const auto& info) { return std::string(info.param.name); });

using IdleLibraryTest = vt::test::ImageTest;

TEST_F(IdleLibraryTest, PassesTheShellsAnswerAndReloads) {
    vt::test::PutPhoneFile(u"\\Windows\\Stelvan.dll", Library(VT_STELVAN2_PATH));
    // The second pass loads the library again after its count fell to zero. Its answer of 0 shows
    // that a zero result is passed through as well.
    for (int answer : {0x1234, 0}) {
        sim::device::SetKeepAwakeResult(answer);
        // The different spelling of the path checks that module lookup ignores case, since the
        // next load must return the same handle.
        HMODULE library = LoadLibraryW(u"\\windows\\STELVAN.DLL");
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(LoadLibraryW(u"\\Windows\\Stelvan.dll"), library); // one module, counted twice
        FARPROC reset = GetProcAddressW(library, u"IdleTimerReset");
        ASSERT_NE(reset, nullptr);
        EXPECT_EQ(reset(), answer);
        EXPECT_EQ(GetProcAddressW(library, u"RegistryGetDWORD"), nullptr); // the platform's, not its own
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
        EXPECT_TRUE(FreeLibrary(library));
        EXPECT_TRUE(FreeLibrary(library));
        // Two loads allow two frees; the third must fail because the module is already gone.
        EXPECT_FALSE(FreeLibrary(library));
    }
    // The delete works only because the loop balanced its loads; one left over would keep the file
    // in use.
    EXPECT_TRUE(DeleteFileW(u"\\Windows\\Stelvan.dll"));
    EXPECT_EQ(LoadLibraryW(u"\\Windows\\Stelvan.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

} // namespace
