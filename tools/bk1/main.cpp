// bk1: looks into this system's .BK1 backups on a PC.
//   bk1 info FILE [--json]    header, index and what each section holds
//   bk1 check FILE [--json]   every invariant of the container, then every section through its restore
//                             step; exit 0 sound, 1 damaged, 2 unreadable
//   bk1 ls FILE [PATH] [--json]          files and folders with sizes, attributes and times
//   bk1 extract FILE DIR [PATH...]       files into a host folder, times kept
//   bk1 reg FILE [--json]                 the registry sections as registry export text
//   bk1 db FILE [--text]                  the databases and their records as JSON
//   bk1 diff A (B | --image IMG) [--json] what differs between two backups, or a backup and an image
// Exit codes, the same table as devsim's: kExitCodes below.
#include "tools/bk1/backup_contents.h"
#include "tools/bk1/contents.h"
#include "tools/bk1/container_check.h"
#include "tools/bk1/diff.h"
#include "tools/bk1/scratch.h"
#include "tools/common/version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using bk1::Inspection;

// Every help text ends with this one table, through Footer, while a command's own text in front of
// it says what the codes mean there, such as 1 for a diff that found differences. The returns
// further down have to agree with it: 2 from ReportUnreadable and from argument errors, 1 from an
// exception.
constexpr const char* kExitCodes = "Exit codes:\n"
                                   "  0  done; the backup (or every section read) is sound\n"
                                   "  1  the job failed or the backup is damaged (an entry refused or not\n"
                                   "     written, a PATH not in the backup)\n"
                                   "  2  bad arguments or an unreadable input\n"
                                   "  3  done with warnings (bk1 has none, so it never gives 3)\n";

// A command's own exit codes, the table all commands share, and where to read more.
std::string Footer(const std::string& own) {
    // The parentheses keep the table outside the choice: without them an empty own would give an
    // empty footer instead of the table alone, which is what the top-level help shows.
    return (own.empty() ? "" : own + "\n\n") + kExitCodes +
           "\nMore: tools/bk1/README.md (every command, its output and JSON); the phone images bk1 diff\n"
           "reads: tools/devsim/IMAGE.md.\n";
}

// Gives lower-case pairs with a space between them, so the bytes 10 and 255 become "0a ff"; n of 0
// gives an empty string.
std::string HexBytes(const BYTE* bytes, size_t n) {
    std::ostringstream out;
    // The width holds for one output only, so it is set again for each byte. The cast to unsigned
    // makes the stream print a number, as a BYTE would go out as a character.
    for (size_t i = 0; i < n; i++)
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << unsigned(bytes[i]);
    return out.str();
}

// The separator goes in once out holds something, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The message goes to stderr in both modes. With json a document goes to stdout as well, so a
// program reading stdout still gets something it can parse; without it stdout stays empty.
int ReportUnreadable(const Inspection& r, bool json) {
    if (json)
        std::cout
            << nlohmann::json{{"file", r.file.string()}, {"status", "unreadable"}, {"error", r.error}}.dump(2)
            << "\n";
    std::cerr << "bk1: " << r.file.string() << ": " << r.error << "\n";
    return 2;
}

// RunInfo prints the same fields as text, so a field added here belongs there too. The mask is a
// plain decimal number here but hex in the text. The sizeof counts the bytes of the identity only
// as long as romIdent is an array in the header.
nlohmann::json HeaderJson(const BackupHeader& h) {
    return {
        {"createdAt", bk1::FormatTime(h.createdAt)},
        {"categoryMask", h.categoryMask},
        {"categories", bk1::CategoryNames(h.categoryMask)},
        {"oemInfo", bk1::Utf8(h.oemInfo, 32)},
        {"romIdent", HexBytes(h.romIdent, sizeof h.romIdent)},
        {"romWord1", h.romWord1},
        {"romWord2", h.romWord2},
        {"firmwareNumber", h.firmwareNumber},
        {"totalPhysMemory", h.totalPhysMemory},
        {"storeTotalBytes", h.storeTotalBytes},
        {"storeUsedBytes", h.storeUsedBytes},
    };
}

