// The screen library's entry points (screen_module.cpp), as devsim looks them up after loading it.
#pragma once

#include <filesystem>
#include <string>

namespace devsim::screen_module {

// The library's file name; devsim looks for it beside its own executable, then in ../lib.
inline constexpr const char* kFileName = "libdevsim_screen.so";

// What DevsimScreenDrawSnapshot did.
inline constexpr int kDrawn = 0;
inline constexpr int kUnreadable = 1; // the snapshot text is not a snapshot
inline constexpr int kNotDrawn = 2;   // the fonts or the PNG file failed: *why says which

using DisplayAvailableFn = bool (*)(std::string* why);
using DrawSnapshotFn = int (*)(const std::string* json, const std::filesystem::path* out, std::string* why);
inline constexpr const char* kDisplayAvailable = "DevsimScreenDisplayAvailable";
inline constexpr const char* kDrawSnapshot = "DevsimScreenDrawSnapshot";

} // namespace devsim::screen_module
