// The database volumes of a new image.
//
// The classic volumes hold what the phone's applications keep in databases: the message store in
// "\cemail.vol" (one synchronisation database per mail account, so phones differ in their databases),
// the system's settings in the "\mxip_*.vol" volumes, the short-message application's volume in its own
// folder, and one volume without a file. "\pim.vol" and "\Documents and Settings\default.vol" are of the
// newer kind: sort orders of several keys, streams and record identifiers. The file system process
// mounts them all at boot (device.json "mountedVolumes", "memoryVolumes") and holds their files open.
#include "tools/devsim/devsim.h"

#include "platform/databases.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace devsim {

namespace {

using sim::databases::DatabaseDefinition;
using sim::databases::Property;
using sim::databases::SortOrder;
using Records = std::vector<std::vector<Property>>;

// ---- The volumes --------------------------------------------------------------------------------------

constexpr std::u16string_view kMailVolume = u"\\cemail.vol";
// These names are used unchanged for creating a volume, for addressing its databases and for the
// lists in device.json, so each is spelled in one place.
constexpr std::u16string_view kInitVolume = u"\\mxip_initdb.vol";
constexpr std::u16string_view kSystemVolume = u"\\mxip_system.vol";
constexpr std::u16string_view kNotifyVolume = u"\\mxip_notify.vol";
constexpr std::u16string_view kLangVolume = u"\\mxip_lang.vol";
constexpr std::u16string_view kPimVolume = u"\\pim.vol";
constexpr std::u16string_view kDefaultVolume = u"\\Documents and Settings\\default.vol";
// The short-message application keeps its own volume beside its files.
constexpr std::u16string_view kZimlaVolume = u"\\Application Data\\zimlamail\\zimlamail.vol";
// The radio stack's state lives in memory only: a mounted volume without a file.
constexpr std::u16string_view kRuntimeVolume = u"\\mxip_runtime.vol";

// In the order the file system process mounts them.
constexpr std::array<std::u16string_view, 8> kFileVolumes = {kPimVolume,     kMailVolume, kSystemVolume,
                                                             kNotifyVolume,  kInitVolume, kLangVolume,
                                                             kDefaultVolume, kZimlaVolume};
// No file is created for this one. It is named under "memoryVolumes" in device.json, and
// FillRuntime can use it only after the boot that follows.
constexpr std::array<std::u16string_view, 1> kMemoryVolumes = {kRuntimeVolume};

// ---- Builders -----------------------------------------------------------------------------------------

struct Filler {
    // The caller's own report, held by reference; it has to outlive the Filler.
    FillReport& report;

    // Creates one database and then adds its records in a single call. Any failure is thrown and
    // ends the whole fill; CommandNew catches it and removes the image. The counts go up only
    // after both steps have succeeded, so they tell what is really there.
    void Database(std::u16string_view volume, const std::u16string& name, DWORD type,
                  std::vector<SortOrder> sorts, const Records& records, DWORD flags = 0) {
        std::string error;
        DatabaseDefinition definition{name, type, std::move(sorts), flags};
        if (!sim::databases::CreateDatabase(volume, definition, &error)) throw std::runtime_error(error);
        // An empty list still leaves an empty database behind, as for the outbox and the
        // notification queue.
        if (!records.empty() && !sim::databases::AddRecords(volume, name, records, &error))
            throw std::runtime_error(error);
        report.databases++;
        report.records += records.size();
    }
};

// A classic sort order: one key.
SortOrder By(WORD id, WORD type, DWORD flags = 0) {
    // `type` has to be the one the records use for the same property: By(3, CEVT_FILETIME) goes
    // with Property::Time(3, ...). The flags belong to the key, for example descending or without
    // regard to case; the order as a whole gets 0.
    return SortOrder{{{PropIDFromType(id, type), flags}}, 0};
}

// Built by hand as a property whose content lies in `bytes`. FillPim gives such a stream to some
// of the contacts.
Property Stream(WORD id, std::vector<uint8_t> bytes) {
    Property p;
    p.propid = PropIDFromType(id, CEVT_STREAM);
    p.bytes = std::move(bytes);
    return p;
}

// The identifier travels in `number`, under a type that marks it as a reference to a record and
// not as a plain integer.
Property RecordId(WORD id, uint32_t oid) {
    Property p;
    p.propid = PropIDFromType(id, CEVT_RECID);
    p.number = oid;
    return p;
}

// The string of bytes is copied by its iterators, giving two vector elements for each UTF-16 unit.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
    const std::string bytes = Utf16LeBytes(text);
    return {bytes.begin(), bytes.end()};
}

