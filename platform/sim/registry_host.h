// Host-side access to the simulated registry: the export text of devsim and bk1, a canonical dump for
// tests that compare two registries, and direct lookups and builders for tests and for making images.
// None of these go through fault injection, and none may be called from inside a Walk callback.
//
// Key paths here are full paths: a root name, then the path below it, "\"-separated. The root may be
// written in full ("HKEY_LOCAL_MACHINE") or short ("HKLM", "HKCU", "HKCR", "HKU"), in any case; "" (or a
// lone root name) names a whole root or, for the walkers, the whole registry. The same full path, with
// the root's full name and the key names as stored, is what the platform calls pass to
// sim::faults::Check ("HKEY_LOCAL_MACHINE\Drivers\Active"), so a test fails calls on one key with
//   sim::faults::FailPath("RegCreateKeyExW", u"HKEY_CURRENT_USER\\Software\\Blocked", ERROR_ACCESS_DENIED);
// (for RegCreateKeyExW, RegOpenKeyExW and RegDeleteKeyW: the handle's key path, then the subkey path as
// the caller wrote it, without its leading backslash).
//
// Every function needs an attached image; without one the lookups find nothing and the builders fail.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::registry {

// Registry export text ("Windows Registry Editor Version 5.00"), UTF-8 with LF line ends, of the key at
// `keyPath` and everything below it (the whole registry, root by root, for ""): one "[path]" section per
// key, parents before children, subkeys and values in enumeration order, each section followed by a
// blank line. Strings as "text" with \ and " escaped, REG_DWORD as dword:0000000a, everything else as
// hex (REG_BINARY) or hex(N) with N the type in hexadecimal (hex(2) expandable, hex(7) multi-string);
// a string whose bytes are not exactly UTF-16 text with one terminating NUL is written as hex(1) so that
// nothing is lost. "" when the key does not exist.
std::string ExportText(std::u16string_view keyPath = u"");

// Every key below `keyPath` (inclusive) with its class and every value with its type and bytes, one line
// each, in enumeration order; last-write times are left out. Two registries hold the same keys, classes,
// values and order exactly when their dumps are equal. "" when the key does not exist.
std::string Dump(std::u16string_view keyPath = u"");

struct ValueView {
    std::u16string_view name; // "" for the default value
    DWORD type;
    std::span<const uint8_t> data;
};
struct KeyView {
    std::u16string_view path; // full path with the root's full name, names as stored
    std::u16string_view name; // last component (the root's full name for a root)
    std::u16string_view keyClass;
    FILETIME lastWrite;
    int depth;                     // 0 for the key the walk started at
    std::vector<ValueView> values; // enumeration order
};
// Visits the key at `keyPath` and every key below it, depth first, a key before its subkeys, subkeys in
// enumeration order (all four roots in handle order for ""). The views are valid during the callback
// only. The registry's lock is held throughout: the callback must not call the registry. False when the
// key does not exist.
bool Walk(std::u16string_view keyPath, const std::function<void(const KeyView&)>& visit);

struct Value {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};
bool KeyExists(std::u16string_view keyPath);
std::optional<Value> GetValue(std::u16string_view keyPath, std::u16string_view name);
std::optional<std::u16string> GetClass(std::u16string_view keyPath);

// Builders: create the key and every missing key on its path (`keyClass` goes to a key that is created
// by this call, the last one only), then set the value. False for a bad path or no image.
bool CreateKey(std::u16string_view keyPath, std::u16string_view keyClass = u"");
bool SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type,
              std::span<const uint8_t> data);
// REG_SZ with its terminating NUL.
bool SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text);
bool SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value);
// Deletes the key with all its subkeys and values (a root is emptied). False when it does not exist.
bool DeleteTree(std::u16string_view keyPath);

} // namespace sim::registry
