// The device image's lifecycle, kernel handles, fault injection, last error, debug output and the user
// agent: what every other area of the simulation stands on.
#include "platform/sim/internal.h"
#include "platform/sim/services.h"
#include "platform/sim/windowing_state.h"
#include "platform/windowing.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace sim {

namespace {

struct Image {
    std::mutex mutex;
    fs::path root;
    nlohmann::json config;
    bool attached = false;
    int64_t bootClockDelta = 0;
    std::ofstream log;
};

Image& TheImage() {
    static Image* image = new Image; // never destroyed: used from static destructors and other threads
    return *image;
}

void Detach(bool persist) {
    Image& image = TheImage();
    if (!image.attached) return;
    internal::DatabasesShutdown(persist);
    internal::RegistryShutdown(persist);
    internal::FilesShutdown(persist);
    // The phone's clock keeps whatever it was set to across boots; an unchanged clock rewrites nothing,
    // so booting and stopping an untouched phone leaves its image as it was.
    if (int64_t delta = internal::ClockDelta(); persist && delta != image.bootClockDelta) {
        nlohmann::json clock = {{"deltaMs", delta}};
        WriteFileAtomically(image.root / "state" / "clock.json", clock.dump());
    }
    std::lock_guard lock(image.mutex);
    image.log.close();
    image.attached = false;
    image.root.clear();
    image.config = nlohmann::json();
}

struct AtExit {
    ~AtExit() { Shutdown(); }
} atExit;

} // namespace

bool internal::WriteStreamAtomically(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    fs::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        write(out);
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

bool WriteFileAtomically(const fs::path& path, std::string_view text) {
    return internal::WriteStreamAtomically(
        path, [&](std::ostream& out) { out.write(text.data(), static_cast<std::streamsize>(text.size())); });
}

bool CreateBlankImage(const fs::path& dir, const nlohmann::json& device, std::string* error) {
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
        if (error) *error = "folder " + dir.string() + " exists and is not empty";
        return false;
    }
    fs::create_directories(dir / "store", ec);
    fs::create_directories(dir / "state", ec);
    if (device.value("/card/present"_json_pointer, false)) fs::create_directories(dir / "card", ec);
    if (ec || !WriteFileAtomically(dir / "device.json", device.dump(2) + "\n") ||
        !internal::WriteEmptyRegistry(dir / "state" / "registry.bin")) {
        if (error) *error = "cannot write the image in " + dir.string();
        return false;
    }
    return true;
}

bool Boot(const fs::path& image, std::string* error) {
    Shutdown();
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    std::error_code ec;
    fs::path root = fs::absolute(image, ec);
    if (!fs::is_directory(root, ec)) return fail("no device image at " + image.string());
    nlohmann::json config;
    int64_t delta = 0;
    if (std::string why;
        !internal::ReadDeviceConfig(root, config, &why) || !internal::ReadClockState(root, delta, &why))
        return fail(why);
    if (!fs::is_directory(root / "store", ec))
        return fail("damaged image (no store folder): " + image.string());
    fs::create_directories(root / "state", ec);

    Image& img = TheImage();
    {
        std::lock_guard lock(img.mutex);
        img.root = root;
        img.config = std::move(config);
        img.attached = true;
        img.log.open(root / "state" / "log.txt", std::ios::app | std::ios::binary);
    }
    int64_t tzMinutes = 540;
    if (auto it = img.config.find("timeZoneMinutes"); it != img.config.end() && it->is_number_integer())
        tzMinutes = it->get<int64_t>();
    img.bootClockDelta = delta;
    internal::ClockBoot(delta, tzMinutes);
    services::Boot();
    std::string why;
    if (!internal::FilesBoot(&why) || !internal::RegistryBoot(&why) || !internal::DatabasesBoot(&why)) {
        Detach(false);
        return fail("damaged image state: " + why);
    }
    return true;
}

void Shutdown() {
    Detach(true);
}
void PowerLoss() {
    Detach(false);
}
bool Attached() {
    return TheImage().attached;
}
const fs::path& ImageRoot() {
    return TheImage().root;
}
nlohmann::json& DeviceConfig() {
    return TheImage().config;
}

