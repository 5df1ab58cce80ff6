// The commands: new, ls, reg.
#include "tools/devsim/devsim.h"

#include "platform/files.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "tools/common/json_stream.h"
#include "tools/common/registry_json.h"

#include <chrono>
#include <iostream>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace devsim {

namespace fs = std::filesystem;

namespace {

// Attribute letters in fixed places: directory, read-only, hidden, system, archive, in ROM, mounted volume.
std::string AttributeLetters(DWORD a) {
    struct Bit {
        DWORD bit;
        char letter;
    };
    // The order of this table is the order of the columns, so moving an entry changes the text
    // format of every listing line.
    constexpr Bit kBits[] = {{FILE_ATTRIBUTE_DIRECTORY, 'd'},     {FILE_ATTRIBUTE_READONLY, 'r'},
                             {FILE_ATTRIBUTE_HIDDEN, 'h'},        {FILE_ATTRIBUTE_SYSTEM, 's'},
                             {FILE_ATTRIBUTE_ARCHIVE, 'a'},       {FILE_ATTRIBUTE_INROM, 'R'},
                             {FILE_ATTRIBUTE_MOUNTED_VOLUME, 'm'}};
    std::string out;
    // One character is added per table entry, set or not, so the result is seven characters wide
    // whatever the bits. A hidden file with the archive bit gives "--h-a--". Bits outside the
    // table don't show here; PrintEntry prints the full number beside the letters.
    for (const Bit& b : kBits)
        out += (a & b.bit) ? b.letter : '-';
    return out;
}

// A time that FormatUtc gives no text for comes out as dashes, so both output forms get a string
// in every case.
std::string TimeText(const FILETIME& t) {
    return vt::tools::FormatUtc(t, "%Y-%m-%d %H:%M:%S").value_or("----------- --:--:--");
}

// With --json every entry is one element of an array, written as the listing goes.
struct Listing {
    // Set only for --json, and its presence is what PrintEntry tests. CommandLs opens the array
    // before the first entry and ends it after the last; PrintEntry only adds elements in between.
    std::optional<vt::tools::JsonStream> json;
};

// `shown` is the name on the text line and `path` goes only into the JSON, so a JSON entry carries
// the whole path even when the text listing would show the bare name.
void PrintEntry(Listing& listing, const WIN32_FIND_DATAW& d, const std::u16string& shown,
                const std::u16string& path) {
    if (listing.json) {
        // The high half is widened before the shift, because shifting a 32-bit value by 32 bits is
        // undefined. A high half of 1 and a low half of 5 give 4294967301.
        const uint64_t bytes = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        // The time is written twice: the text stops at whole seconds, while the ticks keep the
        // full value.
        listing.json->Value(
            nlohmann::ordered_json{{"path", U8(path)},
                                   {"folder", (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0},
                                   {"attributes", d.dwFileAttributes},
                                   {"size", bytes},
                                   {"lastWrite", TimeText(d.ftLastWriteTime)},
                                   {"lastWriteTicks", FileTimeValue(d.ftLastWriteTime)},
                                   {"oid", d.dwOID}});
        return;
    }
    uint64_t size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    std::printf("%s 0x%08X %12llu %s 0x%08X %s\n", AttributeLetters(d.dwFileAttributes).c_str(),
                static_cast<unsigned>(d.dwFileAttributes), static_cast<unsigned long long>(size),
                TimeText(d.ftLastWriteTime).c_str(), static_cast<unsigned>(d.dwOID), U8(shown).c_str());
}

// Closes the search on every way out of its scope. It starts as INVALID_HANDLE_VALUE, which is
// also what a failed FindFirstFileW leaves in it, so a search that did not open is not closed.
struct FindHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FindHandle() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};

// Lists one folder ("" is the root); with `recursive`, each subfolder's entries follow its own line.
// A folder's entries are read in full before any subfolder is entered, so one enumeration is open at a
// time.
bool ListFolder(Listing& listing, const std::u16string& folder, bool recursive, std::string* error) {
    // `folder` has no backslash at its end: "" gives "\*.*" and "\Windows" gives "\Windows\*.*".
    // CommandLs strips the end of the user's path to keep this so.
    std::u16string pattern = folder + u"\\*.*";
    std::vector<WIN32_FIND_DATAW> entries;
    {
        WIN32_FIND_DATAW d{};
        FindHandle find;
        find.h = FindFirstFileW(pattern.c_str(), &d);
        if (find.h == INVALID_HANDLE_VALUE) {
            // The error code is taken before any other call can replace it.
            DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return true; // an empty folder
            *error = "cannot list " + U8(folder.empty() ? u"\\" : folder) + ": " + DescribeError(e);
            return false;
        }
        do {
            std::u16string_view name(d.cFileName);
            // The two dot entries must stay out: with `recursive` they would lead back into the
            // same folder or up to its parent, and the walk would not end.
            if (name != u"." && name != u"..") entries.push_back(d);
        } while (FindNextFileW(find.h, &d));
    }
    for (const WIN32_FIND_DATAW& d : entries) {
        std::u16string path = folder + u"\\" + d.cFileName;
        PrintEntry(listing, d, recursive ? path : std::u16string(d.cFileName), path);
        // The first subfolder that cannot be listed stops the whole walk. `error` then holds the
        // text set by the innermost call, and the entries printed up to there stay printed.
        if (recursive && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !ListFolder(listing, path, recursive, error))
            return false;
    }
    return true;
}

// Why a new image cannot go to `dir`, or nothing when it can: an image is made in a folder that does not
// exist yet or is empty, never over what is already there (an empty name would be the current folder).
std::optional<std::string> WhyNoNewImageIn(const fs::path& dir) {
    if (dir.empty()) return "no folder named for the image";
    std::error_code ec;
    // This follows links, so a link to an empty folder is judged by the folder it points to.
    const fs::file_status status = fs::status(dir, ec);
    // Tested before `ec`, because a path that does not exist may set the error code too, and here
    // that is the good case.
    if (status.type() == fs::file_type::not_found) {
        // A link whose target is gone also looks like a missing path above; symlink_status looks
        // at the link itself and tells the two apart.
        if (fs::is_symlink(fs::symlink_status(dir, ec))) return dir.string() + " is a link to nothing";
        return std::nullopt;
    }
    if (ec) return "cannot look at " + dir.string() + ": " + ec.message();
    if (status.type() == fs::file_type::regular) return dir.string() + " is a file, not a folder";
    if (status.type() != fs::file_type::directory) return dir.string() + " exists and is not a folder";
    fs::directory_iterator entries(dir, ec);
    if (ec) return "cannot read the folder " + dir.string() + ": " + ec.message();
    // A directory iterator skips the dot entries, so one that equals the end iterator straight
    // away means an empty folder.
    if (entries != fs::directory_iterator()) return "folder " + dir.string() + " exists and is not empty";
    return std::nullopt;
}

} // namespace

