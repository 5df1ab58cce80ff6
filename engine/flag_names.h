// The names of the status word's bits, for tools and logs that show a job's outcome to people.
#pragma once

#include "engine/job.h"

// The name of one JF_ bit ("JF_IN_FILES"), or null for a bit that has none.
const char* JobFlagName(DWORD bit);
