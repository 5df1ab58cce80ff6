// The system programs a phone program may start (the help viewer) and the shell's open-file dialog: the
// simulation records them and shows nothing; the dialog answers what the test or tool set.
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/sim/internal.h"
#include "platform/sim/windowing_host.h"
#include "platform/sim/windowing_state.h"

#include <mutex>
#include <optional>
#include <string>

namespace {

// A started viewer's process and thread: it has ended by the time the caller looks.
struct EndedProgram : sim::Object {};

constexpr char16_t kHelpViewer[] = u"peghelp.exe";

std::mutex pickerMutex;
std::optional<std::u16string> pickerAnswer;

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

namespace sim::ui {
void SetFilePickerAnswer(std::optional<std::u16string> path) {
    std::lock_guard lock(pickerMutex);
    pickerAnswer = std::move(path);
}
} // namespace sim::ui

BOOL ShellOpenFileDialog(PSHELLOPENFILE request) {
    if (request == nullptr || request->cbSize != sizeof *request || request->file == nullptr ||
        request->fileChars == 0)
        return sim::internal::Fail(ERROR_INVALID_PARAMETER, FALSE);
    sim::win::Journal("file picker", request->initialFolder ? request->initialFolder : u"");
    std::optional<std::u16string> answer;
    {
        std::lock_guard lock(pickerMutex);
        answer.swap(pickerAnswer);
    }
    if (!answer || answer->size() >= request->fileChars) return FALSE;
    answer->copy(request->file, answer->size());
    request->file[answer->size()] = 0;
    return TRUE;
}
