// The main screen's backup, restore and delete-all commands.
#pragma once

#include "platform/base.h"
#include "ui/mainscreen/appcontext.h"

int RunBackupCommand(AppContext* app);
int RunRestoreCommand(AppContext* app);
BOOL DeleteAllBackups(AppContext* app);
