// The idle-timer routine of the job: Stelvan1 or Stelvan2 from the program's card folder, by model, or
// the platform's own routine when the library or its export is missing.
#pragma once

#include "ui/mainscreen/appcontext.h"

#define IDLE_LIBRARY_MODEL1 u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\Stelvan1.dll"
#define IDLE_LIBRARY u"\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\Stelvan2.dll"
#define IDLE_TIMER_EXPORT u"IdleTimerReset"

// Sets job->modelNumber, loads the model's library into app->idleLib (null when none loads) and sets
// job->idleTimerReset. app->job must be set.
void BindIdleTimer(AppContext* app);
// Frees the library, when one was loaded; the job's routine must not be called afterwards.
void UnbindIdleTimer(AppContext* app);