void SaveDeviceConfig() {
    Image& image = TheImage();
    if (!image.attached) return;
    WriteFileAtomically(image.root / "device.json", image.config.dump(2) + "\n");
}

// ---- Handles ------------------------------------------------------------------------------------------

namespace {
// The live handles by value, in one array with open addressing: values are handed out in sequence, so
// value / 4 spreads them over the slots without hashing, and an open or a close allocates nothing once the
// array has room for the handles that are open at once. Linear probing; a close moves later slots of its
// run back, so no slot is ever marked deleted.
struct HandleTable {
    struct Slot {
        uintptr_t value = 0; // 0: free
        std::shared_ptr<Object> object;
    };
    std::mutex mutex;
    std::vector<Slot> slots = std::vector<Slot>(kInitialSlots);
    size_t live = 0;
    uintptr_t next = 0x1000;
    static constexpr size_t kInitialSlots = 256;

    size_t Home(uintptr_t value) const { return (value >> 2) & (slots.size() - 1); }
    // The slot holding `value`, or slots.size().
    size_t Find(uintptr_t value) const {
        for (size_t i = Home(value);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i].value == value) return i;
            if (slots[i].value == 0) return slots.size();
        }
    }
    void Place(uintptr_t value, std::shared_ptr<Object> object) {
        size_t i = Home(value);
        while (slots[i].value != 0)
            i = (i + 1) & (slots.size() - 1);
        slots[i].value = value;
        slots[i].object = std::move(object);
    }
    void Insert(uintptr_t value, std::shared_ptr<Object> object) {
        // At most half full, so that runs stay short.
        if ((live + 1) * 2 > slots.size()) {
            std::vector<Slot> old(slots.size() * 2);
            old.swap(slots);
            for (Slot& slot : old)
                if (slot.value != 0) Place(slot.value, std::move(slot.object));
        }
        Place(value, std::move(object));
        ++live;
    }
    std::shared_ptr<Object> Take(size_t at) {
        std::shared_ptr<Object> object = std::move(slots[at].object);
        slots[at].value = 0;
        --live;
        // Every later slot of the run whose home is not between the freed slot and itself moves into the
        // gap, so that a search from its home still reaches it.
        const size_t mask = slots.size() - 1;
        for (size_t gap = at, i = (at + 1) & mask; slots[i].value != 0; i = (i + 1) & mask) {
            const size_t home = Home(slots[i].value);
            if (((i - home) & mask) >= ((i - gap) & mask)) {
                slots[gap].value = slots[i].value;
                slots[gap].object = std::move(slots[i].object);
                slots[i].value = 0;
                gap = i;
            }
        }
        return object;
    }
};
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}
} // namespace

HANDLE RegisterHandle(std::shared_ptr<Object> object) {
    HandleTable& t = Handles();
    std::lock_guard lock(t.mutex);
    // Handle values are small multiples of 4, never reused soon, never equal to INVALID_HANDLE_VALUE.
    uintptr_t value = t.next;
    t.next += 4;
    t.Insert(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    HandleTable& t = Handles();
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0) return nullptr;
    std::lock_guard lock(t.mutex);
    const size_t at = t.Find(value);
    return at == t.slots.size() ? nullptr : t.slots[at].object;
}

namespace {
// Takes a handle out of the table: its object, or null when the handle is not open.
std::shared_ptr<Object> TakeHandle(HANDLE handle) {
    HandleTable& t = Handles();
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0) return nullptr;
    std::lock_guard lock(t.mutex);
    const size_t at = t.Find(value);
    return at == t.slots.size() ? nullptr : t.Take(at);
}
} // namespace

bool ReleaseHandle(HANDLE handle) {
    // Destroyed outside the lock: its destructor may call the layer.
    return TakeHandle(handle) != nullptr;
}

size_t OpenHandleCount() {
    HandleTable& t = Handles();
    std::lock_guard lock(t.mutex);
    return t.live;
}

// ---- Faults -------------------------------------------------------------------------------------------

