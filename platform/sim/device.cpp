// The phone's hardware services: the OEM information and reboot controls, kernel mode and the ROM at its
// kernel addresses, memory figures. All of it answers from device.json, read afresh at each call so that
// a test can change the hardware between calls.
#include "platform/files.h" // ERROR_NOT_READY: no image attached
#include "platform/kernel.h"
#include "platform/sim/device.h"
#include "platform/sim/internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <mutex>

using sim::internal::Fail;

namespace sim::device {
namespace {

// The history of reboot requests and window posts, guarded by one mutex. Readers get copies made
// under the lock, so a list they hold does not change when another thread records or clears
// entries.
struct Records {
    std::mutex mutex;
    std::vector<RebootRecord> reboots;
    std::vector<PostRecord> posts;
};
Records& TheRecords() {
    static Records* records = new Records; // never destroyed: other threads may still record at exit
    return *records;
}
// Counts refused calls of ReadKernelBytes, not bytes. It is atomic because it is raised without
// taking the Records mutex.
std::atomic<uint64_t> userModeRomReads{0};

} // namespace

std::vector<RebootRecord> RebootRequests() {
    // The returned copy is made before the guard is destroyed, so the lock covers the whole
    // copying of the vector.
    std::lock_guard lock(TheRecords().mutex);
    return TheRecords().reboots;
}
bool RebootRequested() {
    std::lock_guard lock(TheRecords().mutex);
    return !TheRecords().reboots.empty();
}
void ClearRebootRequests() {
    std::lock_guard lock(TheRecords().mutex);
    TheRecords().reboots.clear();
}
std::vector<PostRecord> Posts() {
    std::lock_guard lock(TheRecords().mutex);
    return TheRecords().posts;
}
void ClearPosts() {
    std::lock_guard lock(TheRecords().mutex);
    TheRecords().posts.clear();
}
uint64_t UserModeRomReads() {
    return userModeRomReads.load();
}

// Used by the window table (windows.cpp) to record a post.
void RecordPost(PostRecord post) {
    std::lock_guard lock(TheRecords().mutex);
    TheRecords().posts.push_back(std::move(post));
}

} // namespace sim::device

namespace {

// Each thread has its own mode and starts in user mode, so SetKMode on one thread does not open
// the ROM to another.
thread_local bool kernelMode = false;

// Gives a pointer into the configuration rather than a copy, or null when the configuration is no
// object or lacks the key. Callers must handle null and check the JSON type of what they get.
const nlohmann::json* Section(const char* name) {
    const nlohmann::json& config = sim::DeviceConfig();
    if (!config.is_object()) return nullptr;
    auto it = config.find(name);
    return it == config.end() ? nullptr : &*it;
}

uint64_t ConfigNumber(const nlohmann::json* section, const char* key, uint64_t fallback) {
    if (section == nullptr || !section->is_object()) return fallback;
    auto it = section->find(key);
    if (it == section->end() || !it->is_number()) return fallback;
    // Unsigned is tested first because is_number_integer also accepts unsigned values, and reading
    // those as int64_t would spoil anything above the signed range. Negative numbers become 0 and
    // fractions are cut off: -5 gives 0, 2.9 gives 2.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
    return static_cast<uint64_t>(std::max(0.0, it->get<double>()));
}

// "0x9CAF4000" or a plain number.
bool ParseAddress(const nlohmann::json& value, uint64_t& address) {
    if (value.is_number_unsigned()) {
        address = value.get<uint64_t>();
        return true;
    }
    if (!value.is_string()) return false;
    std::string text = value.get<std::string>();
    int base = 10;
    size_t start = 0;
    // The prefix counts only when something follows it: "0x" alone is read as decimal, stops at
    // the x and is refused by the end check below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), address, base);
    // The whole text must be used up, so "12 " or "0x9CZZ" fails, as does a number too large for
    // 64 bits.
    return ec == std::errc() && end == text.data() + text.size();
}

// "54 41 4C ..." (blanks optional).
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    // Holds the first digit of a pair until the second arrives, -1 meaning none is waiting. For
    // "54", 5 is kept and then 5 << 4 | 4 gives 0x54. Blanks are skipped even inside a pair.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') continue;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // An odd number of digits fails. On any failure `bytes` may already hold earlier pairs, so the
    // caller must discard it, as RomMap does.
    return high < 0;
}

struct RomRange {
    uint64_t address;
    std::vector<uint8_t> bytes;
};

// The device's ROM map; ranges that cannot be read are left out (and so are not mapped).
std::vector<RomRange> RomMap() {
    std::vector<RomRange> map;
    const nlohmann::json* rom = Section("rom");
    if (rom == nullptr || !rom->is_array()) return map;
    for (const nlohmann::json& item : *rom) {
        RomRange range;
        // The contains tests must come first: indexing a const JSON object with a key it lacks is
        // undefined behaviour.
        if (!item.is_object() || !item.contains("address") || !item.contains("hex") ||
            !item["hex"].is_string())
            continue;
        if (!ParseAddress(item["address"], range.address) ||
            !ParseHex(item["hex"].get<std::string>(), range.bytes))
            continue;
        map.push_back(std::move(range));
    }
    return map;
}