// A command makes its Attached right after a successful Boot, so each later return, and an
// exception too, shuts the simulator down.
Attached::~Attached() {
    sim::Shutdown();
}

namespace {

// The folder holds an image at all; says why not.
bool IsImageFolder(const fs::path& dir) {
    // With an error code passed, is_directory and exists do not throw; a path that cannot be
    // looked at simply counts as no image.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        Complain("no device image at " + dir.string());
        return false;
    }
    if (!fs::exists(dir / "device.json", ec)) {
        Complain("not a device image (no device.json): " + dir.string());
        return false;
    }
    return true;
}

} // namespace

// Returns nothing when the change may not go ahead. A folder that is no image is complained about
// here in either case and leaves `refusal` untouched; only a lock that cannot be had is reported
// through it.
std::optional<sim::ImageLock> LockForChange(const fs::path& dir, std::string* refusal) {
    if (!IsImageFolder(dir)) return std::nullopt;
    std::string why;
    auto lock = sim::LockImage(dir, &why);
    if (!lock) {
        if (refusal) {
            *refusal = why;
        } else {
            Complain(why);
        }
    }
    return lock;
}

// After true the image is booted and the caller has to see to the shutdown, which CommandLs and
// CommandReg do with an Attached. After false the complaint has been printed already.
bool BootForCommand(const fs::path& dir) {
    if (!IsImageFolder(dir)) return false;
    std::string why;
    if (!sim::Boot(dir, &why)) {
        Complain(why.empty() ? "cannot boot the image " + dir.string() : why);
        return false;
    }
    return true;
}

