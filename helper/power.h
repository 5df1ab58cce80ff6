// Dovrik2's settings put back after a restore: the suspend timeouts the restore saved and switched off,
// and the backlight timeout saved by the shell. Every step is best effort.
#pragma once

// Copies "ACSuspendTimeout_bak" and "BattSuspendTimeout_bak" of the power timeouts key
// (HKLM\System\CurrentControlSet\Control\Power\Timeouts) back to "ACSuspendTimeout" and
// "BattSuspendTimeout" (REG_DWORD), and deletes each saved value, whether or not it could be read, unless
// it was read and could not be written back.
void RestorePowerTimeouts();
// Copies "TimeoutSaved" of HKCU\ControlPanel\BackLight to "BatteryTimeout", tells the shell that the saved
// setting is back (only once the copy is written), and deletes the key "LockLevel" below it.
void RestoreBacklightTimeout();
