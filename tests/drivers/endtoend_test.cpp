// End to end on a devsim phone: a backup, then changes to files, keys, values and records in every
// category and outside them, then the verification and the restore. Afterwards the phone holds what was
// backed up, apart from what a restore never carries or wipes, what it keeps of the device (the touch
// calibration, the adapters' display names, the spared registry keys), what it sets for the job (the
// radio and wireless-LAN values as the job's flags give them), and what it installs for the post-restore
// program.
#include "tests/drivers/phone.h"

#include "platform/databases.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace drivertest;

namespace {

using Keys = std::map<std::u16string, PhoneState::Key>;

const std::u16string kHklm = u"hkey_local_machine";

std::u16string Folded(const std::u16string& path) {
    return sim::Fold(path);
}
using vt::test::AtOrBelow;
using vt::test::Dword;
using vt::test::LeafName;
using vt::test::ParentPath;
using vt::test::Sz;

// ---- Which paths, keys and volumes a category covers -----------------------------------------------------

// The file trees and files of each category; the Orvane mail folders as the phone's registry names them.
struct FileScope {
    DWORD mask = 0;
    std::vector<std::pair<std::u16string, bool>> rows; // folded path, single file

    bool Contains(const std::u16string& path) const {
        if (mask == 0) return true;
        for (const auto& [row, single] : rows)
            if (path == row || (!single && AtOrBelow(path, row))) return true;
        return false;
    }
};

FileScope FileScopeOf(DWORD mask) {
    FileScope scope{mask, {}};
    auto mail = [](const char16_t* name) {
        auto v = sim::registry::GetValue(u"HKCU\\Software\\Talmo\\OmbrelMail", name);
        std::u16string text;
        for (size_t i = 0; v && i + 1 < v->data.size(); i += 2)
            if (char16_t c = (char16_t)(v->data[i] | v->data[i + 1] << 8)) text += c;
        return text;
    };
    const std::vector<std::pair<std::u16string, bool>> groups[6] = {
        {{u"\\My Documents", false}},
        {{u"\\pim.vol", true},
         {u"\\Windows\\Messaging", false},
         {u"\\Windows\\ActiveSync", false},
         {u"\\Windows\\System\\default.mky", true},
         {u"\\Windows\\System\\System.mky", true}},
        {{mail(u"DataPath"), false}, {mail(u"SystemInfoPath"), false}},
        {{u"\\Application Data\\zimlamail", false}},
        {{u"\\Storage", false}},
        {{u"\\Windows\\ATOKSTAT.DAT", true}},
    };
    for (int k = 0; k < 6; k++)
        if (mask & (1u << k))
            for (const auto& [path, single] : groups[k])
                scope.rows.push_back({Folded(path), single});
    return scope;
}

// The listed registry keys of one category, as folded full paths.
std::vector<std::u16string> CategoryKeyPaths(DWORD mask) {
    std::vector<std::u16string> paths;
    for (DWORD i = 0; i < CategoryKeyCount; i++) {
        const CategoryKey& key = CategoryKeys[i];
        if (!(mask & key.category)) continue;
        const std::u16string root =
            key.root == HKEY_CURRENT_USER ? u"HKEY_CURRENT_USER" : u"HKEY_LOCAL_MACHINE";
        paths.push_back(Folded(root + u"\\" + key.path));
    }
    return paths;
}

// Keys a restore of all data cannot delete: the two spared subtrees, the System and second-level State
// keys, and their parents. They stay where they were among their siblings, so the comparison of subkey
// order leaves them out.
bool KeptInPlace(const Keys& keys, const std::u16string& path) {
    if (path == kHklm + u"\\drivers\\active" || path == kHklm + u"\\system\\currentcontrolset") return true;
    if (!AtOrBelow(path, kHklm) || path == kHklm) return false;
    const std::u16string below = path.substr(kHklm.size() + 1);
    const size_t depth = std::count(below.begin(), below.end(), u'\\') + 1;
    if (depth == 1) {
        if (below == u"system" || below == u"drivers") return true;
        auto it = keys.find(path);
        return it != keys.end() &&
               std::count(it->second.children.begin(), it->second.children.end(), u"state");
    }
    return depth == 2 && LeafName(path) == u"state";
}

void ForgetPlaceOfKeptKeys(Keys& keys, const Keys& reference) {
    for (auto& [path, key] : keys)
        std::erase_if(key.children, [&](const std::u16string& child) {
            return KeptInPlace(reference, path + u"\\" + child);
        });
}

void CopySubtree(Keys& to, const Keys& from, const std::u16string& top) {
    std::erase_if(to, [&](const auto& entry) { return AtOrBelow(entry.first, top); });
    for (const auto& [path, key] : from)
        if (AtOrBelow(path, top)) to[path] = key;
}

void SetValue(Keys& keys, const std::u16string& keyPath, const std::u16string& name, DWORD type,
              const std::vector<uint8_t>& data, bool newest = false) {
    auto it = keys.find(Folded(keyPath));
    if (it == keys.end()) return;
    auto& values = it->second.values;
    auto at = std::find_if(values.begin(), values.end(), [&](const std::string& v) {
        return Folded(sim::FromUtf8(v)).starts_with(Folded(name) + u" ");
    });
    const std::string line = ValueLine(name, type, data);
    if (at != values.end() && !newest)
        *at = line;
    else
        values.insert(values.begin(), line);
}

void DeleteValue(Keys& keys, const std::u16string& keyPath, const std::u16string& name) {
    auto it = keys.find(Folded(keyPath));
    if (it == keys.end()) return;
    std::erase_if(it->second.values, [&](const std::string& v) {
        return Folded(sim::FromUtf8(v)).starts_with(Folded(name) + u" ");
    });
}

std::vector<uint8_t> ValueData(const Keys& keys, const std::u16string& keyPath, const std::u16string& name,
                               DWORD* type) {
    auto it = keys.find(Folded(keyPath));
    if (it == keys.end()) return {};
    for (const std::string& v : it->second.values) {
        const std::u16string line = sim::FromUtf8(v);
        if (!Folded(line).starts_with(Folded(name) + u" ")) continue;
        const size_t t = v.find(' ', sim::ToUtf8(name).size());
        const size_t h = v.find(' ', t + 1);
        *type = (DWORD)std::stoul(v.substr(t + 1, h - t - 1));
        std::vector<uint8_t> data;
        for (size_t i = h + 1; i + 1 < v.size(); i += 2)
            data.push_back((uint8_t)std::stoul(v.substr(i, 2), nullptr, 16));
        return data;
    }
    return {};
}

// ---- The changes made after the backup -----------------------------------------------------------------

HANDLE OpenDatabase(const std::u16string& volume, const std::u16string& name, CEGUID* guid) {
    CREATE_INVALIDGUID(guid);
    if (!CeMountDBVol(guid, volume.c_str(), OPEN_EXISTING)) return INVALID_HANDLE_VALUE;
    CEOID oid = 0;
    return CeOpenDatabaseEx(guid, &oid, name.c_str(), 0, 0, nullptr);
}

// Deletes the first record, changes the second and adds one, in the first database of the volume that
// has two records.
void ChangeRecords(const std::u16string& volume) {
    auto databases = sim::databases::ListDatabases(volume);
    ASSERT_TRUE(databases) << sim::ToUtf8(volume);
    std::u16string name;
    std::optional<std::vector<sim::databases::Record>> records;
    for (const auto& database : *databases) {
        records = sim::databases::ListRecords(volume, database.name);
        name = database.name;
        if (records && records->size() >= 2) break;
    }
    ASSERT_TRUE(records && records->size() >= 2) << sim::ToUtf8(volume);
    CEGUID guid;
    HANDLE db = OpenDatabase(volume, name, &guid);
    ASSERT_NE(db, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CeDeleteRecord(db, (*records)[0].oid));
    CEPROPVAL value;
    memset(&value, 0, sizeof value);
    value.propid = PropIDFromType(0x7F01, CEVT_UI4);
    value.val.ulVal = 4711;
    EXPECT_NE(CeWriteRecordProps(db, (*records)[1].oid, 1, &value), 0u);
    EXPECT_NE(CeWriteRecordProps(db, 0, 1, &value), 0u);
    CloseHandle(db);
    CeUnmountDBVol(&guid);
}

void ChangePhone() {
    // Files: in every category and outside them.
    ASSERT_TRUE(SetFileAttributesW(u"\\My Documents\\Personal\\大切なメモ.txt", FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileW(u"\\My Documents\\Personal\\大切なメモ.txt"));
    PutPhoneFile(u"\\My Documents\\新しいメモ.txt", "new");
    PutPhoneFile(u"\\My Documents\\メモ.txt", "changed");
    ASSERT_TRUE(RemoveDirectoryW(u"\\My Documents\\Business"));
    PutPhoneFile(u"\\Windows\\System\\default.mky", "changed keys");
    PutPhoneFile(u"\\Windows\\ActiveSync\\Partners\\P1\\partner.dat", "changed partner");
    PutPhoneFile(u"\\Application Data\\OmbrelPost\\Accounts\\Account01\\受信箱\\1000.eml", "changed mail");
    PutPhoneFile(u"\\Application Data\\zimlamail\\inbox\\2000.zml", "new short mail");
    ASSERT_TRUE(DeleteFileW(u"\\Storage\\JBlend\\AppList.dat"));
    PutPhoneFile(u"\\Windows\\ATOKSTAT.DAT", "changed dictionary");
    PutPhoneFile(u"\\Temp\\install.log", "changed outside the categories");
    ASSERT_TRUE(DeleteFileW(u"\\Temp\\~tmp0001.tmp"));

    // Registry.
    namespace reg = sim::registry;
    ASSERT_TRUE(reg::SetString(u"HKCU\\Software\\Microsoft\\Inbox", u"Added", u"after the backup"));
    ASSERT_TRUE(reg::SetDword(u"HKLM\\SOFTWARE\\Microsoft\\Pim", u"Changed", 99));
    ASSERT_TRUE(reg::DeleteTree(u"HKCU\\System\\State\\Tasks"));
    ASSERT_TRUE(reg::CreateKey(u"HKCU\\Software\\Talmo\\OmbrelMail\\Added"));
    ASSERT_TRUE(reg::SetDword(u"HKCU\\Software\\Talmo\\Zimlamail", u"Changed", 7));
    ASSERT_TRUE(reg::SetString(u"HKCU\\Software\\JBlend", u"Added", u"java"));
    ASSERT_TRUE(reg::SetString(u"HKCU\\Software\\Scratch", u"Outside", u"no category"));
    ASSERT_TRUE(reg::SetDword(u"HKLM\\HARDWARE\\DEVICEMAP\\TOUCH", u"MaxCalError", 9));

    // Records: the mail volume (PIM) and a system volume (all data only), and one more contact in the
    // PIM volume, which comes back as a file.
    ChangeRecords(u"\\cemail.vol");
    ChangeRecords(u"\\mxip_notify.vol");
    auto pim = sim::databases::ListDatabases(u"\\pim.vol");
    ASSERT_TRUE(pim && !pim->empty());
    ASSERT_TRUE(sim::databases::AddRecord(u"\\pim.vol", pim->front().name,
                                          {sim::databases::Property::Text(0x4001, u"新しい連絡先")}));
}

// ---- What the phone must hold after the restore --------------------------------------------------------

PhoneState Expected(const PhoneState& backedUp, const PhoneState& changed, DWORD mask) {
    PhoneState expected;
    const bool pim = mask == 0 || (mask & CATEGORY_PIM);

    // Files: the backed-up ones in the categories, the phone's elsewhere. The database volumes are files
    // the system holds open: no file section carries them (their databases are compared below), apart
    // from the PIM volume, which comes back through its side file.
    const FileScope scope = FileScopeOf(mask);
    std::vector<std::u16string> volumes;
    for (const auto& [volume, dump] : changed.volumes)
        if (volume != u"\\pim.vol") volumes.push_back(Folded(volume));
    auto isVolume = [&](const std::u16string& path) {
        return std::find(volumes.begin(), volumes.end(), path) != volumes.end();
    };
    for (const auto& [path, line] : changed.files)
        if (!scope.Contains(path) && !isVolume(path)) expected.files[path] = line;
    for (const auto& [path, line] : backedUp.files)
        if (scope.Contains(path) && !isVolume(path)) expected.files[path] = line;
    // A folder a category names is only emptied.
    for (const auto& [row, single] : scope.rows)
        if (!single && changed.files.count(row)) expected.files[row] = "dir";
    if (pim) {
        // The displaced PIM volume and synchronisation counter, hidden until the post-restore program
        // deletes them.
        auto parked = [&](const std::u16string& from, const std::u16string& to) {
            std::string line = changed.files.at(Folded(from));
            line.replace(0, line.find(" size"), "attributes 22");
            expected.files[Folded(to)] = line;
        };
        parked(u"\\pim.vol", u"\\Temp\\bk1");
        parked(u"\\Windows\\ActiveSync\\GCounterFile.mmf", u"\\Temp\\bk2");
    }

    // Registry.
    if (mask == 0) {
        expected.keys = backedUp.keys;
        // Never carried: rebuilt at every boot. Spared by the wipe: the device's own.
        CopySubtree(expected.keys, changed.keys, kHklm + u"\\drivers\\active");
        CopySubtree(expected.keys, changed.keys, kHklm + u"\\system\\currentcontrolset");
        // The job's preparation found the radio on and the wireless LAN off.
        SetValue(expected.keys, u"HKEY_CURRENT_USER\\Software\\Talmo\\RovPhoneLib", u"RsSuspendRadio",
                 REG_DWORD, Dword(0));
        SetValue(expected.keys, u"HKEY_CURRENT_USER\\ControlPanel\\Utility", u"WLanPower", REG_DWORD,
                 Dword(0));
    } else {
        expected.keys = changed.keys;
        for (const std::u16string& key : CategoryKeyPaths(mask)) {
            CopySubtree(expected.keys, backedUp.keys, key);
            auto& siblings = expected.keys[ParentPath(key)].children;
            std::erase(siblings, LeafName(key));
            // A restored key is the newest of its siblings.
            if (backedUp.keys.count(key)) siblings.insert(siblings.begin(), LeafName(key));
        }
    }
    // The device keeps its touch calibration (written back as text) and gets the adapters' plain names.
    DWORD type = 0;
    const auto calibration =
        ValueData(changed.keys, u"HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", &type);
    SetValue(expected.keys, u"HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH", u"CalibrationData", REG_SZ,
             calibration);
    const std::pair<const char16_t*, const char16_t*> adapters[] = {
        {u"NE20001", u"NE2000 互換イーサネット ドライバ"},
        {u"NE2000", u"NE2000 互換イーサネット ドライバ"},
        {u"PPTP1", u"PPTP NDISWAN ミニポート"},
        {u"PPTP", u"PPTP NDISWAN ミニポート"},
        {u"L2TP1", u"L2TP NDISWAN ミニポート"},
        {u"L2TP", u"L2TP NDISWAN ミニポート"},
        {u"AsyncMac1", u"AsyncMac NDISWAN ミニポート"},
        {u"AsyncMac", u"AsyncMac NDISWAN ミニポート"},
    };
    for (const auto& [key, name] : adapters)
        SetValue(expected.keys, std::u16string(u"HKEY_LOCAL_MACHINE\\Comm\\") + key, u"DisplayName", REG_SZ,
                 Sz(name));
    // Automatic suspension off until the post-restore program puts the saved timeouts back.
    const std::u16string timeouts =
        u"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Power\\Timeouts";
    for (const char16_t* name : {u"ACSuspendTimeout", u"BattSuspendTimeout"}) {
        const auto saved = ValueData(changed.keys, timeouts, name, &type);
        SetValue(expected.keys, timeouts, std::u16string(name) + u"_bak", REG_DWORD, saved, true);
        SetValue(expected.keys, timeouts, name, REG_DWORD, Dword(0));
    }
    // The mirror loader initialises itself again at the next boot.
    DeleteValue(expected.keys, u"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\MirLoader2", u"Inited");

    // Databases: every classic volume in a restore of all data, the mail volume with PIM; never the
    // system volume of the shell nor the other newer volume. The PIM volume is its restored file.
    expected.volumes = changed.volumes;
    for (const auto& [volume, dump] : backedUp.volumes) {
        const bool carried =
            mask == 0 ? volume != u"\\mxip_system.vol" && volume != u"\\Documents and Settings\\default.vol"
                      : pim && (volume == u"\\cemail.vol" || volume == u"\\pim.vol");
        if (carried) expected.volumes[volume] = dump;
    }
    return expected;
}

class EndToEndTest : public PhoneTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(EndToEndTest, RestoreBringsBackWhatWasBackedUp) {
    const DWORD mask = GetParam();
    const bool pim = mask == 0 || (mask & CATEGORY_PIM);
    UsePhone();
    MakeBackup(mask);
    const PhoneState backedUp = Capture();

    ChangePhone();
    ASSERT_FALSE(HasFatalFailure());
    const PhoneState changed = Capture();
    // The clock stands before the backup's creation.
    SYSTEMTIME early = job->header.createdAt;
    early.wYear -= 1;
    ASSERT_TRUE(SetLocalTime(&early));

    const std::string beforeVerification = Snapshot();
    job->flags = 0;
    ASSERT_TRUE(VerifyWorker(job.get())) << std::hex << job->flags;
    EXPECT_EQ(job->flags, JF_SIZE_ONLY);
    EXPECT_EQ(SnapshotChanges(beforeVerification, Snapshot()), "") << "the verification changed the phone";

    EXPECT_EQ(DebugText().find(u"[post]"), std::u16string::npos) << "the verification told the shell";

    const std::u16string heading = u"復元できないファイルがありました。\n";
    memcpy(job->warningText, heading.c_str(), (heading.size() + 1) * sizeof(char16_t));
    ASSERT_TRUE(RestoreWorker(job.get())) << std::hex << job->flags;
    EXPECT_EQ(job->flags, JF_WIPE | JF_KEEP_GOING)
        << std::hex << job->flags << " " << sim::ToUtf8(job->warningText);
    // The shell rereads its settings.
    EXPECT_NE(DebugText().find(u"[post] DesktopExplorerWindow 0x001A 0x0 0x0\n"), std::u16string::npos);
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME nowTime, createdTime;
    SystemTimeToFileTime(&now, &nowTime);
    SystemTimeToFileTime(&job->header.createdAt, &createdTime);
    if (mask == 0)
        EXPECT_GE(CompareFileTime(&nowTime, &createdTime), 0) << "the clock was left before the backup";
    else
        EXPECT_EQ(now.wYear, early.wYear) << "a restore of one category set the clock";

    Reboot();
    PhoneState restored = Capture();

    // What the restore installed for the post-restore program, the card's files byte for byte.
    const std::u16string program = kCard + u"\\Program Files\\Vantrell2\\";
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\dovrik2.exe"), ReadPhoneFile(program + u"dovrik2.exe"));
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\スタートアップ\\dovrik2.lnk"),
              pim ? "23#\\Windows\\dovrik2.exe -O" : "23#\\Windows\\dovrik2.exe -N");
    EXPECT_EQ(ReadPhoneFile(u"\\Windows\\Stelvan.dll"),
              pim ? ReadPhoneFile(program + u"Stelvan2.dll") : "<missing>");
    for (const char16_t* installed :
         {u"\\Windows\\dovrik2.exe", u"\\Windows\\スタートアップ\\dovrik2.lnk", u"\\Windows\\Stelvan.dll"})
        restored.files.erase(Folded(installed));
    if (pim) {
        EXPECT_EQ(Attributes(u"\\Temp\\bk1"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_FALSE(Exists(u"\\pim.vol2"));
        EXPECT_FALSE(Exists(u"\\pim.vol3"));
    } else {
        EXPECT_EQ(restored.files.at(u"\\pim.vol"), changed.files.at(u"\\pim.vol")) << "PIM volume touched";
    }

    // The files of the database volumes are compared through their databases.
    for (const auto& [volume, dump] : changed.volumes)
        if (volume != u"\\pim.vol") restored.files.erase(Folded(volume));
    PhoneState expected = Expected(backedUp, changed, mask);
    EXPECT_NE(Differences(expected, changed), "") << "the changes do not reach what this restore brings back";
    if (mask == 0) {
        ForgetPlaceOfKeptKeys(expected.keys, changed.keys);
        ForgetPlaceOfKeptKeys(restored.keys, changed.keys);
    }
    EXPECT_EQ(Differences(expected, restored), "");
}

INSTANTIATE_TEST_SUITE_P(AllDataAndEachCategory, EndToEndTest,
                         ::testing::Values(0u, CATEGORY_MY_DOCUMENTS, CATEGORY_PIM, CATEGORY_ORVANE_MAIL,
                                           CATEGORY_JIMURA_MAIL, CATEGORY_JAVA_APPS,
                                           CATEGORY_ATOK_DICTIONARY),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("AllData")
                                                    : "Category" + std::to_string(info.param);
                         });

} // namespace
