// The settings Dovrik2 puts back, as both kinds of its tests read them.
#pragma once

#include "platform/registry.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace helper_test {

inline const std::u16string kTimeouts = u"System\\CurrentControlSet\\Control\\Power\\Timeouts";
inline const std::u16string kBacklight = u"ControlPanel\\BackLight";
inline const std::u16string kLockLevel = u"ControlPanel\\BackLight\\LockLevel";

// A REG_DWORD value; nullopt when it is missing or of another type.
inline std::optional<DWORD> Dword(HKEY root, const std::u16string& key, const std::u16string& name) {
    auto v = vt::test::ReadRegistryValue(root, key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return DWORD(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | DWORD(v->data[3]) << 24);
}

inline bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, 0, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The suspend timeouts hold their saved values and the saved copies are gone; the backlight timeout is
// the saved one and its lock level is gone.
inline void ExpectSettingsPutBack(DWORD ac, DWORD battery, DWORD backlight) {
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout"), ac);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout"), battery);
    EXPECT_FALSE(vt::test::ReadRegistryValue(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout_bak"));
    EXPECT_FALSE(vt::test::ReadRegistryValue(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout_bak"));
    EXPECT_EQ(Dword(HKEY_CURRENT_USER, kBacklight, u"BatteryTimeout"), backlight);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kLockLevel));
}

} // namespace helper_test
