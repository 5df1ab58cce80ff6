// Draws the phone's screen from a snapshot, retained-mode: top-level windows bottom to top in creation
// order, each control from its state (never from what a window procedure painted), the open message
// boxes above them, the top bar and the soft-key bar, and an open menu on top of everything.
#include "platform/sim/screen/fonts.h"
#include "platform/sim/screen/screen.h"
#include "platform/sim/sim.h"
#include "platform/windowing.h"

#include <algorithm>
#include <cmath>

namespace sim::screen {

namespace {

// Static styles the programs never set but the renderer honours.
constexpr DWORD kStaticNotify = 0x100;      // taps reach the static
constexpr DWORD kStaticCenterImage = 0x200; // the text is centred vertically

constexpr int kBar = ui::kBarHeight;
constexpr int kCaption = 40; // the caption bar of a popup dialog and of a message box
// Colours here are 0xRRGGBB, the reverse byte order of a COLORREF; FromColorRef converts those
// that come from a program.
constexpr Color kTopBar = 0x1C3F78;
constexpr Color kSoftBar = 0x2A2A2A;
constexpr Color kFrame = 0x404040;
constexpr Color kSelection = 0x2F5FB8;
constexpr Color kHeader = 0xE4E4E4;
constexpr Color kProgress = 0x2F8F3F;
constexpr Color kMenu = 0xF4F4F4;

// right and bottom are exclusive, so a pixel column x is inside when left <= x < right. Intersect
// of two rectangles that do not meet gives an inverted one: 0..10 with 20..30 becomes left 20,
// right 10.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    Rect Intersect(const Rect& o) const {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
                std::min(bottom, o.bottom)};
    }
    Rect Inset(int d) const { return {left + d, top + d, right - d, bottom - d}; }
    bool Empty() const { return right <= left || bottom <= top; }
};

// Top-level windows and their controls both go through here with no parent offset added, so the
// snapshot's positions are taken as screen coordinates.
Rect RectOf(const ui::WindowInfo& w) {
    return {w.left, w.top, w.left + w.width, w.top + w.height};
}

// A COLORREF holds red in its low byte and blue in its third: 0x0000FF, pure red, becomes
// 0xFF0000.
Color FromColorRef(DWORD ref) {
    return ((ref & 0xFF) << 16) | (ref & 0xFF00) | ((ref >> 16) & 0xFF);
}

// Mixes each channel on its own, with alpha from 0 (all under) to 255 (all over). A channel of 0
// under 200 at alpha 128 gives 200 * 128 / 255 = 100. mix shifts its result back into place, so
// the three can be joined with |.
Color Blend(Color under, Color over, int alpha) {
    auto mix = [&](int shift) {
        int a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
        return static_cast<Color>((a * (255 - alpha) + b * alpha) / 255) << shift;
    };
    return mix(16) | mix(8) | mix(0);
}