// What a section holds, for the text table: "\My Documents\ (My Documents): 3 files, 1 folders, 120 bytes".
std::string HoldsText(const bk1::SectionContents& c) {
    // A kind other than these three leaves the text empty, and a damaged section of that sort then
    // shows the bracketed note alone, without a leading space.
    std::string text;
    if (c.kind == "files") {
        text = c.folder + (c.category.empty() ? "" : " (" + c.category + ")") + ": " +
               std::to_string(c.files) + " files, " + std::to_string(c.folders) + " folders, " +
               std::to_string(c.bytes) + " bytes";
    } else if (c.kind == "registry") {
        text = c.root + ": " + std::to_string(c.keys) + " keys, " + std::to_string(c.values) + " values";
    } else if (c.kind == "database") {
        // The first figure is the number of records counted, the second what the section declares
        // about itself. The second is printed only when they disagree: 12 counted and 15 declared
        // gives "12 records (its info block says 15)".
        text = c.volume + " " + c.database + ": " + std::to_string(c.records) + " records";
        if (c.records != c.recordCount)
            text += " (its info block says " + std::to_string(c.recordCount) + ")";
    }
    return c.damaged ? text + (text.empty() ? "" : " ") + "[damaged: bk1 check tells more]" : text;
}

nlohmann::json HoldsJson(const bk1::SectionContents& c) {
    // Starting from an object makes a section of another kind come out as {} and not as null.
    nlohmann::json j = nlohmann::json::object();
    if (c.kind == "files")
        j = {{"folder", c.folder}, {"files", c.files}, {"folders", c.folders}, {"bytes", c.bytes}};
    // Has to follow the assignment above, which replaces the whole object and would drop a
    // category set earlier. The damaged flag comes last for the same reason.
    if (c.kind == "files" && !c.category.empty()) j["category"] = c.category;
    if (c.kind == "registry") j = {{"root", c.root}, {"keys", c.keys}, {"values", c.values}};
    if (c.kind == "database")
        j = {{"volume", c.volume},
             {"database", c.database},
             {"records", c.records},
             {"recordCount", c.recordCount}};
    if (c.damaged) j["damaged"] = true;
    return j;
}

