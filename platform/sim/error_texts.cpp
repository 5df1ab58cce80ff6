// The system's texts for the error codes the simulated phone produces, in the phone's language.
#include "platform/files.h"
#include "platform/sim/internal.h"
#include "platform/sim/sim.h"

#include <cstdio>
#include <string>

using sim::internal::Fail;

namespace {

// One row of the table TextFor scans; FormatMessageW then copies the text out, so callers never
// get a pointer into the table.
struct ErrorText {
    DWORD code;
    const char16_t* text;
};

const ErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, u"この操作を正しく終了しました。"},
    {ERROR_INVALID_FUNCTION, u"ファンクションが間違っています。"},
    {ERROR_FILE_NOT_FOUND, u"指定されたファイルが見つかりません。"},
    {ERROR_PATH_NOT_FOUND, u"指定されたパスが見つかりません。"},
    {ERROR_ACCESS_DENIED, u"アクセスが拒否されました。"},
    {ERROR_INVALID_HANDLE, u"ハンドルが無効です。"},
    {ERROR_NOT_ENOUGH_MEMORY, u"メモリが不足しています。"},
    {ERROR_OUTOFMEMORY, u"メモリが不足しています。"},
    {ERROR_NOT_READY, u"デバイスの準備ができていません。"},
    {ERROR_WRITE_FAULT, u"書き込みに失敗しました。"},
    {ERROR_READ_FAULT, u"読み取りに失敗しました。"},
    {ERROR_GEN_FAILURE, u"デバイスが正しく動作していません。"},
    {ERROR_SHARING_VIOLATION, u"ファイルは別のプログラムが使用中です。"},
    {ERROR_INVALID_PARAMETER, u"パラメータが間違っています。"},
    {ERROR_DISK_FULL, u"ディスクの空き領域が不足しています。"},
    {ERROR_INVALID_NAME, u"ファイル名、ディレクトリ名またはボリュームラベルの構文が間違っています。"},
    {ERROR_ALREADY_EXISTS, u"既に存在するファイルを作成することはできません。"},
};

// Scans the table in order and falls back to a generic text holding the decimal code, so an
// unlisted code still gets a message: 1234 gives "エラー (コード 1234)".
std::u16string TextFor(DWORD code) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    // Room enough for a 32-bit code: at most ten digits and the terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(code));
    return u"エラー (コード " + sim::FromUtf8(number) + u")";
}

} // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list*) {
    if (DWORD e = sim::faults::Check("FormatMessageW")) return Fail(e, DWORD(0));
    const DWORD known =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    // FORMAT_MESSAGE_FROM_SYSTEM is required; FORMAT_MESSAGE_IGNORE_INSERTS is accepted but
    // changes nothing, as no inserts are ever expanded.
    if ((flags & ~known) != 0 || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) || source != nullptr ||
        (languageId != 0 && languageId != LANG_USER_DEFAULT) || buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
    const std::u16string text = TextFor(messageId);
    const DWORD units = DWORD(text.size() + 1);
    // In this mode `buffer` is really the address of the caller's pointer, which receives a
    // LocalAlloc block that the caller must release with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here `size` is a minimum in units, not a limit: 14 units with a size of 64 allocate 64.
        const DWORD allocated = units > size ? units : size;
        auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, allocated * sizeof(WCHAR)));
        if (block == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(0));
        // copy() writes no terminator, so the next line adds it.
        text.copy(block, text.size());
        block[text.size()] = 0;
        *reinterpret_cast<LPWSTR*>(buffer) = block;
        return DWORD(text.size());
    }
    // The terminator must fit too: the 13-unit text of ERROR_ACCESS_DENIED fails with size 13,
    // leaving `buffer` untouched, and with 14 returns 13.
    if (units > size) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return DWORD(text.size());
}
