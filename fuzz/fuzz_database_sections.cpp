// Arbitrary bytes as the payload of one database section, read by the database restore steps. The first
// input byte picks the section form (bit 0: the second form, EdbDatabaseTag) and the mode (bit 1: a
// restore with the wipe into a scratch image whose "\cemail.vol" and "\pim.vol" are mounted; else a
// verification, which touches no image); the rest is the section's plain payload, which the target puts
// behind the tag and scrambles on the way to the temporary file. After every input the step must have
// read inside its section only and have released every volume it mounted. The scratch image is made
// anew every few hundred restores, so that what the inputs write stays small.
#include "engine/reader.h"
#include "fuzz/fuzz_kit.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "sections/databases/databases_section.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRestoresPerImage = 300;

const fs::path& TempFile() {
    return fuzzkit::ScratchFile("fuzz_database_sections");
}

const fs::path& ImageDir() {
    static const fs::path path = fuzzkit::ScratchPath("fuzz_database_sections", ".img");
    return path;
}

void RemoveTemporaries() {
    sim::Shutdown();
    std::error_code ec;
    fs::remove(TempFile(), ec);
    fs::remove_all(ImageDir(), ec);
}

// Presses OK on every box the second form shows.
struct PressOk final : sim::UserAgent {
    int AnswerMessageBox(HWND, std::u16string_view, std::u16string_view, UINT) override { return IDOK; }
};

bool WriteScrambled(const BYTE* tag, const uint8_t* data, size_t size) {
    return fuzzkit::WriteScrambled(TempFile(), tag, data, size);
}

// A booted scratch image with two volumes mounted at boot, made anew after kRestoresPerImage restores.
bool ScratchImage() {
    static int restores = kRestoresPerImage;
    if (restores++ < kRestoresPerImage) return true;
    restores = 1;
    sim::Shutdown();
    std::error_code ec;
    fs::remove_all(ImageDir(), ec);
    nlohmann::json device = {{"format", 1},
                             {"oemInfo", "TALMO MV310KA"},
                             {"store", {{"capacity", 16 << 20}}},
                             {"card", {{"present", false}}},
                             {"processes", nlohmann::json::array()}};
    std::string error;
    if (!sim::CreateBlankImage(ImageDir(), device, &error) || !sim::Boot(ImageDir(), &error)) return false;
    for (const char16_t* volume : {u"\\cemail.vol", u"\\pim.vol"})
        if (!sim::databases::CreateVolume(volume, &error)) return false;
    sim::DeviceConfig()["mountedVolumes"] = {"\\cemail.vol", "\\pim.vol"};
    sim::SaveDeviceConfig();
    sim::Shutdown();
    return sim::Boot(ImageDir(), &error);
}

BackupJob* Job() {
    static BackupJob* job = [] {
        auto* j = new BackupJob{};
        if (!CreateWorkArea(j)) std::abort();
        sim::clock::UseVirtual(true);
        sim::SetDebugCapture([](std::u16string_view) {});
        sim::SetUserAgent(std::make_shared<PressOk>());
        // The paths exist before the handler is registered, so that they outlive it.
        TempFile();
        ImageDir();
        std::atexit(RemoveTemporaries);
        return j;
    }();
    return job;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    BackupJob* job = Job();
    const bool edb = data[0] & 1, restore = data[0] & 2;
    if (!WriteScrambled(edb ? EdbDatabaseTag : DatabaseTag, data + 1, size - 1)) return 0;
    if (restore && !ScratchImage()) std::abort();

    ResetTransfer(job);
    job->flags = restore ? JF_WIPE | JF_KEEP_GOING : JF_SIZE_ONLY;
    job->file = sim::OpenHostFile(TempFile(), false, false);
    if (job->file == INVALID_HANDLE_VALUE) return 0;
    job->sectionStart = 0;
    job->sectionLength = (DWORD)(TAG_SIZE + size - 1);
    job->sectionFile = job->file;
    BYTE tag[TAG_SIZE];
    if (GetBytes(job, TAG_SIZE, tag)) edb ? DoRestoreDatabase(job) : DoRestoreCedbDatabase(job);
    // The step reads inside its section only, and gives back every volume it took.
    if (job->sectionBytes > job->sectionLength) std::abort();
    if (restore)
        for (const auto& v : sim::databases::MountedVolumes())
            if (v.references != 0) std::abort();
    job->sectionFile = nullptr;
    CloseHandle(job->file);
    job->file = nullptr;
    return 0;
}
