// devsim: the simulated phone on the PC.
//   devsim new DIR [--model M] [--firmware N] [--seed S]   make a device image of a phone in use
//   devsim ls DIR [PATH] [-r]                               list files with attributes, size, time, object id
//   devsim reg DIR [KEY]                                    export the registry as registry export text
//   devsim db DIR [VOLUME [DATABASE]]                       list database volumes, databases, records
//   devsim mail DIR [--json]                                list the message stores, folders and messages
//   (new, ls, reg, db, job, boot and edit take --json; both tools take --version)
//   devsim job DIR KIND [NAME] [options]                    run a job of the phone headless (jobs/)
//   devsim boot DIR                                         start the phone, running its Startup folder
//   devsim edit DIR [--rm P] [--write P T] [--set-dword K N V] ...   change files and values of an image
//   devsim ps DIR [--json]                                  list the processes running on the phone
//   devsim run DIR PHONE_PATH [ARGS...] [--script F]        run a program of the image to its end
//   devsim shot DIR [--out FILE.png]                        the screen of the program running on the image
#include "tools/devsim/devsim.h"
#include "tools/common/version.h"
#include "tools/devsim/jobs/jobs.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <malloc.h>
#include <string_view>

int main(int argc, char** argv) {
    // One heap for every thread. The simulation holds the registry and the databases in this process's
    // memory, loaded by the main thread and rewritten by a job's worker: with a heap of its own, the
    // worker could not reuse what a restore's wipe freed, and the restore's peak would grow by the
    // registry's size.
    mallopt(M_ARENA_MAX, 1);

    CLI::App app{"devsim: the simulated phone. Makes device images and looks into them."};
    app.require_subcommand(1);
    app.footer(std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);
    app.set_version_flag("--version", std::string("devsim ") + vt::tools::kToolsVersion);
    // --json on every command that prints data: one document each, its schema in IMAGE.md and JOBS.md.
    bool json = false;

    std::string dir;
    devsim::NewOptions newOptions;
    unsigned firmware = 0;
    CLI::App* newCmd =
        app.add_subcommand("new", "Make a device image of a phone in use in DIR (new or empty)");
    newCmd->add_option("DIR", dir, "Image folder to make")->required();
    newCmd->add_option("--model", newOptions.model, "Phone model")
        ->check(CLI::IsMember({"MV110KA", "MV220KA", "MV310KA"}))
        ->capture_default_str();
    CLI::Option* firmwareOpt =
        newCmd->add_option("--firmware", firmware, "Firmware number, 0 to 999 (default: the model's own)")
            ->check(CLI::Range(0u, 999u));
    newCmd->add_option("--seed", newOptions.seed, "Seed of the user's content; one seed makes one phone")
        ->capture_default_str();
    newCmd->add_flag("--json", json, "Print what was made as one JSON document");
    newCmd->footer(std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);

    std::string path;
    bool recursive = false;
    CLI::App* lsCmd = app.add_subcommand("ls", "List a folder of the image's object store (or one file)");
    lsCmd->add_option("DIR", dir, "Image folder")->required();
    lsCmd->add_option("PATH", path, "Phone path, e.g. \"\\My Documents\" (default: the root)");
    lsCmd->add_flag("-r,--recursive", recursive, "List every folder below PATH too, with full paths");
    lsCmd->add_flag("--json", json, "Print the entries as a JSON array (full paths)");
    lsCmd->footer("Columns: attributes (d directory, r read-only, h hidden, s system, a archive, R in ROM,\n"
                  "m mounted volume), attributes in hex, size in bytes, last-write time (UTC), object\n"
                  "identifier, name (full path with -r).\n\n" +
                  std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);

    std::string key;
    CLI::App* regCmd = app.add_subcommand("reg", "Export the image's registry (or one key) as registry text");
    regCmd->add_option("DIR", dir, "Image folder")->required();
    regCmd->add_option("KEY", key, "Key, e.g. \"HKEY_LOCAL_MACHINE\\Comm\" or \"HKLM\\Comm\" (default: all)");
    regCmd->add_flag("--json", json, "Print the keys and values as one JSON document");
    regCmd->footer(std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);

    std::string volume, database;
    CLI::App* dbCmd =
        app.add_subcommand("db", "List the database volumes, a volume's databases or a database's records");
    dbCmd->add_option("DIR", dir, "Image folder")->required();
    dbCmd->add_option("VOLUME", volume, "Volume, e.g. \"\\cemail.vol\" (default: list the mounted volumes)");
    dbCmd->add_option("DATABASE", database, "Database of VOLUME (default: list its databases)");
    dbCmd->add_flag("--json", json, "Print the volumes, databases or records as one JSON document");
    dbCmd->footer("Databases: name, type, record count and sort orders. Records: in the database's default\n"
                  "order, each property as identifier (number and type) and value.\n\n" +
                  std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);

    bool mailJson = false;
    CLI::App* mailCmd = app.add_subcommand("mail", "List the message stores with their folders and messages");
    mailCmd->add_option("DIR", dir, "Image folder")->required();
    mailCmd->add_flag("--json", mailJson, "One JSON document (schema in IMAGE.md)");
    mailCmd->footer("Each store, then its folder tree from the root (key, name, kind, message count), each\n"
                    "folder's messages (key, delivery time in UTC, subject, sender).\n\n" +
                    std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);

    devsim::JobCommands jobCommands(app);

    bool psJson = false;
    CLI::App* psCmd = app.add_subcommand("ps", "List the processes running on the phone");
    psCmd->add_option("DIR", dir, "Image folder")->required();
    psCmd->add_flag("--json", psJson, "Print them as one JSON document");
    psCmd->footer(
        "Columns: process identifier, kind (system, app, or program for one started on the image),\n"
        "executable name and phone path.\n\n" +
        std::string(devsim::kExitCodeHelp) + devsim::kImagePageHelp);
    std::string program;
    bool runJson = false;
    CLI::App* runCmd = app.add_subcommand(
        "run", "Run the program stored at PHONE_PATH of the image to its end; ARGS are its command line");
    runCmd->add_flag("--json", runJson, "Print the results as one JSON document");
    runCmd->add_option("DIR", dir, "Image folder")->required();
    runCmd->add_option("PHONE_PATH", program, "The program, e.g. \"\\Windows\\dovrik2.exe\"")->required();
    devsim::ScriptOptions runScript;
    runCmd->add_option("--script", runScript.script, "Play this script file as the program's user (RUN.md)")
        ->type_name("FILE");
    runCmd
        ->add_option("--journal", runScript.journal,
                     "With --script: write the program's journal as JSON here")
        ->type_name("FILE");
    runCmd->prefix_command();
    runCmd->footer(
        "The program's exit code is printed; devsim exits with 0 when it ran to its end, 1 when it\n"
        "could not start or was killed, 2 for bad arguments or no such program. A restart the\n"
        "program is granted boots the image again, as devsim boot does.\n"
        "With --script the program's user is the script: each dialog, box and step is printed as it\n"
        "comes; a step that cannot be done, an expectation not met or a program left waiting gives 1,\n"
        "a script line that does not parse 2. --script and --journal may also follow ARGS.\n"
        "Scripts: tools/devsim/RUN.md.\n\n" +
        std::string(devsim::kExitCodeHelp) + devsim::kJobsPageHelp);

    // ---- The phone screen: run --screen, run --shots, shot ----
    bool runScreen = false;
    std::string runShots;
    runCmd->add_flag(
        "--screen", runScreen,
        "Show the phone's screen in a window: a click taps, a long press holds, the keys are named "
        "under the screen; closing the window ends the program");
    runCmd->add_option(
        "--shots", runShots,
        "Write a numbered PNG of the screen to this folder each time the program waits for input "
        "after a change");
    std::string shotOut = "screen.png";
    CLI::App* shotCmd =
        app.add_subcommand("shot", "Draw the screen of the program running on the image as PNG");
    shotCmd->add_option("DIR", dir, "Image folder")->required();
    shotCmd->add_option("--out", shotOut, "The PNG file to write")->capture_default_str();
    shotCmd->footer("Exit code 1 when no program runs on the image.\n\n" +
                    std::string(devsim::kExitCodeHelp) + devsim::kJobsPageHelp);
    // ---- end of the phone screen ----

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A first word that names no command is named back, instead of asking for a command.
        if (argc > 1 && argv[1][0] != '-') {
            bool known = false;
            std::string names;
            for (const CLI::App* command : app.get_subcommands({})) {
                known = known || command->get_name() == argv[1];
                names += (names.empty() ? "" : ", ") + command->get_name();
            }
            if (!known) {
                devsim::Complain("unknown command " + std::string(argv[1]) + " (" + names + ")");
                return devsim::kExitBadInput;
            }
        }
        // Help and version end with 0; every argument error, in every command, with 2.
        return app.exit(e) == 0 ? devsim::kExitOk : devsim::kExitBadInput;
    }
    if (auto rc = jobCommands.Run()) return *rc;

    if (newCmd->parsed()) {
        if (*firmwareOpt) newOptions.firmware = firmware;
        return devsim::CommandNew(dir, newOptions, json);
    }
    if (lsCmd->parsed()) return devsim::CommandLs(dir, path, recursive, json);
    if (regCmd->parsed()) return devsim::CommandReg(dir, key, json);
    if (dbCmd->parsed()) return devsim::CommandDb(dir, volume, database, json);
    if (psCmd->parsed()) return devsim::CommandPs(dir, psJson);
    if (runCmd->parsed()) {
        if (auto rc = devsim::PrepareScreen(runScreen, runShots)) return *rc;
        // --script and --journal are devsim's own wherever they stand; the rest is the program's.
        std::vector<std::string> programArgs;
        const std::vector<std::string> rest = runCmd->remaining();
        for (size_t i = 0; i < rest.size(); ++i) {
            if ((rest[i] == "--script" || rest[i] == "--journal") && i + 1 < rest.size()) {
                (rest[i] == "--script" ? runScript.script : runScript.journal) = rest[++i];
                continue;
            }
            programArgs.push_back(rest[i]);
        }
        if (!runScript.journal.empty() && runScript.script.empty()) {
            devsim::Complain("--journal needs --script");
            return devsim::kExitBadInput;
        }
        return devsim::CommandRun(dir, program, programArgs, runJson, runScript);
    }
    if (shotCmd->parsed()) return devsim::CommandShot(dir, shotOut);
    if (mailCmd->parsed()) return devsim::CommandMail(dir, mailJson);
    return devsim::kExitFailed;
}
