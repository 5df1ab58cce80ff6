// devsim job and devsim boot: the engine's jobs run headless on an image, the way the phone's backup and
// restore commands run them, and what the phone does when it starts.
#pragma once

#include "engine/job.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// Exit codes of job, boot and edit: devsim's table (devsim.h).
constexpr int kJobOk = 0;
constexpr int kJobFailed = 1;   // the job failed, was cancelled, or a check of the command refused it
constexpr int kJobRefused = 2;  // no image, a damaged image, an unsupported phone, or bad arguments
constexpr int kJobWarnings = 3; // the job was done, with files it could not back up or restore

// The names of the bits set in a status word, lowest bit first ("JF_WIPE", "JF_KEEP_GOING"); a bit
// without a name shows as its hex value.
std::vector<std::string> FlagNames(JobFlags flags);
// "6 (0x00000006: JF_WIPE JF_KEEP_GOING)"; "0 (0x00000000: none)".
std::string DescribeFlags(JobFlags flags);

// A category list: names or numbers separated by commas ("1,pim", "my-documents,java"), or "all" for all
// data (0). nullopt with *error naming the entry that is not a category.
std::optional<DWORD> ParseCategories(std::string_view list, std::string* error);
// "① My Documents, ② PIM", or "all data" for 0.
std::string CategoryNames(DWORD mask);

struct JobOptions {
    std::string kind;             // size, backup, verify, restore, probe
    std::string name;             // the backup of verify, restore and probe (default: the newest)
    std::string categories;       // backup: the categories (default: all data); size: one pass of these
    bool categoriesGiven = false; // --categories was on the command line (an empty list is refused)
    bool overwrite = false;       // backup: replace a backup of the same name
    bool noVerify = false;        // backup: skip the verification that follows it
    bool json = false;            // the results as one JSON document on standard output
};
int CommandJob(const std::filesystem::path& dir, const JobOptions& options);

// The phone program's string `id`; a message's text with "%lu" filled with the error code when one is
// given; a phone time as "2007-04-20 15:30:12".
std::u16string LoadText(UINT id);
std::string MessageText(UINT id, std::optional<DWORD> code = std::nullopt);
std::string TimeText(const SYSTEMTIME& t);

// devsim backups: the card's backups as the backup list shows them, and the phone's deletions of them.
struct BackupsOptions {
    bool json = false;
    bool verify = false;    // read every byte of each backup through the engine's verification
    std::string deleteName; // delete this backup (with or without .BK1)
    unsigned oldest = 0;    // delete the N oldest backups
    bool listed = false;    // delete the ten the backup list shows
    bool all = false;       // delete every backup
};
int CommandBackups(const std::filesystem::path& dir, const BackupsOptions& options);
// With `script`, the programs of the first boot run with it as their user (devsim run --script).
int CommandBoot(const std::filesystem::path& dir, bool json, const std::string& script = {});
// The boot itself, for a command that holds the image's lock: boots the image and runs its Startup
// folder, again after every restart a program is granted. The records go into out's document.
class Output;
int BootImage(const std::filesystem::path& dir, Output& out);
// Restart requests in the image's log, and how many of those after the first `skip` were granted.
size_t RestartRequests(const std::filesystem::path& image);
size_t GrantedRestarts(const std::filesystem::path& image, size_t skip);

// Changes to an image, made in this order: files deleted, files written (text as given, UTF-8), DWORD and
// string values set (keys made when missing), values deleted. Keys as "HKCU\Software\JBlend".
struct EditOptions {
    std::vector<std::string> remove;                   // phone paths
    std::vector<std::vector<std::string>> write;       // {path, text}
    std::vector<std::vector<std::string>> setDword;    // {key, name, number}
    std::vector<std::vector<std::string>> setString;   // {key, name, text}
    std::vector<std::vector<std::string>> deleteValue; // {key, name}
    bool json = false;                                 // what each change did as one JSON document
};
int CommandEdit(const std::filesystem::path& dir, const EditOptions& edits);

// The commands on devsim's command line: job, boot, edit and backups.
class JobCommands {
  public:
    explicit JobCommands(CLI::App& app);
    // After parsing: the exit code when one of these commands was chosen.
    std::optional<int> Run();
    // One of the commands was named (also when its arguments did not parse).
    bool Chosen() const;

  private:
    CLI::App* job_ = nullptr;
    CLI::App* boot_ = nullptr;
    CLI::App* edit_ = nullptr;
    CLI::App* backups_ = nullptr;
    CLI::Option* categories_ = nullptr;
    std::string jobDir_, bootDir_, editDir_;
    JobOptions options_;
    EditOptions edits_;
    std::string backupsDir_;
    BackupsOptions backupsOptions_;
    bool bootJson_ = false;
    std::string bootScript_;
};

} // namespace devsim
