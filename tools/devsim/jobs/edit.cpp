// devsim edit: small changes to an image through the phone's own calls (so its rules on names, attributes
// and space hold), as a user of the phone would make them between a backup and a restore.
#include "tools/devsim/jobs/jobs.h"

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"
#include "tools/devsim/devsim.h"
#include "tools/common/json_stream.h"
#include "tools/devsim/phone_io.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace devsim {

namespace fs = std::filesystem;

namespace {

// "HKCU\Software\JBlend" into its root and the path below it.
bool SplitKey(const std::string& text, HKEY* root, std::u16string* path) {
    // The text is cut at its first backslash: in "HKCU\Software\JBlend" that is index 4, giving
    // the head "HKCU" and the path "Software\JBlend". Without a backslash the whole text is the
    // head and the path is empty, which names the root itself.
    std::u16string key = U16(text);
    const size_t slash = key.find(u'\\');
    const std::u16string head = key.substr(0, slash);
    for (const RegistryRoot& r : kRegistryRoots) {
        // Long and short root names both match, whatever their case. The outputs are written only
        // on a match, so a caller may use them only after true.
        if (sim::EqualFolded(head, r.name) || sim::EqualFolded(head, r.shortName)) {
            *root = r.key;
            *path = slash == std::u16string::npos ? u"" : key.substr(slash + 1);
            return true;
        }
    }
    return false;
}

// What each change did: a line for people, or with --json one element of `changes`, each
// {"change", the path or key and name, "done", and "error" when it failed}.
class EditLog {
  public:
    // The mode is fixed for the whole run. Each change calls Begin first and then ends with one
    // Done or Fail, which completes the record that Begin stored.
    explicit EditLog(bool json) : json_(json) {}
    // The whole record is replaced, so an "error" left by an earlier failed change cannot show up
    // in the next one.
    void Begin(nlohmann::ordered_json change) { change_ = std::move(change); }
    // Returns true, as Fail returns false, so that a change can report and return its result in
    // one statement.
    bool Done(const std::string& line) {
        if (json_) {
            change_["done"] = true;
            changes_.push_back(change_);
        } else {
            std::printf("%s\n", line.c_str());
        }
        return true;
    }
    // The complaint is made in both modes; --json adds the same text to the record.
    bool Fail(const std::string& what) {
        Complain(what);
        if (json_) {
            change_["done"] = false;
            change_["error"] = what;
            changes_.push_back(change_);
        }
        return false;
    }
    // Meant for the end of the run, when the exit code is known. Without --json it prints nothing,
    // as the lines were printed while the changes were made.
    void Print(int code) const {
        if (json_)
            vt::tools::PrintJson(std::cout,
                                 nlohmann::ordered_json{{"changes", changes_}, {"exitCode", code}});
    }

  private:
    bool json_;
    nlohmann::ordered_json change_;
    nlohmann::ordered_json changes_ = nlohmann::ordered_json::array();
};

// Success and the JSON record show the path as PhonePath returned it, while a failure quotes the
// path as it was typed.
bool RemoveFile(EditLog& log, const std::string& path) {
    const std::u16string p = PhonePath(U16(path));
    log.Begin({{"change", "delete-file"}, {"path", U8(p)}});
    if (!DeleteFileW(p.c_str()))
        return log.Fail("cannot delete " + path + ": " + DescribeError(GetLastError()));
    return log.Done("deleted " + U8(p));
}

bool WriteText(EditLog& log, const std::string& path, const std::string& text) {
    const std::u16string p = PhonePath(U16(path));
    log.Begin({{"change", "write-file"}, {"path", U8(p)}, {"bytes", text.size()}});
    // CREATE_ALWAYS empties an existing file as it opens it, so if the write then fails the old
    // content is already gone. Share mode 0 keeps other opens out until the handle is closed.
    HANDLE file =
        CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return log.Fail("cannot write " + path + ": " + DescribeError(GetLastError()));
    DWORD written = 0;
    // The bytes of the argument are written as they are, with no terminator or line end added; an
    // empty TEXT leaves an empty file.
    const BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    // The error is saved before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok) return log.Fail("cannot write " + path + ": " + DescribeError(error));
    return log.Done("wrote " + U8(p) + " (" + std::to_string(text.size()) + " bytes)");
}

// The caller supplies the data already encoded for its type, plus two forms for reporting: `shown`
// for the printed line and `value` for the JSON record.
bool SetValue(EditLog& log, const std::string& keyText, const std::string& name, DWORD type,
              const std::vector<BYTE>& data, const std::string& shown, const nlohmann::ordered_json& value) {
    log.Begin({{"change", "set-value"}, {"key", keyText}, {"name", name}, {"type", type}, {"value", value}});
    HKEY root = nullptr;
    std::u16string path;
    // A bad root is found only after Begin, so it counts as one failed change and the remaining
    // changes still run.
    if (!SplitKey(keyText, &root, &path)) return log.Fail("not a registry key: " + keyText);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG e = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, &disposition);
    if (e != ERROR_SUCCESS) return log.Fail("cannot open " + keyText + ": " + DescribeError(DWORD(e)));
    const std::u16string valueName = U16(name);
    // Registry calls return their error instead of setting the last error, so `e` survives the
    // flush and close below and is examined once the key is released.
    e = RegSetValueExW(key, valueName.c_str(), 0, type, data.data(), DWORD(data.size()));
    RegFlushKey(key);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS)
        return log.Fail("cannot set " + keyText + " " + name + ": " + DescribeError(DWORD(e)));
    return log.Done("set " + keyText + " \"" + name + "\" = " + shown);
}