// Takes one draw per byte and keeps its low eight bits. The length therefore decides how far the
// generator moves on, and with it all later values from the same generator.
std::vector<uint8_t> RandomBytes(Rng& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng.Next());
    return out;
}

// A time in the half year the phone has been in use.
FILETIME TimeInUse(Rng& rng) {
    // Times are counted in units of 100 nanoseconds, so 180 days are 180 * 24 * 3600 * 10000000 =
    // 155520000000000 units.
    const uint64_t start = FileTimeValue(FileTimeFromUtc(2007, 1, 10, 0, 0, 0));
    const uint64_t span = 180ull * 24 * 3600 * 10000000ull;
    // Dividing and multiplying again drops the part of a second: an offset of 25000000 becomes
    // 20000000, two seconds. The results run from the start of 10 January 2007 to 23:59:59 on 8
    // July.
    return FileTimeFromValue(start + rng.Range(0, span - 1) / 10000000ull * 10000000ull);
}

// Range includes both its ends, hence N - 1. The array needs at least one element, as with none
// the upper end would wrap round to a huge index. The view returned points at a string literal and
// stays valid after the array is gone.
template <size_t N> std::u16string_view Pick(Rng& rng, const std::array<std::u16string_view, N>& from) {
    return from[rng.Range(0, N - 1)];
}

// Plain decimal digits without padding. Callers that need a fixed width choose a range in which
// all numbers have the same number of digits.
std::u16string Num(uint64_t v) {
    return U16(std::to_string(v));
}

// Every name has one space between family name and given name. FillPim splits contacts there, so a
// name added here needs it too.
constexpr std::array<std::u16string_view, 8> kPeople = {u"山田 太郎", u"佐藤 花子",  u"鈴木 一郎",
                                                        u"高橋 美咲", u"田中 健",    u"伊藤 由美",
                                                        u"渡辺 翔太", u"中村 さくら"};
// The list serves twice: senders and contacts are picked from it at random, and the first three
// are also the addresses of the up to three mail accounts.
constexpr std::array<std::u16string_view, 8> kAddresses = {
    u"taro.yamada@example.jp", u"hanako@example.ne.jp",     u"ichiro.suzuki@example.co.jp",
    u"misaki.t@example.jp",    u"ken.tanaka@example.ne.jp", u"yumi-ito@example.jp",
    u"shota.w@example.co.jp",  u"sakura.n@example.jp"};
constexpr std::array<std::u16string_view, 10> kSubjects = {u"明日の打ち合わせについて",
                                                           u"Re: 資料の件",
                                                           u"写真を送ります",
                                                           u"お疲れさまです",
                                                           u"週末の予定",
                                                           u"【重要】パスワード変更",
                                                           u"会議室の予約",
                                                           u"Fw: 新製品のご案内",
                                                           u"ありがとうございました",
                                                           u"Meeting at 10:00"};
// Each message also stores the first 12 UTF-16 units as its preview. A shorter body goes in whole,
// such as the fourth one with its 7 units.
constexpr std::array<std::u16string_view, 6> kBodies = {
    u"いつもお世話になっております。\r\n明日の件、よろしくお願いします。",
    u"資料を添付しました。ご確認ください。",
    u"週末は晴れるそうです。公園に行きませんか？",
    u"了解しました。",
    u"Please find the minutes attached.\r\n議事録です。",
    u"先日はありがとうございました。また連絡します。"};

// ---- The message store ----------------------------------------------------------------------------------

