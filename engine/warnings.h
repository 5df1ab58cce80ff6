// The warning list: the paths of files a job had to skip, collected in the job's warningText and shown by
// the command flows when the job has ended. Worker thread while a job runs.
#pragma once

#include "engine/job.h"

// 0 for the two files the backup keeps by reading a copy; 1 for every other path. A path on the silent
// list (files the system always holds open) is passed over quietly; any other is logged, sets
// JF_WARNINGS and is appended to warningText. Paths are compared whole, ignoring case.
int PreAppendWarningMessage(BackupJob* job, LPCWSTR path);
// Appends text and a line break to warningText, or nothing when the whole line would not fit.
void AppendWarning(BackupJob* job, LPCWSTR text);
