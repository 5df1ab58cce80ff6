// A stand-in for "Stelvan1.dll", the idle-timer library of the first MV110KA generation, which is not
// part of this system: the same export (no arguments, an int result callers ignore), resetting the idle
// timer the platform's way. devsim puts it on the card of model-1 phones.
#include "platform/kernel.h"

PLATFORM_EXPORT int IdleTimerReset() {
    SystemIdleTimerReset();
    return 0;
}