// The stores' own properties are the messaging layer's (platform/sim/messaging_host.h); the rest are
// the mail application's.
enum MailProp : WORD {
    // Taking the numbers from the messaging layer keeps the records written here in step with it.
    // Numbers have to differ only within one kind of record, since stores, folders and messages
    // lie in separate databases.
    kStoreId = sim::messaging::kStoreKey,
    kStoreName = sim::messaging::kStoreName,
    kStoreAddress = sim::messaging::kStoreAddress,
    kStoreDefault = sim::messaging::kStoreDefault,
    kStoreCreated = sim::messaging::kStoreCreated,
    kStoreRoot = sim::messaging::kStoreRoot,
    kStoreIpm = sim::messaging::kStoreIpmSubtree,
    kFolderId = sim::messaging::kFolderKey,
    kFolderStore = sim::messaging::kFolderStore,
    kFolderName = sim::messaging::kFolderName,
    kFolderKind = sim::messaging::kFolderKind,
    kFolderUnread = sim::messaging::kFolderUnread,
    kFolderParent = sim::messaging::kFolderParent,
    kMsgId = sim::messaging::kMessageKey,
    kMsgFolder = sim::messaging::kMessageFolder,
    kMsgSubject = sim::messaging::kMessageSubject,
    kMsgFrom = sim::messaging::kMessageFrom,
    kMsgTo = sim::messaging::kMessageTo,
    kMsgReceived = sim::messaging::kMessageReceived,
    // From here on the numbers simply count up from kMessageReceived. Inserting or moving a name
    // changes the property numbers of all that follow it.
    kMsgSize,
    kMsgFlags,
    kMsgRead,
    kMsgPriority,
    kMsgScore,
    kMsgAttachments,
    kMsgBody,
    kMsgPreview,
};

// The seeds whose phone keeps a "__trash" folder that an interrupted clean-up left in its first store.
bool LeavesCleanupFolder(uint64_t seed) {
    // Seeds 3, 7 and 11 have the folder; 4, 5 and 6 do not. The answer comes from the seed itself
    // and not from a generator, so asking moves no random sequence on.
    return seed % 4 == 3;
}