// Compares without regard to case for the letters a to z only, so "Button" matches u"BUTTON";
// other characters must be equal.
bool IsClass(const ui::WindowInfo& w, std::u16string_view name) {
    if (w.className.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        char16_t a = w.className[i], b = name[i];
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// Joins surrogate pairs, so that later code can treat one element as one glyph: D83D DE00 becomes
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner is passed on as it is.
std::u32string Decode(std::u16string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        out += c;
    }
    return out;
}

struct Font {
    bool fixed = false;
    int pixels = 24;
};

// The sign of a logical font's height tells cell height from character height, but both are used
// as the pixel size here: -18 and 18 each give 18. Zero falls back to 24, and the clamp limits
// extreme sizes, 200 to 96 for instance.
Font FontFor(const ui::FontInfo& info) {
    Font f;
    f.fixed = (info.pitch & 3) == FIXED_PITCH || info.face == u"ＭＳ ゴシック";
    f.pixels = info.height < 0 ? -info.height : info.height > 0 ? info.height : 24;
    f.pixels = std::clamp(f.pixels, 6, 96);
    return f;
}

// underline counts in text after the '&' marks have been removed, and is -1 when the line has no
// mnemonic.
struct Line {
    std::u32string text;
    int underline = -1; // index of the mnemonic letter
};

// Draws into the frame's image and collects its hot spots. It keeps references only, so the fonts
// and the frame must outlive it, and both functions that create one hold the fonts' mutex while
// they draw. Drawing is cut to clip_; a caller that narrows the clip saves ClipRect() first and
// puts it back afterwards.
class Canvas {
  public:
    Canvas(Fonts& fonts, Frame& frame, int width, int height) : fonts_(fonts), frame_(frame) {
        frame_.image.width = width;
        frame_.image.height = height;
        // The cast comes before the multiplication so that the product is computed in size_t, not
        // in int.
        frame_.image.pixels.assign(static_cast<size_t>(width) * height, kBackground);
        clip_ = {0, 0, width, height};
    }

    // Replaces the clip and does not narrow it, so nested callers intersect with the old one
    // themselves. Keeping it within the image is what lets Put and Fill index pixels with no
    // further bounds test.
    void Clip(const Rect& r) { clip_ = r.Intersect({0, 0, frame_.image.width, frame_.image.height}); }
    Rect ClipRect() const { return clip_; }

    void Put(int x, int y, Color c, int alpha = 255) {
        if (x < clip_.left || x >= clip_.right || y < clip_.top || y >= clip_.bottom) return;
        Color& p = frame_.image.pixels[static_cast<size_t>(y) * frame_.image.width + x];
        p = alpha >= 255 ? c : Blend(p, c, alpha);
    }
    // Trims the rectangle once and then writes whole row runs, opaque, without going through Put
    // for each pixel.
    void Fill(const Rect& r, Color c) {
        Rect a = r.Intersect(clip_);
        for (int y = a.top; y < a.bottom; y++)
            std::fill_n(&frame_.image.pixels[static_cast<size_t>(y) * frame_.image.width + a.left], a.Width(),
                        c);
    }
    // The border lies inside r whatever its thickness, so a caller whose clip equals r still sees
    // all of it.
    void Outline(const Rect& r, Color c, int thickness = 1) {
        Fill({r.left, r.top, r.right, r.top + thickness}, c);
        Fill({r.left, r.bottom - thickness, r.right, r.bottom}, c);
        Fill({r.left, r.top, r.left + thickness, r.bottom}, c);
        Fill({r.right - thickness, r.top, r.right, r.bottom}, c);
    }
    // Paints every second pixel. The far edges are at right - 1 and bottom - 1 because those
    // bounds are exclusive.
    void Dotted(const Rect& r, Color c) {
        for (int x = r.left; x < r.right; x += 2) {
            Put(x, r.top, c);
            Put(x, r.bottom - 1, c);
        }
        for (int y = r.top; y < r.bottom; y += 2) {
            Put(r.left, y, c);
            Put(r.right - 1, y, c);
        }
    }
    // Distances are measured from pixel centres, hence the 0.5. Coverage is full up to radius -
    // 0.5 and fades to nothing at radius + 0.5: with radius 5, a distance of 5.25 gives alpha 0.25
    // * 255 = 63.
    void Disc(int cx, int cy, double radius, Color c) {
        for (int y = static_cast<int>(cy - radius - 1); y <= cy + radius + 1; y++)
            for (int x = static_cast<int>(cx - radius - 1); x <= cx + radius + 1; x++) {
                double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (d <= radius - 0.5)
                    Put(x, y, c);
                else if (d < radius + 0.5)
                    Put(x, y, c, static_cast<int>((radius + 0.5 - d) * 255));
            }
    }
    // The band fades over one pixel on either side of the radius, so the ring reaches to radius +
    // 1: a pixel half a pixel off the circle gets alpha 127.
    void Ring(int cx, int cy, double radius, Color c) {
        for (int y = static_cast<int>(cy - radius - 1); y <= cy + radius + 1; y++)
            for (int x = static_cast<int>(cx - radius - 1); x <= cx + radius + 1; x++) {
                double d = std::abs(std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius);
                if (d < 1.0) Put(x, y, c, static_cast<int>((1.0 - d) * 255));
            }
    }
    // A thick line from (x0,y0) to (x1,y1).
    void Stroke(double x0, double y0, double x1, double y1, double width, Color c) {
        // Discs are set about half a pixel apart so that they merge into a line: a length of 10
        // gives 21 steps. The + 1 keeps steps above zero, and so the division below defined, when
        // both ends are the same point.
        int steps = static_cast<int>(std::hypot(x1 - x0, y1 - y0) * 2) + 1;
        for (int i = 0; i <= steps; i++) {
            double t = static_cast<double>(i) / steps;
            Disc(static_cast<int>(x0 + (x1 - x0) * t), static_cast<int>(y0 + (y1 - y0) * t), width / 2, c);
        }
    }
    // Each row is 2 * half + 1 wide around x + size, so size 8 gives rows of 1, 3, up to 15
    // pixels; with up false the widest row comes first.
    void Triangle(int x, int y, int size, bool up, Color c) {
        for (int row = 0; row < size; row++) {
            int half = up ? row : size - 1 - row;
            Fill({x + size - half, y + row, x + size + half + 1, y + row + 1}, c);
        }
    }

    FaceMetrics Metrics(Font f) { return fonts_.Metrics(f.fixed, f.pixels); }
    // Adds up the same advances by which Text moves its pen, so measured and drawn widths agree.
    int Width(const std::u32string& text, Font f) {
        int w = 0;
        for (char32_t c : text)
            w += Advance(c, f);
        return w;
    }
    int Advance(char32_t c, Font f) { return fonts_.GlyphOf(f.fixed, f.pixels, c).advance; }

    // One line with its pen at (x, top of the line).
    void Text(int x, int top, const Line& line, Font f, Color c) {
        FaceMetrics m = Metrics(f);
        // A glyph's top counts upwards from the baseline. With the line at 100 and an ascent of 20
        // the baseline is 120, and a glyph whose top is 15 starts at row 105.
        int baseline = top + m.ascent;
        for (size_t i = 0; i < line.text.size(); i++) {
            char32_t ch = line.text[i];
            const Glyph& g = fonts_.GlyphOf(f.fixed, f.pixels, ch);
            // Characters the fonts lack are gathered in the frame for the caller. Control
            // characters are left out of that set, but they still go through the drawing below.
            if (g.missing && ch >= 0x20) frame_.missingGlyphs.insert(ch);
            for (int gy = 0; gy < g.height; gy++)
                for (int gx = 0; gx < g.width; gx++)
                    if (uint8_t a = g.coverage[static_cast<size_t>(gy) * g.width + gx])
                        Put(x + g.left + gx, baseline - g.top + gy, c, a);
            // The mark is two pixels thick, starts two below the baseline and spans the letter's
            // whole advance.
            if (static_cast<int>(i) == line.underline)
                Fill({x, baseline + 2, x + g.advance, baseline + 4}, c);
            x += g.advance;
        }
    }

    // Text broken into lines: at "\n" and "\r\n", and with `wrap` where a line would pass `width` (after a
    // blank, or between two characters when there is none). '&' marks the next letter when `mnemonics`.
    std::vector<Line> Layout(std::u16string_view text, Font f, int width, bool wrap, bool mnemonics) {
        // Starts with one empty line, so the result has at least one even for empty text; callers
        // read lines[0] without a check.
        std::vector<Line> lines(1);
        std::u32string all = Decode(text);
        for (size_t i = 0; i < all.size(); i++) {
            char32_t c = all[i];
            // The '\n' that follows makes the break, so that "\r\n" counts once; a '\r' on its own
            // breaks the line below.
            if (c == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') continue;
            if (c == U'\n' || c == U'\r') {
                lines.emplace_back();
                continue;
            }
            if (mnemonics && c == U'&') {
                // A '&' at the very end is dropped. Otherwise the next character is taken as text:
                // "&File" becomes "File" with underline 0, and "&&" becomes a single '&' with no
                // mark.
                if (i + 1 >= all.size()) break;
                c = all[++i];
                if (c != U'&') lines.back().underline = static_cast<int>(lines.back().text.size());
            }
            Line& line = lines.back();
            // A blank does not start a new line but may hang past the edge. An empty line accepts
            // its first character however wide it is, so a very narrow width still makes progress.
            if (wrap && !line.text.empty() && c != U' ' && Width(line.text, f) + Advance(c, f) > width) {
                // Moves the unfinished word down and leaves its blank behind: "one tw" followed by
                // 'o' splits into "one " and "tw", and the 'o' then joins "tw". A character from
                // 0x2E80 up, where the East Asian scripts begin, breaks right before itself
                // instead.
                size_t cut = line.text.find_last_of(U' ');
                Line next;
                if (cut != std::u32string::npos && cut + 1 < line.text.size() && c < 0x2E80) {
                    next.text = line.text.substr(cut + 1);
                    line.text.erase(cut + 1);
                }
                // The mnemonic goes with its letter: index 5 in "one tw" becomes 1 in "tw". The
                // test is >= because the marked letter may be c itself, which has not been
                // appended yet; its index then equals the length and ends up where c will land.
                if (line.underline >= static_cast<int>(line.text.size())) {
                    next.underline = line.underline - static_cast<int>(line.text.size());
                    line.underline = -1;
                }
                lines.push_back(std::move(next));
            }
            // The last line is looked up again because push_back may have moved the vector's
            // elements, which would leave the reference `line` dangling.
            lines.back().text += c;
        }
        return lines;
    }

    // Lines inside `box`, aligned 0 left, 1 centre, 2 right; vertically from the top or centred.
    void Paragraph(const Rect& box, const std::vector<Line>& lines, Font f, Color c, int align, bool middle) {
        FaceMetrics m = Metrics(f);
        int top = box.top;
        // Two lines of 30 in a box 100 high start 20 below its top. When the lines are taller than
        // the box the offset is negative, and the clip cuts both ends evenly.
        if (middle) top = box.top + (box.Height() - static_cast<int>(lines.size()) * m.lineHeight) / 2;
        for (const Line& line : lines) {
            int w = Width(line.text, f);
            int x = align == 1 ? box.left + (box.Width() - w) / 2 : align == 2 ? box.right - w : box.left;
            Text(x, top, line, f, c);
            top += m.lineHeight;
        }
    }

    // Stores the spot exactly as given, so the caller must trim it to the clip.
    void Spot(HotSpot spot) { frame_.spots.push_back(spot); }
    // Trims the spot to the clip in force, so that a part that was not painted takes no taps. It
    // must therefore be called before the caller restores the outer clip.
    void Spot(HotSpot::Kind kind, const Rect& r, HWND window = nullptr, int value = 0, DWORD thread = 0) {
        Rect a = r.Intersect(clip_);
        frame_.spots.push_back({kind, a.left, a.top, a.right, a.bottom, window, thread, value, {}});
    }

  private:
    Fonts& fonts_;
    Frame& frame_;
    Rect clip_;
};

// ---- Controls ------------------------------------------------------------------------------------------

void DrawButton(Canvas& cv, const ui::WindowInfo& w, const Rect& r) {
    const Font f = FontFor(w.font);
    const Color ink = w.enabled ? kText : kDisabledText;
    // The button kind is a number in the low four bits, not a set of flags, so it is compared
    // whole.
    const DWORD type = w.style & 0xF;
    const FaceMetrics m = cv.Metrics(f);
    if (type == BS_GROUPBOX) {
        std::vector<Line> lines = cv.Layout(w.text, f, r.Width(), false, true);
        // The frame's top edge runs through the middle of the caption's line.
        int lineY = r.top + m.lineHeight / 2;
        cv.Outline({r.left, lineY, r.right, r.bottom}, w.enabled ? kFrame : kDisabledText);
        if (!w.text.empty()) {
            int width = cv.Width(lines[0].text, f);
            // Breaks the frame behind the caption, with 4 pixels to spare on each side: the gap
            // runs from left + 6 to left + 14 + width, and the text starts at left + 10.
            cv.Fill({r.left + 6, r.top, r.left + 14 + width, r.top + m.lineHeight}, kBackground);
            cv.Text(r.left + 10, r.top, lines[0], f, ink);
        }
        return;
    }
    const bool check =
        type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
    const bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
    if (check || radio) {
        // The mark is at most 20 pixels, shrinks with a lower control and is centred in its
        // height.
        const int box = std::min(20, r.Height());
        const int top = r.top + (r.Height() - box) / 2;
        if (check) {
            cv.Fill({r.left, top, r.left + box, top + box}, kBackground);
            cv.Outline({r.left, top, r.left + box, top + box}, ink, 2);
            if (w.check == BST_CHECKED) {
                // The tick is two strokes that meet at its low point, placed as fractions of the
                // box: for 20 pixels from (4.4, 10) to (8.4, 14.4), then up to (16, 5).
                cv.Stroke(r.left + box * 0.22, top + box * 0.5, r.left + box * 0.42, top + box * 0.72, 3,
                          ink);
                cv.Stroke(r.left + box * 0.42, top + box * 0.72, r.left + box * 0.8, top + box * 0.25, 3,
                          ink);
            } else if (w.check == BST_INDETERMINATE) {
                cv.Fill({r.left + 5, top + 5, r.left + box - 5, top + box - 5}, ink);
            }
        } else {
            // With a box of 20 the ring has radius 9, which leaves room for its one-pixel fade,
            // and the dot has radius 5.
            cv.Ring(r.left + box / 2, top + box / 2, box / 2.0 - 1, ink);
            if (w.check == BST_CHECKED) cv.Disc(r.left + box / 2, top + box / 2, box / 4.0, ink);
        }
        std::vector<Line> lines = cv.Layout(w.text, f, r.Width() - box - 6, false, true);
        cv.Paragraph({r.left + box + 6, r.top, r.right, r.bottom}, lines, f, ink, 0, true);
        // The focus marks go round the label only and leave the box or circle outside.
        if (w.focus) cv.Dotted({r.left + box + 4, r.top, r.right, r.bottom}, kText);
        return;
    }
    // Push buttons; the default one has a heavier frame.
    cv.Fill(r, 0xF0F0F0);
    cv.Outline(r, w.enabled ? kFrame : kDisabledText, type == BS_DEFPUSHBUTTON ? 3 : 1);
    // Layout looks at the width only when it wraps, so here a long label stays on one line and is
    // cut by the clip.
    std::vector<Line> lines = cv.Layout(w.text, f, r.Width() - 8, false, true);
    cv.Paragraph(r.Inset(4), lines, f, ink, 1, true);
    if (w.focus) cv.Dotted(r.Inset(5), kText);
}

void DrawStatic(Canvas& cv, const ui::WindowInfo& w, const Rect& r) {
    const Font f = FontFor(w.font);
    cv.Fill(r, w.backColor ? FromColorRef(*w.backColor) : kBackground);
    Color ink = w.textColor ? FromColorRef(*w.textColor) : kText;
    // Comes after the program's own colour so that a disabled static is grey even when a text
    // colour was set.
    if (!w.enabled) ink = kDisabledText;
    const DWORD type = w.style & 0x1F;
    const int align = type == SS_CENTER ? 1 : type == SS_RIGHT ? 2 : 0;
    // SS_LEFT, SS_CENTER and SS_RIGHT are 0, 1 and 2, the kinds that break long text; the kinds
    // with higher numbers stay unwrapped.
    const bool wrap = type <= SS_RIGHT;
    std::vector<Line> lines = cv.Layout(w.text, f, r.Width(), wrap, !(w.style & SS_NOPREFIX));
    cv.Paragraph(r, lines, f, ink, align, (w.style & kStaticCenterImage) != 0);
}

void DrawProgress(Canvas& cv, const ui::WindowInfo& w, const Rect& r) {
    cv.Outline(r, kFrame);
    const int span = w.rangeHigh - w.rangeLow;
    // An empty or inverted range shows just the frame, and the division below does not see a zero.
    if (span <= 0) return;
    const int done = std::clamp(w.position - w.rangeLow, 0, span);
    const Rect inner = r.Inset(2);
    // The product is formed before the division to keep the fraction, and in 64 bits because a
    // wide range times the width may not fit an int. A range of 0 to 200 at position 50 fills 25
    // of 100 pixels.
    cv.Fill({inner.left, inner.top,
             inner.left + static_cast<int>(static_cast<int64_t>(inner.Width()) * done / span), inner.bottom},
            w.enabled ? kProgress : kDisabledText);
}

void DrawList(Canvas& cv, const ui::WindowInfo& w, const Rect& r) {
    const Font f = FontFor(w.font);
    const FaceMetrics m = cv.Metrics(f);
    const Color ink = w.enabled ? kText : kDisabledText;
    cv.Fill(r, kBackground);
    // Each clip below is built from this one, so the list stays within the window that holds it,
    // and the clip is put back at the end.
    const Rect outer = cv.ClipRect();
    const Rect inner = r.Inset(1);
    cv.Clip(outer.Intersect(inner));
    const int headerBottom = inner.top + w.headerHeight;
    if (w.headerHeight > 0) {
        cv.Fill({inner.left, inner.top, inner.right, headerBottom}, kHeader);
        int x = inner.left;
        for (const ui::ListColumn& c : w.columns) {
            const Rect cell{x, inner.top, x + c.width, headerBottom};
            // Cuts a caption at its own column, so that a long one does not run into the next.
            cv.Clip(outer.Intersect(inner).Intersect(cell.Inset(1)));
            cv.Paragraph({cell.left + 6, cell.top, cell.right, cell.bottom},
                         cv.Layout(c.text, f, c.width, false, false), f, ink, 0, true);
            cv.Clip(outer.Intersect(inner));
            // The separator sits on the cell's last pixel column, which the caption's clip leaves
            // out; that is why the wider clip is restored first.
            cv.Fill({cell.right - 1, cell.top, cell.right, cell.bottom}, kFrame);
            x += c.width;
        }
        cv.Fill({inner.left, headerBottom - 1, inner.right, headerBottom}, kFrame);
    }
    // A row height that is not given comes from the font, with four pixels to spare.
    const int rowHeight = w.rowHeight > 0 ? w.rowHeight : m.lineHeight + 4;
    const bool fullRow = (w.listExStyle & LVS_EX_FULLROWSELECT) != 0;
    int top = headerBottom;
    for (const ui::ListRowInfo& row : w.rows) {
        // Stops at the first row that starts below the list; a row that is only partly inside is
        // still drawn, and the clip cuts it.
        if (top >= inner.bottom) break;
        int x = inner.left;
        // A list without columns is drawn as a single column over the whole inner width.
        const int firstWidth = w.columns.empty() ? inner.Width() : w.columns[0].width;
        const bool shown = row.selected;
        if (shown)
            cv.Fill({inner.left, top, fullRow ? std::max(inner.right, x) : x + firstWidth, top + rowHeight},
                    kSelection);
        // At least one cell is drawn, so a list without columns shows each row's first text. A row
        // with fewer texts than columns gets empty cells.
        for (size_t col = 0; col < std::max<size_t>(w.columns.size(), 1); col++) {
            const int width = w.columns.empty() ? inner.Width() : w.columns[col].width;
            const std::u16string text = col < row.texts.size() ? row.texts[col] : u"";
            const Rect cell{x, top, x + width, top + rowHeight};
            cv.Clip(outer.Intersect(inner).Intersect(cell));
            // Light text is used only where the highlight was painted: across the row with
            // full-row selection, otherwise in the first column.
            const Color c = shown && (fullRow || col == 0) ? kBackground : ink;
            cv.Paragraph({cell.left + 6, cell.top, cell.right, cell.bottom},
                         cv.Layout(text, f, width, false, false), f, c, 0, true);
            cv.Clip(outer.Intersect(inner));
            x += width;
        }
        // Focus does not depend on selection. It is drawn after the cells so that their text does
        // not cover the dots.
        if (row.focused)
            cv.Dotted({inner.left, top, fullRow ? inner.right : inner.left + firstWidth, top + rowHeight},
                      kText);
        top += rowHeight;
    }
    // The frame lies on the outermost pixels, which the inner clip excludes, so the outer clip has
    // to return first.
    cv.Clip(outer);
    cv.Outline(r, kFrame);
}

// Affects taps only: DrawControl paints the control either way but adds no hot spot for one that
// is transparent.
bool Transparent(const ui::WindowInfo& w) {
    // Taps pass through group boxes and plain statics to the window beneath, as on the phone.
    if (IsClass(w, u"BUTTON")) return (w.style & 0xF) == BS_GROUPBOX;
    if (IsClass(w, u"STATIC")) return !(w.style & kStaticNotify);
    return false;
}

void DrawControl(Canvas& cv, const ui::WindowInfo& w) {
    // The soft keys are painted by DrawSoftKeys from the snapshot's own list, so their bar window
    // is skipped here.
    if (!w.visible || w.kind == "soft-key bar" || IsClass(w, u"menu_worker")) return;
    const Rect r = RectOf(w);
    const Rect outer = cv.ClipRect();
    // Holds the control to its own rectangle as well as its parent's. A class with no branch below
    // paints nothing but still gets a hot spot.
    cv.Clip(outer.Intersect(r));
    if (IsClass(w, u"BUTTON"))
        DrawButton(cv, w, r);
    else if (IsClass(w, u"STATIC"))
        DrawStatic(cv, w, r);
    else if (IsClass(w, u"msctls_progress32"))
        DrawProgress(cv, w, r);
    else if (IsClass(w, u"SysListView32"))
        DrawList(cv, w, r);
    // Added while the control's clip is in force, which trims it. Spots of child windows follow
    // it, so that after Render reverses the list they are found before the control itself.
    if (!Transparent(w)) cv.Spot(HotSpot::Kind::Window, r, w.handle);
    // The list view draws its own header; its header window still takes taps.
    if (IsClass(w, u"SysListView32"))
        for (const ui::WindowInfo& c : w.children)
            if (c.visible) cv.Spot(HotSpot::Kind::Window, RectOf(c), c.handle);
    cv.Clip(outer);
}

void DrawTopLevel(Canvas& cv, const ui::WindowInfo& w) {
    if (!w.visible) return;
    const Rect r = RectOf(w);
    // Either style is enough for a frame; a full-screen dialog gets none, as its title stands in
    // the top bar.
    const bool popup = w.kind == "dialog" && !w.fullScreen && (w.style & (WS_CAPTION | DS_MODALFRAME));
    if (popup) {
        // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a dialog
        // with WS_BORDER alone gets the frame without the bar.
        const bool caption = (w.style & WS_CAPTION) == WS_CAPTION;
        // Frame and caption lie outside the window's rectangle: for a top of 100 the bar covers 60
        // to 100 and the frame starts at 58.
        const Rect frame{r.left - 2, r.top - (caption ? kCaption : 0) - 2, r.right + 2, r.bottom + 2};
        cv.Outline(frame, kFrame, 2);
        if (caption) {
            const Rect bar{r.left, r.top - kCaption, r.right, r.top};
            cv.Fill(bar, kTopBar);
            const Font f{false, 24};
            const Rect outer = cv.ClipRect();
            cv.Clip(outer.Intersect(bar));
            cv.Paragraph({bar.left + 8, bar.top, bar.right, bar.bottom},
                         cv.Layout(w.text, f, bar.Width(), false, false), f, kBackground, 0, true);
            cv.Clip(outer);
        }
    }
    cv.Fill(r, kBackground);
    // Goes in before the children's spots, so that after the reversal a tap tries them first and
    // reaches the window only between them.
    cv.Spot(HotSpot::Kind::Window, r, w.handle);
    const Rect outer = cv.ClipRect();
    cv.Clip(outer.Intersect(r));
    // The first child is on top: drawn last.
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it)
        DrawControl(cv, *it);
    cv.Clip(outer);
}

// ---- Message boxes, bars, menus ------------------------------------------------------------------------

struct BoxButton {
    int id;
    std::u16string_view label;
};

// The low four bits select the set, listed from left to right. The ids are what the buttons' hot
// spots carry as their value. MB_OK and values not listed give a single OK.
std::vector<BoxButton> ButtonsOf(UINT type) {
    switch (type & 0xF) {
    case MB_OKCANCEL:
        return {{IDOK, u"OK"}, {IDCANCEL, u"キャンセル"}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, u"中止"}, {IDRETRY, u"再試行"}, {IDIGNORE, u"無視"}};
    case MB_YESNOCANCEL:
        return {{IDYES, u"はい"}, {IDNO, u"いいえ"}, {IDCANCEL, u"キャンセル"}};
    case MB_YESNO:
        return {{IDYES, u"はい"}, {IDNO, u"いいえ"}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, u"再試行"}, {IDCANCEL, u"キャンセル"}};
    default:
        return {{IDOK, u"OK"}};
    }
}