// The exit code comes from the Inspection alone. Damage that turns up only while the contents are
// read is marked on its section's "holds" entry and leaves the code as it was; judging contents is
// left to RunCheck.
int RunInfo(const std::string& file, bool json) {
    const Inspection r = bk1::Inspect(file, false);
    if (r.unreadable) return ReportUnreadable(r, json);
    // What each section holds, read through the restore steps once the structure is sound.
    std::map<int, bk1::SectionContents> holds;
    // With a damaged structure the map stays empty, and the sections are listed without what they
    // hold. The loop runs over a data member of a temporary, which the language keeps alive until
    // the loop ends; an accessor returning a reference would not carry that guarantee in every C++
    // version.
    if (r.Sound())
        for (const bk1::SectionContents& c : bk1::ReadContents(file, false).sections)
            holds[c.number] = c;
    if (json) {
        nlohmann::json out = {{"file", file}, {"size", r.size}, {"status", r.Sound() ? "sound" : "damaged"}};
        if (r.headerParsed) out["header"] = HeaderJson(r.header);
        // A nonzero count is enough, so an index that could not be read through still shows the
        // figures found. An index that was read and lists no sections is shown too.
        if (r.count || r.indexRead)
            out["index"] = {{"offset", r.indexOffset},
                            {"count", r.count},
                            {"fileSections", r.fileSections},
                            {"databaseSections", r.databaseSections},
                            {"registrySections", r.registrySections}};
        nlohmann::json sections = nlohmann::json::array();
        for (const auto& s : r.sections) {
            // Two cases are kept apart: "unread" when the section's tag could not be read,
            // "unknown" when it was read but matches no named kind. The text table below makes the
            // same choice.
            sections.push_back({{"number", s.number},
                                {"kind", s.tagRead ? (s.kind.empty() ? "unknown" : s.kind) : "unread"},
                                {"offset", s.offset},
                                {"length", s.length}});
            // Matched by section number and not by position, so a section without contents simply
            // gets no "holds" member.
            if (const auto found = holds.find(s.number); found != holds.end())
                sections.back()["holds"] = HoldsJson(found->second);
        }
        out["sections"] = sections;
        out["problems"] = bk1::ProblemsJson(r);
        std::cout << out.dump(2) << "\n";
        return r.ExitCode();
    }
    std::cout << "File:             " << file << " (" << r.size << " bytes)\n";
    if (r.headerParsed) {
        const BackupHeader& h = r.header;
        char words[64];
        std::snprintf(words, sizeof words, "0x%04X 0x%04X", h.romWord1, h.romWord2);
        // The switch to hex stays on the stream until undone, so std::dec must follow the mask;
        // otherwise a firmware number of 26 further down would print as 1a.
        std::cout << "Created:          " << bk1::FormatTime(h.createdAt) << "\n"
                  << "Categories:       " << Join(bk1::CategoryNames(h.categoryMask)) << " (mask 0x"
                  << std::hex << h.categoryMask << std::dec << ")\n"
                  << "OEM string:       " << bk1::Utf8(h.oemInfo, 32) << "\n"
                  << "ROM identity:     " << HexBytes(h.romIdent, sizeof h.romIdent) << "\n"
                  << "ROM words:        " << words << "\n"
                  << "Firmware number:  " << h.firmwareNumber << "\n"
                  << "Physical memory:  " << h.totalPhysMemory << " bytes\n"
                  << "Object store:     " << h.storeTotalBytes << " bytes, " << h.storeUsedBytes << " used\n";
    }
    if (r.indexRead || r.count) {
        std::cout << "Index:            offset " << r.indexOffset << ", " << r.count << " sections ("
                  << r.fileSections << " file, " << r.databaseSections << " database, " << r.registrySections
                  << " registry)\n";
    }
    if (!r.sections.empty()) {
        char head[128];
        // The widths here are those of the row format below, and both must change together for the
        // columns to line up. The last heading is left blank when no section has contents to show.
        std::snprintf(head, sizeof head, "  %4s  %-14s %10s  %10s  %s\n", "#", "kind", "offset", "length",
                      holds.empty() ? "" : "holds");
        std::cout << "Sections:\n" << head;
        for (const auto& s : r.sections) {
            char line[128];
            std::snprintf(line, sizeof line, "  %4d  %-14s %10u  %10u", s.number,
                          s.tagRead ? (s.kind.empty() ? "unknown" : s.kind.c_str()) : "unread", s.offset,
                          s.length);
            // The contents text is streamed after the fixed columns and not formatted into line,
            // because folder and key names can be long and snprintf would cut them at the buffer's
            // 127 characters.
            const auto found = holds.find(s.number);
            std::cout << line << (found == holds.end() ? "" : "  " + HoldsText(found->second)) << "\n";
        }
    }
    bk1::PrintProblems(r);
    return r.ExitCode();
}