// Each account is a message store: a root folder, the IPM subtree below it with the standard folders, and
// for the first account a few folders of the user's own (nested ones, an empty one, one of 25 messages)
// and a search folder beside the IPM subtree.
void FillMail(Filler& fill, Rng rng, uint64_t seed) {
    // At most three, which is the number of account names below. Raising the limit means adding
    // names as well.
    const unsigned accounts = static_cast<unsigned>(rng.Range(1, 3));
    constexpr std::array<std::u16string_view, 3> kAccountNames = {u"Orvane", u"会社", u"プライベート"};
    // The position in this list is also written as the folder's kind, 0 for the first, so the
    // order is part of the data.
    constexpr std::array<std::u16string_view, 5> kFolders = {u"受信箱", u"送信済みアイテム", u"下書き",
                                                             u"送信トレイ", u"削除済みアイテム"};
    // The rows of all accounts are collected first and written after the loop, because the
    // accounts share these four databases. Only the synchronisation rows are kept apart, one list
    // per account.
    Records stores, folders, messages, attachments;
    std::vector<Records> sync(accounts);
    // Both counters run on across the accounts, so a folder or message number is unique in the
    // whole volume and not just in its store.
    uint32_t folderId = 0x100, msgId = 0x1000;
    for (unsigned a = 0; a < accounts; ++a) {
        const uint32_t store = a + 1;
        // The two are initialised in this order: the first account gets 0x100 for its root, 0x101
        // for the IPM subtree and 0x102 for the inbox.
        const uint32_t root = folderId++, ipm = folderId++;
        stores.push_back(
            {Property::UI4(kStoreId, store), Property::Text(kStoreName, std::u16string(kAccountNames[a])),
             Property::Text(kStoreAddress, std::u16string(kAddresses[a])),
             Property::Bool(kStoreDefault, a == 0), Property::Time(kStoreCreated, TimeInUse(rng)),
             Property::UI4(kStoreRoot, root), Property::UI4(kStoreIpm, ipm)});
        // A folder with `count` messages; `incoming` ones may be unread.
        auto addFolder = [&](uint32_t parent, std::u16string_view name, uint16_t kind, unsigned count,
                             bool incoming) {
            const uint32_t folder = folderId++;
            unsigned unread = 0;
            for (unsigned m = 0; m < count; ++m) {
                // For folders that are not incoming the left side decides and no random number is
                // drawn; their messages are all read and their unread count stays 0.
                const bool read = !incoming || rng.Chance(70);
                if (!read) ++unread;
                const unsigned attached = rng.Chance(20) ? static_cast<unsigned>(rng.Range(1, 2)) : 0;
                std::u16string body(Pick(rng, kBodies));
                const uint32_t id = msgId++;
                // A braced list is evaluated in written order, so moving a field that draws a
                // random number changes the values after it. The size is made up from the text and
                // the attachments: a body of 7 units with two attachments gives 14 + 400 + 40000 =
                // 40414. The priority is turned into a signed int before 1 is taken off, giving
                // -1, 0 or 1; an unsigned 0 would wrap.
                messages.push_back({
                    Property::UI4(kMsgId, id),
                    Property::UI4(kMsgFolder, folder),
                    Property::Text(kMsgSubject, std::u16string(Pick(rng, kSubjects))),
                    Property::Text(kMsgFrom, std::u16string(Pick(rng, kPeople)) + u" <" +
                                                 std::u16string(Pick(rng, kAddresses)) + u">"),
                    Property::Text(kMsgTo, std::u16string(kAddresses[a])),
                    Property::Time(kMsgReceived, TimeInUse(rng)),
                    Property::UI4(kMsgSize, static_cast<uint32_t>(body.size() * 2 + 400 + attached * 20000)),
                    Property::UI2(kMsgFlags, static_cast<uint16_t>(rng.Range(0, 0x3F))),
                    Property::Bool(kMsgRead, read),
                    Property::I2(kMsgPriority, static_cast<int16_t>(static_cast<int>(rng.Range(0, 2)) - 1)),
                    Property::R8(kMsgScore, static_cast<double>(rng.Range(0, 1000)) / 1000.0),
                    Property::I4(kMsgAttachments, static_cast<int32_t>(attached)),
                    Property::Blob(kMsgBody, Utf16Bytes(body)),
                    Property::Text(kMsgPreview, body.substr(0, 12)),
                });
                // Property 1 ties the attachment to its message. The size given is a fixed 20000,
                // the amount each attachment adds to the message's size, while the content is a
                // shorter blob of 512 to 3072 bytes.
                for (unsigned k = 0; k < attached; ++k)
                    attachments.push_back(
                        {Property::UI4(1, id), Property::Text(2, u"写真" + Num(k + 1) + u".jpg"),
                         Property::Blob(3, RandomBytes(rng, rng.Range(512, 3072))), Property::UI4(4, 20000)});
            }
            // The folder's row comes after its messages because the unread count is known only
            // now.
            folders.push_back({Property::UI4(kFolderId, folder), Property::UI4(kFolderStore, store),
                               Property::Text(kFolderName, std::u16string(name)),
                               Property::UI2(kFolderKind, kind),
                               Property::I4(kFolderUnread, static_cast<int32_t>(unread)),
                               Property::UI4(kFolderParent, parent)});
            return folder;
        };
        // The root and the IPM subtree are written directly: their numbers were taken above for
        // the store's row, and they hold no messages. The root's parent is 0, which is no folder's
        // number since counting starts at 0x100.
        folders.push_back({Property::UI4(kFolderId, root), Property::UI4(kFolderStore, store),
                           Property::Text(kFolderName, u""),
                           Property::UI2(kFolderKind, sim::messaging::kKindRoot),
                           Property::I4(kFolderUnread, 0), Property::UI4(kFolderParent, 0)});
        folders.push_back({Property::UI4(kFolderId, ipm), Property::UI4(kFolderStore, store),
                           Property::Text(kFolderName, u"IPM_SUBTREE"),
                           Property::UI2(kFolderKind, sim::messaging::kKindIpmSubtree),
                           Property::I4(kFolderUnread, 0), Property::UI4(kFolderParent, root)});
        uint32_t inbox = 0;
        for (size_t f = 0; f < kFolders.size(); ++f) {
            // The inbox gets 8 to 24 messages, the second folder up to 10 and the other three up
            // to 3, so those may be empty.
            const unsigned count = f == 0 ? static_cast<unsigned>(rng.Range(8, 24))
                                          : static_cast<unsigned>(rng.Range(0, f == 1 ? 10 : 3));
            const uint32_t folder = addFolder(ipm, kFolders[f], static_cast<uint16_t>(f), count, f == 0);
            if (f == 0) inbox = folder;
        }
        if (a == 0) {
            // Hangs below the inbox, and the next folder below this one, so the tree goes inbox,
            // this folder, then the project folder.
            const uint32_t work = addFolder(inbox, u"仕事", sim::messaging::kKindGeneric, 25, true);
            addFolder(work, u"プロジェクトA", sim::messaging::kKindGeneric,
                      static_cast<unsigned>(rng.Range(1, 4)), true);
            addFolder(ipm, u"アーカイブ", sim::messaging::kKindGeneric, 0, false);
            addFolder(root, u"検索結果", sim::messaging::kKindSearch, 1, false);
            // With no messages it takes no random numbers, so all message contents are the same
            // with it or without it. It does use up a folder number, which moves the numbers of
            // the later accounts' folders up by one.
            if (LeavesCleanupFolder(seed)) addFolder(ipm, u"__trash", sim::messaging::kKindGeneric, 0, false);
        }
        // Two to six rows for this account, numbered from 1 in property 1.
        const unsigned states = static_cast<unsigned>(rng.Range(2, 6));
        for (unsigned s = 0; s < states; ++s)
            sync[a].push_back({Property::UI4(1, s + 1),
                               Property::Text(2, u"srv-" + Num(rng.Range(10000, 99999))),
                               Property::Time(3, TimeInUse(rng)), Property::Blob(4, RandomBytes(rng, 24))});
    }
    fill.Database(kMailVolume, std::u16string(sim::messaging::kStores), 0x00010001u, {By(kStoreId, CEVT_UI4)},
                  stores);
    // One order finds a folder by its number, the other brings the folders of one store together.
    fill.Database(kMailVolume, std::u16string(sim::messaging::kFolders), 0x00010002u,
                  {By(kFolderId, CEVT_UI4), By(kFolderStore, CEVT_UI4)}, folders);
    // The first order puts the newest message on top. The others go by folder, by message number,
    // and by subject without regard to case.
    fill.Database(kMailVolume, std::u16string(sim::messaging::kMessages), 0x00010003u,
                  {By(kMsgReceived, CEVT_FILETIME, CEDB_SORT_DESCENDING), By(kMsgFolder, CEVT_UI4),
                   By(kMsgId, CEVT_UI4), By(kMsgSubject, CEVT_LPWSTR, CEDB_SORT_CASEINSENSITIVE)},
                  messages);
    fill.Database(kMailVolume, u"MailAttachments", 0x00010004u, {}, attachments);
    fill.Database(kMailVolume, u"MailOutbox", 0x00010005u, {By(kMsgId, CEVT_UI4)}, {});
    // The databases are named "MailSync1", "MailSync2" and so on, and all have the same type
    // number, so it is the name that tells them apart. Each account has at least two rows.
    for (unsigned a = 0; a < accounts; ++a)
        fill.Database(kMailVolume, u"MailSync" + Num(a + 1), 0x00010010u, {}, sync[a]);
}

