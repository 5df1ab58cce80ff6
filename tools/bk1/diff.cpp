// bk1 diff: two backups, or a backup and the phone image it may have come from, compared entry by entry.
// The image is read as a backup of it would read it: the phone's backup code writes the same categories
// into a scratch file, so what a backup leaves out by design (ROM files, the drivers' live keys, the
// volumes it does not take) is left out of the comparison too.
#include "tools/bk1/diff.h"

#include "device/device.h"
#include "engine/drivers/drivers.h"
#include "engine/side_files.h"
#include "platform/sim/sim.h"
#include "tools/bk1/backup_contents.h"
#include "tools/bk1/scratch.h"
#include "tools/common/file_time.h"
#include "tools/common/json_stream.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <optional>

namespace bk1 {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

std::string TimeText(uint64_t ticks) {
    return vt::tools::FormatUtc(vt::tools::FileTimeFromValue(ticks), "%Y-%m-%d %H:%M:%S")
        .value_or("1601-01-01 00:00:00");
}

// Walks two maps in key order, calling `both`, `onlyA` or `onlyB` for each key.
template <class Map, class Both, class OnlyA, class OnlyB>
void MergeKeyed(const Map& a, const Map& b, Both both, OnlyA onlyA, OnlyB onlyB) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
        if (j == b.end() || (i != a.end() && i->first < j->first)) {
            onlyA(i->second);
            ++i;
        } else if (i == a.end() || j->first < i->first) {
            onlyB(j->second);
            ++j;
        } else {
            both(i->first, i->second, j->second);
            ++i;
            ++j;
        }
    }
}
template <class Map, class Both, class OnlyA, class OnlyB>
void Merge(const Map& a, const Map& b, Both both, OnlyA onlyA, OnlyB onlyB) {
    MergeKeyed(
        a, b, [&](const auto&, const auto& x, const auto& y) { both(x, y); }, onlyA, onlyB);
}

Json FileSide(const FileState& f) {
    Json side = {
        {"attributes", f.attributes}, {"lastWrite", TimeText(f.lastWrite)}, {"lastWriteTicks", f.lastWrite}};
    if (!(f.attributes & FILE_ATTRIBUTE_DIRECTORY)) side["size"] = f.size;
    return side;
}

// Folders whose last-write time a backup sets itself: it makes and removes its working copies of the side
// files in them while it runs, so no two backups agree on their times.
bool TimeSetByBackup(const std::u16string& foldedPath) {
    for (std::u16string_view copy :
         {std::u16string_view(PIM_VOLUME_WORK_COPY), std::u16string_view(SYNC_COUNTER_WORK_COPY)})
        if (sim::Fold(copy.substr(0, copy.rfind(u'\\'))) == foldedPath) return true;
    return false;
}

Json Change(const char* kind, const char* change) {
    return Json{{"kind", kind}, {"change", change}};
}

// An entry on one side only: its names, and its figures (when it has any) under "a" when removed, "b"
// when added.
Json OneSided(const char* kind, const char* change, const Json& entry, const Json& side) {
    Json d = Change(kind, change);
    d.update(entry);
    if (!side.is_null()) d[std::string(change) == "added" ? "b" : "a"] = side;
    return d;
}

