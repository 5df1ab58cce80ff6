// Makes the small image that every test clones: a phone with an empty object store apart from the
// folders every program expects, and a card with its backup folder.
#include "platform/sim/sim.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vt_make_template DIR\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    nlohmann::json device = {
        {"format", 1},
        {"oemInfo", "TALMO MV220KA"},
        {"memory", {{"totalPhys", 50331648}, {"availPhys", 20971520}}},
        {"store", {{"capacity", 67108864}}},
        {"card",
         {{"present", true}, {"capacity", 268435456}, {"folder", "miniSDｶｰﾄﾞ"}, {"slotActive", true}}},
        {"processes", nlohmann::json::array()},
    };
    std::string error;
    if (!sim::CreateBlankImage(dir, device, &error)) {
        std::fprintf(stderr, "vt_make_template: %s\n", error.c_str());
        return 1;
    }
    for (const char* folder : {"Windows", "My Documents", "Temp", "Application Data"})
        std::filesystem::create_directories(dir / "store" / folder);
    std::filesystem::create_directories(dir / "card" / "CEBACKUP");
    return 0;
}
