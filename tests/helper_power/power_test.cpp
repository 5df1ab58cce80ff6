// The settings Dovrik2 puts back: saved suspend timeouts and the saved backlight timeout, with values
// present, missing and of the wrong type, and with each registry call failing.
#include "helper/power.h"
#include "platform/registry.h"
#include "platform/sim/device.h"
#include "tests/support/testkit.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// Runs RestorePowerTimeouts and RestoreBacklightTimeout against registry values laid out per case
// and compares what is left afterwards. Put writes a Value and Get reads one back in the same
// form, so expectations are plain equality between Values. SetTimeouts and SetBacklight rewrite
// the values a case depends on, which lets one test loop over many cases on the same registry. The
// failure tests keep a fixed order: write the values, arm one fault, run the restore, check that
// it fired, clear it, then read back.
const std::u16string kTimeouts = u"System\\CurrentControlSet\\Control\\Power\\Timeouts";
const std::u16string kBacklight = u"ControlPanel\\BackLight";
const std::u16string kLockLevel = u"ControlPanel\\BackLight\\LockLevel";

// A registry value a case sets: absent, a DWORD, a string or raw bytes of another type.
struct Value {
    enum Kind { Missing, Dword, Text, Binary } kind = Missing;
    DWORD number = 0;
    // Compares kind and number together, so Binary(90) and Dword(90) differ although both hold the
    // same four bytes.
    bool operator==(const Value&) const = default;
};
const Value kMissing{};
Value Dword(DWORD n) {
    return {Value::Dword, n};
}
const Value kText{Value::Text, 0}; // REG_SZ "600 seconds": longer than a DWORD
Value Binary(DWORD n) {            // REG_BINARY of 4 bytes
    return {Value::Binary, n};
}

void Put(HKEY root, const std::u16string& key, const std::u16string& name, const Value& v) {
    HKEY k = nullptr;
    // A failed ASSERT leaves Put but not its caller, so the case would run on with the value
    // unset, already marked as failed.
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
    // Clears what the previous case left, so that Missing really ends as an absent value. The
    // result is ignored because there may be nothing to delete.
    RegDeleteValueW(k, name.c_str());
    const std::u16string text = u"600 seconds";
    if (v.kind == Value::Dword || v.kind == Value::Binary)
        RegSetValueExW(k, name.c_str(), 0, v.kind == Value::Dword ? REG_DWORD : REG_BINARY,
                       reinterpret_cast<const BYTE*>(&v.number), 4);
    // The size is in bytes and includes the terminator: 11 characters plus 1, times 2, is 24
    // bytes, which cannot fit a 4-byte buffer.
    if (v.kind == Value::Text)
        RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       DWORD((text.size() + 1) * 2));
    RegCloseKey(k);
}

Value Get(HKEY root, const std::u16string& key, const std::u16string& name) {
    auto v = vt::test::ReadRegistryValue(root, key, name);
    if (!v) return kMissing;
    DWORD n = 0;
    if (v->data.size() == 4) std::memcpy(&n, v->data.data(), 4);
    if (v->type == REG_DWORD && v->data.size() == 4) return Dword(n);
    if (v->type == REG_BINARY && v->data.size() == 4) return Binary(n);
    // Whatever is not a four-byte DWORD or binary value ends here with its content dropped, so
    // equality with kText shows that such a value is there, not that its string is intact.
    return kText;
}

bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, 0, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

std::string Describe(const Value& v) {
    switch (v.kind) {
    case Value::Missing:
        return "missing";
    case Value::Dword:
        return "dword " + std::to_string(v.number);
    case Value::Text:
        return "text";
    case Value::Binary:
        return "binary " + std::to_string(v.number);
    }
    return "?";
}

class PowerTest : public vt::test::ImageTest {
  protected:
    void SetTimeouts(Value ac, Value acSaved, Value batt, Value battSaved) {
        Put(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout", ac);
        Put(HKEY_LOCAL_MACHINE, kTimeouts, u"ACSuspendTimeout_bak", acSaved);
        Put(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout", batt);
        Put(HKEY_LOCAL_MACHINE, kTimeouts, u"BattSuspendTimeout_bak", battSaved);
    }
    Value Timeout(const std::u16string& name) { return Get(HKEY_LOCAL_MACHINE, kTimeouts, name); }
    void SetBacklight(Value saved, Value battery) {
        Put(HKEY_CURRENT_USER, kBacklight, u"TimeoutSaved", saved);
        Put(HKEY_CURRENT_USER, kBacklight, u"BatteryTimeout", battery);
        // Written again for each case, because a successful restore deletes the whole key and the
        // check that it is gone would otherwise prove nothing.
        Put(HKEY_CURRENT_USER, kLockLevel, u"Level", Dword(2));
    }
    Value Backlight(const std::u16string& name) { return Get(HKEY_CURRENT_USER, kBacklight, name); }
    // Counts the notices about the saved backlight value over the whole record, so callers take
    // the count before and after the restore and compare the difference.
    size_t ShellTold() {
        size_t n = 0;
        for (const auto& r : sim::device::SettingsRestored())
            n += r.subKey == kBacklight && r.valueName == u"TimeoutSaved" ? 1 : 0;
        return n;
    }
};

TEST_F(PowerTest, SavedTimeoutsReplaceTheLiveOnesAndDisappear) {
    const struct {
        Value saved;
        Value liveAfter; // the live value was 0, as the restore left it
    } cases[] = {
        {Dword(60), Dword(60)},  {Dword(0), Dword(0)},
        {kMissing, Dword(0)},    // nothing saved: the live value stays
        {kText, Dword(0)},       // longer than a DWORD: not read, and dropped
        {Binary(90), Dword(90)}, // four bytes of another type are taken as the DWORD they hold
    };
    // Pairs each AC case with each battery case, 25 runs in all, to show that neither timeout's
    // outcome depends on the state of the other.
    for (const auto& ac : cases) {
        for (const auto& batt : cases) {
            SCOPED_TRACE("AC " + Describe(ac.saved) + ", battery " + Describe(batt.saved));
            SetTimeouts(Dword(0), ac.saved, Dword(0), batt.saved);
            RestorePowerTimeouts();
            EXPECT_EQ(Timeout(u"ACSuspendTimeout"), ac.liveAfter);
            EXPECT_EQ(Timeout(u"BattSuspendTimeout"), batt.liveAfter);
            EXPECT_EQ(Timeout(u"ACSuspendTimeout_bak"), kMissing);
            EXPECT_EQ(Timeout(u"BattSuspendTimeout_bak"), kMissing);
        }
    }
}

TEST_F(PowerTest, MissingTimeoutsKeyChangesNothing) {
    // The result is not checked, since the key may not exist at this point; either way the restore
    // must not create it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTimeouts.c_str());
    RestorePowerTimeouts();
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kTimeouts));
}

