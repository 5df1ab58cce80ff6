// The screen's two faces (the Japanese Gothic font in its fixed-pitch and proportional forms), found
// through fontconfig and drawn with FreeType; glyphs cached by face, size and code point.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::screen {

struct Glyph {
    int advance = 0;
    int left = 0, top = 0; // from the pen position and the baseline
    int width = 0, height = 0;
    std::vector<uint8_t> coverage;
    bool missing = false; // the face has no glyph for the code point
};

struct FaceMetrics {
    int ascent = 0;
    int lineHeight = 0;
};

class Fonts {
  public:
    // The process's fonts, loaded on first use; null with the reason when the faces cannot be found.
    static Fonts* Get(std::string* why);
    const Glyph& GlyphOf(bool fixed, int pixels, char32_t c);
    FaceMetrics Metrics(bool fixed, int pixels);
    // Serialises drawing: the cache and the FreeType faces are not shared between threads.
    std::mutex mutex;

    struct Impl;
    ~Fonts();

  private:
    Fonts() = default;
    std::unique_ptr<Impl> impl_;
};

} // namespace sim::screen
