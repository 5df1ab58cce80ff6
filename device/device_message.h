// The one place where the device services show a message box: string `id` of the program's string
// table, titled with the job's caption, owned by the job's message owner.
#pragma once

#include "engine/job.h"

int ShowDeviceMessage(const BackupJob* job, UINT id, UINT type);