// The byte at a kernel address, when some range maps it.
bool RomByte(const std::vector<RomRange>& map, uint64_t address, uint8_t& byte) {
    for (const RomRange& r : map) {
        // Subtracting after the lower-bound test avoids an overflow that adding the size to the
        // start could cause. With 4 bytes at 0x1000, 0x1003 gives index 3 and 0x1004 misses. Where
        // ranges overlap, the first in the map wins.
        if (address >= r.address && address - r.address < r.bytes.size()) {
            byte = r.bytes[address - r.address];
            return true;
        }
    }
    return false;
}

BOOL OemQuery(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    DWORD what = 0;
    if (in == nullptr || inSize != sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::memcpy(&what, in, sizeof what);
    if (what != SPI_GETOEMINFO) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const nlohmann::json& config = sim::DeviceConfig();
    std::u16string oem;
    if (config.is_object() && config.contains("oemInfo") && config["oemInfo"].is_string())
        oem = sim::FromUtf8(config["oemInfo"].get<std::string>());
    // The size is in bytes and includes the terminator: "ABC" needs (3 + 1) * 2 = 8, and a missing
    // oemInfo still needs 2.
    DWORD needed = static_cast<DWORD>((oem.size() + 1) * sizeof(char16_t));
    // Set before the buffer is checked, so a caller can learn the size from a call that fails with
    // ERROR_INSUFFICIENT_BUFFER.
    if (returned != nullptr) *returned = needed;
    if (out == nullptr || outSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, oem.c_str(), needed);
    return TRUE;
}

BOOL Reboot(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (in != nullptr || inSize != 0 || out != nullptr || outSize != 0)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (returned != nullptr) *returned = 0;
    int result = static_cast<int>(ConfigNumber(Section("reboot"), "result", 1));
    uint64_t now = sim::clock::NowMs();
    {
        std::lock_guard lock(sim::device::TheRecords().mutex);
        sim::device::TheRecords().reboots.push_back({now, result});
    }
    sim::DebugOutput(u"[reboot] requested at " + sim::FromUtf8(std::to_string(now)) + u" ms, answered " +
                     sim::FromUtf8(std::to_string(result)) + u"\n");
    // A program on the image never comes back from a granted restart: its state is written, it ends, and
    // the tool that started it boots the image again.
    if (result == 1 && sim::programs::IsStartedProgram()) {
        const int code = sim::programs::Ending("rebooted", 0);
        sim::Shutdown();
        // _exit skips the usual flushing of stdio streams, so buffered output would be lost
        // without this.
        std::fflush(nullptr);
        _exit(code);
    }
    return result;
}

} // namespace

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (DWORD e = sim::faults::Check("KernelIoControl")) return Fail(e, FALSE);
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, FALSE);
    switch (code) {
    case IOCTL_HAL_GET_DEVICE_INFO:
        return OemQuery(in, inSize, out, outSize, returned);
    case IOCTL_HAL_REBOOT:
        return Reboot(in, inSize, out, outSize, returned);
    default:
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    }
}

// Returns the calling thread's previous mode, so a caller can put it back afterwards.
BOOL SetKMode(BOOL on) {
    bool previous = kernelMode;
    kernelMode = on != FALSE;
    return previous ? TRUE : FALSE;
}

BOOL ReadKernelBytes(DWORD address, LPVOID buffer, DWORD count) {
    if (DWORD e = sim::faults::Check("ReadKernelBytes")) return Fail(e, FALSE);
    // Tested before the count, so even a read of zero bytes is refused and counted in user mode.
    if (!kernelMode) {
        ++sim::device::userModeRomReads;
        sim::DebugOutput(u"[rom] read outside kernel mode\n");
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (count == 0) return TRUE;
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, FALSE);
    std::vector<RomRange> map = RomMap();
    // Bytes are gathered here first, so a read that meets an unmapped address leaves the caller's
    // buffer untouched.
    std::vector<uint8_t> bytes(count);
    for (DWORD i = 0; i < count; ++i) {
        // A range that runs past the top of the 32-bit address space is not mapped.
        if (!RomByte(map, uint64_t(address) + i, bytes[i]) || uint64_t(address) + i > 0xFFFFFFFFu)
            return Fail(ERROR_INVALID_ADDRESS, FALSE);
    }
    std::memcpy(buffer, bytes.data(), count);
    return TRUE;
}

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
    if (status == nullptr) return;
    std::memset(status, 0, sizeof *status);
    status->dwLength = sizeof *status;
    // Without an image the caller gets only the length, with every other field zero.
    if (!sim::Attached()) return;
    const nlohmann::json* memory = Section("memory");
    auto clamp = [](uint64_t v) { return static_cast<DWORD>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    uint64_t total = ConfigNumber(memory, "totalPhys", 0);
    uint64_t avail = ConfigNumber(memory, "availPhys", 0);
    status->dwTotalPhys = clamp(total);
    status->dwAvailPhys = clamp(avail);
    // The guard prevents both a division by zero and an unsigned underflow when more is available
    // than exists. A total of 200 with 50 available gives 150 * 100 / 200 = 75 percent.
    status->dwMemoryLoad =
        total == 0 || avail >= total ? 0 : static_cast<DWORD>((total - avail) * 100 / total);
    // Every process has a 32 MiB slot of virtual addresses; a program has used little of it.
    status->dwTotalVirtual = 0x02000000u;
    status->dwAvailVirtual = 0x01C00000u;
}
