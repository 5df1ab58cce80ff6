// Memory, UTF-16 strings, printf-style formatting and code-page conversion.
#include "platform/sim/internal.h"

#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <string>

// ---- Memory ---------------------------------------------------------------------------------------------

namespace {
// Each block carries its size in front, so LocalSize works and tests can see exact sizes.
constexpr size_t kBlockHeader = 16;
} // namespace

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
    // The fault check runs before anything is allocated, so an error it reports fails the call
    // with no block to give back.
    if (DWORD error = sim::faults::Check("LocalAlloc")) return sim::internal::Fail(error, HLOCAL(nullptr));
    // The 2^40 byte ceiling also keeps the sum with the header from wrapping round to a small
    // number, which would give a block far shorter than asked for.
    if (bytes > (size_t(1) << 40)) return sim::internal::Fail(ERROR_NOT_ENOUGH_MEMORY, HLOCAL(nullptr));
    void* raw =
        (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes + kBlockHeader) : std::malloc(bytes + kBlockHeader);
    if (raw == nullptr) return sim::internal::Fail(ERROR_NOT_ENOUGH_MEMORY, HLOCAL(nullptr));
    // The size goes into the first bytes of the header, where LocalSize reads it back. A request
    // for 100 bytes takes 116 in all and records 100; a request for 0 still gives a block that is
    // not null.
    std::memcpy(raw, &bytes, sizeof bytes);
    return static_cast<char*>(raw) + kBlockHeader;
}

HLOCAL LocalFree(HLOCAL block) {
    // Callers hold a pointer 16 bytes into the real allocation, so free must get the address
    // stepped back by the header. This works only for blocks from LocalAlloc.
    if (block != nullptr) std::free(static_cast<char*>(block) - kBlockHeader);
    return nullptr;
}

size_t LocalSize(HLOCAL block) {
    if (block == nullptr) return 0;
    size_t bytes;
    std::memcpy(&bytes, static_cast<char*>(block) - kBlockHeader, sizeof bytes);
    return bytes;
}

// ---- Strings --------------------------------------------------------------------------------------------

size_t wcslen(LPCWSTR s) {
    // Counts UTF-16 units, so a character outside the basic plane counts as 2. The string must not
    // be null; lstrlenW is the form that takes null, as length 0.
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
int lstrlenW(LPCWSTR s) {
    return s ? static_cast<int>(wcslen(s)) : 0;
}

LPWSTR wcscpy(LPWSTR dst, LPCWSTR src) {
    LPWSTR d = dst;
    // The terminator is copied too, since the loop tests each unit after storing it. The
    // destination needs room for wcslen(src) + 1 units.
    while ((*d++ = *src++)) {
    }
    return dst;
}
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    return wcscpy(dst, src);
}

LPWSTR wcsncpy(LPWSTR dst, LPCWSTR src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = src[i];
    // Fills the rest of the n units with zeros. When src has n units or more there is nothing left
    // to fill and the result has no terminator: "hello" with n 3 gives just "hel".
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
    if (max <= 0) return dst;
    int i = 0;
    // max counts the terminator, so at most max - 1 units are copied and the result is terminated:
    // "hello" with max 4 gives "hel". With max 0 or less the destination is not touched.
    for (; i < max - 1 && src[i]; ++i)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

LPWSTR wcscat(LPWSTR dst, LPCWSTR src) {
    wcscpy(dst + wcslen(dst), src);
    return dst;
}
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    return wcscat(dst, src);
}

int wcsncmp(LPCWSTR a, LPCWSTR b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Units are compared by value, not by language or case, so a surrogate sorts below U+E000
        // although its code point is higher.
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        // Both units are equal here, so a zero means both strings end together. Without this stop
        // wcscmp, which passes SIZE_MAX, would read past the terminators.
        if (a[i] == 0) return 0;
    }
    return 0;
}
int wcscmp(LPCWSTR a, LPCWSTR b) {
    return wcsncmp(a, b, SIZE_MAX);
}
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    return wcscmp(a, b);
}

