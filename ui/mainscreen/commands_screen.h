#pragma once

#include "ui/mainscreen/appcontext.h"

int RunBackupCommand(AppContext* app);
int RunRestoreCommand(AppContext* app);
BOOL DeleteAllBackups(AppContext* app);
