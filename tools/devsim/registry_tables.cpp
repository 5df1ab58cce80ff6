// The registry of a new image: first every key and value the programs on the card read or write, then
// the bulk a phone's registry carries anyway (shell, fonts, drivers, network, classes). One table per
// area; a few areas depend on the user (mail accounts, Java applications, browsing) and vary with the --seed
// value.
#include "tools/devsim/profile.h"
#include "tools/devsim/phone_io.h"

#include <cstdio>
#include <string>

namespace devsim {

namespace {

using namespace std::string_view_literals;

// The numbers are the root indexes RegistryPlan expects, so they must match the order of
// kRegistryRoots. As an unscoped enum, Root converts to the int parameters of K, Key and Value
// without a cast.
enum Root { CR = 0, CU = 1, LM = 2, US = 3 };

// Value types beyond those the platform header names.
constexpr DWORD kRegQword = 11;
// Encode writes it byte for byte like REG_SZ, so only the type number sets such a value apart.
constexpr DWORD kRegMuiSz = 21; // a string the shell resolves from a resource ("mui_sz:...")

// Apply branches on this: a Key row moves to another key, a Value row is stored in the key reached
// last.
enum class Kind : uint8_t { Key, Value };

// A table row: a key (root, path, class), or a value of the key above it. Text is UTF-8 in this source;
// binary data is written as hex bytes ("01 02 ff"); a multi-string separates its strings with '|'.
struct Row {
    Kind kind;
    // Read for Key rows only. The helpers for values put 0 here, which doesn't mean CR: Apply uses
    // the root of the last Key row.
    int root;
    std::string_view name; // key path or value name ("" is the default value)
    std::string_view text; // key class, string value, or binary as hex
    // Selects the encoding in Encode and is written to the registry as it stands. Key rows carry
    // 0, which nobody reads.
    DWORD type;
    // Used by the integer types only. It is 64 bits wide for Qw; Dw and DwBE take a uint32_t, so
    // nothing is lost when Encode writes just four bytes.
    uint64_t number;
};

// The path is relative to the root, as in K(LM, "Comm\\NE2000", "NDIS"), and its missing parents
// are created too. Without a class the argument stays empty, and RegistryPlan::Key then changes no
// class.
constexpr Row K(int root, std::string_view path, std::string_view keyClass = {}) {
    return {Kind::Key, root, path, keyClass, 0, 0};
}
// A Row keeps only views of its texts, and this holds for all these helpers. The tables pass
// literals, which live as long as the program. A caller that passes a temporary string must encode
// the row in the same expression, as in Encode(Sz("", "I" + name)), or the views would dangle.
constexpr Row Sz(std::string_view name, std::string_view text) {
    return {Kind::Value, 0, name, text, REG_SZ, 0};
}
// The variable is not resolved here: "%windir%\\Favorites" is stored with its percent signs, and
// the type tells readers to expand it.
constexpr Row Expand(std::string_view name, std::string_view text) {
    return {Kind::Value, 0, name, text, REG_EXPAND_SZ, 0};
}
// "業務|休日|個人|重要" makes four strings. Since each '|' becomes a terminator, a string can't contain
// that character itself.
constexpr Row Multi(std::string_view name, std::string_view text) {
    return {Kind::Value, 0, name, text, REG_MULTI_SZ, 0};
}
constexpr Row Mui(std::string_view name, std::string_view text) {
    return {Kind::Value, 0, name, text, kRegMuiSz, 0};
}
// The one text type that Encode stores without a terminating null.
constexpr Row Link(std::string_view name, std::string_view text) {
    return {Kind::Value, 0, name, text, REG_LINK, 0};
}
constexpr Row Bin(std::string_view name, std::string_view hex) {
    return {Kind::Value, 0, name, hex, REG_BINARY, 0};
}
// Goes through the same hex decoding as Bin, so an empty text makes a value that exists but has no
// data.
constexpr Row NoType(std::string_view name, std::string_view hex) {
    return {Kind::Value, 0, name, hex, REG_NONE, 0};
}
constexpr Row Dw(std::string_view name, uint32_t n) {
    return {Kind::Value, 0, name, {}, REG_DWORD, n};
}
// Highest byte first: 0xB0800000 is stored as b0 80 00 00, where Dw would store 00 00 80 b0.
constexpr Row DwBE(std::string_view name, uint32_t n) {
    return {Kind::Value, 0, name, {}, REG_DWORD_BIG_ENDIAN, n};
}
constexpr Row Qw(std::string_view name, uint64_t n) {
    return {Kind::Value, 0, name, {}, kRegQword, n};
}

// ---- Data encodings ------------------------------------------------------------------------------------
std::string Utf16Bytes(std::u16string_view text, bool terminated) {
    std::string out = Utf16LeBytes(text);
    // One UTF-16 null is two bytes. "COM" takes 43 00 4f 00 4d 00, and two zero bytes more when
    // terminated.
    if (terminated) out.append(2, '\0');
    return out;
}

// Pairs up hex digits and skips every other character, so spaces are for reading only: "01 02 ff"
// and "0102ff" both give three bytes. Digits pair up across a space as well, and a single digit
// left at the end adds nothing, so each byte needs both of its digits.
std::string HexBytes(std::string_view hex) {
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        // Gives 0 to 15 for a digit in either case, and -1 for a character to skip.
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) continue;
        // For "2c", value is 2 after the first digit and 2 * 16 + 12 = 44 after the second.
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out += static_cast<char>(value);
            // Cleared for the next pair; otherwise the digits of this byte would be carried into
            // the following one.
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Returns the lowest bytes of n, least significant first: 300 is 0x12c, so four bytes give 2c 01
// 00 00. At most 8 bytes may be asked for, since shifting a 64-bit number by 64 or more is
// undefined.
std::string LittleEndian(uint64_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(n >> (8 * i));
    return out;
}

// Turns a row into the exact bytes that WriteNode hands to RegSetValueExW. The result owns its
// name and data, so the texts behind the row's views are no longer needed after the call.
RegValue Encode(const Row& row) {
    RegValue v{U16(row.name), row.type, {}};
    switch (row.type) {
    // The terminator is part of the data and counts in its size.
    case REG_SZ:
    case REG_EXPAND_SZ:
    case kRegMuiSz:
        v.data = Utf16Bytes(U16(row.text), true);
        break;
    case REG_LINK:
        // With no terminator, the size of the data alone marks where the target ends.
        v.data = Utf16Bytes(U16(row.text), false);
        break;
    case REG_MULTI_SZ: {
        // "A|B" becomes 41 00 00 00 42 00 00 00 00 00: each string ends in a null, and one more
        // null ends the list. The nulls inside survive because the string carries its own length.
        // An empty text gives four zero bytes.
        std::u16string text = U16(row.text);
        for (char16_t& c : text)
            if (c == u'|') c = u'\0';
        v.data = Utf16Bytes(text, true) + std::string(2, '\0');
        break;
    }
    case REG_DWORD:
        v.data = LittleEndian(row.number, 4);
        break;
    case REG_DWORD_BIG_ENDIAN:
        // Counts down from 3, so the highest byte is appended first.
        for (int i = 3; i >= 0; --i)
            v.data += static_cast<char>(row.number >> (8 * i));
        break;
    case kRegQword:
        v.data = LittleEndian(row.number, 8);
        break;
    // REG_BINARY and REG_NONE end up here. A new text or number type needs its own case, or its
    // text would be read as hex digits.
    default:
        v.data = HexBytes(row.text);
        break;
    }
    return v;
}

// Walks a table from top to bottom with one piece of state, the current key. A K row sets it and
// the rows below go into it until the next K row, so moving a row can move a value to another key.
// A table has to open with K: before the first one the current key is the root HKEY_LOCAL_MACHINE
// itself. N is deduced, so no table needs an end marker.
template <size_t N> void Apply(RegistryPlan& plan, const Row (&rows)[N]) {
    int root = LM;
    std::u16string key;
    for (const Row& row : rows) {
        if (row.kind == Kind::Key) {
            root = row.root;
            key = U16(row.name);
            // Called even if no value follows, which is how a key without values, or one with just
            // a class, comes into being.
            plan.Key(root, key, U16(row.text));
        } else {
            plan.Value(root, key, Encode(row));
        }
    }
}

// Writes the time as hex text because Bin expects that. Encode turns it back into eight bytes,
// lowest first, which is also how a FILETIME lies in memory, with its low half in front.
std::string FileTimeHex(const FILETIME& t) {
    std::string out;
    // Room for two digits, the space and the terminating null.
    char buf[4];
    for (char c : LittleEndian(FileTimeValue(t), 8)) {
        // Without the cast a byte such as c7 could be sign-extended where char is signed and print
        // as ffffffc7, which the small buffer would then cut short.
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// ---- Power: suspend timeouts (saved and zeroed around a restore, put back by the helper) ---------------
constexpr Row kPower[] = {
    K(LM, "System\\CurrentControlSet\\Control\\Power"),
    Dw("BattPowerOff", 300),
    Dw("ExtPowerOff", 0),
    Dw("WakeupPowerOff", 15),
    Dw("DisableGwesPowerOff", 0),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\Timeouts"),
    Dw("ACSuspendTimeout", 600),
    Dw("BattSuspendTimeout", 180),
    Dw("ACUserIdle", 60),
    Dw("BattUserIdle", 30),
    Dw("ACSystemIdle", 0),
    Dw("BattSystemIdle", 15),
    Dw("ACResumingSuspendTimeout", 15),
    Dw("BattResumingSuspendTimeout", 15),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\State"),
    Dw("Flags", 0x00010000),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\State\\On"),
    Dw("Default", 0),
    Dw("Flags", 0x00010000),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\State\\Suspend"),
    Dw("Default", 3),
    Dw("Flags", 0x00200000),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\ActivityTimers\\UserActivity"),
    Dw("Timeout", 1),
    Multi("WakeSources", "0x20"),
    K(LM, "System\\CurrentControlSet\\Control\\Power\\Interfaces"),
    Sz("{A32942B7-920C-486b-B0E6-92A702A99B35}", "Generic power-manageable devices"),
    Sz("{8DD679CE-8AB4-43c8-A14A-EA4963FAA715}", "Power-manageable block devices"),
};

// ---- Backlight: the helper copies the saved timeout back and removes the lock level -------------------
constexpr Row kBacklight[] = {
    K(CU, "ControlPanel\\BackLight"),
    Dw("BatteryTimeout", 30),
    Dw("ACTimeout", 60),
    Dw("UseBattery", 1),
    Dw("UseExt", 1),
    Dw("Brightness", 3),
    Dw("ACBrightness", 5),
    Dw("TimeoutSaved", 30),
    K(CU, "ControlPanel\\BackLight\\LockLevel"),
    Dw("Level", 1),
    K(CU, "ControlPanel\\Power"),
    Dw("Display", 1),
    Dw("ShowIcon", 1),
};

// ---- Touch screen and other hardware maps ---------------------------------------------------------------
constexpr Row kHardware[] = {
    K(LM, "HARDWARE\\DEVICEMAP\\TOUCH"),
    Sz("CalibrationData", "508,511 254,762 253,263 762,261 763,762 "),
    Dw("MaxCalError", 7),
    Sz("DriverName", "touch.dll"),
    K(LM, "HARDWARE\\DEVICEMAP\\KEYBD"),
    Sz("DriverName", "kbdmouse.dll"),
    Dw("Irq", 19),
    K(LM, "HARDWARE\\DEVICEMAP\\BACKLIGHT"),
    Sz("DriverName", "backlight.dll"),
    Sz("Prefix", "BKL"),
    K(LM, "HARDWARE\\DEVICEMAP\\Display"),
    Sz("DriverName", "ddi.dll"),
    Bin("EDID", "00 ff ff ff ff ff ff 00 2c 4e 20 02"),
};

// ---- USB function drivers, cradle state, the SD host and the storage card profile ----------------------
constexpr Row kUsbAndCard[] = {
    K(LM, "Drivers\\USB\\FunctionDrivers"),
    Sz("DefaultClientDriver", "Serial_Class"),
    K(LM, "Drivers\\USB\\FunctionDrivers\\Serial_Class", "USBFN"),
    Sz("Dll", "serialusbfn.dll"),
    Sz("Prefix", "COM"),
    Dw("Index", 9),
    Sz("FriendlyName", "シリアル USB"),
    Dw("idVendor", 0x0BB4),
    Dw("idProduct", 0x00CE),
    Sz("Manufacturer", "TALMO"),
    Sz("ProductName", "TALMO Phone"),
    Multi("IClass", "{CC5195AC-BA49-48a0-BE17-DF6D1B0173DD}"),
    K(LM, "Drivers\\USB\\FunctionDrivers\\RNDIS", "USBFN"),
    Sz("Dll", "rndisfn.dll"),
    Sz("FriendlyName", "RNDIS"),
    Dw("idVendor", 0x0BB4),
    Dw("idProduct", 0x0303),
    K(LM, "Drivers\\USB\\FunctionDrivers\\Mass_Storage_Class", "USBFN"),
    Sz("Dll", "usbmsfn.dll"),
    Sz("FriendlyName", "大容量記憶装置"),
    Sz("DeviceName", "DSK1:"),
    Dw("InterfaceSubClass", 6),
    Dw("InterfaceProtocol", 0x50),
    K(LM, "System\\State\\Hardware"),
    Dw("Cradled", 0),
    Dw("Bluetooth", 0),
    Dw("WiFi", 1),
    Dw("Headset", 0),
    Dw("Keyboard", 0),
    K(LM, "Drivers\\BuiltIn\\UsbFn", "Driver"),
    Sz("Dll", "usbfn.dll"),
    Sz("Prefix", "UFN"),
    Dw("Index", 1),
    Dw("Order", 30),
    Dw("Priority256", 100),
    K(LM, "Drivers\\BuiltIn\\MirLoader2", "Driver"),
    Sz("Dll", "mirload2.dll"),
    Sz("Prefix", "MIR"),
    Dw("Index", 1),
    Dw("Order", 90),
    Dw("Inited", 1),
    K(LM, "Drivers\\BuiltIn\\SDHC", "Driver"),
    Sz("Dll", "sdhc.dll"),
    Sz("Prefix", "SDH"),
    Dw("Index", 1),
    Dw("Order", 21),
    Dw("Irq", 21),
    DwBE("MemBase", 0xB0800000),
    Dw("MemLen", 0x1000),
    K(LM, "Drivers\\SDCARD\\ClientDrivers\\Class\\SDMemory_Class"),
    Sz("Dll", "SDMemory.dll"),
    Sz("Prefix", "DSK"),
    Sz("Profile", "SDMemory"),
    Multi("IClass", "{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"),
    K(LM, "System\\StorageManager\\Profiles\\SDMemory"),
    Sz("Name", "SD メモリ カード"),
    Sz("Folder", "miniSDｶｰﾄﾞ"),
    Sz("FileSystem", "FATFS"),
    Dw("AutoMount", 1),
    Dw("AutoPart", 1),
    Dw("AutoFormat", 1),
    K(LM, "System\\StorageManager\\FATFS"),
    Dw("FormatTfat", 0),
    Dw("EnableCache", 1),
    Dw("CacheSize", 0),
};

// ---- Radio and wireless LAN (the backup keeps them as they were before the job) ------------------------
constexpr Row kRadio[] = {
    K(CU, "Software\\Talmo\\RovPhoneLib"),
    Dw("RsSuspendRadio", 1),
    Sz("RadioType", "W-CDMA"),
    Sz("Version", "2.10"),
    Dw("AutoAnswer", 0),
    K(CU, "ControlPanel\\Utility"),
    Dw("WLanPower", 1),
    Dw("WLanAutoOff", 0),
    Dw("BluetoothPower", 0),
    K(CU, "ControlPanel\\Phone"),
    Sz("Ring", "\\Application Data\\Sounds\\着信音.wav"),
    Dw("RingVolume", 4),
    Dw("Vibrate", 1),
};

// ---- Network adapters: the restore rewrites these display names --------------------------------------
constexpr Row kNetwork[] = {
    K(LM, "Comm\\NE2000", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9001\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "ne2000.dll"),
    K(LM, "Comm\\NE2000\\Linkage"),
    Multi("Route", "NE20001"),
    K(LM, "Comm\\NE20001", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9001\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "ne2000.dll"),
    K(LM, "Comm\\NE20001\\Parms"),
    Dw("BusNumber", 0),
    Dw("BusType", 1),
    Dw("InterruptNumber", 3),
    Dw("IoBaseAddress", 0x300),
    Dw("Transceiver", 3),
    K(LM, "Comm\\NE20001\\Parms\\TcpIp"),
    Dw("EnableDHCP", 1),
    Multi("DefaultGateway", ""),
    Multi("IpAddress", "0.0.0.0"),
    Multi("Subnetmask", "0.0.0.0"),
    Qw("LeaseObtainedTime", 0x01C7A3B400000000ull),
    K(LM, "Comm\\PPTP", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9009\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "pptp.dll"),
    K(LM, "Comm\\PPTP\\Linkage"),
    Multi("Route", "PPTP1"),
    K(LM, "Comm\\PPTP1", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9009\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "pptp.dll"),
    K(LM, "Comm\\PPTP1\\Parms"),
    Dw("WanEndpoints", 1),
    Dw("TapiLineNameIndex", 0),
    K(LM, "Comm\\L2TP", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9010\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "l2tp.dll"),
    K(LM, "Comm\\L2TP\\Linkage"),
    Multi("Route", "L2TP1"),
    K(LM, "Comm\\L2TP1", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9010\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "l2tp.dll"),
    K(LM, "Comm\\L2TP1\\Parms"),
    Dw("WanEndpoints", 1),
    K(LM, "Comm\\AsyncMac", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9008\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "asyncmac.dll"),
    K(LM, "Comm\\AsyncMac\\Linkage"),
    Multi("Route", "AsyncMac1"),
    K(LM, "Comm\\AsyncMac1", "NDIS"),
    Mui("DisplayName", "mui_sz:\"netmui.dll,#9008\""),
    Sz("Group", "NDIS"),
    Sz("ImagePath", "asyncmac.dll"),
    K(LM, "Comm\\AsyncMac1\\Parms"),
    Dw("WanEndpoints", 1),
    K(LM, "Comm\\Tcpip\\Parms"),
    Dw("DefaultTTL", 128),
    Dw("EnableDeadGWDetect", 1),
    Dw("TcpWindowSize", 65535),
    K(LM, "Comm\\Tcpip\\Linkage"),
    Multi("Bind", "NE20001|PPTP1|L2TP1|AsyncMac1"),
    K(LM, "Comm\\DHCP"),
    Dw("RetryDialogue", 1),
    Dw("AutoCfg", 1),
    K(LM, "Comm\\ConnMgr\\Providers\\{7C4B7A38-5FF7-4bc1-80F6-5DA7870BB1AA}"),
    Sz("", "Connection Manager Planner"),
    Sz("Dll", "connplan.dll"),
};

// ---- Pocket Outlook, messaging and synchronisation (the PIM category's keys) ---------------------------
constexpr Row kPim[] = {
    K(CU, "Software\\Microsoft\\ActiveSync"),
    Dw("SyncMode", 1),
    Dw("ScheduleFrequency", 60),
    K(CU, "Software\\Microsoft\\ActiveSync\\Partners\\{3F5A2C11-0000-4D2E-9A1B-7C2E5F0A9B31}"),
    Sz("PName", "YAMADA-PC"),
    Dw("PId", 0x5A2C1103),
    Dw("DataSources", 6),
    K(CU, "Software\\Microsoft\\ActiveSync\\Partners\\{3F5A2C11-0000-4D2E-9A1B-7C2E5F0A9B31}\\Services"
          "\\Synchronization"),
    Sz("Contacts", "{C6E95A45-5A5F-4E8E-9F79-CD50E8396C1B}"),
    Sz("Calendar", "{A2F3E7B2-9C1A-4C0F-8D9E-5B4C6E7D8F90}"),
    K(CU, "Software\\Microsoft\\Inbox"),
    Dw("MsgCount", 0),
    K(CU, "Software\\Microsoft\\Inbox\\Settings"),
    Dw("SMTPRetry", 3),
    Dw("ShowFolders", 1),
    Dw("EmptyDeletedItems", 0),
    Dw("KeepCopy", 1),
    K(CU, "Software\\Microsoft\\Inbox\\Svc\\SMS"),
    Sz("Name", "テキスト メッセージ"),
    Dw("SMSDeliveryNotify", 0),
    K(CU, "Software\\Microsoft\\Inbox\\Svc\\ActiveSync"),
    Sz("Name", "ActiveSync"),
    Dw("Attachments", 1),
    K(CU, "System\\State\\Appointments"),
    Dw("Count", 0),
    K(CU, "System\\State\\Appointments\\Next"),
    Sz("Subject", "定例会議"),
    Sz("Location", "第2会議室"),
    K(CU, "System\\State\\Messages"),
    Dw("Unread", 0),
    K(CU, "System\\State\\Messages\\totalunread"),
    Dw("Count", 0),
    K(CU, "System\\State\\Messages\\SMS\\Unread"),
    Dw("Count", 0),
    K(CU, "System\\State\\Tasks"),
    Dw("Active", 2),
    Dw("High Priority", 1),
    Dw("Overdue", 0),
    K(LM, "SOFTWARE\\Microsoft\\AddrBook"),
    Dw("FileAs", 1),
    Dw("ShowPhoneticName", 1),
    Sz("Sort", "Yomi"),
    K(LM, "SOFTWARE\\Microsoft\\Calendar"),
    Dw("DefaultView", 1),
    Dw("WeekStart", 0),
    Dw("ReminderTime", 15),
    Sz("ReminderSound", "\\Windows\\Alarm1.wav"),
    K(LM, "SOFTWARE\\Microsoft\\Inbox"),
    Dw("Version", 5),
    K(LM, "SOFTWARE\\Microsoft\\Inbox\\Svc\\SMS"),
    Sz("Dll", "sms_providers.dll"),
    Sz("Name", "SMS"),
    K(LM, "SOFTWARE\\Microsoft\\Notes"),
    Dw("Default Mode", 0),
    Sz("Default Template", "\\My Documents\\テンプレート\\メモ.psw"),
    K(LM, "SOFTWARE\\Microsoft\\Pim"),
    Dw("Version", 0x00050001),
    Bin("Reminders", "01 00 00 00 0f 00 00 00"),
    K(LM, "SOFTWARE\\Microsoft\\Pim\\Categories"),
    Multi("Default", "業務|休日|個人|重要"),
    K(LM, "System\\Inbox"),
    Dw("MaxAttachSize", 102400),
    K(LM, "System\\Inbox\\Transport"),
    Sz("Dll", "mailtrans.dll"),
};

// ---- The two mail applications --------------------------------------------------------------------------
constexpr Row kMail[] = {
    K(CU, "Software\\Talmo\\OmbrelMail"),
    Sz("DataPath", "\\Application Data\\OmbrelPost\\Accounts"),
    Sz("SystemInfoPath", "\\Application Data\\OmbrelPost\\System"),
    Sz("Version", "3.02"),
    Dw("CheckInterval", 30),
    Dw("ReceiveSize", 50),
    Dw("SavePassword", 0),
    K(CU, "Software\\Talmo\\Zimlamail"),
    Sz("Address", "taro@zimla.example.jp"),
    Dw("AutoReceive", 1),
    Dw("InboxCount", 0),
    Sz("Signature", "山田"),
    K(CU, "Software\\Talmo\\Zimlamail\\Settings"),
    Dw("FontSize", 2),
    Dw("Sort", 0),
};

// ---- Java ----------------------------------------------------------------------------------------------
constexpr Row kJava[] = {
    K(CU, "Software\\JBlend"), Sz("AppListPath", "\\Storage\\JBlend\\AppList.dat"),
    Sz("Version", "2.4"),      Dw("HeapSize", 2097152),
    Dw("NetworkConfirm", 1),
};

// ---- Identity of the phone ---------------------------------------------------------------------------
constexpr Row kIdentity[] = {
    K(LM, "Ident"),
    Sz("OrigName", "WindowsMobile"),
    Sz("Desc", "Pocket PC Phone"),
    K(LM, "Software\\Talmo\\Device"),
    Sz("Maker", "TALMO"),
    Dw("Region", 0x0411),
};

// ---- Shell, settings and the Today screen --------------------------------------------------------------
constexpr Row kShell[] = {
    K(CU, "ControlPanel\\Owner"),
    Sz("Name", "山田 太郎"),
    Sz("Company", "株式会社サンプル"),
    Bin("Owner", "00 00 00 00 00 00 00 00"),
    K(CU, "ControlPanel\\Volume"),
    Dw("Volume", 0xFFFFFFFF),
    Dw("Screen", 0),
    Dw("Key", 1),
    K(CU, "ControlPanel\\Keybd"),
    Dw("InitialDelay", 500),
    Dw("RepeatRate", 20),
    K(CU, "ControlPanel\\Desktop"),
    Sz("wallpaper", "\\My Documents\\マイ ピクチャ\\壁紙.jpg"),
    K(CU, "ControlPanel\\Sounds\\RingTone0"),
    Sz("Sound", "\\Application Data\\Sounds\\着信音.wav"),
    Dw("Script", 0),
    K(CU, "ControlPanel\\Clock"),
    Dw("AlarmOn", 0),
    Sz("HomeZone", "Tokyo"),
    K(CU, "ControlPanel\\International"),
    Sz("Locale", "00000411"),
    Sz("sShortDate", "yyyy/MM/dd"),
    Sz("sTime", ":"),
    K(CU, "Software\\Microsoft\\Today"),
    Sz("Skin", "\\Windows\\stwater_240_240.tsk"),
    Dw("Date", 1),
    K(CU, "Software\\Microsoft\\Today\\Items\\Calendar", "TodayItem"),
    Sz("DLL", "\\Windows\\calplug.dll"),
    Dw("Order", 2),
    Dw("Enabled", 1),
    K(CU, "Software\\Microsoft\\Today\\Items\\Tasks", "TodayItem"),
    Sz("DLL", "\\Windows\\taskplug.dll"),
    Dw("Order", 3),
    Dw("Enabled", 1),
    K(CU, "Software\\Microsoft\\Today\\Items\\Owner Info", "TodayItem"),
    Sz("DLL", "\\Windows\\ownerplug.dll"),
    Dw("Order", 1),
    Dw("Enabled", 1),
    K(CU, "Software\\Microsoft\\Internet Explorer\\Main"),
    Sz("Start Page", "http://portal.example.jp/"),
    Dw("Fit To Screen", 1),
    Dw("Show Pictures", 1),
    K(CU, "Software\\Microsoft\\Shell"),
    Dw("ShowTitleBarClock", 1),
    Expand("Favorites", "%windir%\\Favorites"),
    K(CU, "Software\\Microsoft\\Shell\\RAI\\:MSPOUTLOOK"),
    Sz("1", "poutlook.exe"),
    Sz("Class", "Outlook"),
    K(LM, "Software\\Microsoft\\Shell"),
    Sz("StartMenu", "\\Windows\\スタート メニュー"),
    Sz("Startup", "\\Windows\\スタートアップ"),
    NoType("Placeholder", ""),
    K(LM, "Software\\Microsoft\\Shell\\Extensions\\ContextMenus\\Explorer"),
    Sz("{B4B3E9A5-0D59-4E38-89A7-8E8D2A9E6D10}", "Send via Infrared"),
    K(LM, "Software\\Microsoft\\Shell\\AutoHide"),
    Dw("Enabled", 1),
    K(LM, "System\\CurrentControlSet\\Control\\Layouts\\e0010411"),
    Sz("Layout File", "kbd0411.dll"),
    Sz("Layout Text", "日本語"),
};

// ---- Fonts -----------------------------------------------------------------------------------------------
constexpr Row kFonts[] = {
    K(LM, "Software\\Microsoft\\FontLink\\SystemLink"),
    Multi("Tahoma", "\\Windows\\msgothic.ttc,MS UI Gothic"),
    Multi("Courier New", "\\Windows\\msgothic.ttc,MS Gothic"),
    K(LM, "Software\\Microsoft\\FontPath"),
    Sz("FontPath", "\\Windows"),
    K(LM, "System\\GDI\\Fonts"),
    Sz("MS UI Gothic", "\\Windows\\msgothic.ttc"),
    Sz("MS Gothic", "\\Windows\\msgothic.ttc"),
    Sz("MS PGothic", "\\Windows\\msgothic.ttc"),
    Sz("Tahoma", "\\Windows\\tahoma.ttf"),
    Sz("Tahoma Bold", "\\Windows\\tahomabd.ttf"),
    Sz("Courier New", "\\Windows\\cour.ttf"),
    Sz("Segoe Condensed", "\\Windows\\segoeCondensed.ttf"),
    Sz("Wingdings", "\\Windows\\wingding.ttf"),
    K(LM, "System\\GDI\\SysFnt"),
    Sz("Nm", "MS UI Gothic"),
    Dw("Ht", 0xFFFFFFF4),
    Dw("Wt", 400),
    Dw("CS", 128),
    K(LM, "System\\GDI\\Glyphcache"),
    Dw("limit", 8192),
    K(LM, "System\\GDI\\ClearTypeSettings"),
    Dw("OffOnRotation", 1),
    K(LM, "Software\\Microsoft\\Fonts\\Cleartype"),
    Dw("Enable", 1),
};

// ---- A key of HKEY_USERS ---------------------------------------------------------------------------------
constexpr Row kUsers[] = {
    K(US, "Default\\ControlPanel\\International"),
    Sz("Locale", "00000411"),
    K(US, "Default\\Software"),
    Link("SymbolicLinkValue", "\\Registry\\Machine\\Software"),
};

// ---- Built-in drivers: one row per driver, spread into its key --------------------------------------------
struct DriverRow {
    // The last part of the path below "Drivers\BuiltIn". It must be unique, since a second row
    // with the same key would override the values of the first.
    std::string_view key;
    // May repeat: Serial and Serial2 are two instances of one library.
    std::string_view dll;
    std::string_view prefix;
    // On Windows CE prefix and index together name the device, COM and 1 giving "COM1:", so rows
    // that share a prefix need different indexes, as the two COM rows and the two RIL rows have.
    // Drivers with a lower order are loaded earlier.
    unsigned index, order;
    std::string_view iclass; // "" when the driver advertises no interface
};
// UsbFn, MirLoader2 and SDHC belong to the same parent key but stand in kUsbAndCard, because they
// have values for which DriverRow has no column.
constexpr DriverRow kDrivers[] = {
    {"Serial", "serial.dll", "COM", 1, 10, "{CC5195AC-BA49-48a0-BE17-DF6D1B0173DD}"},
    {"Serial2", "serial.dll", "COM", 2, 10, "{CC5195AC-BA49-48a0-BE17-DF6D1B0173DD}"},
    {"IrDA", "irsir.dll", "IRD", 1, 12, ""},
    {"Battery", "battdrvr.dll", "BAT", 1, 0, "{DD176277-CD34-4980-91EE-67DBEF3D8913}"},
    {"Backlight", "backlight.dll", "BKL", 1, 15, "{0007AE3D-413C-4e7e-8786-E2A696E73A6E}"},
    {"Audio", "wavedev.dll", "WAV", 1, 20, "{37168569-61C4-45fd-BD54-9442C7DBA46F}"},
    {"Touch", "touch.dll", "TCH", 1, 25, ""},
    {"Keypad", "keypad.dll", "KEY", 1, 25, ""},
    {"Notify", "nleddrv.dll", "NLE", 1, 40, ""},
    {"Vibrator", "vibrator.dll", "VIB", 1, 41, ""},
    {"Camera", "camera.dll", "CAM", 1, 50, "{CB998A05-122C-4166-846A-933E4D7E3C86}"},
    {"GPS", "gpsid.dll", "GPD", 0, 60, ""},
    {"WLAN", "wlanpower.dll", "WLP", 1, 61, ""},
    {"Bluetooth", "btd.dll", "BTD", 0, 62, ""},
    {"RadioIF", "rilmux.dll", "RIL", 1, 70, ""},
    {"RilDrv", "rildrv.dll", "RIL", 2, 71, ""},
    {"Crypto", "ksecdd.dll", "KSD", 1, 5, ""},
    {"PowerButton", "pwrbtn.dll", "PWR", 1, 45, ""},
    {"Headset", "headset.dll", "HDS", 1, 46, ""},
    {"FlashDisk", "flashdrv.dll", "DSK", 2, 2, "{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"},
    {"DMA", "dma.dll", "DMA", 1, 3, ""},
    {"GPIO", "gpio.dll", "GIO", 1, 4, ""},
    {"I2C", "i2c.dll", "I2C", 1, 4, ""},
    {"SPI", "spi.dll", "SPI", 1, 4, ""},
};

// ---- Classes: file types, COM classes and interfaces ----------------------------------------------------
struct FileTypeRow {
    // With its dot, this is the name of a key directly under HKEY_CLASSES_ROOT.
    std::string_view extension;
    // Names the key that holds description, icon and command. Several extensions may share one,
    // such as .htm and .html with htmlfile. The last row then wins, so rows that share it should
    // give the same description and command.
    std::string_view progId;
    // When empty, the extension gets no "Content Type" value and no entry in the MIME database.
    std::string_view contentType;
    std::string_view description;
    // When empty, as for .lnk and .dll, no Shell\Open\Command key is made for the type.
    std::string_view command;
};
constexpr FileTypeRow kFileTypes[] = {
    {".txt", "txtfile", "text/plain", "テキスト ドキュメント", "pword.exe -opentext %1"},
    {".psw", "pwifile", "application/x-pocketword", "Pocket Word 文書", "pword.exe %1"},
    {".pwt", "pwtfile", "application/x-pocketword", "Pocket Word テンプレート", "pword.exe -template %1"},
    {".doc", "docfile", "application/msword", "Word 文書", "pword.exe %1"},
    {".rtf", "rtffile", "application/rtf", "リッチ テキスト", "pword.exe %1"},
    {".pxl", "pxlfile", "application/x-pocketexcel", "Pocket Excel ブック", "pxl.exe %1"},
    {".xls", "xlsfile", "application/vnd.ms-excel", "Excel ブック", "pxl.exe %1"},
    {".csv", "csvfile", "text/csv", "CSV ファイル", "pxl.exe %1"},
    {".htm", "htmlfile", "text/html", "HTML ドキュメント", "iexplore.exe file:%1"},
    {".html", "htmlfile", "text/html", "HTML ドキュメント", "iexplore.exe file:%1"},
    {".xml", "xmlfile", "text/xml", "XML ドキュメント", "iexplore.exe file:%1"},
    {".url", "InternetShortcut", "", "インターネット ショートカット", "iexplore.exe %1"},
    {".jpg", "jpegfile", "image/jpeg", "JPEG 画像", "pimg.exe %1"},
    {".jpeg", "jpegfile", "image/jpeg", "JPEG 画像", "pimg.exe %1"},
    {".gif", "giffile", "image/gif", "GIF 画像", "pimg.exe %1"},
    {".png", "pngfile", "image/png", "PNG 画像", "pimg.exe %1"},
    {".bmp", "bmpfile", "image/bmp", "ビットマップ画像", "pimg.exe %1"},
    {".mp3", "mp3file", "audio/mpeg", "MP3 オーディオ", "wmplayer.exe %1"},
    {".wma", "wmafile", "audio/x-ms-wma", "Windows Media オーディオ", "wmplayer.exe %1"},
    {".wav", "wavfile", "audio/wav", "サウンド", "wmplayer.exe %1"},
    {".mid", "midfile", "audio/mid", "MIDI シーケンス", "wmplayer.exe %1"},
    {".3gp", "3gpfile", "video/3gpp", "3GP ビデオ", "wmplayer.exe %1"},
    {".wmv", "wmvfile", "video/x-ms-wmv", "Windows Media ビデオ", "wmplayer.exe %1"},
    {".asf", "asffile", "video/x-ms-asf", "Windows Media ファイル", "wmplayer.exe %1"},
    {".jar", "jarfile", "application/java-archive", "Java アプリケーション", "jblend.exe -install %1"},
    {".jad", "jadfile", "text/vnd.sun.j2me.app-descriptor", "Java 記述ファイル", "jblend.exe -install %1"},
    {".cab", "cabfile", "application/vnd.ms-cab-compressed", "CAB ファイル", "wceload.exe %1"},
    {".zip", "zipfile", "application/zip", "圧縮フォルダ", "zip.exe %1"},
    {".pdf", "pdffile", "application/pdf", "PDF 文書", "pdfview.exe %1"},
    {".vcf", "vcffile", "text/x-vcard", "連絡先", "poutlook.exe contacts -vcard %1"},
    {".vcs", "vcsfile", "text/x-vcalendar", "予定", "poutlook.exe calendar -vcal %1"},
    {".eml", "emlfile", "message/rfc822", "電子メール", "tmail.exe -open %1"},
    {".lnk", "lnkfile", "", "ショートカット", ""},
    {".exe", "exefile", "application/octet-stream", "アプリケーション", "%1"},
    {".dll", "dllfile", "application/octet-stream", "アプリケーション拡張", ""},
    {".ttf", "ttffile", "application/x-font-ttf", "TrueType フォント", ""},
    {".tsk", "tskfile", "", "テーマ", "cplmain.cpl,17 %1"},
    {".cpl", "cplfile", "", "コントロール パネル", "ctlpnl.exe %1"},
    {".pwi", "pwifile", "application/x-pocketword", "Pocket Word 文書", "pword.exe %1"},
    {".mky", "mkyfile", "", "メッセージ キー", ""},
};

// AddClasses combines each of these 30 names with each of the 10 in kObjects, which makes 300
// classes and 300 interfaces. A new name adds ten of both. It leaves the identifiers of the others
// alone, since these depend only on their names, but it shifts the method counts of the classes
// after it.
constexpr std::string_view kComponents[] = {
    "Outlook", "Messaging", "Shell",    "Media",  "ConnMgr",   "Java",     "Phone",       "Today",
    "Sync",    "Ink",       "Speech",   "Camera", "Bluetooth", "Browser",  "Office",      "Security",
    "Sms",     "Contacts",  "Calendar", "Tasks",  "Notes",     "Pictures", "Transcriber", "Notification",
    "Wallet",  "Location",  "Voice",    "Help",   "Input",     "Theme",
};
// Joined to the component in two ways: "Outlook" and "Handler" give the class name
// "OutlookHandler" and the ProgID "Outlook.Handler.1".
constexpr std::string_view kObjects[] = {
    "Object",  "Handler", "Provider", "Extension", "Factory",
    "Service", "Control", "Filter",   "Renderer",  "Parser",
};

// A GUID that depends only on a name: the firmware registers the same classes on every phone.
std::string NameGuid(std::string_view name, uint32_t salt) {
    // The salt lets one name have several unrelated identifiers: AddClasses uses 1 for the class
    // and 2 for its interface. Changing a salt, or the mixing below, changes the identifiers on
    // every new image.
    Rng rng(salt);
    // Each character is mixed into the generator's next output and seeds a new generator, so the
    // order of the letters matters too. The unsigned cast makes the result the same whether char
    // is signed or not.
    for (char c : name)
        rng = Rng(rng.Next() ^ static_cast<unsigned char>(c));
    // Two draws of 64 bits fill the 32 hex digits: a supplies the first three groups (8, 4 and 4
    // digits), b the last two (4 and 12).
    uint64_t a = rng.Next(), b = rng.Next();
    // The text is 38 characters long, 32 digits, 4 hyphens and 2 braces, and needs one more for
    // the null.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters pass
// through untouched.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Each driver gets five values, and a sixth, IClass, if it has an interface. That is 24 * 5 + 7 =
// 127 values for the present table.
void AddDrivers(RegistryPlan& plan) {
    for (const DriverRow& d : kDrivers) {
        std::u16string key = u"Drivers\\BuiltIn\\" + U16(d.key);
        plan.Key(LM, key, u"Driver");
        plan.Value(LM, key, Encode(Sz("Dll", d.dll)));
        plan.Value(LM, key, Encode(Sz("Prefix", d.prefix)));
        plan.Value(LM, key, Encode(Dw("Index", d.index)));
        plan.Value(LM, key, Encode(Dw("Order", d.order)));
        plan.Value(LM, key, Encode(Dw("Flags", 0)));
        // A single interface is still a multi-string, so the data ends in two nulls. Rows without
        // one get no value at all rather than an empty list.
        if (!d.iclass.empty()) plan.Value(LM, key, Encode(Multi("IClass", d.iclass)));
    }
}

// First links the file types to their programs, then registers the COM classes. Most keys here are
// never declared, because plan.Value creates every missing key on its path; plan.Key is needed
// only where a key has a class.
void AddClasses(RegistryPlan& plan) {
    for (const FileTypeRow& t : kFileTypes) {
        std::u16string ext = U16(t.extension);
        // The unnamed default value leads from the extension to the progId key, and that key's
        // Shell\Open\Command holds the command line: .txt leads to txtfile and on to pword.exe.
        plan.Value(CR, ext, Encode(Sz("", t.progId)));
        if (!t.contentType.empty()) plan.Value(CR, ext, Encode(Sz("Content Type", t.contentType)));
        std::u16string prog = U16(t.progId);
        plan.Value(CR, prog, Encode(Sz("", t.description)));
        // The icon number is derived from the lengths of the names, which keeps it the same on
        // every image: .txt with txtfile gives 4 * 7 + 7 = 35, so the value ends in ",-35". For a
        // shared progId the last row counts: .htm gives 36 for htmlfile, then .html replaces it
        // with 43.
        plan.Value(CR, prog + u"\\DefaultIcon",
                   Encode(Sz("", "\\Windows\\shellres.dll,-" +
                                     std::to_string(t.extension.size() * 7 + t.progId.size()))));
        if (!t.command.empty()) plan.Value(CR, prog + u"\\Shell\\Open\\Command", Encode(Sz("", t.command)));
        // The way back from a content type to an extension. A type has just one, so the last row
        // with it wins: text/html ends up with .html and application/x-pocketword with .pwi. The
        // slash in the type is no separator here, since only backslashes split a path.
        if (!t.contentType.empty())
            plan.Value(CR, u"MIME\\Database\\Content Type\\" + U16(t.contentType),
                       Encode(Sz("Extension", t.extension)));
    }
    // Lives outside both loops, so the count runs on from one component to the next instead of
    // starting again at 3.
    uint32_t methods = 3;
    for (std::string_view component : kComponents) {
        for (std::string_view object : kObjects) {
            std::string name = std::string(component) + std::string(object);
            std::string clsid = NameGuid(name, 1);
            std::u16string key = u"CLSID\\" + U16(clsid);
            // The ten classes of a component share one library: all those of "ConnMgr" name
            // connmgr.dll.
            std::string dll = Lower(component) + ".dll";
            // Has to be a Key call, since Value has no way to give the key its class "COMClass".
            plan.Key(CR, key, u"COMClass");
            plan.Value(CR, key, Encode(Sz("", name)));
            plan.Value(CR, key + u"\\InprocServer32", Encode(Sz("", dll)));
            plan.Value(CR, key + u"\\InprocServer32", Encode(Sz("ThreadingModel", "Both")));
            plan.Value(CR, key + u"\\ProgID",
                       Encode(Sz("", std::string(component) + "." + std::string(object) + ".1")));
            // The second salt makes this identifier differ from the clsid of the same name.
            std::u16string iface = u"Interface\\" + U16(NameGuid(name, 2));
            plan.Value(CR, iface, Encode(Sz("", "I" + name)));
            plan.Value(CR, iface + u"\\NumMethods", Encode(Sz("", std::to_string(methods))));
            plan.Value(CR, iface + u"\\ProxyStubClsid32",
                       Encode(Sz("", "{00020424-0000-0000-C000-000000000046}")));
            // Steps through all the numbers from 3 to 31 before it repeats: 3, 6, 9 and so on to
            // 30, then 30 % 29 + 3 = 4, later 31 % 29 + 3 = 5, and at last 29 % 29 + 3 = 3 again.
            // The result can't fall below 3, the number of methods in IUnknown.
            methods = methods % 29 + 3;
        }
    }
}

// ---- The user's own keys (vary with the --seed value)
// -----------------------------------------------------------
constexpr std::string_view kTypedUrls[] = {
    "http://news.example.jp/",       "http://tenki.example.jp/tokyo", "http://portal.example.jp/",
    "http://map.example.jp/",        "http://shop.example.jp/sale",   "http://train.example.jp/",
    "http://blog.example.jp/yamada", "http://bank.example.jp/login",
};

// Every draw made here comes from one generator in a fixed sequence, so a draw added or removed in
// the middle changes all later values for the same seed. The choice of accounts and applications
// uses generators of its own and doesn't disturb that sequence. Must run after the tables, since
// some of its values replace theirs.
void AddUser(RegistryPlan& plan, uint64_t seed) {
    Rng rng = Rng(seed).Fork("registry user");
    std::u16string typed = u"Software\\Microsoft\\Internet Explorer\\TypedURLs";
    unsigned urls = static_cast<unsigned>(rng.Range(2, std::size(kTypedUrls)));
    // Steps through the addresses by 3, starting at a place set by the seed: seed 5 takes entries
    // 5, 0 and 3. As 3 and the table size 8 have no common factor, no address comes twice within
    // eight steps. With a table size divisible by 3 the list would start to repeat itself early.
    // The value names count from url1.
    for (unsigned i = 0; i < urls; ++i)
        plan.Value(
            CU, typed,
            Encode(Sz("url" + std::to_string(i + 1), kTypedUrls[(i * 3 + seed) % std::size(kTypedUrls)])));

    std::u16string state = u"System\\State\\Messages\\totalunread";
    // Drawn once and stored in two places, so that both keys show the same number. Both values
    // replace the zeros that kPim put there.
    unsigned unread = static_cast<unsigned>(rng.Range(0, 12));
    plan.Value(CU, state, Encode(Dw("Count", unread)));
    plan.Value(CU, u"System\\State\\Messages", Encode(Dw("Unread", unread)));

    // Uses the same seed as the rest of the image, so the accounts here match those that any other
    // caller gets for that seed.
    auto accounts = ChooseMailAccounts(seed);
    std::u16string mail = u"Software\\Talmo\\OmbrelMail";
    // front() needs a list that isn't empty; ChooseMailAccounts draws its count from 1 upwards. As
    // accounts are taken from the top of the table, this is its first row.
    plan.Value(CU, mail, Encode(Sz("LastAccount", U8(accounts.front()->folder))));
    for (const MailAccount* a : accounts) {
        std::u16string key = mail + u"\\Accounts\\" + std::u16string(a->folder);
        plan.Value(CU, key, Encode(Sz("Name", U8(a->name))));
        plan.Value(CU, key, Encode(Sz("Address", U8(a->address))));
        plan.Value(CU, key, Encode(Sz("Server", U8(a->server))));
        plan.Value(CU, key, Encode(Dw("Port", 110)));
        // Replaces the first label of the receiving server: pop.a.b becomes smtp.a.b. For a name
        // without a dot, find returns npos, adding 1 wraps to 0, and the whole name is kept behind
        // "smtp.".
        plan.Value(CU, key,
                   Encode(Sz("SmtpServer", "smtp." + U8(a->server).substr(U8(a->server).find('.') + 1))));
        plan.Value(CU, key, Encode(Dw("SmtpPort", 587)));
        // Draws once per account, so the number of accounts also affects the values drawn after
        // this loop.
        plan.Value(CU, key, Encode(Dw("LeaveOnServer", static_cast<uint32_t>(rng.Range(0, 1)))));
    }

    // Only a starting point that no application gets as its own date: the loop moves it forward
    // before each use.
    FILETIME installed = FileTimeFromUtc(2007, 2, 1, 10, 0, 0);
    for (const JavaApp* app : ChooseJavaApps(seed)) {
        std::u16string key = u"Software\\JBlend\\Apps\\" + std::u16string(app->folder);
        plan.Value(CU, key, Encode(Sz("Title", U8(app->title))));
        // Spells out the value of kJavaRoot as narrow text, so a change to that constant has to be
        // made here as well. For folder 0002 the result is
        // "\Storage\JBlend\Apps\0002\norikae.jar".
        plan.Value(CU, key,
                   Encode(Sz("Jar", "\\Storage\\JBlend\\Apps\\" + U8(app->folder) + "\\" + U8(app->jarName) +
                                        ".jar")));
        plan.Value(CU, key, Encode(Sz("Vendor", U8(app->vendor))));
        // Adds from one second up to 30 days; a FILETIME counts units of 100 nanoseconds, of which
        // a second has 10,000,000. Because the time is carried over, each application is installed
        // later than the one before it.
        installed = FileTimeFromValue(FileTimeValue(installed) + rng.Range(1, 30 * 86400) * 10000000ull);
        plan.Value(CU, key, Encode(Bin("InstallDate", FileTimeHex(installed))));
        plan.Value(CU, key, Encode(Dw("NetworkAccess", static_cast<uint32_t>(rng.Range(0, 2)))));
    }

    std::u16string mru = u"Software\\Microsoft\\Shell\\MRU";
    constexpr std::string_view kRecent[] = {"\\My Documents\\メモ.txt", "\\My Documents\\議事録.psw",
                                            "\\My Documents\\家計簿.pxl",
                                            "\\My Documents\\Personal\\家族の予定.txt"};
    std::string order;
    for (size_t i = 0; i < std::size(kRecent); ++i) {
        // The draw is made for every row, taken or not, so the later rows always use the same
        // place in the sequence.
        if (!rng.Chance(70)) continue;
        // The letter follows the number of entries taken so far, not the row, so there are no
        // gaps: if only the first and third rows are taken, they become "a" and "b" and the list
        // reads "ab".
        std::string name(1, static_cast<char>('a' + order.size()));
        plan.Value(CU, mru, Encode(Sz(name, kRecent[i])));
        order += name;
    }
    // Written even if no row was taken; the list is then an empty string.
    plan.Value(CU, mru, Encode(Sz("MRUList", order)));
}

} // namespace

// Collects the whole registry in memory and writes it at the end. The order of the steps matters
// in two ways: a later value replaces an earlier one of the same key and name, and keys are listed
// in the order in which they were first named.
void FillRegistry(const Model& model, uint64_t seed, FillReport& report) {
    RegistryPlan plan;
    Apply(plan, kPower);
    Apply(plan, kBacklight);
    Apply(plan, kHardware);
    // Creates "Drivers\BuiltIn" with its first three drivers; AddDrivers later adds its own behind
    // them under the same key.
    Apply(plan, kUsbAndCard);
    Apply(plan, kRadio);
    // An adapter appears three times in this table: its own key has a Linkage "Route" that names
    // the instance, the instance has a key, and "Bind" under Tcpip lists it. A new adapter needs
    // all three.
    Apply(plan, kNetwork);
    // The unread counts in this table are zeros that AddUser replaces later.
    Apply(plan, kPim);
    // DataPath and SystemInfoPath repeat kOmbrelDataPath and kOmbrelSystemPath from the profile as
    // narrow text, so they must be changed together.
    Apply(plan, kMail);
    Apply(plan, kJava);
    Apply(plan, kIdentity);
    // An owned string, since the maker's name is joined to it below.
    std::string code(model.code);
    // The tables are constants and can't hold what depends on the model, so these three values are
    // added by hand. Two of them join keys that kIdentity has already made; "Platform" is created
    // here.
    plan.Value(LM, u"Ident", Encode(Sz("Name", code)));
    plan.Value(LM, u"Platform", Encode(Sz("Name", std::string(kMaker) + " " + code)));
    plan.Value(LM, u"Software\\Talmo\\Device", Encode(Sz("Model", code)));
    Apply(plan, kShell);
    Apply(plan, kFonts);
    Apply(plan, kUsers);
    AddDrivers(plan);
    AddClasses(plan);
    // Comes after kPim, whose unread counts it replaces, and after kMail, kJava and kShell, whose
    // keys it adds to.
    AddUser(plan, seed);
    // The first step that touches the phone. A failure throws from here and leaves the keys and
    // values written so far in the image.
    plan.Write(report);
}

} // namespace devsim
