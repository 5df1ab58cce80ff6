// A library that loads but does not export IdleTimerReset.
#include "platform/kernel.h"

PLATFORM_EXPORT int ResetSomethingElse() {
    return 7;
}
