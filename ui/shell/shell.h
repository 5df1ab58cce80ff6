// The program's shell services.
#pragma once

#include "platform/base.h"

void ShowHelp(LPCWSTR anchor);
