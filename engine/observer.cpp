/*
 * Holds the process-wide listener pointer, null from program start until set.
 */
#include "engine/observer.h"

RestoreObserver* restoreObserver = nullptr;
