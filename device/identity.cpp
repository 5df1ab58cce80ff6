// Device identification: the OEM string names the device, the ROM says which firmware it runs, and the
// memory figures go into every backup header.
#include "device/device.h"
#include "platform/files.h"
#include "platform/kernel.h"

#include <cstring>

const ModelTableRow ModelTable[] = {
    {0xBFC2FFA0u, 0xB0000000u, u"KR-2100 series"},
    {0xBFC69F00u, 0xB0400000u, u"LN-3300 series"},
    {0xBFC4FF00u, 0xB0400000u, u"KR-QM series"},
    {0xBFC4FF00u, 0xB0400000u, u"KR-ZB series"},
    {0xBFC4FF00u, 0xB0400000u, u"KR-D7 series"},
    {0xBFC4FF00u, 0xB0400000u, u"GORVEK XQLE-TMRWUUWSB8"},
    {0xBFC4FF00u, 0xB0400000u, u"TALMO KR-7700 Series"},
    {0xBFC4FF00u, 0x9CAF4000u, u"TALMO MV110KA"},
    {0xBFC4FF00u, 0x9CAF4000u, u"TALMO MV220KA"},
    {0xBFC4FF00u, 0x9CAF4000u, u"TALMO MV310KA"},
    {0, 0, u""},
};

namespace {

#define ROM_IDENT_BYTES 24u
#define OEM_QUERY_BYTES 1024u

const BYTE kRomTag[6] = {'T', 'A', 'L', 'M', 'O', '!'};

// Copies ROM bytes in kernel mode and puts the thread's previous mode back right after. A range the
// device does not map leaves the buffer as it was (the callers zero it first).
void CopyRom(DWORD address, BYTE* buffer, DWORD count) {
    BOOL previous = SetKMode(TRUE);
    ReadKernelBytes(address, buffer, count);
    SetKMode(previous);
}

// The tag block's firmware digits (bytes 6, 8 and 9) as a decimal number: the value of the leading ASCII
// digits of those three characters, 0 when the first is no digit.
DWORD FirmwareDigits(const BYTE* tag) {
    const BYTE digits[3] = {tag[6], tag[8], tag[9]};
    DWORD value = 0;
    for (BYTE c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A table name (up to 24 units, zero-padded, so not always terminated) equals the OEM string exactly.
bool SameName(const WCHAR* name, const WCHAR* oem, DWORD oemUnits) {
    for (DWORD i = 0; i < oemUnits; ++i) {
        WCHAR n = i < 24 ? name[i] : 0;
        if (n != oem[i]) return false;
        if (n == 0) return true;
    }
    return false;
}

} // namespace

void ReadMemoryFigures(DeviceIdentity* identity) {
    // Zeroed first: when the object store cannot be asked, both storage words read 0.
    ULARGE_INTEGER toCaller = {}, total = {}, totalFree = {};
    GetDiskFreeSpaceExW(nullptr, &toCaller, &total, &totalFree);
    DWORD totalBytes = total.HighPart != 0 ? 0xFFFFFFFFu : total.LowPart;
    DWORD freeBytes = totalFree.HighPart != 0 ? 0xFFFFFFFFu : totalFree.LowPart;
    identity->storeTotalBytes = totalBytes;
    identity->storeUsedBytes = totalBytes - freeBytes;

    MEMORYSTATUS memory;
    std::memset(&memory, 0, sizeof memory);
    memory.dwLength = sizeof memory;
    GlobalMemoryStatus(&memory);
    identity->totalPhysMemory = memory.dwTotalPhys;
    identity->availPhysMemory = memory.dwAvailPhys;
}

BOOL ReadDeviceIdentity(DeviceIdentity* identity) {
    std::memset(identity, 0, sizeof *identity);
    ReadMemoryFigures(identity);

    DWORD query = SPI_GETOEMINFO, returned = 0;
    if (!KernelIoControl(IOCTL_HAL_GET_DEVICE_INFO, &query, sizeof query, identity->oemInfo,
                         sizeof identity->oemInfo, &returned))
        return FALSE;

    const DWORD oemUnits = sizeof identity->oemInfo / sizeof(WCHAR);
    DWORD row = 0;
    for (;; ++row) {
        if (row > 0 && ModelTable[row].identAddress == 0) return FALSE;
        if (SameName(ModelTable[row].name, identity->oemInfo, oemUnits)) break;
    }

    if (row < MODEL_ROW_FIRST_TAGGED) {
        // Older devices: 24 identity bytes and a word right behind them, at the row's own address.
        BYTE word[2] = {0, 0};
        CopyRom(ModelTable[row].identAddress, identity->romIdent, ROM_IDENT_BYTES);
        CopyRom(ModelTable[row].identAddress + ROM_IDENT_BYTES, word, sizeof word);
        identity->romWord1 = static_cast<WORD>(word[0] | word[1] << 8);
        return TRUE;
    }

    BYTE tag[ROM_TAG_BYTES];
    std::memset(tag, 0, sizeof tag);
    CopyRom(ROM_TAG_ADDRESS, tag, sizeof tag);
    if (std::memcmp(tag, kRomTag, sizeof kRomTag) != 0) return TRUE; // no tag: identified, no firmware

    identity->firmwareNumber = static_cast<WORD>(FirmwareDigits(tag));
    // The identity of these models is their name in the ANSI code page, zero-terminated in 24 bytes.
    CHAR ansi[2 * ROM_IDENT_BYTES + 2];
    std::memset(ansi, 0, sizeof ansi);
    int length =
        WideCharToMultiByte(CP_ACP, 0, ModelTable[row].name, -1, ansi, sizeof ansi, nullptr, nullptr);
    if (length > 0) std::memcpy(identity->romIdent, ansi, ROM_IDENT_BYTES - 1);
    return TRUE;
}

BOOL ReadFirmwareNumber(DWORD* firmwareNumber) {
    BYTE tag[ROM_TAG_BYTES];
    std::memset(tag, 0, sizeof tag);
    CopyRom(ROM_TAG_ADDRESS, tag, sizeof tag);
    if (firmwareNumber != nullptr) *firmwareNumber = FirmwareDigits(tag);
    return TRUE;
}

DWORD GetModelNumber() {
    WCHAR oem[OEM_QUERY_BYTES / sizeof(WCHAR)];
    std::memset(oem, 0, sizeof oem);
    DWORD query = SPI_GETOEMINFO, returned = 0;
    DWORD model = MODEL_UNKNOWN;
    if (KernelIoControl(IOCTL_HAL_GET_DEVICE_INFO, &query, sizeof query, oem, sizeof oem, &returned)) {
        oem[OEM_QUERY_BYTES / sizeof(WCHAR) - 1] = 0;
        if (wcscmp(oem, u"TALMO MV110KA") == 0) {
            model = MODEL_MV110KA_FIRST;
        } else if (wcscmp(oem, u"TALMO MV220KA") == 0) {
            model = MODEL_MV220KA;
        } else if (wcscmp(oem, u"TALMO MV310KA") == 0) {
            model = MODEL_MV310KA;
        }
    }
    DWORD firmware = 0;
    ReadFirmwareNumber(&firmware);
    if (model == MODEL_MV110KA_FIRST && firmware >= 200) model = MODEL_MV110KA;
    return model;
}