void DrawIcon(Canvas& cv, int x, int y, UINT type) {
    // The icon is a number in bits 4 to 7. It is drawn in a cell of 48 by 48 pixels whose centre
    // is (cx, cy).
    const int icon = type & 0xF0;
    if (icon == 0) return;
    const int cx = x + 24, cy = y + 24;
    if (icon == MB_ICONEXCLAMATION) {
        for (int row = 0; row < 44; row++) {
            // The triangle widens by one pixel on each side every second row, from 1 pixel to 43.
            int half = row / 2;
            cv.Fill({cx - half, y + 2 + row, cx + half + 1, y + 3 + row}, 0xE8B400);
        }
        cv.Fill({cx - 2, y + 16, cx + 3, y + 34}, kText);
        cv.Fill({cx - 2, y + 38, cx + 3, y + 43}, kText);
        return;
    }
    // Kinds other than the hand and the question mark end in the last branch, an "i" on blue.
    const Color fill = icon == MB_ICONHAND ? 0xC82020 : 0x2F5FB8;
    cv.Disc(cx, cy, 22, fill);
    if (icon == MB_ICONHAND) {
        cv.Stroke(cx - 9, cy - 9, cx + 9, cy + 9, 5, kBackground);
        cv.Stroke(cx - 9, cy + 9, cx + 9, cy - 9, 5, kBackground);
    } else if (icon == MB_ICONQUESTION) {
        // Two rings one pixel apart make a thick circle. The fill colour then wipes out its lower
        // left part, which leaves the hook of the question mark; the stem and the dot follow.
        cv.Ring(cx, cy - 6, 8, kBackground);
        cv.Ring(cx, cy - 6, 7, kBackground);
        cv.Fill({cx - 12, cy - 6, cx, cy + 2}, fill);
        cv.Fill({cx - 2, cy + 1, cx + 3, cy + 8}, kBackground);
        cv.Fill({cx - 2, cy + 11, cx + 3, cy + 16}, kBackground);
    } else {
        cv.Fill({cx - 2, cy - 14, cx + 3, cy - 9}, kBackground);
        cv.Fill({cx - 2, cy - 5, cx + 3, cy + 15}, kBackground);
    }
}