int _wcsicmp(LPCWSTR a, LPCWSTR b) {
    return sim::CompareFolded(a, b);
}
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return sim::CompareFolded(a, b);
}
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n) {
    // The views measure each string up to its terminator before the cut to n units, so both must
    // be terminated even when n is short.
    std::u16string_view x(a), y(b);
    return sim::CompareFolded(x.substr(0, std::min(n, x.size())), y.substr(0, std::min(n, y.size())));
}

LPWSTR wcschr(LPCWSTR s, WCHAR c) {
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 finds the terminator; wcsrchr
        // keeps the same order.
        if (*s == c) return const_cast<LPWSTR>(s);
        if (*s == 0) return nullptr;
    }
}

LPWSTR wcsrchr(LPCWSTR s, WCHAR c) {
    LPCWSTR found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (*s == 0) return const_cast<LPWSTR>(found);
    }
}

LPWSTR wcsstr(LPCWSTR s, LPCWSTR find) {
    size_t n = wcslen(find);
    for (; *s; ++s)
        if (wcsncmp(s, find, n) == 0) return const_cast<LPWSTR>(s);
    // Reached only at the end of s. An empty search text matches at the first unit of a longer s,
    // and here when s itself is empty.
    return n == 0 ? const_cast<LPWSTR>(s) : nullptr;
}

WCHAR towlower(WCHAR c) {
    // Half of a surrogate pair is no character by itself, so it is returned unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    char32_t f = sim::FoldCodePoint(c);
    // A folded form that needs more than one unit cannot be returned in a WCHAR, so the character
    // then stays as it was.
    return f < 0x10000 ? static_cast<WCHAR>(f) : c;
}

// ---- Formatting -----------------------------------------------------------------------------------------

namespace {

// Writes into a bounded buffer, remembering whether anything was cut.
struct Sink {
    LPWSTR out;
    size_t room; // units available for text, terminator excluded
    size_t used = 0;
    bool cut = false;
    // Units past the room are dropped but set cut, because used alone cannot tell text that just
    // fits from text that was cut.
    void Put(WCHAR c) {
        if (used < room)
            out[used++] = c;
        else
            cut = true;
    }
};

void PutPadded(Sink& sink, const std::u16string& body, int width, bool left, WCHAR pad) {
    // A body as wide as the field or wider gets no fill and is never shortened; only a precision
    // shortens text, before it comes here.
    int fill = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
    if (!left) {
        // Zero padding goes after a sign or "0x".
        size_t prefix = 0;
        if (pad == u'0' && !body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' '))
            prefix = 1;
        if (pad == u'0' && body.size() > 1 && body[0] == u'0' && (body[1] == u'x' || body[1] == u'X'))
            prefix = 2;
        // The prefix goes out ahead of the fill: "-42" in width 6 with zero padding gives
        // "-00042", and "0x1f" in width 8 gives "0x00001f".
        for (size_t i = 0; i < prefix; ++i)
            sink.Put(body[i]);
        for (int i = 0; i < fill; ++i)
            sink.Put(pad);
        for (size_t i = prefix; i < body.size(); ++i)
            sink.Put(body[i]);
    } else {
        for (WCHAR c : body)
            sink.Put(c);
        // Fill on the right is blank whatever pad says, since zeros there would change the number.
        for (int i = 0; i < fill; ++i)
            sink.Put(u' ');
    }
}

std::u16string Digits(uint64_t value, unsigned base, bool upper, int precision) {
    std::u16string d;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (value) {
        d.insert(d.begin(), static_cast<WCHAR>(set[value % base]));
        value /= base;
    }
    // Zero yields no digits in the loop. Without a precision it prints as "0"; with precision 0 it
    // stays empty, and a larger precision fills it with zeros below. 255 in base 16 with precision
    // 4 gives "00ff".
    if (precision < 0 && d.empty()) d = u"0";
    while (static_cast<int>(d.size()) < precision)
        d.insert(d.begin(), u'0');
    return d;
}

