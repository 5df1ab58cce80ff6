// The system programs a phone program may start: the help viewer, which the simulation records and
// which shows nothing.
#include "platform/kernel.h"
#include "platform/sim/internal.h"
#include "platform/sim/windowing_state.h"

#include <string>

namespace {

// A started viewer's process and thread: it has ended by the time the caller looks.
struct EndedProgram : sim::Object {};

constexpr char16_t kHelpViewer[] = u"peghelp.exe";

} // namespace

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD, LPVOID, LPCWSTR, LPVOID, LPPROCESS_INFORMATION info) {
    if (DWORD e = sim::faults::Check("CreateProcessW")) return sim::internal::Fail(e, FALSE);
    if (application == nullptr || info == nullptr) return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!sim::EqualFolded(application, kHelpViewer)) return sim::internal::Fail(ERROR_FILE_NOT_FOUND, FALSE);
    std::u16string detail = application;
    detail += u' ';
    if (commandLine != nullptr) detail += commandLine;
    sim::win::Journal("program started", std::move(detail));
    info->hProcess = sim::RegisterHandle(std::make_shared<EndedProgram>());
    info->hThread = sim::RegisterHandle(std::make_shared<EndedProgram>());
    info->dwProcessId = 0;
    info->dwThreadId = 0;
    return TRUE;
}