void DrawBox(Canvas& cv, const ui::OpenBox& box, int index, int screenWidth, int screenHeight) {
    const Font f{false, 24};
    const FaceMetrics m = cv.Metrics(f);
    // Leaves at least 20 pixels on each side up to a limit: a screen 480 wide gives 440, one of
    // 500 or more gives 460.
    const int width = std::min(screenWidth - 40, 460);
    const bool icon = (box.type & 0xF0) != 0;
    const int textLeft = icon ? 76 : 20;
    std::vector<Line> lines = cv.Layout(box.text, f, width - textLeft - 20, true, false);
    // A box with an icon is at least as tall as the icon's 48-pixel cell, even with a single line
    // of text.
    const int textHeight = std::max(static_cast<int>(lines.size()) * m.lineHeight, icon ? 48 : 0);
    // From the top: caption, gap, text, gap, a button of 48 and the bottom margin. One line of 30
    // without an icon makes 174.
    const int height = kCaption + 20 + textHeight + 20 + 48 + 16;
    // Each further box moves 12 pixels right and down, so that the ones beneath remain visible.
    const int left = (screenWidth - width) / 2 + index * 12;
    // Centred between the two bars; for a box taller than that space, max keeps its caption from
    // sliding under the top bar.
    const int top = std::max(kBar, kBar + (screenHeight - 2 * kBar - height) / 2) + index * 12;
    const Rect r{left, top, left + width, top + height};
    cv.Fill(r, kBackground);
    cv.Outline(r, kFrame, 2);
    const Rect bar{r.left + 2, r.top + 2, r.right - 2, r.top + kCaption};
    cv.Fill(bar, kTopBar);
    const Rect outer = cv.ClipRect();
    cv.Clip(outer.Intersect(bar));
    cv.Paragraph({bar.left + 10, bar.top, bar.right, bar.bottom},
                 cv.Layout(box.caption, f, bar.Width(), false, false), f, kBackground, 0, true);
    cv.Clip(outer.Intersect(r.Inset(2)));
    DrawIcon(cv, r.left + 16, bar.bottom + 20, box.type);
    cv.Paragraph({r.left + textLeft, bar.bottom + 20, r.right - 20, bar.bottom + 20 + textHeight}, lines, f,
                 kText, 0, false);
    cv.Spot(HotSpot::Kind::MenuOutside, r); // a tap on the box outside its buttons does nothing
    std::vector<BoxButton> buttons = ButtonsOf(box.type);
    const int defaultId = sim::DefaultButton(box.type);
    const int buttonWidth = 120, gap = 12;
    // There is one gap fewer than there are buttons, hence the + gap. Two buttons take 252 pixels,
    // so in a width of 440 they start at 94.
    int x = r.left + (width - static_cast<int>(buttons.size()) * (buttonWidth + gap) + gap) / 2;
    const int y = r.bottom - 16 - 48;
    for (const BoxButton& b : buttons) {
        const Rect br{x, y, x + buttonWidth, y + 48};
        cv.Fill(br, 0xF0F0F0);
        cv.Outline(br, kFrame, b.id == defaultId ? 3 : 1);
        cv.Paragraph(br, cv.Layout(b.label, f, buttonWidth, false, false), f, kText, 1, true);
        // This spot also carries the box's thread and text, so it is built by hand and must be
        // trimmed to the clip here. Coming after the spot of the whole box, it is found first once
        // the list is reversed.
        const Rect on = br.Intersect(cv.ClipRect());
        cv.Spot({HotSpot::Kind::BoxButton, on.left, on.top, on.right, on.bottom, box.owner, box.thread, b.id,
                 box.text});
        x += buttonWidth + gap;
    }
    cv.Clip(outer);
}

