/*
 * Converts text between UTF-8 and UTF-16, and turns UTC dates into FILETIME values and error codes
 * into text. A date goes through DaysFromCivil to a day count from 1970, then to seconds, then to
 * 100 ns units counted from 1601, which FileTimeFromValue splits into the two halves of a
 * FILETIME. FileTimeValue joins the halves again. No function here keeps state, so they can be
 * called in any order.
 */
#include "tools/devsim/devsim.h"

#include "platform/sim/sim.h"

namespace devsim {

std::u16string U16(std::string_view utf8) {
    return sim::FromUtf8(utf8);
}
std::string U8(std::u16string_view text) {
    return sim::ToUtf8(text);
}

namespace {
// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, so the leap day ends the
    // year: 1970-01-01 becomes year 1969, day 306.
    y -= m <= 2;
    // Division rounds towards zero, so the 399 puts a negative year in the era below: -1 gives era
    // -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull; // 1970-01-01 in 100 ns units since 1601
} // namespace

uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME FileTimeFromValue(uint64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

FILETIME FileTimeFromUtc(int year, int month, int day, int hour, int minute, int second) {
    int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second;
    // Before 1970 seconds is negative; the unsigned arithmetic wraps, and the sum still comes out
    // right from 1601 on.
    return FileTimeFromValue(kUnixEpochAsFileTime + static_cast<uint64_t>(seconds) * 10000000ull);
}

std::string DescribeError(DWORD error) {
    const char* name = nullptr;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        name = "file not found";
        break;
    case ERROR_PATH_NOT_FOUND:
        name = "path not found";
        break;
    case ERROR_ACCESS_DENIED:
        name = "access denied";
        break;
    case ERROR_INVALID_HANDLE:
        name = "invalid handle";
        break;
    case ERROR_SHARING_VIOLATION:
        name = "sharing violation";
        break;
    case ERROR_FILE_EXISTS:
        name = "file exists";
        break;
    case ERROR_INVALID_PARAMETER:
        name = "invalid parameter";
        break;
    case ERROR_DISK_FULL:
        name = "disk full";
        break;
    case ERROR_INVALID_NAME:
        name = "invalid name";
        break;
    case ERROR_ALREADY_EXISTS:
        name = "already exists";
        break;
    case ERROR_NOT_SUPPORTED:
        name = "not supported";
        break;
    default:
        break;
    }
    std::string out = "error " + std::to_string(error);
    if (name) out += std::string(" (") + name + ")";
    return out;
}

} // namespace devsim
