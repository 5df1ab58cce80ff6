// The card's free space as the main screen reads it, the size of a selection from the size calculation's
// figures, and the backup command's card check.
#pragma once

#include "engine/job.h"
#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

// Room a backup needs on the card beyond the size the count-only passes measured: they leave out the 8
// bytes of each index entry, at most 4000 of them.
#define CARD_SPARE_BYTES 0x8000u

// Reads the free bytes available to the caller on the volume that holds `path` (which need not exist):
// job->cardFreeBytes = that figure, 0xFFFFFFFF when 4 GiB or more are free, and cardSpaceKnown = 1.
// FALSE when the platform cannot tell: cardSpaceKnown = 0, JF_NO_SPACE in job->flags, cardFreeBytes
// untouched.
BOOL ReadCardSpace(AppContext* app, LPCWSTR path);
// The same, also giving the volume's free bytes available to the caller and its total bytes (both zero
// when the platform cannot tell).
BOOL ReadCardSpace(AppContext* app, LPCWSTR path, ULARGE_INTEGER* freeBytes, ULARGE_INTEGER* totalBytes);

// Bytes a backup of `mask` needs: fullSize for all data (0), else the sum of the chosen categories' sizes,
// stopping at MAX_BACKUP_BYTES.
DWORD SelectionSizeOf(const BackupJob* job, DWORD mask);

// The card check before a backup of `selection` bytes: TRUE when nothing is to be backed up, or when the
// selection and CARD_SPARE_BYTES fit both the card's free space, when it is known (0 free included), and
// one backup file (MAX_BACKUP_BYTES), which no card can make larger.
BOOL CardHasRoomFor(const AppContext* app, DWORD selection);
