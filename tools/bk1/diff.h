// bk1 diff: what differs between two backups, or between a backup and a phone image.
#pragma once

#include <string>

namespace bk1 {

// Compares backup `a` with backup `b`, or, when `image` is given, with that device image. Exit code: 0
// equal, 1 they differ, 2 an input unreadable or damaged.
int RunDiff(const std::string& a, const std::string& b, const std::string& image, bool json);

} // namespace bk1
