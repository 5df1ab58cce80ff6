// Device identification: what phone this is (OEM string, ROM identity, firmware number, model number),
// its memory and storage figures, and whether the storage-card slot is live.
#pragma once

#include "engine/job.h"
#include "platform/base.h"

// One known device: the kernel address of its ROM identity block, a second ROM address that every row
// carries but identification does not use, and the OEM string that names the device (zero-padded).
struct ModelTableRow {
    DWORD identAddress; // 0 ends the table
    DWORD secondAddress;
    WCHAR name[24];
};

// The known devices in the order they are tried, ended by a row whose identAddress is 0. Rows below
// MODEL_ROW_FIRST_TAGGED are identified by their ROM identity block, the later ones by the ROM tag.
extern const ModelTableRow ModelTable[];
#define MODEL_ROW_FIRST_TAGGED 7

// The ROM tag block of the supported models: "TALMO!", the first firmware digit, one skipped byte, the
// other two digits.
#define ROM_TAG_ADDRESS 0x9CAF4000u
#define ROM_TAG_BYTES 16u

// Results of GetModelNumber.
#define MODEL_UNKNOWN 0u
#define MODEL_MV110KA_FIRST 1u // firmware below 200
#define MODEL_MV110KA 2u       // firmware 200 or later
#define MODEL_MV220KA 3u
#define MODEL_MV310KA 4u

// Zeroes the identity, fills the memory figures, the OEM string and the ROM identity. FALSE when the OEM
// query fails or names no known device (the memory figures and the OEM string are filled even then).
BOOL ReadDeviceIdentity(DeviceIdentity* identity);
// Fills totalPhysMemory, storeTotalBytes, storeUsedBytes and availPhysMemory afresh.
void ReadMemoryFigures(DeviceIdentity* identity);
// MODEL_UNKNOWN .. MODEL_MV310KA.
DWORD GetModelNumber();
// The firmware number from the ROM tag block, without checking the tag. Always TRUE.
BOOL ReadFirmwareNumber(DWORD* firmwareNumber);
// TRUE when the SD host driver "SDH1:" is loaded with a socket.
BOOL IsCardSlotActive();

// ---- The USB connection, and the device around a job -----------------------------------------------------
// Results of GetUsbState.
#define USB_NOT_CONNECTED 0u // or the configuration could not be read
#define USB_SYNC_CONNECTED 1u
#define USB_OTHER_FUNCTION 2u // another function driver: the connection cannot be told

// TRUE when the platform reports the device as cradled.
BOOL IsCradled();
DWORD GetUsbState();
// Asks the user to pull the USB cable while it is in (message 116, again after each OK) or to make sure
// it is out when the connection cannot be told (message 131). FALSE when the user cancelled.
BOOL ConfirmUsbDisconnected(BackupJob* job);
// Set job->radioSuspended and job->wlanPoweredOff from the phone's settings.
void ReadRadioSetting(BackupJob* job);
void ReadWlanSetting(BackupJob* job);
// Asks the wireless-LAN power service to switch off, or on unless the battery is low.
void SignalWlanPower(BOOL on);
// Ends the processes of the applications that a job closes (mail, PIM, phone).
void CloseListedApplications();
// Before a backup or restore: radio suspended, wireless LAN off, applications closed.
void PrepareDeviceForJob(BackupJob* job);
// After one (mode 0 after a backup, 1 after a restore): radio and wireless LAN back unless a whole-device
// restore ended without error, then the restart; message 42 when the restart is refused.
#define RESTORE_AFTER_BACKUP 0u
#define RESTORE_AFTER_RESTORE 1u
void RestoreDeviceAndReboot(BackupJob* job, DWORD mode);
// TRUE when the restart request was accepted (the device then restarts).
BOOL RebootDevice();
