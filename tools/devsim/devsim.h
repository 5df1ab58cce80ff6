// devsim's pieces: the hardware description of a new image, its contents (files and registry), and the
// commands that look into an image.
#pragma once

#include "platform/base.h"
#include "platform/sim/sim.h"
#include "tools/common/file_time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace devsim {

// Exit codes of every command, the table bk1 shares.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the command or job failed: a path or key not there, an image not made
constexpr int kExitBadInput = 2; // bad arguments, or an unreadable input
constexpr int kExitBadImage = kExitBadInput; // no usable image: missing, or its device.json damaged
constexpr int kExitWarnings = 3; // done, but files could not be backed up or restored (JF_WARNINGS)
// The table as the help of every command shows it.
extern const char* const kExitCodeHelp;
// Where the help points for more: the page of images and their commands, and that of the jobs.
extern const char* const kImagePageHelp;
extern const char* const kJobsPageHelp;

// ---- Deterministic randomness ---------------------------------------------------------------------------
// splitmix64: small, fast and the same on every host, so that one seed always makes the same phone.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi] (hi >= lo).
    uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
    bool Chance(unsigned percent) { return Next() % 100 < percent; }
    // An independent stream for one part of the image, so that adding content to one area does not
    // reshuffle every other area.
    Rng Fork(std::string_view area) {
        uint64_t h = 0xCBF29CE484222325ull;
        for (unsigned char c : area)
            h = (h ^ c) * 0x100000001B3ull;
        return Rng(Next() ^ h);
    }

  private:
    uint64_t state_;
};

// ---- The phone model ------------------------------------------------------------------------------------
struct Model {
    std::string_view code; // "MV220KA"
    unsigned defaultFirmware;
    uint64_t totalPhys;
    uint64_t availPhys;
    uint64_t storeCapacity;
    uint64_t cardCapacity;
    int screenWidth;
    int screenHeight;
    int screenDpi;
};
// The models `devsim new --model` accepts; null for any other code.
const Model* FindModel(std::string_view code);
std::string ModelCodes(); // "MV110KA|MV220KA|MV310KA"

struct NewOptions {
    std::string model = "MV220KA";
    std::optional<unsigned> firmware; // 0..999; the model's own number when absent
    uint64_t seed = 1;
};

// The maker's name and a blank precede the model code in the OEM string.
constexpr std::string_view kMaker = "TALMO";
// The storage card's folder in the object store.
constexpr std::u16string_view kCardFolder = u"miniSDｶｰﾄﾞ";
// Kernel address of the 16-byte ROM tag block that holds the firmware number.
constexpr uint32_t kRomTagAddress = 0x9CAF4000u;

// device.json of a new image.
nlohmann::json MakeDeviceConfig(const Model& model, unsigned firmware, uint64_t seed);
// The 16 bytes of the ROM tag block: "TALMO!", then the firmware number's three digits at bytes 6, 8 and 9
// (byte 7 a '.'), then zeros.
std::string RomTagBytes(unsigned firmware);

// ---- Filling an attached image ---------------------------------------------------------------------------
// Both throw std::runtime_error naming the phone path and the platform error when a call fails.
struct FillReport {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
    uint64_t keys = 0;
    uint64_t values = 0;
    uint64_t databases = 0;
    uint64_t records = 0;
};
void FillFiles(const Model& model, uint64_t seed, FillReport& report);
void FillRegistry(const Model& model, uint64_t seed, FillReport& report);
// The database volumes (databases.cpp): lists them in device.json for the boot to mount, boots the image
// again and fills them. Runs after FillFiles, which makes the folders the volumes live in.
void FillDatabases(const Model& model, uint64_t seed, FillReport& report);

// ---- Commands ------------------------------------------------------------------------------------------
// With json each prints one JSON document instead of its text (tools/devsim/IMAGE.md has the schemas).
int CommandNew(const std::filesystem::path& dir, const NewOptions& options, bool json = false);
int CommandLs(const std::filesystem::path& dir, const std::string& path, bool recursive, bool json = false);
int CommandReg(const std::filesystem::path& dir, const std::string& key, bool json = false);
// The mounted volumes; with a volume its databases (name, type, record count, sort orders); with a
// database too its records in the default order, every property with identifier, type and value.
int CommandDb(const std::filesystem::path& dir, const std::string& volume, const std::string& database,
              bool json = false);
// `devsim mail`: the message stores with their folders and messages (--json: one JSON document).
int CommandMail(const std::filesystem::path& dir, bool json);

// ---- Programs and processes (programs.cpp) --------------------------------------------------------------
// Puts the built idle-timer library on the card ("Stelvan2.dll"; on a first-generation MV110KA also
// "Stelvan1.dll") and the built post-restore program ("dovrik2.exe"); throws std::runtime_error when a
// built file cannot be found.
void InstallPhoneLibraries(const Model& model, unsigned firmware);
// The processes running on the image: the phone's own (device.json) and the programs started on it.
int CommandPs(const std::filesystem::path& dir, bool json);
// Runs the program stored at a phone path of the image to its end, holding the image's lock, and boots
// the image again when the program was granted a restart.
// With a script (RUN.md), the program's user is the script agent: its transcript is printed as the
// program runs, its journal written to `journal` when given.
struct ScriptOptions {
    std::string script;  // empty: no script
    std::string journal; // empty: no journal
};
int CommandRun(const std::filesystem::path& dir, const std::string& program,
               const std::vector<std::string>& args, bool json, const ScriptOptions& script = {});
// Checks the script (its parse errors printed, naming the line) and hands it, and the journal's path, to
// the programs this process starts from now on. False when the script is unreadable or does not parse.
bool HandScriptToPrograms(const ScriptOptions& script);
// The programs started from now on get no script.
void TakeScriptBack();

// The image's lock for a command that changes it (a job, edit, boot), held while the value lives; nullopt
// for a missing image (its reason printed) or one that another command holds (the reason printed, or put
// in *refusal when given).
std::optional<sim::ImageLock> LockForChange(const std::filesystem::path& dir, std::string* refusal = nullptr);

// Boots the image for a command that looks into it; prints the reason and returns false for a missing or
// damaged image.
bool BootForCommand(const std::filesystem::path& dir);

// Detaches from the image, writing its state, on every way out of a command that booted it.
struct Attached {
    Attached() = default;
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached();
};

// ---- Small helpers shared by the pieces (text.cpp) ---------------------------------------------------
std::u16string U16(std::string_view utf8);
std::string U8(std::u16string_view text);
// The text as UTF-16LE bytes, without a terminator.
std::string Utf16LeBytes(std::u16string_view text);
// A phone path as the user gave it, with its leading backslash ("cemail.vol" is "\cemail.vol").
std::u16string PhonePath(std::u16string path);
// "devsim: text" on standard error.
void Complain(const std::string& text);
// "error 32 (sharing violation)".
std::string DescribeError(DWORD error);

using vt::tools::FileTimeFromUtc;
using vt::tools::FileTimeFromValue;
using vt::tools::FileTimeValue;

// ---- The phone screen ----
// run --screen / --shots DIR: checks for a display (a one-line message and kExitBadInput without one) and
// asks the program to be started for its screen agents; nullopt to go on.
std::optional<int> PrepareScreen(bool screen, const std::string& shots);
// shot DIR --out FILE: a PNG of the screen of the program running on the image.
int CommandShot(const std::filesystem::path& dir, const std::filesystem::path& out);

} // namespace devsim