// ---- The system volumes ---------------------------------------------------------------------------------

// The system's initial settings and carrier profiles.
void FillInitVolume(Filler& fill) {
    struct Setting {
        std::u16string_view key;
        uint32_t number;
        // Empty when the setting is a number only.
        std::u16string_view text;
    };
    constexpr std::array<Setting, 12> kDefaults = {{
        {u"Ringtone", 3, u"着信音3"},
        {u"RingVolume", 4, u""},
        {u"Vibrate", 1, u""},
        {u"MannerMode", 0, u"マナーモード"},
        {u"Backlight", 30, u""},
        {u"KeyLock", 0, u""},
        {u"Language", 0x411, u"日本語"},
        {u"TimeZone", 540, u"東京"},
        {u"DateFormat", 1, u"yyyy/MM/dd"},
        {u"InputMode", 2, u"ひらがな"},
        {u"Wallpaper", 1, u"\\Windows\\壁紙1.jpg"},
        {u"Operator", 44010, u"Talmo Mobile"},
    }};
    Records defaults;
    for (const Setting& s : kDefaults) {
        std::vector<Property> r = {Property::Text(1, std::u16string(s.key)), Property::UI4(2, s.number)};
        // A setting without text gets no property 3 at all instead of an empty one: "RingVolume"
        // has two properties, "Ringtone" three. Readers have to expect records of both shapes.
        if (!s.text.empty()) r.push_back(Property::Text(3, std::u16string(s.text)));
        defaults.push_back(std::move(r));
    }
    fill.Database(kInitVolume, u"InitDefaults", 0x00020001u, {By(1, CEVT_LPWSTR, CEDB_SORT_CASEINSENSITIVE)},
                  defaults);
    Records carriers = {
        {Property::Text(1, u"タルモモバイル"), Property::UI4(2, 440), Property::UI4(3, 10),
         Property::Text(4, u"internet.talmo.jp"), Property::Bool(5, TRUE)},
        {Property::Text(1, u"タルモモバイル (ローミング)"), Property::UI4(2, 440), Property::UI4(3, 20),
         Property::Text(4, u"roam.talmo.jp"), Property::Bool(5, FALSE)},
    };
    fill.Database(kInitVolume, u"CarrierProfiles", 0x00020002u, {}, carriers);
}