// One conversion as the format text gives it: "%[flags][width][.precision][size]type".
struct Conversion {
    bool left = false, plus = false, space = false, alt = false;
    WCHAR pad = u' ';
    int width = 0;
    bool widthFromArgs = false; // "*": the width is an int argument before the value
    int precision = -1;         // -1: none
    bool precisionFromArgs = false;
    // Sizes: h and l are 32 bits here (long is 32 bits on the phone); ll and I64 are 64 bits.
    bool wide64 = false;
    WCHAR type = 0; // 0 when the format ends inside the conversion
};

// Reads a conversion from just after its '%'; returns where its type letter is (or the terminator).
LPCWSTR ParseConversion(LPCWSTR p, Conversion& c) {
    // Flags may come in any order and repeat. A leading 0 is taken here, before the width is read,
    // so "%08x" means zero padding and width 8.
    for (;; ++p) {
        if (*p == u'-')
            c.left = true;
        else if (*p == u'0')
            c.pad = u'0';
        else if (*p == u'+')
            c.plus = true;
        else if (*p == u' ')
            c.space = true;
        else if (*p == u'#')
            c.alt = true;
        else
            break;
    }
    if (*p == u'*') {
        c.widthFromArgs = true;
        ++p;
    } else {
        while (*p >= u'0' && *p <= u'9')
            c.width = c.width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
        ++p;
        // A point with no digits after it means precision 0, not none: "%.s" prints no text.
        c.precision = 0;
        if (*p == u'*') {
            c.precisionFromArgs = true;
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9')
                c.precision = c.precision * 10 + (*p++ - u'0');
        }
    }
    // "ll" has to be tested before the single "l", or the second l would be taken for the type
    // letter.
    if (*p == u'l' && p[1] == u'l') {
        c.wide64 = true;
        p += 2;
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
        c.wide64 = true;
        p += 3;
    } else if (*p == u'l' || *p == u'h' || *p == u'w') {
        // These sizes are skipped without effect, so "%ls" and "%hs" both read a wide string, just
        // like "%s".
        ++p;
    }
    c.type = *p;
    return p;
}

// The value a conversion prints, as its type reads it from the arguments.
struct Argument {
    int64_t number = 0;           // d, i
    uint64_t unsignedNumber = 0;  // u, x, X, o, and p (the pointer's bits)
    WCHAR unit = 0;               // c
    LPCWSTR text = nullptr;       // s
    const char* narrow = nullptr; // S
};

// Takes a conversion's arguments in their order: a "*" width, a "*" precision, then the value.
Argument FetchArgument(Conversion& c, va_list* args) {
    if (c.widthFromArgs) {
        c.width = va_arg(*args, int);
        // A negative "*" width means left alignment in the positive width: -8 acts like "%-8".
        if (c.width < 0) {
            c.left = true;
            c.width = -c.width;
        }
    }
    if (c.precisionFromArgs) c.precision = va_arg(*args, int);
    // Left alignment cancels zero padding. This must follow the width argument, which may have
    // just set left.
    if (c.left) c.pad = u' ';
    Argument a;
    switch (c.type) {
    case u'd':
    case u'i':
        a.number = c.wide64 ? va_arg(*args, long long) : static_cast<int32_t>(va_arg(*args, int));
        break;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
        a.unsignedNumber =
            c.wide64 ? va_arg(*args, unsigned long long) : static_cast<uint32_t>(va_arg(*args, unsigned));
        break;
    case u'p':
        a.unsignedNumber = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
        break;
    case u'c':
        // A character passed through "..." arrives promoted to int, so it has to be read as one.
        a.unit = static_cast<WCHAR>(va_arg(*args, int));
        break;
    case u's':
        a.text = va_arg(*args, LPCWSTR);
        break;
    case u'S':
        a.narrow = va_arg(*args, const char*);
        break;
    default:
        break; // '%', the end of the format and unknown letters take no argument
    }
    return a;
}

