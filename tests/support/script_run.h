// End-to-end runs of a phone program stored in an image: `devsim run --script` as a child process, with
// the script's transcript, devsim's messages and the program's journal.
//
//   ScriptRun run = RunScript(image, u"\\Windows\\probe.exe", {}, "expect dialog 100\ntap 1\n");
//   EXPECT_EQ(run.exitCode, 0) << run.transcript;
//   EXPECT_EQ(run.journal["outcome"], "exit code 7");
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vt::test {

struct ScriptRun {
    int exitCode = -1;      // devsim's
    std::string transcript; // standard output: the transcript, then devsim's own lines
    std::string errors;     // standard error
    nlohmann::json journal; // the program's journal; null when it wrote none
    double seconds = 0;     // how long the run took, in real time
};

// Runs `devsim` (the built tool) on the image, which must not be locked by another run.
ScriptRun RunScriptWith(const std::string& devsim, const std::filesystem::path& image,
                        std::u16string_view phonePath, const std::vector<std::string>& args,
                        std::string_view script);

#ifdef VT_DEVSIM_PATH
inline ScriptRun RunScript(const std::filesystem::path& image, std::u16string_view phonePath,
                           const std::vector<std::string>& args, std::string_view script) {
    return RunScriptWith(VT_DEVSIM_PATH, image, phonePath, args, script);
}
#endif

} // namespace vt::test