// Gives the first visible window marked as foreground, otherwise the first visible one, and null
// when none is visible.
const ui::WindowInfo* Foreground(const Snapshot& s) {
    const ui::WindowInfo* front = nullptr;
    for (const ui::WindowInfo& w : s.windows)
        if (w.visible && (w.foreground || !front)) front = &w;
    for (const ui::WindowInfo& w : s.windows)
        if (w.visible && w.foreground) return &w;
    return front;
}

void DrawTopBar(Canvas& cv, const Snapshot& s) {
    const Font f{false, 26};
    const Rect bar{0, 0, s.width, kBar};
    cv.Fill(bar, kTopBar);
    const ui::WindowInfo* front = Foreground(s);
    // With no visible window the bar stays plain, without title or OK button.
    if (!front) return;
    int right = s.width - 8;
    if (front->fullScreen && front->doneButton) {
        const Rect ok{s.width - 76, 6, s.width - 6, kBar - 6};
        cv.Outline(ok, kBackground, 2);
        cv.Paragraph(ok, cv.Layout(u"OK", f, ok.Width(), false, false), f, kBackground, 1, true);
        cv.Spot(HotSpot::Kind::TopBarOk, ok);
        // The title's area ends 8 pixels before the OK button, so a long title is cut there and
        // does not run under it.
        right = ok.left - 8;
    }
    const Rect outer = cv.ClipRect();
    cv.Clip({12, 0, right, kBar});
    cv.Paragraph({12, 0, right, kBar}, cv.Layout(front->text, f, right - 12, false, false), f, kBackground, 0,
                 true);
    cv.Clip(outer);
}

