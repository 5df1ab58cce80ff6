// devsim backups: the card's backups as the phone's backup list orders and describes them, each with a
// verdict from its probe (or, with --verify, from the engine's verification), and the phone's deletions.
// The order, the rows, the status texts and the deletions are the catalogue's phone code; this file only
// prints them.
#include "tools/devsim/jobs/jobs.h"
#include "tools/devsim/jobs/output.h"
#include "tools/devsim/jobs/worker.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/glosses.h"
#include "ui/catalogue/catalogue.h"
#include "ui/mainscreen/backupname.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

#include <memory>
#include <vector>

namespace devsim {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The records a phone program holds: the job with its work area and the device identity (a probe tells
// a backup of another model by it), and the application record with the card folder.
struct Phone {
    std::unique_ptr<BackupJob> job = std::make_unique<BackupJob>();
    AppContext app{};

    Phone() { app.job = job.get(); }
    ~Phone() { FreeWorkArea(job.get()); }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;
};

std::string FileTimeText(const FILETIME& time) {
    SYSTEMTIME t{};
    FileTimeToSystemTime(&time, &t);
    return TimeText(t);
}

void Message(Output& out, UINT id) {
    const std::string text = MessageText(id);
    out.Say("message " + std::to_string(id) + ": " + Glossed(id, text));
    out.Doc()["messages"].push_back(
        Json{{"id", id}, {"text", text}, {"gloss", std::string(MessageGloss(id))}});
}

// One backup of the catalogue, probed (and verified when asked); true when it is not damaged.
bool Describe(Phone& phone, Output& out, const WIN32_FIND_DATAW& entry, int position, bool verify) {
    BackupJob* job = phone.job.get();
    BackupRow row{};
    DescribeBackupRow(&phone.app, phone.app.cardRoot, &entry, &row);
    const uint64_t size = (uint64_t(row.sizeHigh) << 32) | row.sizeLow;
    std::string verdict = "usable";
    if (!row.probed) {
        verdict = "cannot open";
    } else if (row.flags & JF_UNUSABLE) {
        verdict = "unusable";
    } else if (row.flags & JF_OTHER_DEVICE) {
        verdict = "other device";
    }
    const bool listed = position < CATALOGUE_ROWS;
    Json doc{{"name", U8(row.baseName)},
             {"file", "\\" + U8(job->filePath)},
             {"listed", listed},
             {"lastWrite", FileTimeText(row.lastWrite)},
             {"size", size}};
    std::string described;
    if (row.probed && !(row.flags & JF_UNUSABLE)) {
        const DWORD mask = job->header.categoryMask;
        doc["createdAt"] = TimeText(job->header.createdAt);
        doc["madeOn"] = U8(job->header.oemInfo);
        doc["firmware"] = job->header.firmwareNumber;
        doc["categoryMask"] = mask;
        doc["categories"] = CategoryNames(mask);
        described = TimeText(job->header.createdAt) + ", " + U8(job->header.oemInfo) + " firmware " +
                    std::to_string(job->header.firmwareNumber) + ", " + CategoryNames(mask) + ", ";
    }
    doc["flags"] = row.flags;
    doc["flagNames"] = FlagNames(row.flags);
    doc["status"] = U8(row.status);
    if (verify && verdict == "usable") {
        job->startTick = GetTickCount();
        const WorkerRun run = RunWorker(job, VerifyWorker, "verification", true, ProgressStyle::None);
        verdict = run.end == WorkerEnd::Done ? "verified" : "damaged";
        doc["verification"] = Json{{"result", WorkerEndName(run.end)},
                                   {"bytesDone", run.bytesDone},
                                   {"flags", job->flags},
                                   {"flagNames", FlagNames(job->flags)}};
    }
    doc["verdict"] = verdict;
    out.Doc()["backups"].push_back(doc);
    out.Say(std::string(listed ? "* " : "  ") + U8(row.baseName) + "  " + described + std::to_string(size) +
            " bytes: " + verdict + (row.status[0] ? "  [" + U8(row.status) + "]" : ""));
    return verdict != "unusable" && verdict != "damaged" && verdict != "cannot open";
}

// The listing: every backup, newest first, the ten the backup list keeps marked. False when one is
// damaged.
bool List(Phone& phone, Output& out, bool verify) {
    out.Doc()["backups"] = Json::array();
    BackupCatalogue catalogue;
    ReadBackupCatalogue(phone.app.cardRoot, &catalogue);
    out.Say("\\" + U8(phone.app.cardRoot) + U8(BACKUP_FOLDER) + ": " + std::to_string(catalogue.size()) +
            " backup(s), newest first; * marks the " + std::to_string(CATALOGUE_ROWS) +
            " the backup list shows");
    bool sound = true;
    int position = 0;
    for (const auto& [written, entry] : catalogue)
        sound = Describe(phone, out, entry, position++, verify) && sound;
    return sound;
}

// The deletion asked for, through the phone's routines; false when a file could not be deleted or there
// was none to delete.
bool Delete(Phone& phone, Output& out, const BackupsOptions& options) {
    AppContext* app = &phone.app;
    Json& deleted = out.Doc()["deleted"] = Json::array();
    BackupCatalogue before;
    ReadBackupCatalogue(app->cardRoot, &before);
    if (before.empty()) {
        Message(out, IDS_MSG_NO_BACKUPS);
        return false;
    }
    // A name is taken away only when its file went.
    auto record = [&](const std::u16string& baseName) {
        WCHAR path[MAX_PATH];
        _snwprintf(path, MAX_PATH, u"%s%s%s%s", app->cardRoot, BACKUP_FOLDER, baseName.c_str(),
                   BACKUP_EXTENSION);
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
            deleted.push_back(U8(baseName));
            out.Say("deleted " + U8(baseName));
        }
    };
    auto baseNameOf = [](const WIN32_FIND_DATAW& entry) {
        std::u16string name = entry.cFileName;
        const size_t dot = name.rfind(u'.');
        return dot == std::u16string::npos ? name : name.substr(0, dot);
    };

    BOOL allDeleted = TRUE;
    if (!options.deleteName.empty()) {
        std::u16string name = U16(options.deleteName);
        if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, BACKUP_EXTENSION) == 0)
            name.resize(name.size() - 4);
        if (!DeleteBackupFile(app, name.c_str())) {
            const DWORD error = GetLastError();
            Message(out, IDS_MSG_NOT_DELETED);
            out.Doc()["error"] = "cannot delete " + U8(name) + " (" + DescribeError(error) + ")";
            Complain(out.Doc()["error"].get<std::string>());
            return false;
        }
        record(name);
    } else if (options.listed) {
        std::vector<BackupRow> rows(CATALOGUE_ROWS);
        const int count = CollectBackupRows(app, app->cardRoot, rows.data());
        allDeleted = DeleteBackupRows(app, rows.data(), count);
        for (int i = 0; i < count; i++)
            record(rows[size_t(i)].baseName);
    } else if (options.all) {
        DeleteEveryBackup(app, &allDeleted);
        for (const auto& [written, entry] : before)
            record(baseNameOf(entry));
    } else {
        // The oldest: the catalogue's order from its end.
        unsigned left = options.oldest;
        for (auto it = before.rbegin(); it != before.rend() && left > 0; ++it, --left) {
            const std::u16string name = baseNameOf(it->second);
            if (!DeleteBackupFile(app, name.c_str())) allDeleted = FALSE;
            record(name);
        }
    }
    Message(out, allDeleted ? IDS_MSG_DELETED : IDS_MSG_SOME_NOT_DELETED);
    return allDeleted != FALSE;
}

} // namespace

