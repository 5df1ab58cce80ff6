// Reading a backup on the PC: the engine's own checks and read primitives on a host file handle, plus
// what it takes to tell which of the container's invariants a damaged file breaks (one status bit of the
// engine covers several of them).
#pragma once

#include "engine/job.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bk1 {

struct Problem {
    std::string invariant; // stable name, e.g. "header-sum"
    std::string message;
    int section = -1; // entry number when the problem is one section's
};

struct SectionInfo {
    int number = 0;
    DWORD offset = 0;
    DWORD length = 0;
    DWORD storedSum = 0;
    std::string kind; // "files", "database", "database (EDB)", "registry"; empty when the tag is unknown
    bool tagRead = false;
    bool sumChecked = false;
    DWORD sum = 0;
};

struct Inspection {
    std::filesystem::path file;
    bool unreadable = false; // the file cannot be opened or read at all
    std::string error;       // why, when unreadable
    unsigned long long size = 0;
    bool headerRead = false; // the header passed its checks (its fields are shown even when damaged)
    bool headerParsed = false;
    BackupHeader header{};
    bool indexRead = false;
    DWORD indexOffset = 0;
    WORD count = 0, fileSections = 0, databaseSections = 0, registrySections = 0;
    std::vector<SectionInfo> sections;
    std::vector<Problem> problems;

    bool Sound() const { return !unreadable && problems.empty(); }
    // 0 sound, 1 damaged, 2 cannot be read.
    int ExitCode() const { return unreadable ? 2 : problems.empty() ? 0 : 1; }
};

// Reads header, index and every section tag; with `sums` also every section's bytes and sum.
Inspection Inspect(const std::filesystem::path& file, bool sums);

// Texts for output.
std::string Utf8(const WCHAR* text, size_t max);
std::vector<std::string> CategoryNames(DWORD mask);
std::string FormatTime(const SYSTEMTIME& t);
nlohmann::json ProblemsJson(const Inspection& inspection);
void PrintProblems(const Inspection& inspection);

} // namespace bk1