// All findings are gathered in r, from which the status, the printed problems and the exit code
// are then taken.
int RunCheck(const std::string& file, bool json) {
    // The container's structure first; when it is sound, every section is read once, as the
    // verification before a restore reads it: through its kind's restore step, its bytes summed on the
    // way. A damaged structure has its sums checked without the steps.
    Inspection r = bk1::Inspect(file, false);
    if (r.Sound()) {
        bool unreadable = false;
        // The call has finished, and unreadable is set, before the first failure is handled. A
        // failure where only the sum is wrong gets its own problem code, apart from contents that
        // the restore step rejects.
        for (const bk1::SectionFailure& f : bk1::RestoreStepFailures(file, &unreadable))
            r.problems.push_back({f.sumOnly ? "section-sum" : "section-content", bk1::Describe(f), f.number});
        // Overrides the problems just added: a file that could not be read through is reported as
        // unreadable with exit code 2, not as damaged, since the failures may come from the
        // reading itself.
        if (unreadable) {
            r.unreadable = true;
            r.error = "reading a section failed";
        }
    } else if (!r.unreadable) {
        // The second inspection replaces the first result whole, so no problem is listed twice. It
        // reads the file again and may itself find it unreadable, which is why that test comes
        // after both branches.
        r = bk1::Inspect(file, true);
    }
    if (r.unreadable) return ReportUnreadable(r, json);
    if (json) {
        std::cout << nlohmann::json{{"file", file},
                                    {"status", r.Sound() ? "sound" : "damaged"},
                                    {"sections", r.sections.size()},
                                    {"problems", bk1::ProblemsJson(r)}}
                         .dump(2)
                  << "\n";
    } else if (r.Sound()) {
        std::cout << file << ": sound (" << r.sections.size() << " sections)\n";
    } else {
        std::cout << file << ":\n";
        bk1::PrintProblems(r);
    }
    return r.ExitCode();
}

} // namespace

