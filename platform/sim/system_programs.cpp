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

std::mutex pickerMutex;
std::optional<std::u16string> pickerAnswer;

} // namespace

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
