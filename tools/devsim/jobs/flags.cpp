// The status word and the category selection in words, for people reading a job's outcome.
#include "tools/devsim/jobs/jobs.h"

#include "engine/flag_names.h"
#include "platform/sim/sim.h"
#include "tools/common/categories.h"

#include <array>
#include <cstdio>

namespace devsim {

namespace {

// What the command line accepts for category bit 1 << k, folded (no blanks, '-', '_').
constexpr std::array<std::string_view, 4> kCategoryWords[CATEGORY_COUNT] = {
    {"mydocuments", "documents", "mydocs", ""},
    {"pim", "", "", ""},
    {"orvanemail", "orvane", "", ""},
    {"jimuramail", "jimura", "zimlamail", "zimla"},
    {"javaapps", "java", "javaapplications", ""},
    {"atokdictionary", "atok", "", ""},
};

// The check box on the phone: "① My Documents".
std::string CategoryLabel(int k) {
    return sim::ToUtf8(vt::tools::kCategoryMarks[k]) + " " + std::string(vt::tools::kCategoryNames[k]);
}

// Changes only ASCII letters and drops blanks, tabs, '-' and '_'; other bytes, such as those of
// UTF-8 text, pass through as they are. "My-Documents" becomes "mydocuments", and an entry of
// blanks alone becomes empty.
std::string Fold(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
}

} // namespace

// Goes from the lowest bit up, so the order of the names is fixed. A set bit without a name is
// given in hex, so none is dropped from the report.
std::vector<std::string> FlagNames(JobFlags flags) {
    std::vector<std::string> names;
    for (int bit = 0; bit < 32; bit++) {
        const JobFlags b = JobFlags(1) << bit;
        if (!(flags & b)) continue;
        const char* name = nullptr;
        name = JobFlagName(b);
        if (name) {
            names.emplace_back(name);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", unsigned(b));
            names.emplace_back(hex);
        }
    }
    return names;
}

// The value is shown in decimal and hex before the names; 0 gives "0 (0x00000000: none)".
std::string DescribeFlags(JobFlags flags) {
    char head[40];
    std::snprintf(head, sizeof head, "%u (0x%08X:", unsigned(flags), unsigned(flags));
    std::string out = head;
    const auto names = FlagNames(flags);
    if (names.empty()) out += " none";
    for (const auto& n : names)
        out += " " + n;
    return out + ")";
}

// A result of 0 means all data, while nullopt means a refused list with the reason in *error,
// which must not be null. Entries are OR-ed, so a repeat is harmless: "1, java" gives 0x01 | 0x10
// = 0x11.
std::optional<DWORD> ParseCategories(std::string_view list, std::string* error) {
    DWORD mask = 0;
    bool all = false;
    size_t count = 0;
    while (true) {
        const size_t comma = list.find(',');
        const std::string entry = Fold(list.substr(0, comma));
        // Catches an empty list, and also "1,": the rest after the last comma is still read as an
        // entry.
        if (entry.empty()) {
            *error = "empty entry in the category list";
            return std::nullopt;
        }
        count++;
        DWORD bit = 0;
        if (entry == "all" || entry == "alldata") {
            all = true;
        } else if (entry.size() == 1 && entry[0] >= '1' && entry[0] <= '0' + CATEGORY_COUNT) {
            // The digits count from 1 and the bits from 0: '5' gives 1 << 4 = 0x10.
            bit = 1u << (entry[0] - '1');
        } else {
            for (int k = 0; k < CATEGORY_COUNT && !bit; k++)
                for (std::string_view name : kCategoryWords[k])
                    if (!name.empty() && name == entry) bit = 1u << k;
            if (!bit) {
                *error = "not a category: " + std::string(list.substr(0, comma)) +
                         " (1 my-documents, 2 pim, 3 orvane-mail, 4 jimura-mail, 5 java, 6 atok, or all)";
                return std::nullopt;
            }
        }
        mask |= bit;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // "all" adds no bit, so without this check "all,2" would come out as 0x02 and select the
    // second category alone.
    if (all && count > 1) {
        *error = "\"all\" stands alone in the category list";
        return std::nullopt;
    }
    return mask;
}

std::string CategoryNames(DWORD mask) {
    if (mask == 0) return "all data";
    std::string out;
    for (int k = 0; k < CATEGORY_COUNT; k++)
        if (mask & (1u << k)) out += (out.empty() ? "" : ", ") + CategoryLabel(k);
    // A mask read from a backup's header may hold bits beyond the categories. With six of them the
    // known bits are 0x3F, so 0x41 ends in "unknown bits 0x00000040".
    if (const DWORD unknown = mask & ~((1u << CATEGORY_COUNT) - 1)) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%08X", unsigned(unknown));
        out += (out.empty() ? "unknown bits " : ", unknown bits ") + std::string(hex);
    }
    return out;
}

} // namespace devsim
