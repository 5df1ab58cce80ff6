/*
 * Runs devsim as a child process on a script and gathers what it leaves behind. RunScriptWith
 * writes the script to a temporary folder, waits for the child, reads the journal from that
 * folder, and only then removes it.
 */
#include "tests/support/script_run.h"

#include "platform/sim/sim.h"
#include "tests/support/testkit.h"

#include <chrono>
#include <fstream>

namespace vt::test {

namespace fs = std::filesystem;

ScriptRun RunScriptWith(const std::string& devsim, const fs::path& image, std::u16string_view phonePath,
                        const std::vector<std::string>& args, std::string_view script) {
    const fs::path dir = MakeTempDir("script");
    const fs::path scriptFile = dir / "script.txt", journalFile = dir / "journal.json";
    WriteHost(scriptFile, script);
    std::vector<std::string> words = {
        "run",       image.string(),      sim::ToUtf8(phonePath), "--script", scriptFile.string(),
        "--journal", journalFile.string()};
    words.insert(words.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    ProgramRun run = RunCapturing(devsim, words);
    ScriptRun result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exitCode = run.code;
    result.transcript = std::move(run.out);
    result.errors = std::move(run.err);
    std::ifstream in(journalFile);
    // Exceptions are off: a malformed journal gives a discarded value instead of throwing, and a
    // missing file leaves the member null.
    if (in) result.journal = nlohmann::json::parse(in, nullptr, false);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

} // namespace vt::test