namespace faults {
namespace {
struct Rule {
    size_t operation = 0; // kOperationCount: every operation
    bool onPath = false;
    std::u16string path; // for a path rule
    int before = 0;      // calls to let through before the first failure
    bool persistent = false;
    DWORD error = 0;
    std::function<void()> action; // RunAtNth: run instead of failing
};
struct Rules {
    std::mutex mutex;
    std::vector<Rule> rules;
    bool recording = false;
    std::array<int, kOperationCount> calls{};
    std::array<int, kOperationCount> fired{};
    // Whether Check has anything to do; the layer's calls stay lock-free while it has not.
    std::atomic<bool> armed{false};
};
Rules& TheRules() {
    static Rules* rules = new Rules;
    return *rules;
}

size_t Known(std::string_view operation) {
    const size_t index = OperationIndex(operation);
    if (index == kOperationCount)
        throw std::invalid_argument("no platform operation \"" + std::string(operation) +
                                    "\" is checked for faults");
    return index;
}

void Add(Rule rule) {
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    r.rules.push_back(std::move(rule));
    r.armed = true;
}

Rule CountedRule(std::string_view operation, int n, DWORD error, bool persistent) {
    const size_t index = Known(operation);
    if (n < 1)
        throw std::invalid_argument("call " + std::to_string(n) + " of " + std::string(operation) +
                                    ": calls count from 1");
    Rule rule;
    rule.operation = index;
    rule.before = n - 1;
    rule.persistent = persistent;
    rule.error = error;
    return rule;
}
} // namespace

void FailNth(std::string_view operation, int n, DWORD error) {
    Add(CountedRule(operation, n, error, false));
}

void FailFrom(std::string_view operation, int n, DWORD error) {
    Add(CountedRule(operation, n, error, true));
}

void FailAllFrom(int n, DWORD error) {
    if (n < 1) throw std::invalid_argument("call " + std::to_string(n) + ": calls count from 1");
    Rule rule;
    rule.operation = kOperationCount;
    rule.before = n - 1;
    rule.persistent = true;
    rule.error = error;
    Add(std::move(rule));
}

void FailPath(std::string_view operation, std::u16string_view path, DWORD error) {
    Rule rule;
    rule.operation = Known(operation);
    rule.onPath = true;
    rule.path = path;
    if (!rule.path.empty() && rule.path[0] == u'\\') rule.path.erase(0, 1);
    rule.persistent = true;
    rule.error = error;
    Add(std::move(rule));
}

void Record() {
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    r.recording = true;
    r.armed = true;
}

int Calls(std::string_view operation) {
    const size_t index = Known(operation);
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    return r.calls[index];
}

int Calls() {
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    int total = 0;
    for (int n : r.calls)
        total += n;
    return total;
}

int Fired() {
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    int total = 0;
    for (int n : r.fired)
        total += n;
    return total;
}

int Fired(std::string_view operation) {
    const size_t index = Known(operation);
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    return r.fired[index];
}

void Clear() {
    Rules& r = TheRules();
    std::lock_guard lock(r.mutex);
    r.rules.clear();
    r.recording = false;
    r.calls.fill(0);
    r.fired.fill(0);
    r.armed = false;
}

void RunAtNth(std::string_view operation, int n, std::function<void()> action) {
    Rule rule = CountedRule(operation, n, 0, false);
    rule.action = std::move(action);
    Add(std::move(rule));
}

bool Armed() {
    return TheRules().armed.load(std::memory_order_relaxed);
}

DWORD Check(Operation operation, std::u16string_view path) {
    Rules& r = TheRules();
    if (!r.armed.load(std::memory_order_relaxed)) return 0;
    std::unique_lock lock(r.mutex);
    std::vector<std::function<void()>> actions;
    const size_t index = operation.Index();
    if (r.recording) r.calls[index]++;
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    // Every counted rule of the operation counts this call, whichever rule fails it.
    DWORD error = 0;
    for (size_t i = 0; i < r.rules.size();) {
        Rule& rule = r.rules[i];
        bool fails = false;
        if (rule.operation == index || rule.operation == kOperationCount) {
            if (rule.onPath)
                fails = EqualFolded(rule.path, path);
            else if (rule.before > 0)
                rule.before--;
            else
                fails = true;
        }
        if (fails && rule.action) {
            actions.push_back(std::move(rule.action));
            r.rules.erase(r.rules.begin() + static_cast<long>(i));
            continue;
        }
        if (fails && error == 0) error = rule.error;
        if (fails && !rule.persistent)
            r.rules.erase(r.rules.begin() + static_cast<long>(i));
        else
            ++i;
    }
    if (error != 0) r.fired[index]++;
    lock.unlock();
    for (auto& action : actions)
        action();
    return error;
}
} // namespace faults

