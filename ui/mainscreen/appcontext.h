// The application record of Vantrell2: owns the one job record for the whole run.
#pragma once

#include "engine/job.h"
#include "platform/base.h"

struct AppContext {
    BackupJob* job;
    // The storage-card folder found by the card enumeration, without a leading backslash (a path without
    // one names the same file: every path starts at the root); empty when there is no card.
    WCHAR cardRoot[MAX_PATH];
    WCHAR calcText[120];
    DWORD listOpen;
    DWORD listDeleted;
    WCHAR listSelection[MAX_PATH];
    HMODULE idleLib;
    // Non-zero when the last reading of the card's free space succeeded: job->cardFreeBytes is then the
    // card's figure, 0 for a full card. Zero when it could not be read (the card check is then left out).
    DWORD cardSpaceKnown;
};
