#include "engine/warnings.h"

#include "engine/side_files.h"
#include "platform/kernel.h"

static const LPCWSTR kKeptPaths[] = {
    SYNC_COUNTER_LIVE,
    PIM_VOLUME_LIVE,
};

// Files the system holds open all the time: skipping them is expected and not worth a line.
static const LPCWSTR kSilentPaths[] = {
    u"\\Windows\\Profiles\\guest\\Temporary Internet Files\\Content.IE5\\index.dat",
    u"\\Windows\\Profiles\\guest\\Cookies\\index.dat",
    u"\\Windows\\Profiles\\guest\\History\\History.IE5\\index.dat",
    u"\\mxip_system.vol",
    u"\\mxip_notify.vol",
    u"\\mxip_initdb.vol",
    u"\\mxip_lang.vol",
    u"\\cemail.vol",
    u"\\Documents and Settings\\default.vol",
    u"\\Documents and Settings\\default.hv",
    u"\\Documents and Settings\\default\\user.hv",
};

int PreAppendWarningMessage(BackupJob* job, LPCWSTR path) {
    for (LPCWSTR kept : kKeptPaths)
        if (SamePath(path, kept)) return 0;
    for (LPCWSTR silent : kSilentPaths)
        if (SamePath(path, silent)) return 1;
    NKDbgPrintfW(u"PreAppendWarningMessage %s\n", path);
    job->flags |= JF_WARNINGS;
    AppendWarning(job, path);
    return 1;
}

void AppendWarning(BackupJob* job, LPCWSTR text) {
    WCHAR* list = job->warningText;
    if (!list) return;
    DWORD used = 0;
    while (used < WARNING_TEXT_UNITS && list[used])
        used++;
    const DWORD length = (DWORD)wcslen(text);
    // Whole lines or nothing: a truncated path would name a file that does not exist.
    if (used + length + 3 >= WARNING_TEXT_UNITS) return;
    for (DWORD i = 0; i < length; i++)
        list[used + i] = text[i];
    list[used + length] = u'\n';
    list[used + length + 1] = 0;
}
