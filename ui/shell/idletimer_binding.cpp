// The idle-timer binding of the start-up: the model number picks the library, the export is looked up
// by name, and the platform's routine stands in for a library or export that is missing.
#include "ui/shell/idletimer_binding.h"
#include "device/device.h"
#include "platform/kernel.h"

namespace {

// The platform's routine in the export's shape, so the job calls one type of routine either way.
int ResetSystemIdleTimer() {
    SystemIdleTimerReset();
    return 0;
}

} // namespace

void BindIdleTimer(AppContext* app) {
    BackupJob* job = app->job;
    job->modelNumber = GetModelNumber();
    LPCWSTR library = nullptr;
    if (job->modelNumber == MODEL_MV110KA_FIRST)
        library = IDLE_LIBRARY_MODEL1;
    else if (job->modelNumber >= MODEL_MV110KA && job->modelNumber <= MODEL_MV310KA)
        library = IDLE_LIBRARY;
    app->idleLib = library != nullptr ? LoadLibraryW(library) : nullptr;
    FARPROC routine = app->idleLib != nullptr ? GetProcAddressW(app->idleLib, IDLE_TIMER_EXPORT) : nullptr;
    job->idleTimerReset = routine != nullptr ? routine : ResetSystemIdleTimer;
}

void UnbindIdleTimer(AppContext* app) {
    if (app->idleLib == nullptr) return;
    FreeLibrary(app->idleLib);
    app->idleLib = nullptr;
}