// The right key takes the odd pixel: a width of 481 splits into 240 and 241.
Rect SoftKeyRect(const Snapshot& s, size_t index) {
    const int half = s.width / 2;
    return index == 0 ? Rect{0, s.height - kBar, half, s.height}
                      : Rect{half, s.height - kBar, s.width, s.height};
}

void DrawSoftKeys(Canvas& cv, const Snapshot& s) {
    const Font f{false, 26};
    cv.Fill({0, s.height - kBar, s.width, s.height}, kSoftBar);
    for (size_t i = 0; i < s.softKeys.size() && i < 2; i++) {
        const ui::SoftKeyInfo& key = s.softKeys[i];
        const Rect r = SoftKeyRect(s, i);
        std::vector<Line> lines = cv.Layout(key.label, f, r.Width() - 40, false, true);
        // A key with a menu reserves 22 pixels after its label for the triangle, so that label and
        // triangle are centred together.
        const int width = cv.Width(lines[0].text, f) + (key.menu ? 22 : 0);
        const int left = r.left + (r.Width() - width) / 2;
        cv.Paragraph({left, r.top, r.right, r.bottom}, lines, f, kBackground, 0, true);
        if (key.menu) cv.Triangle(left + width - 18, r.top + kBar / 2 - 4, 8, true, kBackground);
        // The spot names the key by its index, not by a command.
        cv.Spot(HotSpot::Kind::SoftKey, r, s.softKeyOwner, static_cast<int>(i));
    }
    if (s.softKeys.size() == 2)
        cv.Fill({s.width / 2, s.height - kBar + 10, s.width / 2 + 1, s.height - 10}, 0x808080);
}