int CommandBackups(const fs::path& dir, const BackupsOptions& options) {
    Output out(options.json);
    out.Doc()["image"] = dir.string();
    const int deletions = (options.deleteName.empty() ? 0 : 1) + (options.oldest ? 1 : 0) +
                          (options.listed ? 1 : 0) + (options.all ? 1 : 0);
    if (deletions > 1) {
        Complain("--delete, --oldest, --listed and --all go alone");
        return out.Finish(kJobRefused);
    }
    if (deletions && options.verify) {
        Complain("--verify belongs to the listing, not to a deletion");
        return out.Finish(kJobRefused);
    }
    if (options.deleteName.find_first_of("\\/:*?\"<>|") != std::string::npos) {
        Complain("a backup name is a file name without a folder: " + options.deleteName);
        return out.Finish(kJobRefused);
    }

    // A deletion changes the image: it holds the image's lock until the state is written back.
    std::optional<sim::ImageLock> lock;
    if (deletions) {
        std::string busy;
        lock = LockForChange(dir, &busy);
        if (!lock) {
            if (!busy.empty()) Complain(busy);
            return out.Finish(kJobRefused);
        }
    }
    if (!BootForCommand(dir)) return out.Finish(kJobRefused);
    Attached attached;
    Phone phone;
    BackupJob* job = phone.job.get();
    job->instance = GetModuleHandleW(nullptr);
    lstrcpynW(job->captionText, LoadText(IDS_CAPTION).c_str(), 120);
    job->caption = job->captionText;
    job->modelNumber = GetModelNumber();
    ReadDeviceIdentity(&job->device);
    if (!CreateWorkArea(job)) {
        Complain("no memory for the work area");
        return out.Finish(kJobFailed);
    }

    WCHAR folder[MAX_PATH];
    if (!FindCard(&phone.app, folder)) {
        out.Doc()["card"] = nullptr;
        out.Say(Glossed(IDS_NO_DESTINATION, MessageText(IDS_NO_DESTINATION)));
        Complain("no storage card in the phone");
        return out.Finish(kJobFailed);
    }
    out.Doc()["card"] = "\\" + U8(phone.app.cardRoot);

    // With a deletion the exit code tells how it went; the listing after it shows what is left.
    const bool deleted = deletions == 0 || Delete(phone, out, options);
    const bool sound = List(phone, out, options.verify);
    return out.Finish((deletions ? deleted : sound) ? kJobOk : kJobFailed);
}

} // namespace devsim
