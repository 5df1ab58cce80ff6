// devsim job: the engine's worker routines on an image, in the order and with the checks of the phone's
// main screen and its backup and restore commands, without the user interface. What the phone would show
// in a message box is printed with its string id; nothing is asked: the answers are the options.
//
// Left out, because nothing headless needs them: the USB-cable question, the confirmation, and the device
// preparation and reboot around a job (radio, wireless LAN, other applications). The backup still records
// the radio and wireless-LAN switches as the preparation would have found them.
#include "tools/devsim/jobs/jobs.h"
#include "tools/devsim/jobs/output.h"
#include "tools/devsim/jobs/worker.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "engine/drivers/paths.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/device.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/glosses.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/cardspace.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace devsim {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::u16string LoadText(UINT id) {
    WCHAR buffer[1024];
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, buffer, 1024);
    return n > 0 ? std::u16string(buffer, size_t(n)) : std::u16string();
}

// A message of the phone program: its string, "%lu" filled with the error code when one is given.
std::string MessageText(UINT id, std::optional<DWORD> code) {
    std::u16string text = LoadText(id);
    if (code) {
        const size_t at = text.find(u"%lu");
        if (at != std::u16string::npos) text.replace(at, 3, U16(std::to_string(*code)));
    }
    return U8(text);
}