// The system's state and counters.
void FillSystemVolume(Filler& fill, Rng& rng) {
    // The generator comes in by reference and FillNotifyVolume goes on with it, so one more draw
    // here changes the notifications too.
    Records state;
    // The number is made signed before 100 is taken off, so the results lie between -100 and 400;
    // a draw of 30 gives -70. Unsigned arithmetic would wrap instead.
    for (unsigned i = 0; i < 6; ++i)
        state.push_back({Property::UI4(1, i + 1),
                         Property::I4(2, static_cast<int32_t>(rng.Range(0, 500)) - 100),
                         Property::Time(3, TimeInUse(rng))});
    fill.Database(kSystemVolume, u"SystemState", 0x00030001u, {By(1, CEVT_UI4)}, state);
    fill.Database(
        kSystemVolume, u"DeviceCounters", 0x00030002u, {},
        {{Property::Text(1, u"BootCount"), Property::UI4(2, static_cast<uint32_t>(rng.Range(40, 400)))},
         {Property::Text(1, u"CallMinutes"), Property::UI4(2, static_cast<uint32_t>(rng.Range(100, 9000)))}});
}

// The notifications the applications have registered, and an empty queue.
void FillNotifyVolume(Filler& fill, Rng& rng) {
    Records notes;
    constexpr std::array<std::u16string_view, 4> kApps = {u"\\Windows\\calendar.exe", u"\\Windows\\tmail.exe",
                                                          u"\\Windows\\clock.exe", u"\\Windows\\repllog.exe"};
    const unsigned notifications = static_cast<unsigned>(rng.Range(4, 9));
    // The application is picked anew for every row, so one may have several notifications and
    // another none. Property 4 holds its text as raw UTF-16 bytes in a blob, not as a string
    // property.
    for (unsigned i = 0; i < notifications; ++i)
        notes.push_back({Property::Text(1, std::u16string(Pick(rng, kApps))),
                         Property::I4(2, static_cast<int32_t>(rng.Range(1, 12))),
                         Property::Time(3, TimeInUse(rng)), Property::Blob(4, Utf16Bytes(u"AppRunAtTime"))});
    fill.Database(kNotifyVolume, u"Notifications", 0x00040001u, {By(3, CEVT_FILETIME)}, notes);
    fill.Database(kNotifyVolume, u"NotifyQueue", 0x00040002u, {}, {});
}

// The user interface's strings in Japanese and English.
void FillLangVolume(Filler& fill) {
    constexpr std::array<std::pair<std::u16string_view, std::u16string_view>, 10> kStrings = {{
        {u"はい", u"Yes"},
        {u"いいえ", u"No"},
        {u"キャンセル", u"Cancel"},
        {u"メニュー", u"Menu"},
        {u"設定", u"Settings"},
        {u"電話", u"Phone"},
        {u"メール", u"Mail"},
        {u"カレンダー", u"Calendar"},
        {u"連絡先", u"Contacts"},
        {u"終了", u"Exit"},
    }};
    Records strings;
    // The number of a string is 1000 plus its position: the first is 1000 and the last 1009. A
    // string inserted in the middle renumbers those after it.
    for (size_t i = 0; i < kStrings.size(); ++i)
        strings.push_back({Property::UI4(1, static_cast<uint32_t>(1000 + i)),
                           Property::Text(2, std::u16string(kStrings[i].first)),
                           Property::Text(3, std::u16string(kStrings[i].second))});
    fill.Database(kLangVolume, u"LanguageStrings", 0x00050001u, {By(1, CEVT_UI4)}, strings);
}

// The system volumes: settings, state, notifications and language strings.
void FillSystem(Filler& fill, Rng rng) {
    FillInitVolume(fill);
    // This and the next call draw from the same generator, so their order matters; the other two
    // draw nothing.
    FillSystemVolume(fill, rng);
    FillNotifyVolume(fill, rng);
    FillLangVolume(fill);
}

