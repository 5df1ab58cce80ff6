// Texts of the pieces: UTF-8 and UTF-16, phone paths, and what devsim says about a failure.
#include "tools/devsim/devsim.h"

#include "platform/sim/sim.h"

#include <iostream>

namespace devsim {

std::u16string U16(std::string_view utf8) {
    return sim::FromUtf8(utf8);
}
std::string U8(std::u16string_view text) {
    return sim::ToUtf8(text);
}

// Splits each UTF-16 unit by arithmetic, so the low byte comes first whatever the byte order of
// the host. U+30B9 gives the bytes B9 30, and a character outside the basic plane gives its two
// surrogates in turn, four bytes. Neither a byte-order mark nor a terminator is added; an empty
// text gives no bytes.
std::string Utf16LeBytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Puts a backslash in front of a path that lacks one: "Temp\a.txt" becomes "\Temp\a.txt". An empty
// path stays empty rather than turning into the root, and slashes inside the path are left as they
// are.
std::u16string PhonePath(std::u16string path) {
    if (!path.empty() && path.front() != u'\\') path.insert(0, 1, u'\\');
    return path;
}

void Complain(const std::string& text) {
    std::cerr << "devsim: " << text << "\n";
}

// The number is printed for every code, the name only for those in the switch: ERROR_ACCESS_DENIED
// gives "error 5 (access denied)", while a code outside the list leaves name null and gives the
// bare number.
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

const char* const kExitCodeHelp =
    "Exit codes: 0 done; 1 the job or command failed (a cancelled job too), or the backup is damaged;\n"
    "2 bad arguments or an unreadable input (a missing or damaged image included); 3 done with\n"
    "warnings: files that could not be backed up or restored (the job's JF_WARNINGS).";
const char* const kImagePageHelp =
    "\n\nMore: tools/devsim/IMAGE.md (images, new, ls, reg, db, mail, ps and their JSON);\n"
    "tools/devsim/JOBS.md (job, boot, run, edit, backups); tools/bk1/README.md (bk1, which reads the\n"
    "backups).";
const char* const kJobsPageHelp =
    "\n\nMore: tools/devsim/JOBS.md (job, boot, run, edit, backups and their JSON); tools/devsim/IMAGE.md\n"
    "(images); tools/bk1/README.md (bk1, which reads the backups).";

} // namespace devsim