std::string TimeText(const SYSTEMTIME& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

namespace {

std::string Indent(const std::string& text, const std::string& by) {
    std::string out = by;
    for (size_t i = 0; i < text.size(); i++) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) out += by;
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// What a job prints: lines for people, each as it happens, or one JSON document at the end.
class Report : public Output {
  public:
    using Output::Output;

    void Line(const std::string& text) {
        if (IsJson()) return;
        Say(text);
        std::fflush(stdout);
    }
    // A message box of the phone program, as text.
    void Message(UINT id, std::optional<DWORD> code = std::nullopt) {
        const std::string text = MessageText(id, code);
        Line("message " + std::to_string(id) + ":\n" + Indent(Glossed(id, text), "    "));
        Doc()["messages"].push_back(
            Json{{"id", id}, {"text", text}, {"gloss", std::string(MessageGloss(id))}});
    }
    // devsim's own line for an end that the phone has no message of its own for.
    void Cancelled(const std::string& text) {
        Line("  " + text);
        Doc()["cancelled"] = text;
    }
    void Error(const std::string& text) {
        Complain(text);
        Doc()["error"] = text;
    }
    void Step(const std::string& name, const WorkerRun& run, JobFlags flags) {
        char figures[96];
        if (run.expectedBytes)
            std::snprintf(figures, sizeof figures, "%.2f s, %u of %u bytes", run.seconds,
                          unsigned(run.bytesDone), unsigned(run.expectedBytes));
        else
            std::snprintf(figures, sizeof figures, "%.2f s, %u bytes", run.seconds, unsigned(run.bytesDone));
        Line(name + ": " + WorkerEndName(run.end) + " (" + figures + "); flags " + DescribeFlags(flags));
        Doc()["jobs"].push_back(Json{{"job", name},
                                     {"result", WorkerEndName(run.end)},
                                     {"seconds", run.seconds},
                                     {"bytesDone", run.bytesDone},
                                     {"expectedBytes", run.expectedBytes},
                                     {"flags", flags},
                                     {"flagNames", FlagNames(flags)}});
    }
    // The warning list (the heading first), when the job set JF_WARNINGS. The size calculation's passes
    // each add the files they skipped, so a line is shown once.
    void Warnings(const BackupJob* job, JobFlags flags) {
        if (!(flags & JF_WARNINGS) || !job->warningText) return;
        const std::string text = U8(job->warningText);
        std::vector<std::string> lines;
        size_t from = 0;
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(from, end - from);
            if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
                lines.push_back(std::move(line));
            from = end + 1;
        }
        std::string shown = "warning list:";
        for (const auto& line : lines) {
            shown += "\n    " + line;
            // The heading is one of the phone's texts.
            for (UINT heading : {IDS_MSG_BACKUP_SKIPPED, IDS_MSG_RESTORE_SKIPPED})
                if (line + "\n" == MessageText(heading))
                    shown += " (" + std::string(MessageGloss(heading)) + ")";
        }
        Line(shown);
        Doc()["warnings"] = lines;
    }
};

// The program's records for one run: the job record with its work area, and the application record that
// holds the card folder.
struct Session {
    std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    AppContext app{};
    bool card = false;
    ProgressStyle progress = ProgressStyle::Lines;

    Session() { app.job = job.get(); }
    ~Session() { FreeWorkArea(job.get()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// What the start gate and the main screen check and fill before any job: the model, the device identity,
// the memory, the work area; then the card. nullopt when the program may run.
std::optional<int> StartProgram(Session& s, Report& report) {
    BackupJob* job = s.job.get();
    job->instance = GetModuleHandleW(nullptr);
    lstrcpynW(job->captionText, LoadText(IDS_CAPTION).c_str(), 120);
    job->caption = job->captionText;

    job->modelNumber = GetModelNumber();
    const UINT refusal = ModelMayRun(job->modelNumber) ? StartMainScreen(job) : IDS_MSG_MODEL_UNSUPPORTED;
    // The report names the phone even when the start gate refuses it before the identity is read.
    if (refusal == IDS_MSG_MODEL_UNSUPPORTED) ReadDeviceIdentity(&job->device);
    const std::string oem = U8(job->device.oemInfo);
    report.Doc()["device"] = Json{{"oemInfo", oem},
                                  {"modelNumber", job->modelNumber},
                                  {"firmwareNumber", job->device.firmwareNumber},
                                  {"availPhysMemory", job->device.availPhysMemory},
                                  {"storeTotalBytes", job->device.storeTotalBytes},
                                  {"storeUsedBytes", job->device.storeUsedBytes}};
    if (refusal == IDS_MSG_MODEL_UNSUPPORTED) {
        report.Message(IDS_MSG_MODEL_UNSUPPORTED);
        report.Error("the program does not run on this phone: \"" + oem + "\" is model number " +
                     std::to_string(job->modelNumber) +
                     " (it runs on model 1, an MV110KA with firmware below 200, and 3, an MV220KA)");
        return kJobRefused;
    }
    if (refusal == IDS_MSG_UNKNOWN_DEVICE) {
        report.Message(IDS_MSG_UNKNOWN_DEVICE);
        report.Error("the device is not identified (OEM string \"" + oem + "\")");
        return kJobRefused;
    }
    if (refusal == IDS_MSG_LOW_MEMORY) {
        report.Message(IDS_MSG_LOW_MEMORY);
        report.Error("too little free program memory for the program to start");
        return kJobRefused;
    }
    report.Line("device: " + oem + ", firmware " + std::to_string(job->device.firmwareNumber) +
                ", model number " + std::to_string(job->modelNumber));

    WCHAR folder[MAX_PATH];
    s.card = FindCard(&s.app, folder) != FALSE;
    if (s.card) {
        report.Line("card: \\" + U8(s.app.cardRoot));
        report.Doc()["card"] = "\\" + U8(s.app.cardRoot);
    } else {
        report.Line("card: none found");
        report.Doc()["card"] = nullptr;
    }

    // A headless job prepares nothing (PrepareDeviceForJob would suspend the radio and close the phone's
    // applications, and RestoreDeviceAndReboot restart it), so the switches stay as the user set them;
    // the backup records them as the preparation reads them.
    ReadRadioSetting(job);
    ReadWlanSetting(job);
    return std::nullopt;
}

// ---- The size calculation ------------------------------------------------------------------------------

// The categories a backup measures before it starts: only the passes whose sizes the selection adds up
// (all data: the full pass; otherwise each chosen category alone), as the main screen's figures would
// give them.
DWORD measureMask = 0;

int MeasureSelectionWorker(BackupJob* job) {
    const DWORD mask = measureMask;
    if (mask == 0) {
        job->header.categoryMask = 0;
        if (!SizePass(job)) return 0;
        job->fullSize = job->selectedSize;
        return 1;
    }
    for (int k = 0; k < CATEGORY_COUNT; k++) {
        if (!(mask & (1u << k))) continue;
        job->header.categoryMask = 1u << k;
        if (!SizePass(job)) return 0;
        job->categorySize[k] = job->selectedSize;
    }
    return 1;
}

// One count-only pass of exactly the selection (a size job with a category list).
int SelectionPassWorker(BackupJob* job) {
    job->header.categoryMask = measureMask;
    return SizePass(job);
}

// A worker under the job dialog's progress title and text, its end reported as one step.
WorkerRun RunDialogStep(Session& s, Report& report, JobRoutine routine, const std::string& label, UINT title,
                        UINT text, bool cancellable = true) {
    BackupJob* job = s.job.get();
    job->progressTitleId = title;
    job->progressTextId = text;
    const WorkerRun run = RunWorker(job, routine, label, cancellable, s.progress);
    report.Step(label, run, job->flags);
    return run;
}

// The start-up size calculation: what an interrupted backup or restore left is cleared away, then the
// worker; afterwards the warnings that the end of the calculation shows. False when the worker failed.
bool RunSizeCalculation(Session& s, Report& report, JobRoutine routine, const std::string& label) {
    BackupJob* job = s.job.get();
    PrepareSizeCalculation(job);
    const WorkerRun run = RunDialogStep(s, report, routine, label, IDS_TITLE_SIZE, IDS_TEXT_SIZE);
    UINT inUseMessage = 0, lowStorageMessage = 0;
    EndSizeCalculationMessages(job, &inUseMessage, &lowStorageMessage);
    if (run.end != WorkerEnd::Done) return false;
    if (inUseMessage) {
        report.Message(inUseMessage);
        report.Warnings(job, job->flags);
    }
    if (lowStorageMessage) report.Message(lowStorageMessage);
    return true;
}

// Columns on a terminal: the phone's labels mix narrow and wide characters.
std::string PadTo(const std::string& text, size_t columns) {
    size_t width = 0;
    for (char32_t c : sim::FromUtf8(text)) {
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
        width += wide ? 2 : 1;
    }
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

int JobSize(Session& s, Report& report, std::optional<DWORD> selection) {
    BackupJob* job = s.job.get();
    if (selection) {
        measureMask = *selection;
        if (!RunSizeCalculation(s, report, SelectionPassWorker, "size pass")) return kJobFailed;
        char figures[64];
        std::snprintf(figures, sizeof figures, "%12u bytes %9u KB", unsigned(job->selectedSize),
                      unsigned((uint64_t(job->selectedSize) + 1023) / 1024));
        report.Line("  " + PadTo(CategoryNames(*selection), 18) + figures);
        report.Doc()["sizes"] = Json{{"categoryMask", *selection}, {"selectedSize", job->selectedSize}};
        return kJobOk;
    }
    if (!RunSizeCalculation(s, report, SizeWorker, "size calculation")) return kJobFailed;
    Json categories = Json::array();
    for (int k = 0; k < CATEGORY_COUNT; k++) {
        const DWORD bytes = job->categorySize[k];
        char figures[64];
        std::snprintf(figures, sizeof figures, "%12u bytes %9u KB", unsigned(bytes),
                      unsigned((uint64_t(bytes) + 1023) / 1024));
        report.Line("  " + PadTo(CategoryNames(1u << k), 18) + figures);
        categories.push_back(Json{{"bit", 1u << k}, {"name", CategoryNames(1u << k)}, {"bytes", bytes}});
    }
    char figures[64];
    std::snprintf(figures, sizeof figures, "%12u bytes %9u KB", unsigned(job->fullSize),
                  unsigned((uint64_t(job->fullSize) + 1023) / 1024));
    report.Line("  " + PadTo("all data", 18) + figures);
    report.Doc()["sizes"] = Json{{"categories", categories}, {"fullSize", job->fullSize}};
    return kJobOk;
}

// ---- Choosing and describing a backup on the card ------------------------------------------------------

// NAME as the user gave it (with or without ".BK1"), or the newest backup when empty. nullopt when the
// card holds no backup to take.
std::optional<std::u16string> ChooseBackup(Session& s, const std::string& given) {
    if (!given.empty()) {
        std::u16string name = U16(given);
        if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, BACKUP_EXTENSION) == 0)
            name.resize(name.size() - 4);
        return name;
    }
    WCHAR newest[MAX_PATH];
    if (!FindNewestBackup(&s.app, s.app.cardRoot, newest)) return std::nullopt;
    return std::u16string(newest);
}

bool ValidName(const std::string& name, std::string* error) {
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos) {
        *error = "a backup name is a file name without a folder: " + name;
        return false;
    }
    return true;
}

// The main screen's content text of the probed backup, glossed.
std::string SelectionText(Session& s) {
    WCHAR text[256];
    text[0] = 0;
    FormatSelection(&s.app, text, 256, FALSE);
    return Glossed(s.job->header.categoryMask == 0 ? IDS_ALL_DATA : IDS_SELECTION_MAIN, U8(text));
}

// The probe of the main screen's restore field: header, index and tags of the backup, any device
// accepted. Prints what the restore field would show. 0 when the file cannot be opened.
int ProbeBackup(Session& s, Report& report, const std::u16string& name) {
    BackupJob* job = s.job.get();
    const int found = ProbeRestoreFile(&s.app, s.app.cardRoot, name.c_str());
    const JobFlags flags = job->flags;
    const std::string file = "\\" + U8(job->filePath);
    Json probe{{"name", U8(name)}, {"file", file}, {"flags", flags}, {"flagNames", FlagNames(flags)}};
    if (!found) {
        report.Line("probe " + U8(name) + ": cannot be opened; flags " + DescribeFlags(flags));
        report.Line("  " + Glossed(IDS_NO_RESTORE_DATA, MessageText(IDS_NO_RESTORE_DATA)));
        probe["status"] = "missing";
        report.Doc()["probe"] = probe;
        return 0;
    }
    const UINT reason = RestoreInfoReason(job, found);
    const std::string status = reason == IDS_BACKUP_UNUSABLE       ? "unusable"
                               : reason == IDS_BACKUP_OTHER_DEVICE ? "other device"
                                                                   : "usable";
    const bool isNewest = IsNewestBackup(&s.app, s.app.cardRoot, job->filePath) != FALSE;
    report.Line("probe " + file + ": " + status + "; flags " + DescribeFlags(flags));
    if (status == "usable") {
        const SYSTEMTIME& t = job->header.createdAt;
        WCHAR when[64];
        when[0] = 0;
        FormatBackupTime(job, &t, when, 64);
        std::string shown = U8(when) +
                            (isNewest ? Glossed(IDS_NEWEST_MARK, U8(LoadText(IDS_NEWEST_MARK))) : "") + "\n" +
                            SelectionText(s);
        report.Line(Indent(shown, "  "));
        report.Line("  made on " + U8(job->header.oemInfo) + ", firmware " +
                    std::to_string(job->header.firmwareNumber) + "; categories " +
                    CategoryNames(job->header.categoryMask));
        probe["createdAt"] = TimeText(t);
        probe["categoryMask"] = job->header.categoryMask;
        probe["categories"] = CategoryNames(job->header.categoryMask);
        probe["madeOn"] = U8(job->header.oemInfo);
    } else {
        report.Line(Indent(Glossed(reason, MessageText(reason)), "  "));
    }
    probe["status"] = status;
    probe["newest"] = isNewest;
    report.Doc()["probe"] = probe;
    return 1;
}

bool NeedCard(Session& s, Report& report) {
    if (s.card) return true;
    s.job->flags = JF_NO_CARD;
    report.Line(Glossed(IDS_NO_DESTINATION, MessageText(IDS_NO_DESTINATION)));
    report.Error("no storage card in the phone; flags " + DescribeFlags(s.job->flags));
    return false;
}

// A ".TMP" in the card's backup folder is a backup whose writing was cut short by a crash: a backup that
// ends in any other way deletes its own, and no backup is being written now, since this process holds the
// image's lock. The phone program leaves such files alone; here the next job clears them away.
void RemoveInterruptedBackups(Session& s, Report& report) {
    WCHAR folder[MAX_PATH], pattern[MAX_PATH], path[MAX_PATH];
    if (!JoinPath(folder, s.app.cardRoot, BACKUP_FOLDER, nullptr) ||
        !JoinPath(pattern, folder, u"*", BACKUP_WORK_EXTENSION))
        return;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (!JoinPath(path, folder, data.cFileName, nullptr)) continue;
        const std::string shown = "\\" + U8(path);
        if (DeleteFileW(path)) {
            report.Line("removed " + shown + ", left by an interrupted backup");
            report.Doc()["removedLeftovers"].push_back(shown);
        } else {
            report.Line("cannot remove " + shown + ", left by an interrupted backup (" +
                        DescribeError(GetLastError()) + ")");
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// ---- The jobs -----------------------------------------------------------------------------------------

// The card's free space, as the restore field reads it; JF_NO_SPACE when it cannot be read.
void ReadCardFreeSpace(Session& s, Report& report) {
    BackupJob* job = s.job.get();
    WCHAR folder[MAX_PATH];
    JoinPath(folder, s.app.cardRoot, BACKUP_FOLDER, nullptr);
    job->cardFreeBytes = 0;
    if (!ReadCardSpace(&s.app, folder))
        report.Line("the card's free space cannot be read (error " + std::to_string(GetLastError()) + ")");
}

// The space checks before a backup (CheckBackupSpace). False, with the message shown, when one fails.
bool CheckSpace(Session& s, Report& report, DWORD selection) {
    BackupJob* job = s.job.get();
    const UINT refusal = CheckBackupSpace(&s.app, selection);
    if (refusal == IDS_MSG_LOW_STORAGE) {
        DWORD freeBytes = 0, neededBytes = 0;
        StoreHasRoomForBackup(&freeBytes, &neededBytes);
        report.Message(IDS_MSG_LOW_STORAGE);
        report.Error("the object store has " + std::to_string(freeBytes) + " bytes free; a backup needs " +
                     std::to_string(neededBytes));
        return false;
    }
    if (refusal == IDS_MSG_CARD_FULL) {
        report.Message(IDS_MSG_CARD_FULL);
        const std::string needs = selection == MAX_BACKUP_BYTES
                                      ? "4 GiB or more, more than a backup file can hold"
                                      : std::to_string(selection) + " and 32 KiB more";
        const std::string has =
            s.app.cardSpaceKnown ? std::to_string(job->cardFreeBytes) : "an unknown number of";
        report.Error("the card has " + has + " bytes free; the backup needs " + needs + "; flags " +
                     DescribeFlags(job->flags));
        return false;
    }
    return true;
}

// The new backup's name: model code and local time; a backup of that name is replaced only when asked
// to. Sets the job's paths; false, with the reason shown, when there is no name to take.
bool NameBackup(Session& s, Report& report, const JobOptions& options, DWORD mask, DWORD selection) {
    BackupJob* job = s.job.get();
    WCHAR name[MAX_PATH];
    BOOL exists = FALSE;
    if (!MakeBackupName(&s.app, name, &exists)) {
        report.Error("no backup name fits the card's path");
        return false;
    }
    const std::u16string existing =
        std::u16string(s.app.cardRoot) + BACKUP_FOLDER + std::u16string(name) + BACKUP_EXTENSION;
    const std::string file = "\\" + U8(existing);
    report.Doc()["backup"] = Json{{"name", U8(name)},
                                  {"file", file},
                                  {"categoryMask", mask},
                                  {"categories", CategoryNames(mask)},
                                  {"expectedBytes", selection}};
    if (exists) {
        report.Message(IDS_MSG_NAME_EXISTS);
        if (!options.overwrite) {
            report.Error(file + " exists; --overwrite replaces it");
            return false;
        }
        if (!DeleteBackupFile(&s.app, name)) {
            report.Error("cannot delete " + file + " (" + DescribeError(GetLastError()) + ")");
            return false;
        }
        report.Line("  --overwrite: the old backup is deleted");
    }
    SelectBackup(job, s.app.cardRoot, name, 0);
    report.Line("backup " + file + ": " + CategoryNames(mask) + ", " + std::to_string(selection) +
                " bytes expected");
    return true;
}

// The backup worker, and the message for its end when it did not finish.
bool WriteBackup(Session& s, Report& report) {
    BackupJob* job = s.job.get();
    job->startTick = GetTickCount();
    const WorkerRun backup =
        RunDialogStep(s, report, BackupWorker, "backup", IDS_TITLE_BACKUP, IDS_TEXT_BACKUP);
    if (backup.end == WorkerEnd::Done) return true;
    if (job->flags & JF_SYSTEM_VOLUME_EMPTY) {
        report.Message(IDS_MSG_BACKUP_RESET);
    } else if (job->flags & JF_CANCELLED) {
        report.Message(IDS_MSG_BACKUP_CANCELLED);
    } else {
        report.Message(IDS_MSG_BACKUP_FAILED, job->flags);
    }
    return false;
}

// The verification that follows a backup; a cancelled one leaves no unverified backup on the card.
bool VerifyNewBackup(Session& s, Report& report) {
    BackupJob* job = s.job.get();
    const WorkerRun verify =
        RunDialogStep(s, report, VerifyWorker, "verification", IDS_TITLE_VERIFY, IDS_TEXT_VERIFY);
    if (verify.end == WorkerEnd::Done) return true;
    if (job->flags & JF_CANCELLED) {
        DeleteBackupFiles(job);
        report.Cancelled("the verification is cancelled; the new backup is deleted");
        // The phone says that the backup was stopped: its new file is gone.
        report.Message(IDS_MSG_BACKUP_CANCELLED);
    } else {
        report.Message(IDS_MSG_VERIFY_FAILED, job->flags);
    }
    return false;
}

int JobBackup(Session& s, Report& report, const JobOptions& options, DWORD mask) {
    BackupJob* job = s.job.get();
    if (!NeedCard(s, report)) return kJobFailed;

    // The start-up size calculation that the backup's figures come from.
    measureMask = mask;
    if (!RunSizeCalculation(s, report, MeasureSelectionWorker, "size calculation")) return kJobFailed;
    job->flags = 0;

    ReadCardFreeSpace(s, report);
    const DWORD selection = SelectionSizeOf(job, mask);
    if (!CheckSpace(s, report, selection)) return kJobFailed;

    ReadMemoryFigures(&job->device);
    if (job->warningText) lstrcpynW(job->warningText, LoadText(IDS_MSG_BACKUP_SKIPPED).c_str(), 101);
    ApplySelection(job, mask);
    if (!NameBackup(s, report, options, mask, selection)) return kJobFailed;

    if (!WriteBackup(s, report)) return kJobFailed;
    const JobFlags outcome = job->flags;
    if (!options.noVerify && !VerifyNewBackup(s, report)) return kJobFailed;
    report.Warnings(job, outcome);
    report.Message(IDS_MSG_BACKUP_DONE);
    return (outcome & JF_WARNINGS) ? kJobWarnings : kJobOk;
}

// The backup the job works on: probed first, as the main screen's restore field probes it. nullopt when
// it may go on.
std::optional<int> ProbeChosen(Session& s, Report& report, const JobOptions& options) {
    if (!NeedCard(s, report)) return kJobFailed;
    std::string why;
    if (!ValidName(options.name, &why)) {
        report.Error(why);
        return kJobRefused;
    }
    const auto name = ChooseBackup(s, options.name);
    if (!name) {
        report.Line(Glossed(IDS_NO_RESTORE_DATA, MessageText(IDS_NO_RESTORE_DATA)));
        report.Error("no backup on the card");
        return kJobFailed;
    }
    if (!ProbeBackup(s, report, *name)) return kJobFailed;
    return std::nullopt;
}

int JobProbe(Session& s, Report& report, const JobOptions& options) {
    if (auto end = ProbeChosen(s, report, options)) return *end;
    return (s.job->flags & JF_UNUSABLE) ? kJobFailed : kJobOk;
}

// The verification of the chosen backup; VerifyWorker itself refuses a backup that the probe found
// unusable or from another phone.
bool RunVerification(Session& s, Report& report, UINT failureMessage) {
    BackupJob* job = s.job.get();
    job->startTick = GetTickCount();
    const WorkerRun verify =
        RunDialogStep(s, report, VerifyWorker, "verification", IDS_TITLE_VERIFY, IDS_TEXT_VERIFY);
    if (verify.end == WorkerEnd::Done) return true;
    if (job->flags & JF_CANCELLED) {
        // Before a restore the phone stops the restore (message 133); a verification of its own has no
        // message of the phone, and the backup's message 129 would say a backup was stopped.
        if (failureMessage == IDS_MSG_RESTORE_FAILED) {
            report.Cancelled("the verification is cancelled; nothing is restored");
            report.Message(IDS_MSG_RESTORE_CANCELLED);
        } else {
            report.Cancelled("the verification is cancelled; the backup is left as it was");
        }
    } else {
        report.Message(failureMessage, job->flags);
    }
    return false;
}

int JobVerify(Session& s, Report& report, const JobOptions& options) {
    if (auto end = ProbeChosen(s, report, options)) return *end;
    return RunVerification(s, report, IDS_MSG_VERIFY_FAILED) ? kJobOk : kJobFailed;
}

int JobRestore(Session& s, Report& report, const JobOptions& options) {
    BackupJob* job = s.job.get();
    // The phone clears what an interrupted backup or restore left at every start, before any job: a
    // working copy of the PIM volume still there would be taken for the restored one (compared, not
    // written) and swapped in. This process holds the image's lock, so no other job owns these files.
    DeleteLeftoverSideFiles();
    if (auto end = ProbeChosen(s, report, options)) return *end;
    // The built-in backup tool's file is its own to restore.
    if (IsBuiltinBackupFile(job)) {
        report.Message(IDS_MSG_BUILTIN_BACKUP);
        report.Error("BACKUP.BK1 belongs to the phone's built-in backup tool");
        return kJobFailed;
    }
    if (!RunVerification(s, report, IDS_MSG_RESTORE_FAILED)) return kJobFailed;

    // A restore cannot be cancelled once it runs; a request to stop that came before it began stops the
    // job while the phone is still as it was.
    if (TakeInterrupt()) {
        report.Cancelled("stopped before the restore began; nothing is restored");
        report.Message(IDS_MSG_RESTORE_CANCELLED);
        return kJobFailed;
    }
    if (job->warningText) lstrcpynW(job->warningText, LoadText(IDS_MSG_RESTORE_SKIPPED).c_str(), 101);
    const WorkerRun restore =
        RunDialogStep(s, report, RestoreWorker, "restore", IDS_TITLE_RESTORE, IDS_TEXT_RESTORE, false);
    if (restore.end != WorkerEnd::Done) {
        report.Message(IDS_MSG_RESTORE_FAILED, job->flags);
        return kJobFailed;
    }
    report.Warnings(job, job->flags);
    const bool warned = (job->flags & JF_WARNINGS) != 0;
    job->flags = 0;
    report.Message(IDS_MSG_REBOOTING);
    report.Line("the phone restarts now on the phone itself; devsim boot runs what it does at its start");
    return warned ? kJobWarnings : kJobOk;
}

} // namespace

int CommandJob(const fs::path& dir, const JobOptions& options) {
    // From the start: a request to stop that comes before the first step is that step's.
    CatchInterrupts();
    Report report(options.json);
    report.Doc()["image"] = dir.string();
    report.Doc()["kind"] = options.kind;

    DWORD mask = 0;
    const bool listed = options.categoriesGiven || !options.categories.empty();
    if (listed && options.categories.empty()) {
        // An empty list would read as the default, all data: a script's empty variable must not do that.
        report.Error("--categories needs a category list (\"all\" for all data)");
        return report.Finish(kJobRefused);
    }
    if ((options.kind == "backup" || options.kind == "size") && listed) {
        std::string why;
        const auto parsed = ParseCategories(options.categories, &why);
        if (!parsed) {
            report.Error(why);
            return report.Finish(kJobRefused);
        }
        mask = *parsed;
    }
    if (options.kind != "backup" && (options.overwrite || options.noVerify)) {
        report.Error("--overwrite and --no-verify belong to a backup");
        return report.Finish(kJobRefused);
    }
    if (options.kind != "backup" && options.kind != "size" && listed) {
        report.Error("--categories belongs to a backup or a size job");
        return report.Finish(kJobRefused);
    }
    if ((options.kind == "size" || options.kind == "backup") && !options.name.empty()) {
        report.Error("a " + options.kind + " job takes no backup name");
        return report.Finish(kJobRefused);
    }

    // Held until the image's state is written back, after `attached` below has gone.
    std::string busy;
    const auto lock = LockForChange(dir, &busy);
    if (!lock && !busy.empty()) report.Error(busy);
    if (!lock || !BootForCommand(dir)) return report.Finish(kJobRefused);
    Attached attached;
    sim::device::ClearRebootRequests();
    Session session;
    session.progress = ChooseProgressStyle(options.json);
    if (auto refused = StartProgram(session, report)) return report.Finish(*refused);
    if (session.card) RemoveInterruptedBackups(session, report);

    // Categories ③ and ⑥ have no check box of their own on these models: only all data holds them.
    bool boxless = false;
    for (int k = 0; k < CATEGORY_COUNT; k++)
        boxless = boxless || ((mask & (1u << k)) && !CategoryBoxEnabled(session.job->modelNumber, k));
    if (boxless) {
        report.Error("on this model " + CategoryNames(CATEGORY_ORVANE_MAIL) + " and " +
                     CategoryNames(CATEGORY_ATOK_DICTIONARY) + " are backed up only with all data");
        return report.Finish(kJobRefused);
    }

    int code = kJobRefused;
    if (options.kind == "size") {
        code = JobSize(session, report, listed ? std::optional<DWORD>(mask) : std::nullopt);
    } else if (options.kind == "backup") {
        code = JobBackup(session, report, options, mask);
    } else if (options.kind == "verify") {
        code = JobVerify(session, report, options);
    } else if (options.kind == "restore") {
        code = JobRestore(session, report, options);
    } else if (options.kind == "probe") {
        code = JobProbe(session, report, options);
    }

    const auto reboots = sim::device::RebootRequests();
    if (!reboots.empty()) {
        report.Line("reboot requested " + std::to_string(reboots.size()) + " time(s)");
        for (const auto& r : reboots)
            report.Doc()["reboots"].push_back(Json{{"tickMs", r.tickMs}, {"result", r.result}});
    }
    report.Doc()["flags"] = session.job->flags;
    return report.Finish(code);
}

} // namespace devsim
