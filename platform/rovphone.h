// The phone maker's phone library ("rovphonelib.dll"): only the radio's suspension is used.
#pragma once

class CrovphoneClientlib {
  public:
    // Suspends the phone radio for the time of a job. `mode` is the library's own (0 is what a backup
    // tool passes); the result means nothing to callers.
    static int SuspendRadio(int mode);
};
