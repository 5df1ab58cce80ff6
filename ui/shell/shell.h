// Vantrell2's shell: the start-up, the invisible main window and the process-wide UI state the screens
// share.
#pragma once

#include "platform/base.h"

// Opens the program's help at `anchor`.
void ShowHelp(LPCWSTR anchor);
