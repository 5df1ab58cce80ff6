// The main screen's routines that the backup, restore and delete-all commands call, as these tests need
// them: the test's owner dialog stands for the main screen, and the selection is the one the job's header
// holds. The program links the real ones (ui/mainscreen/mainscreen.cpp).
#include "ui/mainscreen/cardspace.h"
#include "ui/mainscreen/commands.h"
#include "ui/mainscreen/mainscreen.h"

// Stand-in: probes the backup, without a screen to show it on.
void ShowRestoreInfo(AppContext* app, LPCWSTR cardFolder, LPCWSTR baseName) {
    ProbeRestoreFile(app, cardFolder, baseName);
}

// Stand-in: the selection held in the job's header.
DWORD SelectionSize(AppContext* app) {
    return SelectionSizeOf(app->job, app->job->header.categoryMask);
}

// Stand-in: applies the selection held in the job's header.
void ApplySelection(AppContext* app) {
    ApplySelection(app->job, app->job->header.categoryMask);
}
