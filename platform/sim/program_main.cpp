// The host entry of a phone program: attaches to the image the program was started on, installs the user
// agent the environment names, runs the program's own entry with its module and command line, and
// writes what the phone keeps before the process ends.
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string why;
    if (!sim::programs::AttachFromEnvironment(&why)) {
        std::fprintf(stderr, "%s: %s (start it with devsim run)\n", argc > 0 ? argv[0] : "program",
                     why.c_str());
        return 2;
    }
    sim::programs::SetScreenInstaller(sim::screen::InstallAgents);
    if (!sim::programs::InstallAgentFromEnvironment(&why)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        sim::Shutdown();
        return 2;
    }
    // The phone hands a program one command line: what followed its path.
    std::u16string commandLine;
    for (int i = 1; i < argc; i++) {
        if (i > 1) commandLine += u' ';
        commandLine += sim::FromUtf8(argv[i]);
    }
    int code = WinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOW);
    if (sim::programs::ScreenClosed()) code = 0;
    code = sim::programs::Ending("exit code " + std::to_string(code), code);
    // The agents go before the layer: the phone screen's window closes with its agent.
    sim::SetUserAgent(nullptr);
    sim::Shutdown();
    return code;
}