// ---- Debug output -------------------------------------------------------------------------------------

namespace {
struct Debug {
    std::mutex mutex;
    std::function<void(std::u16string_view)> capture;
};
Debug& TheDebug() {
    static Debug* debug = new Debug;
    return *debug;
}
} // namespace

void SetDebugCapture(std::function<void(std::u16string_view)> capture) {
    Debug& d = TheDebug();
    std::lock_guard lock(d.mutex);
    d.capture = std::move(capture);
}

void DebugOutput(std::u16string_view text) {
    win::JournalDebugLine(text);
    Debug& d = TheDebug();
    std::lock_guard lock(d.mutex);
    if (d.capture) {
        d.capture(text);
        return;
    }
    Image& image = TheImage();
    std::lock_guard imageLock(image.mutex);
    if (image.attached && image.log) {
        image.log << ToUtf8(text);
        image.log.flush();
    } else if (std::getenv("SIM_DEBUG_STDERR")) {
        std::string s = ToUtf8(text);
        fwrite(s.data(), 1, s.size(), stderr);
    }
}

// ---- User agent ---------------------------------------------------------------------------------------

int DefaultButton(UINT type) {
    static const int first[] = {IDOK, IDOK, IDABORT, IDYES, IDYES, IDRETRY};
    static const int second[] = {IDOK, IDCANCEL, IDRETRY, IDNO, IDNO, IDCANCEL};
    static const int third[] = {IDOK, IDCANCEL, IDIGNORE, IDCANCEL, IDNO, IDCANCEL};
    UINT buttons = type & 0xF;
    if (buttons > 5) buttons = 0;
    switch (type & 0xF00) {
    case 0x100:
        return second[buttons];
    case 0x200:
        return third[buttons];
    default:
        return first[buttons];
    }
}

namespace {
// Presses the default button and notes the box in the log, as an unattended phone would show it.
struct DefaultAgent : UserAgent {
    int AnswerMessageBox(HWND, std::u16string_view text, std::u16string_view caption, UINT type) override {
        int answer = DefaultButton(type);
        std::u16string line = u"[message box] ";
        line += caption;
        line += u": ";
        line += text;
        line += u" -> " + FromUtf8(std::to_string(answer)) + u"\n";
        DebugOutput(line);
        return answer;
    }
};
struct Agents {
    std::mutex mutex;
    std::shared_ptr<UserAgent> current = std::make_shared<DefaultAgent>();
};
Agents& TheAgents() {
    static Agents* agents = new Agents;
    return *agents;
}
} // namespace

void SetUserAgent(std::shared_ptr<UserAgent> agent) {
    Agents& a = TheAgents();
    std::lock_guard lock(a.mutex);
    a.current = agent ? std::move(agent) : std::make_shared<DefaultAgent>();
}

std::shared_ptr<UserAgent> CurrentUserAgent() {
    Agents& a = TheAgents();
    std::lock_guard lock(a.mutex);
    return a.current;
}

} // namespace sim

// ---- Platform calls of this area ------------------------------------------------------------------------

namespace {
thread_local DWORD lastError = 0;
}

DWORD GetLastError() {
    return lastError;
}
void SetLastError(DWORD error) {
    lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    const bool valid = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    std::shared_ptr<sim::Object> object;
    DWORD fault = 0;
    if (!sim::faults::Armed()) {
        // No rule can fail the close and nothing counts it: one look into the handle table.
        if (valid) object = sim::TakeHandle(handle);
    } else {
        // An injected failure still releases the handle, as a close that fails to flush does. The path
        // is only copied for the fault kit while it has rules.
        std::u16string faultPath;
        if (valid && (object = sim::LookupHandle(handle))) faultPath = object->FaultPath();
        fault = sim::faults::Check("CloseHandle", faultPath);
        object = valid ? sim::TakeHandle(handle) : nullptr;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // What the object kept back goes out now; a failure of it is this close's.
    const DWORD closing = object->Closing();
    if (fault != 0 || closing != 0) {
        SetLastError(fault != 0 ? fault : closing);
        return FALSE;
    }
    return TRUE;
}
