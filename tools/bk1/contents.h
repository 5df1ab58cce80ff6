// The commands that show what a backup holds. Each returns the exit code: 0 ok, 1 damaged (or entries
// refused, or a path given that is not in the backup), 2 unreadable or bad arguments.
#pragma once

#include "tools/bk1/walk.h"

#include <string>
#include <vector>

namespace bk1 {

int RunLs(const std::string& file, const std::string& path, bool json);
int RunExtract(const std::string& file, const std::string& dir, const std::vector<std::string>& paths);
int RunReg(const std::string& file, bool json);
// JSON, written as the records are read; with text, a line for each database and record.
int RunDb(const std::string& file, bool text);
// Every section through its restore step in verification mode, any device accepted: the sections whose
// step fails or whose bytes do not add up. *unreadable when the file could not be read through.
std::vector<SectionFailure> RestoreStepFailures(const std::string& file, bool* unreadable);

} // namespace bk1
