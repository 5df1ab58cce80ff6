// Changing the simulated phone's hardware for one test: its OEM string and its ROM.
#pragma once

#include "platform/sim/sim.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace devicetest {

struct RomBlock {
    uint32_t address;
    std::string bytes;
};

// Replaces device.json's OEM string (read afresh by every query).
inline void SetOem(std::string_view oem) {
    sim::DeviceConfig()["oemInfo"] = std::string(oem);
}

// Replaces device.json's ROM map with these blocks.
inline void SetRom(const std::vector<RomBlock>& blocks) {
    nlohmann::json rom = nlohmann::json::array();
    for (const RomBlock& b : blocks) {
        std::string hex;
        char digits[4];
        char address[16];
        for (unsigned char c : b.bytes) {
            std::snprintf(digits, sizeof digits, "%02X ", c);
            hex += digits;
        }
        std::snprintf(address, sizeof address, "0x%08X", b.address);
        rom.push_back({{"address", address}, {"hex", hex}});
    }
    sim::DeviceConfig()["rom"] = rom;
}

} // namespace devicetest

#include "ui/shell/idletimer_binding.h"

#include <cstring>

namespace devicetest {

// A zeroed job and application record with the idle-timer routine bound, as the start-up binds it; the
// library is freed at the end unless the test frees it first.
struct BoundIdleTimer {
    BackupJob job;
    AppContext app;
    BoundIdleTimer() {
        std::memset(&job, 0, sizeof job);
        std::memset(&app, 0, sizeof app);
        app.job = &job;
        BindIdleTimer(&app);
    }
    ~BoundIdleTimer() { UnbindIdleTimer(&app); }
    BoundIdleTimer(const BoundIdleTimer&) = delete;
    BoundIdleTimer& operator=(const BoundIdleTimer&) = delete;
};

} // namespace devicetest
