/*
 * Finds two font faces through fontconfig, opens them with FreeType and hands out glyph bitmaps
 * and line metrics. Fonts::Get loads both faces once per process and remembers the outcome, good
 * or bad. GlyphOf and Metrics then share the faces' current size and the glyph cache without
 * locking, so callers hold Fonts::mutex while they use them.
 */
#include "platform/sim/screen/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <tuple>

namespace sim::screen {

struct Fonts::Impl {
    FT_Library library = nullptr;
    FT_Face faces[2] = {nullptr, nullptr}; // proportional, fixed
    int sizes[2] = {0, 0};
    std::map<std::tuple<bool, int, char32_t>, Glyph> cache;

    ~Impl() {
        // Faces go before the library, because FT_Done_FreeType also frees any face still open.
        for (FT_Face f : faces)
            if (f) FT_Done_Face(f);
        if (library) FT_Done_FreeType(library);
    }

    FT_Face Sized(bool fixed, int pixels) {
        FT_Face face = faces[fixed];
        // A face holds one current size, so it is set only on a change: 12, 12, 16 makes two
        // calls. `fixed` doubles as the index, false for 0 and true for 1.
        if (sizes[fixed] != pixels) {
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels));
            sizes[fixed] = pixels;
        }
        return face;
    }
};

namespace {

// The file of the face fontconfig gives for `family`, when it is that family.
std::string FindFace(const char* family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    // fontconfig answers with the nearest font when the family is not installed, hence the
    // comparison of names below.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* found = nullptr;
    FcChar8* name = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch &&
        std::string(reinterpret_cast<char*>(name)) == family &&
        FcPatternGetString(match, FC_FILE, 0, &found) == FcResultMatch)
        file = reinterpret_cast<char*>(found);
    // `name` and `found` point into the match, so the path is copied before this.
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
}

} // namespace

Fonts::~Fonts() = default;

Fonts* Fonts::Get(std::string* why) {
    static std::mutex loading;
    static Fonts* fonts = nullptr;
    static std::string failure;
    std::lock_guard lock(loading);
    if (fonts) return fonts;
    // An earlier failure is not retried; later calls get the same reason.
    if (failure.empty()) {
        auto impl = std::make_unique<Impl>();
        const char* families[2] = {"IPAPGothic", "IPAGothic"};
        if (!FcInit())
            failure = "fontconfig does not start";
        else if (FT_Init_FreeType(&impl->library) != 0)
            failure = "FreeType does not start";
        for (int i = 0; i < 2 && failure.empty(); i++) {
            std::string file = FindFace(families[i]);
            if (file.empty() || FT_New_Face(impl->library, file.c_str(), 0, &impl->faces[i]) != 0)
                failure = std::string("the font ") + families[i] +
                          " is missing (install the Debian package fonts-ipafont-gothic)";
        }
        // Only the two files were needed: fontconfig lets go of its configuration and caches.
        FcFini();
        if (failure.empty()) {
            fonts = new Fonts;
            fonts->impl_ = std::move(impl);
            return fonts;
        }
    }
    if (why) *why = failure;
    return nullptr;
}

const Glyph& Fonts::GlyphOf(bool fixed, int pixels, char32_t c) {
    auto key = std::make_tuple(fixed, pixels, c);
    // The returned reference stays valid as the cache grows, since std::map does not move its
    // elements and nothing is erased.
    if (auto it = impl_->cache.find(key); it != impl_->cache.end()) return it->second;
    Glyph g;
    FT_Face face = impl_->Sized(fixed, pixels);
    FT_UInt index = FT_Get_Char_Index(face, c);
    // Index 0 is the face's own placeholder glyph, which is still drawn below.
    g.missing = index == 0;
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) == 0) {
        const FT_GlyphSlot slot = face->glyph;
        // FreeType counts in 64ths of a pixel: 768 becomes 12.
        g.advance = static_cast<int>(slot->advance.x >> 6);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = static_cast<int>(slot->bitmap.width);
        g.height = static_cast<int>(slot->bitmap.rows);
        // Stored without padding, whereas FreeType's rows lie `pitch` bytes apart, which can be
        // more than the width.
        g.coverage.resize(static_cast<size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x++)
                g.coverage[static_cast<size_t>(y) * g.width + x] =
                    slot->bitmap.buffer[y * slot->bitmap.pitch + x];
    }
    return impl_->cache.emplace(key, std::move(g)).first->second;
}

FaceMetrics Fonts::Metrics(bool fixed, int pixels) {
    FT_Face face = impl_->Sized(fixed, pixels);
    return {static_cast<int>(face->size->metrics.ascender >> 6),
            static_cast<int>(face->size->metrics.height >> 6)};
}

} // namespace sim::screen
