// FILETIME values for the host tools: the 64-bit count of 100 ns units since 1601-01-01 (UTC), to and from
// calendar times. Header only: devsim and bk1 both use it.
#pragma once

#include "platform/base.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace vt::tools {

// 1970-01-01 in 100 ns units since 1601-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

inline uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

inline FILETIME FileTimeFromValue(uint64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// A FILETIME for a UTC calendar time (proleptic Gregorian).
inline FILETIME FileTimeFromUtc(int year, int month, int day, int hour, int minute, int second) {
    namespace chrono = std::chrono;
    const chrono::sys_seconds at =
        chrono::sys_days{chrono::year{year} / chrono::month{static_cast<unsigned>(month)} /
                         chrono::day{static_cast<unsigned>(day)}} +
        chrono::hours{hour} + chrono::minutes{minute} + chrono::seconds{second};
    return FileTimeFromValue(kUnixEpochAsFileTime +
                             static_cast<uint64_t>(at.time_since_epoch().count()) * kFileTimeUnitsPerSecond);
}

// The UTC calendar time of t written with strftime's `format` (whole seconds); nullopt before 1970.
inline std::optional<std::string> FormatUtc(const FILETIME& t, const char* format) {
    const uint64_t v = FileTimeValue(t);
    if (v < kUnixEpochAsFileTime) return std::nullopt;
    const std::time_t seconds =
        static_cast<std::time_t>((v - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

} // namespace vt::tools
