// Every box the main program shows goes through here, so that all of them share their owner, caption and
// the rule for a box without an owner.
#include "ui/messages/messages.h"

#include "platform/windowing.h"

#include <cstdarg>

#define MESSAGE_CHARS 1024

namespace {

int ShowBox(const BackupJob* job, UINT style, LPCWSTR text) {
    // A box without an owner would open behind whatever window is in front.
    if (job->messageOwner == nullptr) style |= MB_SETFOREGROUND | MB_TOPMOST;
    return MessageBoxW(job->messageOwner, text, job->caption, style);
}

} // namespace

int ShowMessage(const BackupJob* job, UINT style, UINT id, ...) {
    WCHAR format[MESSAGE_CHARS] = {};
    LoadStringW(job->instance, id, format, MESSAGE_CHARS);
    WCHAR text[MESSAGE_CHARS] = {};
    va_list args;
    va_start(args, id);
    wvsprintfW(text, format, args);
    va_end(args);
    return ShowBox(job, style, text);
}

int ShowMessageText(const BackupJob* job, UINT style, LPCWSTR text) {
    return ShowBox(job, style, text);
}

void ShowLastError(const BackupJob* job) {
    const DWORD error = GetLastError();
    LPWSTR text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    HWND owner = job->progressTextWindow != nullptr ? job->progressTextWindow : job->ownerWindow;
    // Without the system's text the box still tells that something failed.
    MessageBoxW(owner, text != nullptr ? text : u"", u"Error", MB_ICONINFORMATION);
    if (text != nullptr) LocalFree(text);
}
