// UTF-8/UTF-16 conversion and the one case-insensitive comparison rule (Unicode simple case folding).
#include "platform/sim/sim.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

// Decodes one code point at i (advancing i); a lone surrogate stands for itself.
char32_t NextCodePoint(std::u16string_view s, size_t& i) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    return static_cast<char32_t>(c);
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (U_IS_BMP(c)) {
        out.push_back(char16_t(c));
    } else {
        out.push_back(U16_LEAD(c));
        out.push_back(U16_TRAIL(c));
    }
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// ICU's UTF-8 converter, one per thread, reset for each text. Its default callbacks put U+FFFD in place of
// each maximal ill-formed subsequence.
UConverter* Utf8Converter() {
    thread_local const std::unique_ptr<UConverter, ConverterCloser> converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, ConverterCloser> opened(ucnv_open("UTF-8", &status));
        if (U_FAILURE(status)) throw std::runtime_error("no UTF-8 converter");
        return opened;
    }();
    ucnv_reset(converter.get());
    return converter.get();
}

// ucnv_fromUnicode or ucnv_toUnicode.
template <class To, class From>
using ConvertStep = void (*)(UConverter*, To**, const To*, const From**, const From*, int32_t*, UBool,
                             UErrorCode*);

// Streams the whole text through the converter: ICU takes a bounded length per call, and the converter
// keeps a sequence that a piece boundary cuts until the next piece completes it.
template <class To, class From>
std::basic_string<To> ConvertUtf8(std::basic_string_view<From> text, ConvertStep<To, From> step) {
    std::basic_string<To> out;
    if (text.empty()) return out;
    constexpr size_t kPieceUnits = 1u << 16;
    UConverter* converter = Utf8Converter();
    out.reserve(text.size());
    To buffer[4096];
    const From* source = text.data();
    const From* const end = source + text.size();
    for (bool last = false; !last;) {
        const From* pieceEnd = size_t(end - source) > kPieceUnits ? source + kPieceUnits : end;
        last = pieceEnd == end;
        UErrorCode status;
        do {
            status = U_ZERO_ERROR;
            To* target = buffer;
            step(converter, &target, buffer + std::size(buffer), &source, pieceEnd, nullptr, last, &status);
            out.append(buffer, target);
        } while (status == U_BUFFER_OVERFLOW_ERROR);
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    }
    return out;
}

} // namespace

// Most texts are ASCII, whose units are their bytes either way: no converter needed.
std::string ToUtf8(std::u16string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; }))
        return std::string(text.begin(), text.end());
    return ConvertUtf8<char, UChar>(text, ucnv_fromUnicode);
}

std::u16string FromUtf8(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::u16string(text.begin(), text.end());
    return ConvertUtf8<UChar, char>(text, ucnv_toUnicode);
}

char32_t FoldCodePoint(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::u16string Fold(std::u16string_view text) {
    std::u16string out;
    FoldInto(text, out);
    return out;
}

void FoldInto(std::u16string_view text, std::u16string& out) {
    // Most names are ASCII: one pass over the units, no code points decoded.
    out.assign(text);
    char16_t any = 0;
    for (char16_t& c : out) {
        any |= c;
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    }
    if (any < 0x80) return;
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        AppendUtf16(out, FoldCodePoint(NextCodePoint(text, i)));
}

int CompareFolded(std::u16string_view a, std::u16string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = FoldCodePoint(NextCodePoint(a, i));
        char32_t y = FoldCodePoint(NextCodePoint(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool EqualFolded(std::u16string_view a, std::u16string_view b) {
    return CompareFolded(a, b) == 0;
}

namespace {
// Units from U+E000 up sort after the surrogates in code point order but before them as units.
uint32_t CodePointKey(char16_t c) {
    if (c >= 0xE000) return c - 0x800u;
    if (c >= 0xD800) return c + 0x2000u;
    return c;
}
} // namespace

int CompareCodePoints(std::u16string_view a, std::u16string_view b) {
    // The common prefix by the library's unit comparison, the first differing unit by code point.
    const size_t n = std::min(a.size(), b.size());
    const auto [x, y] = std::mismatch(a.begin(), a.begin() + n, b.begin());
    if (x != a.begin() + n) return CodePointKey(*x) < CodePointKey(*y) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

} // namespace sim