bool DeleteValue(EditLog& log, const std::string& keyText, const std::string& name) {
    log.Begin({{"change", "delete-value"}, {"key", keyText}, {"name", name}});
    HKEY root = nullptr;
    std::u16string path;
    if (!SplitKey(keyText, &root, &path)) return log.Fail("not a registry key: " + keyText);
    HKEY key = nullptr;
    // The key is opened and not created, so deleting from a missing key fails and leaves no empty
    // key behind.
    LONG e = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key);
    if (e != ERROR_SUCCESS) return log.Fail("cannot open " + keyText + ": " + DescribeError(DWORD(e)));
    const std::u16string valueName = U16(name);
    // A value that does not exist is an error too, so deleting the same value twice fails the
    // second time.
    e = RegDeleteValueW(key, valueName.c_str());
    RegFlushKey(key);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS)
        return log.Fail("cannot delete " + keyText + " " + name + ": " + DescribeError(DWORD(e)));
    return log.Done("deleted value " + keyText + " \"" + name + "\"");
}

// The command line leaves an option's last group short when its values run out ("--write PATH" without
// TEXT): such a group is refused, naming what is missing. True when every group is whole.
bool GroupsComplete(const std::vector<std::vector<std::string>>& groups, const std::string& option,
                    const std::vector<std::string>& names) {
    for (const auto& group : groups) {
        // With "--set-dword HKCU\A N" the group holds 2 of 3 values, so the message repeats the
        // two given and reports NUMBER as missing. The first short group ends the check.
        if (group.size() >= names.size()) continue;
        std::string given;
        for (const auto& value : group)
            given += " " + value;
        std::string missing;
        for (size_t i = group.size(); i < names.size(); i++)
            missing += (missing.empty() ? "" : " ") + names[i];
        Complain(option + given + ": " + missing + " is missing (" + option + " takes " +
                 std::to_string(names.size()) + " values)");
        return false;
    }
    return true;
}

} // namespace

// Works in two stages: bad arguments, a refused lock or a failed boot give kJobRefused with no
// change made; after that every change is tried, and one failure among them gives kJobFailed.
int CommandEdit(const fs::path& dir, const EditOptions& edits) {
    // Every argument is checked before the image is touched.
    if (!GroupsComplete(edits.write, "--write", {"PATH", "TEXT"}) ||
        !GroupsComplete(edits.setDword, "--set-dword", {"KEY", "NAME", "NUMBER"}) ||
        !GroupsComplete(edits.setString, "--set-string", {"KEY", "NAME", "TEXT"}) ||
        !GroupsComplete(edits.deleteValue, "--delete-value", {"KEY", "NAME"}))
        return kJobRefused;
    for (const auto& set : edits.setDword) {
        try {
            size_t used = 0;
            // Base 0 reads the prefix, so "0x10" is 16 and "010" is 8. For "12x" the conversion
            // stops with `used` at 2 of 3 characters, which the next line rejects; "-1" wraps to a
            // 64-bit value above the limit and is rejected too.
            const unsigned long long v = std::stoull(set[2], &used, 0);
            if (used != set[2].size() || v > 0xFFFFFFFFull) throw std::out_of_range(set[2]);
        } catch (const std::exception&) {
            Complain("not a 32-bit number: " + set[2]);
            return kJobRefused;
        }
    }
    // Taken before the boot and held until the function returns, so it covers the changes and the
    // shutdown.
    const auto lock = LockForChange(dir);
    if (!lock || !BootForCommand(dir)) return kJobRefused;
    bool ok = true;
    EditLog log(edits.json);
    // The call stands before "&& ok" so that it runs even after an earlier failure; the other way
    // round, the first failure would skip the rest. With deletions first, a path given to both
    // --rm and --write ends up present.
    for (const auto& path : edits.remove)
        ok = RemoveFile(log, path) && ok;
    for (const auto& write : edits.write)
        ok = WriteText(log, write[0], write[1]) && ok;
    for (const auto& set : edits.setDword) {
        // This cannot throw, because the same text passed the same conversion in the check above.
        const DWORD v = DWORD(std::stoull(set[2], nullptr, 0));
        // Lowest byte first, as REG_DWORD is stored: 0x12345678 becomes 78 56 34 12.
        const std::vector<BYTE> data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
        ok = SetValue(log, set[0], set[1], REG_DWORD, data, "dword " + std::to_string(v), v) && ok;
    }
    for (const auto& set : edits.setString) {
        // The two zero bytes are the UTF-16 terminator, which counts in the size of a REG_SZ: "ab"
        // takes 6 bytes.
        const std::string bytes = Utf16LeBytes(U16(set[2])) + std::string(2, '\0');
        const std::vector<BYTE> data(bytes.begin(), bytes.end());
        ok = SetValue(log, set[0], set[1], REG_SZ, data, "\"" + set[2] + "\"", set[2]) && ok;
    }
    // Deletions of values come last, so a value both set and deleted in one command ends up
    // absent.
    for (const auto& del : edits.deleteValue)
        ok = DeleteValue(log, del[0], del[1]) && ok;
    // The simulation is shut down before the result is reported, whether or not a change failed.
    sim::Shutdown();
    const int code = ok ? kJobOk : kJobFailed;
    log.Print(code);
    // Plain lines go through stdio and the JSON through std::cout, so both are flushed.
    std::fflush(stdout);
    std::cout.flush();
    return code;
}

} // namespace devsim