void RenderSigned(Sink& sink, const Conversion& c, int64_t v) {
    // Negating in unsigned arithmetic also works for the smallest 64-bit number, whose magnitude
    // does not fit int64_t.
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::u16string body = Digits(magnitude, 10, false, c.precision);
    if (v < 0)
        body.insert(body.begin(), u'-');
    else if (c.plus)
        body.insert(body.begin(), u'+');
    else if (c.space)
        body.insert(body.begin(), u' ');
    // A precision turns zero padding off. -5 under "%06.3d" has the body "-005" and prints as two
    // blanks and "-005".
    PutPadded(sink, body, c.width, c.left, c.precision >= 0 ? u' ' : c.pad);
}

void RenderUnsigned(Sink& sink, const Conversion& c, uint64_t v) {
    unsigned base = c.type == u'u' ? 10 : c.type == u'o' ? 8 : 16;
    std::u16string body = Digits(v, base, c.type == u'X', c.precision);
    // Zero gets no "0x" prefix. The prefix is added after the precision's zeros, so it does not
    // count toward the precision.
    if (c.alt && v != 0 && base == 16) body.insert(0, c.type == u'X' ? u"0X" : u"0x");
    PutPadded(sink, body, c.width, c.left, c.precision >= 0 ? u' ' : c.pad);
}

void RenderText(Sink& sink, const Conversion& c, LPCWSTR s) {
    if (s == nullptr) s = u"(null)";
    size_t n = wcslen(s);
    if (c.precision >= 0 && static_cast<size_t>(c.precision) < n) n = static_cast<size_t>(c.precision);
    PutPadded(sink, std::u16string(s, n), c.width, c.left, u' ');
}

void RenderNarrowText(Sink& sink, const Conversion& c, const char* s) {
    if (s == nullptr) s = "(null)";
    std::string narrow(s);
    // The precision counts bytes of the UTF-8 text before conversion, not characters: three bytes
    // hold just one kana.
    if (c.precision >= 0 && static_cast<size_t>(c.precision) < narrow.size()) narrow.resize(c.precision);
    PutPadded(sink, sim::FromUtf8(narrow), c.width, c.left, u' ');
}

void Render(Sink& sink, const Conversion& c, const Argument& a) {
    switch (c.type) {
    case u'd':
    case u'i':
        RenderSigned(sink, c, a.number);
        break;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
        RenderUnsigned(sink, c, a.unsignedNumber);
        break;
    case u'p':
        // Pointers print as upper-case digits with leading zeros to their full size, 16 digits
        // when a pointer has 8 bytes.
        PutPadded(sink, Digits(a.unsignedNumber, 16, true, sizeof(void*) * 2), c.width, c.left, u' ');
        break;
    case u'c':
        PutPadded(sink, std::u16string(1, a.unit), c.width, c.left, u' ');
        break;
    case u's':
        RenderText(sink, c, a.text);
        break;
    case u'S':
        RenderNarrowText(sink, c, a.narrow);
        break;
    case u'%':
        sink.Put(u'%');
        break;
    case 0:
        break; // a lone '%' at the end prints nothing
    default:
        // An unknown letter is printed back after its '%'. It has taken no value, so the next
        // conversion reads the argument it would have read anyway.
        sink.Put(u'%');
        sink.Put(c.type);
        break;
    }
}

// Each conversion in turn: parsed from the text, its arguments taken, then rendered.
int Format(Sink& sink, LPCWSTR format, va_list* args) {
    for (LPCWSTR p = format; *p; ++p) {
        if (*p != u'%') {
            sink.Put(*p);
            continue;
        }
        Conversion c;
        p = ParseConversion(p + 1, c);
        Argument a = FetchArgument(c, args);
        Render(sink, c, a);
        // p stands on the terminator here; the loop's own step would carry it past the end of the
        // format.
        if (c.type == 0) break;
    }
    return static_cast<int>(sink.used);
}

} // namespace