TEST_F(PowerTest, FailingRegistryCallsLoseNoSavedTimeout) {
    const struct {
        const char* operation;
        // Which call of the operation fails, counted within the restore. With RegDeleteValueW and
        // 2, the AC copy is deleted first and the battery's deletion fails, so 30 is both live and
        // still saved.
        int n;
        Value ac, acSaved, batt, battSaved;
    } cases[] = {
        {"RegOpenKeyExW", 1, Dword(0), Dword(60), Dword(0), Dword(30)},
        // The AC value cannot be read: it is dropped as unreadable; the battery one goes on.
        {"RegQueryValueExW", 1, Dword(0), kMissing, Dword(30), kMissing},
        // The AC value cannot be written back: its saved copy stays for the next restore to find.
        {"RegSetValueExW", 1, Dword(0), Dword(60), Dword(30), kMissing},
        {"RegDeleteValueW", 2, Dword(60), kMissing, Dword(30), Dword(30)},
        {"RegCloseKey", 1, Dword(60), kMissing, Dword(30), kMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        SetTimeouts(Dword(0), Dword(60), Dword(0), Dword(30));
        // The fault is armed after SetTimeouts, because Put makes the same registry calls and
        // would otherwise use it up.
        sim::faults::Clear();
        sim::faults::FailNth(c.operation, c.n, ERROR_ACCESS_DENIED);
        RestorePowerTimeouts();
        // Proves that the restore reached the failing call. The RegCloseKey case expects the same
        // values as a run without faults, so it would pass unnoticed if the fault never fired.
        EXPECT_EQ(sim::faults::Fired(), 1);
        sim::faults::Clear();
        EXPECT_EQ(Timeout(u"ACSuspendTimeout"), c.ac);
        EXPECT_EQ(Timeout(u"ACSuspendTimeout_bak"), c.acSaved);
        EXPECT_EQ(Timeout(u"BattSuspendTimeout"), c.batt);
        EXPECT_EQ(Timeout(u"BattSuspendTimeout_bak"), c.battSaved);
    }
}

TEST_F(PowerTest, SavedBacklightTimeoutIsPutBackAndLockLevelGoes) {
    const struct {
        const char* name;
        Value saved;
        Value battery;
        Value batteryAfter;
        Value savedAfter;
        size_t shellTold;
    } cases[] = {
        {"saved", Dword(30), Dword(0), Dword(30), kMissing, 1},
        {"saved, no live value yet", Dword(45), kMissing, Dword(45), kMissing, 1},
        {"nothing saved", kMissing, Dword(10), Dword(10), kMissing, 0},
        {"saved as text", kText, Dword(10), Dword(10), kText, 0},
        // The live value cannot take a DWORD: the shell keeps its saved copy.
        {"live value is text", Dword(30), kText, kText, Dword(30), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetBacklight(c.saved, c.battery);
        const size_t toldBefore = ShellTold();
        RestoreBacklightTimeout();
        EXPECT_EQ(Backlight(u"BatteryTimeout"), c.batteryAfter);
        EXPECT_EQ(Backlight(u"TimeoutSaved"), c.savedAfter);
        EXPECT_EQ(ShellTold() - toldBefore, c.shellTold);
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kLockLevel));
    }
}

TEST_F(PowerTest, FailingBacklightCallsKeepTheSavedCopy) {
    const struct {
        const char* operation;
        Value batteryAfter;
        Value savedAfter;
        size_t shellTold;
        // True where the key survives. A failed read or write of the timeout must not stop the
        // key's deletion, while a failed deletion comes with the timeout already put back and the
        // shell told.
        bool lockLevelAfter;
    } cases[] = {
        {"RegistryGetDWORD", Dword(5), Dword(30), 0, false},
        {"RegistrySetDWORD", Dword(5), Dword(30), 0, false},
        {"RegDeleteKeyW", Dword(30), kMissing, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // The saved and live values differ, so 5 afterwards means that nothing was copied and 30
        // that the copy was made.
        SetBacklight(Dword(30), Dword(5));
        const size_t toldBefore = ShellTold();
        sim::faults::Clear();
        sim::faults::FailNth(c.operation, 1, ERROR_ACCESS_DENIED);
        RestoreBacklightTimeout();
        EXPECT_EQ(sim::faults::Fired(), 1);
        sim::faults::Clear();
        EXPECT_EQ(Backlight(u"BatteryTimeout"), c.batteryAfter);
        EXPECT_EQ(Backlight(u"TimeoutSaved"), c.savedAfter);
        EXPECT_EQ(ShellTold() - toldBefore, c.shellTold);
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, kLockLevel), c.lockLevelAfter);
    }
}

} // namespace
