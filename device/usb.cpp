// The USB connection: which function driver the USB port runs and whether the device sits in its cradle.
#include "device/device.h"
#include "platform/shell.h"
#include "platform/windowing.h"
#include "resources/resource.h"
#include "ui/messages/messages.h"

#define USB_DRIVER_CHARS 120u

BOOL IsCradled() {
    DWORD cradled = 0;
    if (FAILED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Cradled", &cradled)))
        cradled = 0;
    return cradled != 0 ? TRUE : FALSE;
}

DWORD GetUsbState() {
    WCHAR driver[USB_DRIVER_CHARS] = {};
    if (FAILED(RegistryGetString(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\FunctionDrivers", u"DefaultClientDriver",
                                 driver, USB_DRIVER_CHARS)))
        return USB_NOT_CONNECTED;
    // The synchronisation drivers tell a connection by the cradle state; any other driver cannot.
    if (lstrcmpiW(driver, u"RNDIS") == 0 || lstrcmpiW(driver, u"Serial_Class") == 0)
        return IsCradled() ? USB_SYNC_CONNECTED : USB_NOT_CONNECTED;
    return USB_OTHER_FUNCTION;
}

BOOL ConfirmUsbDisconnected(BackupJob* job) {
    for (;;) {
        switch (GetUsbState()) {
        case USB_SYNC_CONNECTED:
            if (ShowMessage(job, MB_OKCANCEL | MB_ICONWARNING, IDS_MSG_UNPLUG_USB) == IDCANCEL) return FALSE;
            break; // OK: look again
        case USB_OTHER_FUNCTION:
            ShowMessage(job, MB_OK | MB_ICONINFORMATION, IDS_MSG_CHECK_USB);
            return TRUE;
        default:
            return TRUE;
        }
    }
}