// Bad options and an unusable folder are turned down with kExitBadInput before anything is
// written. Failures after that point return kExitFailed.
int CommandNew(const fs::path& dir, const NewOptions& options, bool json) {
    const Model* model = FindModel(options.model);
    if (!model) {
        Complain("unknown model " + options.model + " (known: " + ModelCodes() + ")");
        return kExitBadInput;
    }
    unsigned firmware = options.firmware.value_or(model->defaultFirmware);
    if (firmware > 999) {
        Complain("the firmware number has three digits (0 to 999)");
        return kExitBadInput;
    }
    // Past this check the folder is missing or empty. The clean-up below depends on that: it
    // deletes everything in the folder, which can then only be what this command made.
    if (auto why = WhyNoNewImageIn(dir)) {
        Complain(*why);
        return kExitBadInput;
    }
    auto start = std::chrono::steady_clock::now();
    std::error_code ec;
    // Asked before CreateBlankImage makes the folder. It decides whether a failed run removes the
    // folder as well or only empties a folder that was already there.
    bool existed = fs::exists(dir, ec);
    std::string why;
    if (!sim::CreateBlankImage(dir, MakeDeviceConfig(*model, firmware, options.seed), &why)) {
        Complain(why);
        return kExitFailed;
    }
    FillReport report;
    try {
        if (!sim::Boot(dir, &why)) throw std::runtime_error(why);
        // Declared inside the try block, so unwinding shuts the simulator down before the handler
        // starts deleting the image's files.
        Attached attached;
        FillFiles(*model, options.seed, report);
        FillRegistry(*model, options.seed, report);
        // This step shuts the simulator down and boots the image again to mount the new volumes,
        // so the libraries are installed in that second boot.
        FillDatabases(*model, options.seed, report);
        InstallPhoneLibraries(*model, firmware);
    } catch (const std::exception& e) {
        Complain("cannot make the image in " + dir.string() + ": " + e.what());
        // Leave nothing half made behind.
        if (existed) {
            for (const auto& entry : fs::directory_iterator(dir, ec))
                fs::remove_all(entry.path(), ec);
        } else {
            fs::remove_all(dir, ec);
        }
        return kExitFailed;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (json) {
        vt::tools::PrintJson(std::cout, nlohmann::ordered_json{{"image", dir.string()},
                                                               {"maker", kMaker},
                                                               {"model", model->code},
                                                               {"firmware", firmware},
                                                               {"seed", options.seed},
                                                               {"folders", report.folders},
                                                               {"files", report.files},
                                                               {"bytes", report.bytes},
                                                               {"keys", report.keys},
                                                               {"values", report.values},
                                                               {"databases", report.databases},
                                                               {"records", report.records},
                                                               {"seconds", seconds}});
        return kExitOk;
    }
    // The std::string copies give printf terminated text and live until the call is over.
    std::printf("made %s: %s %s, firmware %u, seed %llu\n", dir.string().c_str(), std::string(kMaker).c_str(),
                std::string(model->code).c_str(), firmware, static_cast<unsigned long long>(options.seed));
    std::printf("  %llu folders, %llu files, %llu bytes; %llu registry keys, %llu values; %.2f s\n",
                static_cast<unsigned long long>(report.folders),
                static_cast<unsigned long long>(report.files), static_cast<unsigned long long>(report.bytes),
                static_cast<unsigned long long>(report.keys), static_cast<unsigned long long>(report.values),
                seconds);
    std::printf("  %llu databases with %llu records in the database volumes\n",
                static_cast<unsigned long long>(report.databases),
                static_cast<unsigned long long>(report.records));
    return kExitOk;
}

// An empty path, or one of backslashes alone, stands for the root. A path to a file lists that one
// entry; a path to a folder lists what is in it.
int CommandLs(const fs::path& dir, const std::string& path, bool recursive, bool json) {
    if (!BootForCommand(dir)) return kExitBadImage;
    Attached attached;
    std::u16string p = U16(path);
    // "\Windows\" becomes "\Windows", and "\" becomes "", the form ListFolder takes for the root.
    while (!p.empty() && p.back() == u'\\')
        p.pop_back();
    p = PhonePath(std::move(p));
    Listing listing;
    if (json) {
        listing.json.emplace(std::cout);
        listing.json->BeginArray();
    }
    if (!p.empty()) {
        DWORD attributes = GetFileAttributesW(p.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            Complain("no such file or folder: " + U8(p) + " (" + DescribeError(GetLastError()) + ")");
            return kExitFailed;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            WIN32_FIND_DATAW d{};
            FindHandle find;
            // Searching for the plain path, without a wildcard, yields the same structure a folder
            // listing works with, so PrintEntry serves both.
            find.h = FindFirstFileW(p.c_str(), &d);
            if (find.h == INVALID_HANDLE_VALUE) {
                Complain("cannot read " + U8(p) + ": " + DescribeError(GetLastError()));
                return kExitFailed;
            }
            PrintEntry(listing, d, p, p);
            if (json) listing.json->End();
            return kExitOk;
        }
    }
    std::string error;
    const bool listed = ListFolder(listing, p, recursive, &error);
    // The array is ended even when the listing broke off, so the entries written so far still form
    // valid JSON. The failure shows in the complaint and the exit code.
    if (json) listing.json->End();
    std::cout.flush();
    if (!listed) {
        Complain(error);
        return kExitFailed;
    }
    return kExitOk;
}

int CommandReg(const fs::path& dir, const std::string& key, bool json) {
    if (!BootForCommand(dir)) return kExitBadImage;
    Attached attached;
    if (json) {
        // Checked before the first byte of JSON goes out, so an unknown key prints no half object.
        // An empty key skips the check.
        if (!key.empty() && !sim::registry::KeyExists(U16(key))) {
            Complain("no such registry key: " + key);
            return kExitFailed;
        }
        vt::tools::JsonStream out(std::cout);
        out.BeginObject();
        out.Member("key", key);
        out.Key("keys");
        vt::tools::WriteRegistryJson(out, U16(key));
        out.End();
        std::cout.flush();
        return kExitOk;
    }
    // The text form needs no check beforehand: an empty export is taken to mean that there is no
    // such key.
    std::string text = sim::registry::ExportText(U16(key));
    if (text.empty()) {
        Complain("no such registry key: " + key);
        return kExitFailed;
    }
    // Written by length and not as a format string, so a percent sign in the registry's data comes
    // out as it is.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

} // namespace devsim