void FillShortMessages(Filler& fill, Rng rng) {
    constexpr std::array<std::u16string_view, 6> kTexts = {u"今どこ？",         u"了解です",
                                                           u"あとで電話します", u"駅に着きました",
                                                           u"ありがとう！",     u"明日は10時集合で"};
    // Both databases have the same layout and differ in name, type number and size: 5 to 30
    // received messages, 2 to 15 sent. They share one generator, so the inbox's contents have an
    // effect on what follows in the other.
    for (auto [name, type, low, high] :
         {std::tuple{u"ZimlaInbox", 0x00060001u, 5, 30}, std::tuple{u"ZimlaSent", 0x00060002u, 2, 15}}) {
        Records records;
        const unsigned count =
            static_cast<unsigned>(rng.Range(static_cast<uint64_t>(low), static_cast<uint64_t>(high)));
        // The number range starts at 10000000 so that eight digits follow "090" without padding,
        // eleven in all.
        for (unsigned i = 0; i < count; ++i)
            records.push_back({Property::Text(1, u"090" + Num(rng.Range(10000000, 99999999))),
                               Property::Text(2, std::u16string(Pick(rng, kTexts))),
                               Property::Time(3, TimeInUse(rng)), Property::Bool(4, rng.Chance(80))});
        fill.Database(kZimlaVolume, name, type, {By(3, CEVT_FILETIME, CEDB_SORT_DESCENDING)}, records);
    }
}

void FillRuntime(Filler& fill, Rng rng) {
    // The radio state is the same on every phone; the signal level and the cell number come from
    // the seed.
    Records records = {
        {Property::Text(1, u"RadioState"), Property::UI4(2, 1)},
        {Property::Text(1, u"SignalLevel"), Property::UI4(2, static_cast<uint32_t>(rng.Range(0, 5)))},
        {Property::Text(1, u"CellId"), Property::UI4(2, static_cast<uint32_t>(rng.Range(1000, 65000)))},
    };
    fill.Database(kRuntimeVolume, u"RuntimeState", 0x00080001u, {}, records);
}

// ---- The newer volumes ----------------------------------------------------------------------------------

void FillPim(Filler& fill, Rng rng) {
    Records contacts;
    const unsigned count = static_cast<unsigned>(rng.Range(6, 20));
    for (unsigned i = 0; i < count; ++i) {
        std::u16string person(Pick(rng, kPeople));
        // For a name of two characters, a space and two more, `blank` is 2: the parts are
        // substr(0, 2) and substr(3). Without a space, both properties would get the whole name.
        const size_t blank = person.find(u' ');
        std::vector<Property> r = {
            Property::Text(1, person.substr(0, blank)), Property::Text(2, person.substr(blank + 1)),
            Property::Text(3, u"090-" + Num(rng.Range(1000, 9999)) + u"-" + Num(rng.Range(1000, 9999))),
            Property::Text(4, std::u16string(Pick(rng, kAddresses))), Property::Time(5, TimeInUse(rng))};
        // The stream and the link below are optional, so contacts differ in how many properties
        // they have.
        if (rng.Chance(30)) r.push_back(Stream(6, RandomBytes(rng, rng.Range(256, 1024))));
        // The link takes a number from 1 to i, and i is the count of contacts made before this
        // one: the fourth contact (i = 3) can have 1, 2 or 3. The first has nothing before it and
        // gets no link.
        if (i > 0 && rng.Chance(20)) r.push_back(RecordId(7, static_cast<uint32_t>(rng.Range(1, i))));
        contacts.push_back(std::move(r));
    }
    // Two keys in one order: family name first, then given name among equal family names. By makes
    // orders of one key, so this one is written out.
    SortOrder byName{{{PropIDFromType(1, CEVT_LPWSTR), 0}, {PropIDFromType(2, CEVT_LPWSTR), 0}}, 0};
    // The only database here that is created with a flag of its own.
    fill.Database(kPimVolume, u"PimContacts", 0x00070001u, {byName, By(5, CEVT_FILETIME)}, contacts,
                  CEDB_NOCOMPRESS);
    Records appointments;
    constexpr std::array<std::u16string_view, 5> kEvents = {u"定例会議", u"歯医者", u"出張 (大阪)",
                                                            u"誕生日パーティー", u"Project review"};
    const unsigned events = static_cast<unsigned>(rng.Range(4, 15));
    for (unsigned i = 0; i < events; ++i) {
        // Kept in a variable because the end is worked out from it: 36000000000 units of 100
        // nanoseconds are 3600 seconds, so every appointment lasts one hour.
        const FILETIME start = TimeInUse(rng);
        appointments.push_back({Property::Text(1, std::u16string(Pick(rng, kEvents))),
                                Property::Time(2, start),
                                Property::Time(3, FileTimeFromValue(FileTimeValue(start) + 36000000000ull)),
                                Property::Bool(4, rng.Chance(10))});
    }
    fill.Database(kPimVolume, u"PimAppointments", 0x00070002u, {By(2, CEVT_FILETIME)}, appointments);
    fill.Database(
        kPimVolume, u"PimTasks", 0x00070003u, {By(2, CEVT_FILETIME)},
        {{Property::Text(1, u"報告書を提出"), Property::Time(2, TimeInUse(rng)), Property::UI2(3, 1)},
         {Property::Text(1, u"牛乳を買う"), Property::Time(2, TimeInUse(rng)), Property::UI2(3, 2)}});

    // Belongs to the other newer volume and takes no random numbers, so these two rows are the
    // same for every seed.
    fill.Database(
        kDefaultVolume, u"UserSettings", 0x00090001u, {By(1, CEVT_LPWSTR)},
        {{Property::Text(1, u"HomeScreen"), Property::Text(2, u"\\Application Data\\Home\\default.home.xml")},
         {Property::Text(1, u"Owner"), Property::Text(2, std::u16string(kPeople[0]))}});
}

} // namespace

