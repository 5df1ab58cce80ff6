// devsim job and devsim boot on the command line.
#include "tools/devsim/jobs/jobs.h"

#include "tools/devsim/devsim.h"

namespace devsim {

// Builds the four subcommands and binds each option to a field, so the parse itself writes
// jobDir_, options_, edits_ and the rest. The bindings refer to this object's own fields, so it
// has to stay at the same address and outlive the parse. No image is opened here; Run acts on the
// filled fields afterwards.
JobCommands::JobCommands(CLI::App& app) {
    job_ = app.add_subcommand("job", "Run one of the phone's jobs headless on an image");
    job_->add_option("DIR", jobDir_, "Image folder")->required();
    // Any text passes the parse as KIND; Run compares it with its own list, so a new kind has to
    // be added in both places.
    job_->add_option("KIND", options_.kind, "size, backup, verify, restore or probe")->required();
    job_->add_option("NAME", options_.name,
                     "verify, restore, probe: the backup in \\CEBACKUP of the card, with or without .BK1 "
                     "(default: the newest)");
    // The option's handle is kept because Run asks it whether the user gave --categories at all,
    // which the bound text alone cannot tell.
    categories_ =
        job_->add_option("--categories", options_.categories,
                         "backup: categories by number or name, e.g. \"1,pim\" (1 my-documents, 2 pim, "
                         "3 orvane-mail, 4 jimura-mail, 5 java, 6 atok; default: all data); size: one "
                         "count-only pass of this selection (\"all\" for all data) instead of the start-up "
                         "calculation");
    job_->add_flag("--overwrite", options_.overwrite, "backup: replace a backup of the same name");
    job_->add_flag("--no-verify", options_.noVerify, "backup: leave out the verification that follows it");
    job_->add_flag("--json", options_.json, "Print the results as one JSON document");
    job_->footer(std::string(kExitCodeHelp) +
                 "\nA check of the command that refuses the job (no card, no room) gives 1, an unsupported\n"
                 "phone 2; a backup or restore with files left out gives 3, a size job 0. Ctrl-C cancels a\n"
                 "size calculation, backup or verification (exit 1); a restore cannot be cancelled." +
                 kJobsPageHelp);

    boot_ = app.add_subcommand("boot", "Start the phone: mount its volumes, rebuild Drivers\\Active, run "
                                       "the Startup folder's programs");
    boot_->add_option("DIR", bootDir_, "Image folder")->required();
    boot_->add_flag("--json", bootJson_, "Print the results as one JSON document");
    // CommandBoot hands the script over before the first boot and BootImage takes it back once
    // that boot's programs have run, so programs started after a restart play without it.
    boot_
        ->add_option("--script", bootScript_, "The user of the first boot's programs: a script file (RUN.md)")
        ->type_name("FILE");
    // BootImage stops after kMostBoots (4) boots: a restart granted at each of the four ends in
    // kJobFailed, while a third boot without one ends in kJobOk.
    boot_->footer(std::string(kExitCodeHelp) +
                  "\nboot gives 1 when the phone asks for a restart at every one of its boots." +
                  kJobsPageHelp);

    edit_ =
        app.add_subcommand("edit", "Change files and registry values of an image through the phone's calls");
    edit_->add_option("DIR", editDir_, "Image folder")->required();
    edit_->add_option("--rm", edits_.remove, "Delete the file PATH")->type_name("PATH");
    // Each use fills one inner group: "--write A x --write B y" gives {A, x} and {B, y}. Extra
    // arguments are turned off so that one use does not go on collecting values past its pair. A
    // group may still come out short, which CommandEdit checks through GroupsComplete.
    edit_->add_option("--write", edits_.write, "Create or replace the file PATH with TEXT")
        ->expected(2)
        ->type_name("PATH TEXT")
        ->allow_extra_args(false);
    // NUMBER stays text here; CommandEdit converts it, so hexadecimal such as 0x10 is accepted as
    // well as 16.
    edit_->add_option("--set-dword", edits_.setDword, "Set a REG_DWORD value (the key is made when missing)")
        ->expected(3)
        ->type_name("KEY NAME NUMBER")
        ->allow_extra_args(false);
    edit_->add_option("--set-string", edits_.setString, "Set a REG_SZ value (the key is made when missing)")
        ->expected(3)
        ->type_name("KEY NAME TEXT")
        ->allow_extra_args(false);
    edit_->add_option("--delete-value", edits_.deleteValue, "Delete a value")
        ->expected(2)
        ->type_name("KEY NAME")
        ->allow_extra_args(false);
    edit_->add_flag("--json", edits_.json, "Print what each change did as one JSON document");
    // The order promised in this help is the order of the loops in CommandEdit; changing one means
    // changing the other.
    edit_->footer(
        "Keys as \"HKCU\\Software\\JBlend\" or \"HKEY_CURRENT_USER\\Software\\JBlend\". Deletions of\n"
        "files come first, then writes, then values set, then values deleted. A change that fails\n"
        "gives 1 (the others are made).\n\n" +
        std::string(kExitCodeHelp) + kJobsPageHelp);

    backups_ = app.add_subcommand(
        "backups", "List the backups on the phone's card as its backup list shows them, or delete some");
    backups_->add_option("DIR", backupsDir_, "Image folder")->required();
    backups_->add_flag("--verify", backupsOptions_.verify,
                       "Read every byte of each backup through the engine's verification");
    backups_
        ->add_option("--delete", backupsOptions_.deleteName, "Delete the backup NAME (with or without .BK1)")
        ->type_name("NAME");
    // Zero and negative counts are turned down by the parser, so a count given by the user reaches
    // CommandBackups as at least 1.
    backups_->add_option("--oldest", backupsOptions_.oldest, "Delete the N oldest backups")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    backups_->add_flag("--listed", backupsOptions_.listed,
                       "Delete the ten the backup list shows (the newest)");
    backups_->add_flag("--all", backupsOptions_.all, "Delete every backup on the card");
    backups_->add_flag("--json", backupsOptions_.json, "Print the results as one JSON document");
    backups_->footer(
        "Newest first by last-write time (equal times in the card's name order); * marks the ten the\n"
        "phone's backup list shows. Verdicts: usable, verified, unusable, damaged, other device, cannot\n"
        "open. The listing gives 1 when a backup is unusable, damaged or cannot be opened; a deletion\n"
        "gives 1 when a file could not be deleted or there was none.\n\n" +
        std::string(kExitCodeHelp) + kJobsPageHelp);
}

// Call it after the parse, since parsed() is what selects the command. The result is the exit code
// of the chosen command, or nullopt when none of these four was given, which leaves the caller
// free to try other commands.
std::optional<int> JobCommands::Run() {
    if (job_->parsed()) {
        static const char* const kKinds[] = {"size", "backup", "verify", "restore", "probe"};
        bool known = false;
        // The comparison is exact and minds case: "backup" is known, "Backup" is not.
        for (const char* k : kKinds)
            known = known || options_.kind == k;
        if (!known) {
            std::fprintf(stderr, "devsim: unknown job %s (size, backup, verify, restore, probe)\n",
                         options_.kind.c_str());
            // An unknown kind ends here, before CommandJob is called with the image folder.
            return kJobRefused;
        }
        // This has to be set before the call below, because CommandJob receives only the options
        // and not the parser's handle.
        options_.categoriesGiven = categories_->count() > 0;
        return CommandJob(jobDir_, options_);
    }
    if (boot_->parsed()) return CommandBoot(bootDir_, bootJson_, bootScript_);
    if (edit_->parsed()) return CommandEdit(editDir_, edits_);
    if (backups_->parsed()) return CommandBackups(backupsDir_, backupsOptions_);
    return std::nullopt;
}

// Answers whether Run would carry out a command, without running it. Both test the same four
// subcommands, so a new one belongs in both.
bool JobCommands::Chosen() const {
    return job_->parsed() || boot_->parsed() || edit_->parsed() || backups_->parsed();
}

} // namespace devsim