void DrawMenu(Canvas& cv, const Snapshot& s) {
    if (s.menu.empty()) return;
    const Font f{false, 24};
    const int itemHeight = 48;
    int width = 160;
    // Widens the menu to its longest item plus 56 for the margins and the submenu arrow. The 10000
    // has no effect, since Layout is not wrapping.
    for (const ui::MenuItemInfo& item : s.menu)
        width = std::max(width, cv.Width(cv.Layout(item.text, f, 10000, false, true)[0].text, f) + 56);
    width = std::min(width, s.width);
    const int height = static_cast<int>(s.menu.size()) * itemHeight + 8;
    // A soft key's drop-down stands above its key; any other menu at its point, kept on the screen.
    int left = s.menuX, top = s.menuY;
    // The snapshot does not say which key opened the menu, so it is recognised by having the same
    // commands and texts in the same order. The sizes are compared first because std::equal reads
    // as many menu items as the key has.
    for (size_t i = 0; i < s.softKeys.size() && i < 2; i++) {
        const auto& items = s.softKeys[i].items;
        if (!s.softKeys[i].menu || items.size() != s.menu.size() ||
            !std::equal(items.begin(), items.end(), s.menu.begin(), [](const auto& a, const auto& b) {
                return a.command == b.command && a.text == b.text;
            }))
            continue;
        const Rect key = SoftKeyRect(s, i);
        // The left key's menu lines up with the key's left edge, the right key's with its right
        // edge.
        left = i == 0 ? key.left : key.right - width;
        top = key.top - height;
    }
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires; a menu
    // larger than the screen then starts at 0.
    left = std::clamp(left, 0, std::max(0, s.width - width));
    top = std::clamp(top, 0, std::max(0, s.height - height));
    const Rect r{left, top, left + width, top + height};
    cv.Fill(r, kMenu);
    cv.Outline(r, kFrame, 2);
    int y = r.top + 4;
    for (const ui::MenuItemInfo& item : s.menu) {
        const Rect ir{r.left + 2, y, r.right - 2, y + itemHeight};
        // An item with neither text nor command is a separator. It has no spot of its own, so a
        // tap on it reaches the menu's frame.
        if (item.text.empty() && item.command == 0) {
            cv.Fill({ir.left + 8, y + itemHeight / 2, ir.right - 8, y + itemHeight / 2 + 1}, 0x808080);
        } else {
            cv.Paragraph({ir.left + 16, ir.top, ir.right - 24, ir.bottom},
                         cv.Layout(item.text, f, ir.Width() - 40, false, true), f,
                         item.grayed ? kDisabledText : kText, 0, true);
            if (item.popup) cv.Triangle(ir.right - 22, y + itemHeight / 2 - 6, 6, false, kText);
            // Grayed items and those with a submenu add no spot either, so taps on them also end
            // at the MenuOutside spot of the frame.
            if (!item.grayed && !item.popup)
                cv.Spot(HotSpot::Kind::MenuItem, ir, nullptr, static_cast<int>(item.command));
        }
        y += itemHeight;
    }
    // In this function the spots are added front to back, items first, the opposite of the other
    // drawing functions; Render therefore moves them without reversing them.
    cv.Spot(HotSpot::Kind::MenuOutside, r);
    // A tap anywhere else closes the menu without a choice.
    cv.Spot(HotSpot::Kind::MenuOutside, {0, 0, s.width, s.height});
}

} // namespace

