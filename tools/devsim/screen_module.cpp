// The part of devsim that draws or shows the phone screen, in a library of its own that devsim loads only
// for the commands that need it (run --screen, shot): the screen brings in SDL, FreeType, fontconfig and
// libpng with some fifty libraries behind them, which every other command would load at its start for
// nothing. The entry points use C names so that devsim finds them with dlsym; screen_module.h declares
// their types.
#include "tools/devsim/screen_module.h"

#include "platform/sim/screen/screen.h"

extern "C" {

bool DevsimScreenDisplayAvailable(std::string* why) {
    return sim::screen::DisplayAvailable(why);
}

int DevsimScreenDrawSnapshot(const std::string* json, const std::filesystem::path* out, std::string* why) {
    const auto snapshot = sim::screen::FromJson(*json);
    if (!snapshot) return devsim::screen_module::kUnreadable;
    sim::screen::Frame frame;
    if (!sim::screen::Render(*snapshot, &frame, why) || !sim::screen::WritePng(frame.image, *out, why))
        return devsim::screen_module::kNotDrawn;
    return devsim::screen_module::kDrawn;
}

} // extern "C"