int _vsnwprintf(LPWSTR out, size_t count, LPCWSTR format, va_list args) {
    if (out == nullptr || count == 0 || format == nullptr) return -1;
    // Text fills up to count units; the terminator is added only when there is room, as the phone does.
    Sink sink{out, count};
    va_list copy;
    // Format needs the address of a va_list. On platforms where that type is an array, a parameter
    // of it is really a pointer, so its address would have the wrong type; a local copy has the
    // right one.
    va_copy(copy, args);
    int n = Format(sink, format, &copy);
    va_end(copy);
    if (sink.used < count) out[sink.used] = 0;
    // With count 4, "abc" returns 3 and is terminated, "abcd" returns 4 without a terminator, and
    // "abcde" returns -1 with "abcd" left in the buffer, also without one.
    if (sink.cut || sink.used == count) return sink.used == count && !sink.cut ? n : -1;
    return n;
}

int _snwprintf(LPWSTR out, size_t count, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(out, count, format, args);
    va_end(args);
    return n;
}

int wvsprintfW(LPWSTR out, LPCWSTR format, va_list args) {
    if (out == nullptr || format == nullptr) return 0;
    // The caller gives no size, so text stops at 1023 units and the terminator makes 1024. Longer
    // text is cut without a sign: the result is then 1023.
    Sink sink{out, 1023};
    va_list copy;
    va_copy(copy, args);
    int n = Format(sink, format, &copy);
    va_end(copy);
    out[sink.used] = 0;
    return n;
}

int wsprintfW(LPWSTR out, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintfW(out, format, args);
    va_end(args);
    return n;
}

// ---- Code pages -----------------------------------------------------------------------------------------

namespace {
// The phone's ANSI code page is the Japanese one, so CP_ACP and 932 share a converter. For other
// code pages the null makes both conversion functions fail with ERROR_INVALID_PARAMETER.
const char* ConverterName(UINT codePage) {
    switch (codePage) {
    case CP_ACP:
    case 932:
        return "windows-31j";
    case CP_UTF8:
        return "UTF-8";
    default:
        return nullptr;
    }
}
} // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    const char* name = ConverterName(codePage);
    if (name == nullptr || src == nullptr || dstLen < 0)
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, 0);
    // A negative length means a terminated string, and the terminator is converted and counted
    // too. With an explicit length the result has only what the source had.
    int32_t inLen = srcLen < 0 ? static_cast<int32_t>(std::strlen(src)) + 1 : srcLen;
    UErrorCode status = U_ZERO_ERROR;
    UChar scratch[1];
    int32_t n = ucnv_convert("UTF-16LE", name, reinterpret_cast<char*>(dstLen ? dst : scratch),
                             dstLen ? dstLen * 2 : 0, src, inLen, &status);
    // With dstLen 0 the overflow is the expected answer to a size question, so it is taken before
    // the failure test. "AB" with length -1 needs 6 bytes of UTF-16, and the result is 3 units.
    if (dstLen == 0 && status == U_BUFFER_OVERFLOW_ERROR) return n / 2;
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return sim::internal::Fail(
            status == U_BUFFER_OVERFLOW_ERROR ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER, 0);
    return n / 2;
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR,
                        BOOL* usedDefault) {
    const char* name = ConverterName(codePage);
    if (name == nullptr || src == nullptr || dstLen < 0)
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, 0);
    int32_t inUnits = srcLen < 0 ? static_cast<int32_t>(wcslen(src)) + 1 : srcLen;
    if (usedDefault) *usedDefault = FALSE;
    UErrorCode status = U_ZERO_ERROR;
    char scratch[1];
    // The converter counts its input in bytes, hence twice the units; its output is already in
    // bytes, so n is returned undivided.
    int32_t n = ucnv_convert(name, "UTF-16LE", dstLen ? dst : scratch, dstLen,
                             reinterpret_cast<const char*>(src), inUnits * 2, &status);
    if (dstLen == 0 && status == U_BUFFER_OVERFLOW_ERROR) return n;
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return sim::internal::Fail(
            status == U_BUFFER_OVERFLOW_ERROR ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER, 0);
    return n;
}