// The first match wins, so the list must be ordered from the topmost spot down, as Render leaves
// it. Returns null where there is no spot; the pointer refers into spots and lasts only while that
// list is unchanged.
const HotSpot* Frame::At(int x, int y) const {
    for (const HotSpot& spot : spots)
        if (spot.Contains(x, y)) return &spot;
    return nullptr;
}

// Returns false when the fonts are not available, and *frame is then left as it was.
bool Render(const Snapshot& s, Frame* frame, std::string* why) {
    Fonts* fonts = Fonts::Get(why);
    if (!fonts) return false;
    // Held until the end because the canvas measures and draws through the shared fonts all the
    // way.
    std::lock_guard lock(fonts->mutex);
    *frame = Frame{};
    // Sizes and clears the image, so it has to follow the reset of the frame above.
    Canvas cv(*fonts, *frame, s.width, s.height);
    // Painted bottom to top; the hot spots are then turned round so that the topmost comes first.
    for (const ui::WindowInfo& w : s.windows)
        DrawTopLevel(cv, w);
    // The bars come after the windows and so cover whatever reaches into their area.
    DrawTopBar(cv, s);
    DrawSoftKeys(cv, s);
    // While a box is open only the box takes taps (its buttons, or nothing): this spot lies over the
    // windows and under the boxes.
    if (!s.boxes.empty()) cv.Spot(HotSpot::Kind::MenuOutside, {0, 0, s.width, s.height});
    for (size_t i = 0; i < s.boxes.size(); i++)
        DrawBox(cv, s.boxes[i], static_cast<int>(i), s.width, s.height);
    std::reverse(frame->spots.begin(), frame->spots.end());
    // Marks where the menu's spots begin. With [b, a] in the list, a menu that adds [item, frame,
    // screen] gives [item, frame, screen, b, a] after the rotation; with no menu nothing moves.
    const size_t underMenu = frame->spots.size();
    DrawMenu(cv, s);
    // The menu's own spots, item before frame before the rest of the screen, go in front.
    std::rotate(frame->spots.begin(), frame->spots.begin() + static_cast<long>(underMenu),
                frame->spots.end());
    return true;
}

bool RenderLine(std::u16string_view text, int width, Image* strip, std::string* why) {
    Fonts* fonts = Fonts::Get(why);
    if (!fonts) return false;
    std::lock_guard lock(fonts->mutex);
    const Font f{false, 16};
    const int lineHeight = fonts->Metrics(f.fixed, f.pixels).lineHeight;
    // One line more than there are '\n' characters, so empty text still gives a strip one line
    // high.
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), u'\n'));
    // Four pixels above the text and four below: three lines of 20 make a strip of 68.
    const int height = lines * lineHeight + 8;
    // Needed only because a Canvas draws into a frame; the image is moved out at the end and the
    // rest is dropped.
    Frame frame;
    Canvas cv(*fonts, frame, width, height);
    cv.Fill({0, 0, width, height}, 0xE8E8E8);
    cv.Paragraph({6, 4, width, height}, cv.Layout(text, f, width - 12, false, false), f, kText, 0, false);
    *strip = std::move(frame.image);
    return true;
}

} // namespace sim::screen
