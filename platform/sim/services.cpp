// The phone's services that act around a job: the maker's phone library (radio), the wireless-LAN power
// service on its two named events, the idle timer and the shell's routines exported by number. Each
// records what it was asked, for tests and the image's log.
#include "platform/registry.h"
#include "platform/rovphone.h"
#include "platform/shell.h"
#include "platform/sim/device.h"
#include "platform/sim/internal.h"
#include "platform/sim/services.h"

#include <mutex>

namespace sim::device {
namespace {

// Keeps one process-wide list for each kind of request the phone's services receive, all guarded
// by a single mutex. The entry points append to these lists, some also writing the registry or the
// debug log, and the readers in sim::device hand back copies a test can inspect. Boot empties the
// lists for the next run. The mutex is not recursive, so code holding it must not call a reader or
// another recorder.
struct ServiceRecords {
    std::mutex mutex;
    std::vector<EventSetRecord> events;
    std::vector<RadioRecord> radio;
    std::vector<ProcessEndRecord> ends;
    std::vector<DWORD> closeApps;
    std::vector<IdleResetRecord> idle;
    std::vector<SettingRestoredRecord> settings;
    int keepAwakeResult = 1;
};
ServiceRecords& R() {
    static ServiceRecords* records = new ServiceRecords; // never destroyed: other threads may record at exit
    return *records;
}

// Binding the reference reads no elements, so callers may pass a list before the lock is taken.
// The returned copy is made before the lock is released.
template <class T> std::vector<T> Copy(const std::vector<T>& list) {
    std::lock_guard lock(R().mutex);
    return list;
}

} // namespace

std::vector<EventSetRecord> EventSets() {
    return Copy(R().events);
}
std::vector<RadioRecord> RadioSuspensions() {
    return Copy(R().radio);
}
std::vector<ProcessEndRecord> ProcessEnds() {
    return Copy(R().ends);
}
std::vector<DWORD> CloseAppsRequests() {
    return Copy(R().closeApps);
}
std::vector<IdleResetRecord> IdleResets() {
    return Copy(R().idle);
}
std::vector<SettingRestoredRecord> SettingsRestored() {
    return Copy(R().settings);
}
// Holds until the next Boot, which puts the answer back to 1, so a test sets it after booting.
void SetKeepAwakeResult(int result) {
    std::lock_guard lock(R().mutex);
    R().keepAwakeResult = result;
}

} // namespace sim::device

namespace sim::services {

using namespace sim::device;

void Boot() {
    std::lock_guard lock(R().mutex);
    R().events.clear();
    R().radio.clear();
    R().ends.clear();
    R().closeApps.clear();
    R().idle.clear();
    R().settings.clear();
    R().keepAwakeResult = 1;
}

void RecordProcessEnd(std::u16string name, DWORD id, std::string how, DWORD exitCode) {
    // Logged before the lock is taken, as a debug capture may itself read the records, and before
    // name and how are moved from below.
    DebugOutput(u"[process] " + name + u" " + FromUtf8(how) + u", exit code " +
                FromUtf8(std::to_string(exitCode)) + u"\n");
    std::lock_guard lock(R().mutex);
    R().ends.push_back({std::move(name), id, std::move(how), exitCode});
}

void RecordCloseApps(DWORD bytes) {
    std::lock_guard lock(R().mutex);
    R().closeApps.push_back(bytes);
}

namespace {

// Writes a DWORD value, making its key when missing, as the phone's own services do.
void WriteSetting(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) return;
    // Low byte first, the order RegistryGetDWORD reassembles: 0x12345678 is stored as 78 56 34 12.
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    RegSetValueExW(key, name, 0, REG_DWORD, bytes, sizeof bytes);
    RegCloseKey(key);
}

} // namespace

bool WlanServicePresent() {
    // DeviceConfig may only be used while attached, so this test comes first.
    if (!Attached()) return false;
    const nlohmann::json& config = DeviceConfig();
    // The service counts as present unless a "wlan" object says otherwise: a missing entry, a
    // non-object or an empty object all give true. The is_object tests must precede value(), which
    // throws on anything else.
    return !config.is_object() || !config.contains("wlan") || !config["wlan"].is_object() ||
           config["wlan"].value("present", true);
}

bool HeldByService(std::u16string_view eventName) {
    return (eventName == kWlanOffEvent || eventName == kWlanOnEvent) && WlanServicePresent();
}

// Every event is recorded, but only the two the service holds go further. With the service
// present, WLanPowOn stores WLanPower = 1 and returns true; any other name returns false with no
// setting written.
bool EventSet(std::u16string_view eventName) {
    {
        std::lock_guard lock(R().mutex);
        R().events.push_back({std::u16string(eventName), clock::NowMs()});
    }
    DebugOutput(u"[event] " + std::u16string(eventName) + u" set\n");
    if (!HeldByService(eventName)) return false;
    const bool on = eventName == kWlanOnEvent;
    WriteSetting(HKEY_CURRENT_USER, u"ControlPanel\\Utility", u"WLanPower", on ? 1 : 0);
    DebugOutput(on ? u"[wlan] powered on\n" : u"[wlan] powered off\n");
    return true;
}

} // namespace sim::services

// The lock covers only the append, so logging and the registry write run without it. The result is
// 1 whatever becomes of the write.
int CrovphoneClientlib::SuspendRadio(int mode) {
    {
        std::lock_guard lock(sim::device::R().mutex);
        sim::device::R().radio.push_back({mode, sim::clock::NowMs()});
    }
    sim::DebugOutput(u"[radio] suspended (" + sim::FromUtf8(std::to_string(mode)) + u")\n");
    // The library keeps the setting it was given, which it reads at the next start of the phone.
    sim::services::WriteSetting(HKEY_CURRENT_USER, u"Software\\TALMO\\RovPhoneLib", u"RsSuspendRadio",
                                static_cast<DWORD>(mode));
    return 1;
}

void SystemIdleTimerReset() {
    std::lock_guard lock(sim::device::R().mutex);
    sim::device::R().idle.push_back({"system", 0, sim::clock::NowMs()});
}

int ShellKeepAwake(DWORD reason) {
    std::lock_guard lock(sim::device::R().mutex);
    sim::device::R().idle.push_back({"shell", reason, sim::clock::NowMs()});
    return sim::device::R().keepAwakeResult;
}

// The request is recorded before the key is opened, so a failed attempt shows up too, with null
// names kept as empty strings.
HRESULT ShellSettingRestored(HKEY root, LPCWSTR subKey, LPCWSTR valueName) {
    {
        std::lock_guard lock(sim::device::R().mutex);
        sim::device::R().settings.push_back({subKey ? subKey : u"", valueName ? valueName : u""});
    }
    HKEY key = nullptr;
    if (LONG e = RegOpenKeyExW(root, subKey ? subKey : u"", 0, KEY_SET_VALUE, &key))
        return HRESULT_FROM_WIN32(e);
    LONG e = RegDeleteValueW(key, valueName);
    RegCloseKey(key);
    return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(e);
}
