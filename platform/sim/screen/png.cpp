// Screenshots as 8-bit RGB PNG files, written through a temporary file so that a reader never sees half
// of one.
#include "platform/sim/screen/screen.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace sim::screen {

// Returns false with the reason in *why, when why is not null. The rows go to "<path>.tmp", which
// takes the final name only after it has been closed without error.
bool WritePng(const Image& image, const std::filesystem::path& path, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    if (image.width <= 0 || image.height <= 0) return fail("an empty image");
    const std::filesystem::path temporary = path.string() + ".tmp";
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(temporary.c_str(), "wb"), std::fclose);
    if (!file) return fail("cannot write " + temporary.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // info is also null when png could not be made, so one test covers both failures.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("libpng does not start");
    }
    std::vector<png_byte> row(static_cast<size_t>(image.width) * 3);
    // libpng reports an error by jumping back here, where setjmp then returns nonzero. row is
    // built before this point so that the jump does not cross its construction.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("cannot write " + path.string());
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            const Color c = image.At(x, y);
            // A Color is 0xRRGGBB and each cast keeps the low byte: 0x1C3F78 gives 1C, 3F, 78.
            row[static_cast<size_t>(x) * 3] = static_cast<png_byte>(c >> 16);
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<png_byte>(c >> 8);
            row[static_cast<size_t>(x) * 3 + 2] = static_cast<png_byte>(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose flushes what is still buffered, so its result counts as a write result and must be
    // known before the rename. release() keeps the deleter from closing the file a second time.
    if (std::fclose(file.release()) != 0) return fail("cannot write " + temporary.string());
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail("cannot write " + path.string() + ": " + ec.message());
    return true;
}

} // namespace sim::screen