// Declares the commands, parses the arguments into the local variables bound to them, then runs
// the one command that was named. Those locals are held by reference and must stay in scope until
// parsing is over.
int main(int argc, char** argv) {
    // Done ahead of everything else, before a command can make scratch files.
    bk1::HandleStopSignals();
    CLI::App app{"bk1: inspect .BK1 backups"};
    // Exactly one command must be given, so at most one of the tests after parsing is true.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("bk1 ") + vt::tools::kToolsVersion);
    app.footer(Footer(""));
    std::string infoFile, checkFile;
    bool infoJson = false, checkJson = false;
    CLI::App* info = app.add_subcommand("info", "show header, index and what each section holds");
    info->add_option("FILE", infoFile, "the .BK1 file")->required();
    info->add_flag("--json", infoJson, "print JSON");
    info->footer(Footer("bk1 info: 0 the header and index are sound, 1 they are damaged (a section's "
                        "contents\nare judged by bk1 check), 2 unreadable."));
    CLI::App* check = app.add_subcommand(
        "check", "test every invariant of a backup (exit 0 sound, 1 damaged, 2 unreadable)");
    check->add_option("FILE", checkFile, "the .BK1 file")->required();
    check->add_flag("--json", checkJson, "print JSON");
    check->footer(Footer("bk1 check: 0 sound, 1 damaged, 2 unreadable."));

    std::string lsFile, lsPath, extractFile, extractDir, regFile, dbFile;
    std::vector<std::string> extractPaths;
    bool lsJson = false, regJson = false, dbText = false;
    CLI::App* ls = app.add_subcommand("ls", "list the files and folders of a backup with sizes, attributes "
                                            "and last-write times (UTC); exit 1 when a section is damaged");
    ls->add_option("FILE", lsFile, "the .BK1 file")->required();
    ls->add_option("PATH", lsPath, "only this file or folder and what lies below it (e.g. \\My Documents)");
    ls->add_flag("--json", lsJson, "print JSON");
    ls->footer(Footer("bk1 ls: 0 every file section sound, 1 a file section damaged or PATH not in the "
                      "backup,\n2 bad arguments or unreadable."));
    CLI::App* extract = app.add_subcommand(
        "extract", "write the files of a backup into a host folder, last-write times kept; names that could "
                   "reach outside DIR are refused and reported (exit 1)");
    // Words without a dash fill these in the order they are added: the first is FILE, the second
    // DIR, and the rest go to PATH. Reordering the calls would change the command line.
    extract->add_option("FILE", extractFile, "the .BK1 file")->required();
    extract->add_option("DIR", extractDir, "the host folder (made when missing)")->required();
    extract->add_option("PATH", extractPaths, "only these files and folders (all when none)");
    extract->footer(Footer("bk1 extract: 0 every file written, 1 a section damaged, an entry refused or not "
                           "written,\nor a PATH not in the backup, 2 bad arguments, unreadable, or DIR "
                           "cannot be opened."));
    CLI::App* reg = app.add_subcommand("reg", "print the registry sections as registry export text");
    reg->add_option("FILE", regFile, "the .BK1 file")->required();
    reg->add_flag("--json", regJson, "print JSON");
    reg->footer(Footer("bk1 reg: 0 every registry section sound, 1 one damaged, 2 bad arguments or "
                       "unreadable."));
    CLI::App* db = app.add_subcommand("db", "print the databases and their records as JSON (or, with "
                                            "--text, a line for each database and record)");
    db->add_option("FILE", dbFile, "the .BK1 file")->required();
    db->add_flag("--text", dbText, "print text for people instead of JSON");
    db->footer(Footer("bk1 db: 0 every database section sound, 1 one damaged, 2 bad arguments or "
                      "unreadable."));

    std::string diffA, diffB, diffImage;
    bool diffJson = false;
    CLI::App* diff = app.add_subcommand(
        "diff", "compare two backups, or a backup with a phone image (--image): files, registry keys and "
                "values, database records");
    diff->add_option("A", diffA, "the .BK1 file")->required();
    // Not marked as required, since --image can stand in its place; that one of the two is there
    // gets checked after parsing.
    CLI::Option* diffBOption = diff->add_option("B", diffB, "the .BK1 file to compare A with");
    CLI::Option* diffImageOption =
        diff->add_option("--image", diffImage,
                         "a device image folder to compare A with, as a backup of A's "
                         "categories would read it");
    // Works in both directions: giving B and --image together is a parse error and ends with 2.
    diffBOption->excludes(diffImageOption);
    diff->add_flag("--json", diffJson, "print JSON");
    diff->footer(Footer("bk1 diff: 0 equal, 1 they differ, 2 bad arguments, or an input unreadable, "
                        "damaged, or\nan image another job holds."));

    // A first word that names no command is said so, not taken for a missing one.
    const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
    // Runs before parsing, so the list above needs its accept-all filter; without one it would
    // hold only the commands already parsed, which is none. Words starting with a dash are left to
    // the parser, so --help and --version get through.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(commands.begin(), commands.end(),
                     [&](const CLI::App* c) { return c->check_name(argv[1]); })) {
        std::cerr << "bk1: unknown command '" << argv[1] << "' (bk1 --help lists them)\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Also reached for --version. This handler must stand before the next one, because Success
        // derives from ParseError and a help request would otherwise be reported as an error.
        return app.exit(e); // --help
    } catch (const CLI::ParseError& e) {
        // The library's own exit() is not used here: it returns its own error numbers, above 100,
        // which are not in the table promised by the help.
        std::cerr << "bk1: " << e.what() << " (bk1 --help tells the usage)\n";
        return 2;
    }
    int code = 2;
    try {
        // A subcommand tests as true once the parser has met it on the command line.
        if (*info) code = RunInfo(infoFile, infoJson);
        if (*check) code = RunCheck(checkFile, checkJson);
        if (*ls) code = bk1::RunLs(lsFile, lsPath, lsJson);
        if (*extract) code = bk1::RunExtract(extractFile, extractDir, extractPaths);
        if (*reg) code = bk1::RunReg(regFile, regJson);
        if (*diff) {
            // True when both are empty or both are filled. The parser already refuses the second
            // case, so this mostly catches "bk1 diff A" with nothing to compare against, and an
            // empty string given as B.
            if (diffB.empty() == diffImage.empty()) {
                std::cerr << "bk1: diff needs B or --image IMG (bk1 --help tells the usage)\n";
                return 2;
            }
            code = bk1::RunDiff(diffA, diffB, diffImage, diffJson);
        }
        if (*db) code = bk1::RunDb(dbFile, dbText);
    } catch (const std::exception& e) {
        // Reached only with the scratch state gone: the commands hold it in scoped objects.
        std::cerr << "bk1: " << e.what() << "\n";
        // An exception counts as a failed job, not as bad input, hence 1 and not the 2 that code
        // started with.
        code = 1;
    }
    // Placed after the handler so that it runs whether the command returned or threw.
    bk1::EndQuietlyIfOutputClosed();
    return code;
}