// Needs a booted image and leaves it booted, though not in the same boot. The steps depend on each
// other: create the volume files, enter them in the device's configuration, boot again so that
// they are mounted, then fill them. Each failure is thrown as a runtime_error.
void FillDatabases(const Model& model, uint64_t seed, FillReport& report) {
    (void)model;
    std::string error;
    for (std::u16string_view volume : kFileVolumes)
        if (!sim::databases::CreateVolume(volume, &error)) throw std::runtime_error(error);

    // The file system process mounts the volumes at boot and holds their files open.
    nlohmann::json& config = sim::DeviceConfig();
    // Both lists are replaced as a whole, whereas the open files further down are added to, since
    // other files may be listed there.
    config["mountedVolumes"] = nlohmann::json::array();
    for (std::u16string_view volume : kFileVolumes)
        config["mountedVolumes"].push_back(U8(volume));
    config["memoryVolumes"] = nlohmann::json::array();
    for (std::u16string_view volume : kMemoryVolumes)
        config["memoryVolumes"].push_back(U8(volume));
    for (auto& process : config["processes"]) {
        // A process entry without a name reads as an empty one and is passed over like the others.
        if (process.value("name", "") != "filesys.exe") continue;
        auto& open = process["openFiles"];
        for (std::u16string_view volume : kFileVolumes) {
            const std::string path = U8(volume);
            // Paths are compared without regard to case, so a volume that is already listed in
            // another spelling is not entered twice.
            const bool held = std::any_of(open.begin(), open.end(), [&](const nlohmann::json& f) {
                return sim::EqualFolded(U16(f.value("path", "")), volume);
            });
            if (!held) open.push_back({{"path", path}, {"access", "rw"}, {"share", "rw"}});
        }
    }
    // Saved before the shutdown, because the boot below has to find the new volume lists in the
    // image.
    sim::SaveDeviceConfig();
    // A copy of the path, taken while the simulator is still up, as the boot below needs it after
    // the shutdown. `config` is not used past this point either.
    const std::filesystem::path image = sim::ImageRoot();
    sim::Shutdown();
    if (!sim::Boot(image, &error)) throw std::runtime_error(error);

    Filler fill{report};
    // Each part gets a generator of its own, forked under its own name and passed by value, so the
    // draws made for the mail do not use up those of the contacts.
    Rng rng = Rng(seed).Fork("databases");
    FillMail(fill, rng.Fork("mail"), seed);
    FillSystem(fill, rng.Fork("system"));
    FillShortMessages(fill, rng.Fork("zimlamail"));
    FillRuntime(fill, rng.Fork("runtime"));
    FillPim(fill, rng.Fork("pim"));
    // Comes last, when all records have been added. The simulator stays up for the caller, which
    // goes on to install the libraries.
    sim::databases::FlushAll();
}

} // namespace devsim