std::vector<Json> Compare(const BackupState& a, const BackupState& b) {
    std::vector<Json> out;
    const auto fileKind = [](const FileState& f) {
        return (f.attributes & FILE_ATTRIBUTE_DIRECTORY) ? "folder" : "file";
    };
    // An entry on one side only: its figures under "a" when removed, "b" when added.
    const auto fileChange = [&](const FileState& f, const char* change) {
        out.push_back(OneSided(fileKind(f), change, {{"path", f.path}}, FileSide(f)));
    };
    MergeKeyed(
        a.files, b.files,
        [&](const std::u16string& key, const FileState& x, const FileState& y) {
            const bool folderX = x.attributes & FILE_ATTRIBUTE_DIRECTORY;
            const bool folderY = y.attributes & FILE_ATTRIBUTE_DIRECTORY;
            if (folderX != folderY) { // a file became a folder or back: two entries, not one
                fileChange(x, "removed");
                fileChange(y, "added");
                return;
            }
            Json what = Json::array();
            if (x.size != y.size) what.push_back("size");
            if (x.lastWrite != y.lastWrite && !(folderX && TimeSetByBackup(key))) what.push_back("lastWrite");
            if (x.attributes != y.attributes) what.push_back("attributes");
            if (!folderX && (x.digest != y.digest || !x.complete || !y.complete)) what.push_back("contents");
            if (what.empty()) return;
            Json d = Change(fileKind(x), "changed");
            d["path"] = y.path;
            d["changed"] = what;
            d["a"] = FileSide(x);
            d["b"] = FileSide(y);
            out.push_back(d);
        },
        [&](const FileState& x) { fileChange(x, "removed"); },
        [&](const FileState& y) { fileChange(y, "added"); });

    const auto valueSide = [](const ValueState& v) { return Json{{"type", v.type}, {"size", v.size}}; };
    const auto valueChange = [&](const KeyState& key, const ValueState& v, const char* change) {
        out.push_back(OneSided("value", change, {{"key", key.path}, {"name", v.name}}, valueSide(v)));
    };
    // A key added or removed brings its values with it: they are listed too, so that each entry a test
    // or a user looks for is there.
    Merge(
        a.keys, b.keys,
        [&](const KeyState& x, const KeyState& y) {
            if (x.keyClass != y.keyClass) {
                Json d = Change("key", "changed");
                d["path"] = y.path;
                d["changed"] = Json::array({"class"});
                out.push_back(d);
            }
            Merge(
                x.values, y.values,
                [&](const ValueState& v, const ValueState& w) {
                    Json what = Json::array();
                    if (v.type != w.type) what.push_back("type");
                    if (v.size != w.size || v.digest != w.digest) what.push_back("data");
                    if (what.empty()) return;
                    Json d = Change("value", "changed");
                    d["key"] = y.path;
                    d["name"] = w.name;
                    d["changed"] = what;
                    d["a"] = valueSide(v);
                    d["b"] = valueSide(w);
                    out.push_back(d);
                },
                [&](const ValueState& v) { valueChange(x, v, "removed"); },
                [&](const ValueState& w) { valueChange(y, w, "added"); });
        },
        [&](const KeyState& x) {
            out.push_back(OneSided("key", "removed", {{"path", x.path}}, nullptr));
            for (const auto& [name, v] : x.values)
                valueChange(x, v, "removed");
        },
        [&](const KeyState& y) {
            out.push_back(OneSided("key", "added", {{"path", y.path}}, nullptr));
            for (const auto& [name, w] : y.values)
                valueChange(y, w, "added");
        });

    const auto databaseSide = [](const DatabaseState& d) {
        return Json{{"type", d.type}, {"records", d.recordTotal}};
    };
    const auto databaseChange = [&](const DatabaseState& db, const char* change) {
        out.push_back(
            OneSided("database", change, {{"volume", db.volume}, {"name", db.name}}, databaseSide(db)));
    };
    Merge(
        a.databases, b.databases,
        [&](const DatabaseState& x, const DatabaseState& y) {
            uint64_t added = 0, removed = 0;
            Merge(
                x.records, y.records,
                [&](uint64_t n, uint64_t m) {
                    if (m > n) added += m - n;
                    if (n > m) removed += n - m;
                },
                [&](uint64_t n) { removed += n; }, [&](uint64_t m) { added += m; });
            Json what = Json::array();
            if (x.type != y.type) what.push_back("type");
            if (x.sortOrders != y.sortOrders) what.push_back("sortOrders");
            if (added || removed) what.push_back("records");
            if (what.empty()) return;
            Json d = Change("database", "changed");
            d["volume"] = y.volume;
            d["name"] = y.name;
            d["changed"] = what;
            d["recordsAdded"] = added;
            d["recordsRemoved"] = removed;
            d["a"] = databaseSide(x);
            d["b"] = databaseSide(y);
            out.push_back(d);
        },
        [&](const DatabaseState& x) { databaseChange(x, "removed"); },
        [&](const DatabaseState& y) { databaseChange(y, "added"); });
    return out;
}

// One line for people: "+", "-" or "~", the kind, the entry and, for a change, what changed.
std::string Line(const Json& d) {
    const std::string change = d["change"];
    const std::string kind = d["kind"];
    std::string line = change == "added" ? "+ " : change == "removed" ? "- " : "~ ";
    char head[16];
    std::snprintf(head, sizeof head, "%-9s", kind.c_str());
    line += head;
    if (kind == "file" || kind == "folder" || kind == "key") {
        line += d["path"].get<std::string>();
    } else if (kind == "value") {
        line += d["key"].get<std::string>() + ": \"" + d["name"].get<std::string>() + "\"";
    } else {
        line += d["volume"].get<std::string>() + " " + d["name"].get<std::string>();
    }
    const Json& side = d.contains("b") ? d["b"] : d.contains("a") ? d["a"] : Json();
    if (change != "changed") {
        if (kind == "file") line += " (" + std::to_string(side["size"].get<uint64_t>()) + " bytes)";
        if (kind == "database") line += " (" + std::to_string(side["records"].get<uint64_t>()) + " records)";
        return line;
    }
    std::string what;
    const auto add = [&](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    for (const auto& w : d["changed"]) {
        const std::string name = w;
        const Json& x = d.contains("a") ? d["a"] : Json();
        const Json& y = d.contains("b") ? d["b"] : Json();
        if (name == "lastWrite")
            add("lastWrite " + x["lastWrite"].get<std::string>() + " (" + x["lastWriteTicks"].dump() +
                ") -> " + y["lastWrite"].get<std::string>() + " (" + y["lastWriteTicks"].dump() + ")");
        else if (name == "size" || name == "attributes" || name == "type")
            add(name + " " + x[name].dump() + " -> " + y[name].dump());
        else if (name == "data")
            add("data (" + x["size"].dump() + " -> " + y["size"].dump() + " bytes)");
        else if (name == "records")
            add(d["recordsAdded"].dump() + " records added, " + d["recordsRemoved"].dump() + " removed");
        else
            add(name);
    }
    return line + ": " + what;
}

bool Problem(const std::string& file, const ContentsReading& r) {
    if (r.walk.unreadable || r.walk.damaged) {
        std::cerr << "bk1: " << file << ": " << r.walk.error << "\n";
        return true;
    }
    for (const SectionFailure& f : r.walk.failures)
        std::cerr << "bk1: " << file << ": damaged: " << Describe(f) << "\n";
    return !r.walk.failures.empty();
}

// The image's contents as a backup of `header`'s categories holds them, written by the phone's backup code
// into a scratch file and read back. The image is locked while its store is read and left as it was: the
// working copies the backup makes go again, and nothing of its state is written back.
bool ReadImage(const std::string& image, const BackupHeader& header, ContentsReading* out) {
    std::string error;
    const std::optional<sim::ImageLock> lock = sim::LockImage(image, &error);
    if (!lock) {
        std::cerr << "bk1: " << image << ": " << error << "\n";
        return false;
    }
    ScratchFolder folder;
    if (!folder.Make("bk1-diff")) {
        std::cerr << "bk1: cannot make a temporary folder\n";
        return false;
    }
    // A stop signal waits until the backup is done and the image left: cut short, the backup would leave
    // its working copies of the side files in it.
    std::optional<StopsDeferred> stopsWait(std::in_place);
    if (!sim::Boot(image, &error)) {
        std::cerr << "bk1: " << image << ": " << error << "\n";
        return false;
    }
    const fs::path scratch = folder.Path() / "image.BK1";
    bool written = false;
    {
        ReadingJob holder;
        BackupJob* job = holder.job.get();
        if (CreateWorkArea(job)) {
            ResetTransfer(job);
            job->flags = JF_MODE_BACKUP;
            job->header = header;
            // The switches as the preparation for a backup would find them: the image's own settings.
            ReadRadioSetting(job);
            ReadWlanSetting(job);
            job->file = sim::OpenHostFile(scratch, true, true);
            if (job->file == INVALID_HANDLE_VALUE) job->file = nullptr;
            written = job->file && WriteBackupContainer(job);
            if (!written) error = "the backup code could not read it through (" + FlagNames(job->flags) + ")";
        } else {
            error = "out of memory";
        }
    }
    sim::PowerLoss();
    stopsWait.reset();
    if (!written) {
        std::cerr << "bk1: " << image << ": " << error << "\n";
        return false;
    }
    *out = ReadContents(scratch.string(), true);
    return !Problem(image, *out);
}

} // namespace

int RunDiff(const std::string& a, const std::string& b, const std::string& image, bool json) {
    const ContentsReading first = ReadContents(a, true);
    if (Problem(a, first)) return 2;
    ContentsReading second;
    if (image.empty()) {
        second = ReadContents(b, true);
        if (Problem(b, second)) return 2;
    } else if (!ReadImage(image, first.walk.header, &second)) {
        return 2;
    }
    const std::vector<Json> differences = Compare(first.state, second.state);
    if (json) {
        vt::tools::JsonStream out(std::cout);
        out.BeginObject();
        out.Member("a", a);
        out.Member("b", image.empty() ? b : image);
        out.Member("bKind", image.empty() ? "backup" : "image");
        out.Member("equal", differences.empty());
        out.Key("differences");
        out.BeginArray();
        for (const Json& d : differences)
            out.Value(d);
        out.End();
        out.End();
    } else {
        for (const Json& d : differences)
            std::cout << Line(d) << "\n";
        if (differences.empty()) std::cout << "no differences\n";
    }
    return differences.empty() ? 0 : 1;
}

} // namespace bk1
