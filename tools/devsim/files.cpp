// The files of a new image: a phone that has been in use for half a year. One table per area of the
// object store and one for the card; the user's own content varies with the --seed value.
#include "tools/devsim/profile.h"
#include "tools/devsim/phone_io.h"
#include "tools/devsim/shortcut.h"

#include "platform/sim/sim.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace devsim {

namespace {

using namespace std::string_view_literals;

// Short names keep the table rows readable. They are plain bit flags, so a row combines them with
// |, as in H | S | A.
constexpr DWORD A = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD RO = FILE_ATTRIBUTE_READONLY;
constexpr DWORD H = FILE_ATTRIBUTE_HIDDEN;
constexpr DWORD S = FILE_ATTRIBUTE_SYSTEM;
// A ROM file carries the read-only bit along with the in-ROM bit, and no archive bit. Core system
// programs add H and S on top of this.
constexpr DWORD ROM = FILE_ATTRIBUTE_INROM | FILE_ATTRIBUTE_READONLY;

// How a file's bytes are made.
enum class Body : uint8_t {
    Text,     // `content` as it stands (UTF-8 in this source; plain ASCII where the phone has ANSI text)
    Utf16,    // `content` as UTF-16LE with a byte-order mark, as the phone's editors save it
    Binary,   // `content` is the leading magic; pseudo-random bytes fill the file to its size
    Shortcut, // `content` is the command a shortcut starts
    Empty,    // no bytes (volumes the database layer fills later)
};

// When a file was last written.
enum class Age : uint8_t {
    Rom,   // the firmware build
    Setup, // the day the phone was set up
    Used,  // any time the phone has been in use
};

// Rows are filled by position, so a row that sets a late field must spell out the earlier ones: a
// read-only text file writes 0, 0 for the sizes before its attributes, and a chance of 70 needs
// attributes and age before it. New fields belong at the end, or the existing rows shift.
struct FileRow {
    std::u16string_view path;
    Body body;
    std::string_view content;
    // Bounds for a size drawn anew for each image. Equal bounds, such as 1200, 1200, ask for one
    // fixed size, as the ROM files do.
    uint32_t minSize = 0, maxSize = 0; // Binary only
    // A row's own value replaces this default whole, so a row that still wants the archive bit
    // names it again, as in H | A.
    DWORD attributes = A;
    Age age = Age::Used;
    unsigned chance = 100; // percent of phones that have this file
};

// Numbered files of one kind in one folder: prefix + number + suffix.
struct SeriesRow {
    // Like FileRow, filled by position. A series has no age and no chance: its files are dated
    // Age::Used, and a minCount of 0 is what lets a phone have none of them.
    std::u16string_view folder;
    std::u16string_view prefix;
    // The first file's number; the files after it count up by one without gaps.
    unsigned first;
    // The least width of the number, padded with zeros on the left. A number that is already
    // longer is kept whole, not cut.
    int digits;
    std::u16string_view suffix;
    unsigned minCount, maxCount;
    std::string_view magic;
    uint32_t minSize, maxSize;
    DWORD attributes = A;
};

// The sv suffix matters here and below: it takes the length from the literal, so zero bytes inside
// count. Built from a plain char pointer, this view would end at the first zero, after 4 bytes
// instead of 20.
constexpr std::string_view kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"sv;
constexpr std::string_view kMp3 = "ID3\x03\x00\x00\x00\x00\x0F\x76\xFF\xFB\x90\x64"sv;
constexpr std::string_view kWma = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv;
// The literal is split because a hex escape runs on over every hex digit that follows. Joined up,
// the f of ftyp would be read as part of \x18, and the 3 of 3gp4 as part of the last \x00.
constexpr std::string_view k3gp = "\x00\x00\x00\x18"
                                  "ftyp3gp4\x00\x00\x02\x00"
                                  "3gp43gp6"sv;
constexpr std::string_view kExe = "MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xFF\xFF\x00\x00"sv;
constexpr std::string_view kZip = "PK\x03\x04\x14\x00\x08\x00\x08\x00"sv;
constexpr std::string_view kWave = "RIFF\x24\x80\x01\x00WAVEfmt \x10\x00\x00\x00"sv;
// The zero written at the end is part of the view, thanks to sv, and so reaches the file. The
// literal's own terminator does not.
constexpr std::string_view kUrlCache = "Client UrlCache MMF Ver 5.2\x00"sv;

// ---- Object store: "\My Documents" ----------------------------------------------------------------------
constexpr std::array kMyDocumentsFolders = {
    u"\\My Documents\\マイ ピクチャ"sv, u"\\My Documents\\マイ ミュージック"sv,
    u"\\My Documents\\マイ ビデオ"sv,   u"\\My Documents\\テンプレート"sv,
    u"\\My Documents\\Personal"sv,      u"\\My Documents\\Business"sv,
};

// The order of rows matters: they draw from one random stream in turn, so a row added or removed
// in the middle changes the sizes, bytes and times of the rows after it for the same seed. Append
// new rows where existing images should change least.
constexpr FileRow kMyDocuments[] = {
    {u"\\My Documents\\メモ.txt", Body::Utf16,
     "会議は月曜の10時から。\r\n資料を忘れずに持っていくこと。\r\n"},
    {u"\\My Documents\\買い物リスト.txt", Body::Utf16, "牛乳\r\n卵\r\n食パン\r\n単三電池\r\n"},
    {u"\\My Documents\\議事録.psw", Body::Binary, "PSW1\x00\x02"sv, 6000, 40000},
    {u"\\My Documents\\家計簿.pxl", Body::Binary, "PXL1\x00\x03"sv, 8000, 30000},
    {u"\\My Documents\\desktop.ini", Body::Text, "[.ShellClassInfo]\r\nIconIndex=-3\r\n", 0, 0, H | S | A},
    {u"\\My Documents\\Personal\\大切なメモ.txt", Body::Utf16,
     "パスポート番号は金庫のメモを参照。\r\n保険証券は本棚の二段目。\r\n", 0, 0, RO | A},
    {u"\\My Documents\\Personal\\家族の予定.txt", Body::Utf16, "8月12日 帰省\r\n8月20日 花火大会\r\n"},
    {u"\\My Documents\\テンプレート\\メモ.psw", Body::Binary, "PSW1\x00\x01"sv, 1200, 1200, ROM, Age::Rom},
    {u"\\My Documents\\テンプレート\\会議メモ.psw", Body::Binary, "PSW1\x00\x01"sv, 1800, 1800, ROM,
     Age::Rom},
    {u"\\My Documents\\マイ ピクチャ\\壁紙.jpg", Body::Binary, kJpeg, 60000, 90000, A, Age::Setup},
    {u"\\My Documents\\マイ ミュージック\\さくら通り.mp3", Body::Binary, kMp3, 900000, 1900000},
    {u"\\My Documents\\マイ ミュージック\\夏の終わり.mp3", Body::Binary, kMp3, 800000, 1600000, A, Age::Used,
     70},
    {u"\\My Documents\\マイ ビデオ\\運動会.3gp", Body::Binary, k3gp, 500000, 1500000, A, Age::Used, 60},
};

// The first row yields IMG_0001.jpg, IMG_0002.jpg and so on, the second Track01.wma and
// Track02.wma, or no track at all when the count drawn is 0.
constexpr SeriesRow kMyDocumentsSeries[] = {
    {u"\\My Documents\\マイ ピクチャ", u"IMG_", 1, 4, u".jpg", 6, 12, kJpeg, 30000, 250000},
    {u"\\My Documents\\マイ ミュージック", u"Track", 1, 2, u".wma", 0, 2, kWma, 400000, 900000},
};

// ---- Object store: "\Windows" ---------------------------------------------------------------------------
constexpr FileRow kWindows[] = {
    // The firmware: programs, libraries, fonts and dictionaries in ROM.
    {u"\\Windows\\nk.exe", Body::Binary, kExe, 24000, 24000, ROM | H | S, Age::Rom},
    {u"\\Windows\\filesys.exe", Body::Binary, kExe, 16000, 16000, ROM | H | S, Age::Rom},
    {u"\\Windows\\device.exe", Body::Binary, kExe, 9000, 9000, ROM | H | S, Age::Rom},
    {u"\\Windows\\gwes.exe", Body::Binary, kExe, 20000, 20000, ROM | H | S, Age::Rom},
    {u"\\Windows\\services.exe", Body::Binary, kExe, 7000, 7000, ROM | H | S, Age::Rom},
    {u"\\Windows\\shell32.exe", Body::Binary, kExe, 12000, 12000, ROM, Age::Rom},
    {u"\\Windows\\connmgr.exe", Body::Binary, kExe, 8000, 8000, ROM, Age::Rom},
    {u"\\Windows\\repllog.exe", Body::Binary, kExe, 6000, 6000, ROM, Age::Rom},
    {u"\\Windows\\coredll.dll", Body::Binary, kExe, 32000, 32000, ROM | H | S, Age::Rom},
    {u"\\Windows\\aygshell.dll", Body::Binary, kExe, 18000, 18000, ROM, Age::Rom},
    {u"\\Windows\\commctrl.dll", Body::Binary, kExe, 14000, 14000, ROM, Age::Rom},
    {u"\\Windows\\note_prj.dll", Body::Binary, kExe, 5000, 5000, ROM, Age::Rom},
    {u"\\Windows\\cemapi.dll", Body::Binary, kExe, 11000, 11000, ROM, Age::Rom},
    {u"\\Windows\\rovphonelib.dll", Body::Binary, kExe, 6000, 6000, ROM, Age::Rom},
    {u"\\Windows\\netmui.dll", Body::Binary, kExe, 4000, 4000, ROM, Age::Rom},
    {u"\\Windows\\ne2000.dll", Body::Binary, kExe, 3000, 3000, ROM, Age::Rom},
    {u"\\Windows\\peghelp.exe", Body::Binary, kExe, 7000, 7000, ROM, Age::Rom},
    {u"\\Windows\\poutlook.exe", Body::Binary, kExe, 15000, 15000, ROM, Age::Rom},
    {u"\\Windows\\tmail.exe", Body::Binary, kExe, 13000, 13000, ROM, Age::Rom},
    {u"\\Windows\\Denwa.exe", Body::Binary, kExe, 12000, 12000, ROM, Age::Rom},
    {u"\\Windows\\zimlamail.exe", Body::Binary, kExe, 14000, 14000, ROM, Age::Rom},
    {u"\\Windows\\vesmail.exe", Body::Binary, kExe, 11000, 11000, ROM, Age::Rom},
    {u"\\Windows\\iexplore.exe", Body::Binary, kExe, 16000, 16000, ROM, Age::Rom},
    {u"\\Windows\\pword.exe", Body::Binary, kExe, 10000, 10000, ROM, Age::Rom},
    {u"\\Windows\\pxl.exe", Body::Binary, kExe, 10000, 10000, ROM, Age::Rom},
    {u"\\Windows\\calc.exe", Body::Binary, kExe, 4000, 4000, ROM, Age::Rom},
    {u"\\Windows\\jblend.exe", Body::Binary, kExe, 18000, 18000, ROM, Age::Rom},
    {u"\\Windows\\msgothic.ttc", Body::Binary, "\x74\x74\x63\x66\x00\x01\x00\x00"sv, 64000, 64000, ROM,
     Age::Rom},
    {u"\\Windows\\tahoma.ttf", Body::Binary, "\x00\x01\x00\x00\x00\x10"sv, 20000, 20000, ROM, Age::Rom},
    {u"\\Windows\\ATOK16.DIC", Body::Binary, "ATOKDIC\x00"sv, 48000, 48000, ROM, Age::Rom},
    // Shortcuts in ROM: the Startup folder always holds one, so the folder outlives a full wipe.
    {u"\\Windows\\スタートアップ\\Denwa.lnk", Body::Shortcut, "\\Windows\\Denwa.exe", 0, 0, ROM, Age::Rom},
    {u"\\Windows\\スタート メニュー\\予定表.lnk", Body::Shortcut, "\\Windows\\poutlook.exe calendar", 0, 0,
     ROM, Age::Rom},
    {u"\\Windows\\スタート メニュー\\連絡先.lnk", Body::Shortcut, "\\Windows\\poutlook.exe contacts", 0, 0,
     ROM, Age::Rom},
    {u"\\Windows\\スタート メニュー\\プログラム\\電卓.lnk", Body::Shortcut, "\\Windows\\calc.exe", 0, 0, ROM,
     Age::Rom},
    {u"\\Windows\\スタート メニュー\\プログラム\\Internet Explorer.lnk", Body::Shortcut,
     "\\Windows\\iexplore.exe", 0, 0, ROM, Age::Rom},
    {u"\\Windows\\スタート メニュー\\プログラム\\Java.lnk", Body::Shortcut, "\\Windows\\jblend.exe", 0, 0,
     ROM, Age::Rom},
    {u"\\Windows\\スタート メニュー\\プログラム\\電卓Plus.lnk", Body::Shortcut,
     "\"\\Program Files\\CalcPlus\\calcplus.exe\"", 0, 0, A, Age::Setup},
    // Written by the phone while in use.
    {u"\\Windows\\ATOKSTAT.DAT", Body::Binary, "ATOKSTAT\x02\x00"sv, 120000, 240000},
    {u"\\Windows\\ATOKUSER.DIC", Body::Binary, "ATOKUSR\x00"sv, 60000, 100000},
    {u"\\Windows\\System\\default.mky", Body::Binary, "MKY\x01"sv, 1024, 4096},
    {u"\\Windows\\System\\System.mky", Body::Binary, "MKY\x01"sv, 2048, 6144},
    {u"\\Windows\\ActiveSync\\GCounterFile.mmf", Body::Binary, "GCNT"sv, 4096, 4096},
    {u"\\Windows\\ActiveSync\\repl.dat", Body::Binary, "REPL\x05\x00"sv, 2000, 9000},
    {u"\\Windows\\ActiveSync\\Partners\\P1\\partner.dat", Body::Binary, "PRTN"sv, 500, 1500, A, Age::Setup},
    {u"\\Windows\\Messaging\\msgstore.log", Body::Text, "store opened\r\nsync complete\r\n"},
    {u"\\Windows\\Messaging\\Signatures\\default.txt", Body::Utf16, "山田 太郎\r\n", 0, 0, A, Age::Setup},
    {u"\\Windows\\Profiles\\guest\\Temporary Internet Files\\Content.IE5\\index.dat", Body::Binary, kUrlCache,
     32768, 32768},
    {u"\\Windows\\Profiles\\guest\\Temporary Internet Files\\Content.IE5\\K3F9QW2A\\top[1].htm", Body::Text,
     "<html><head><title>News</title></head><body>Today</body></html>\r\n"},
    {u"\\Windows\\Profiles\\guest\\Cookies\\index.dat", Body::Binary, kUrlCache, 16384, 16384},
    {u"\\Windows\\Profiles\\guest\\Cookies\\guest@news.example[1].txt", Body::Text,
     "id\nA81F33\nnews.example/\n1024\n"},
    {u"\\Windows\\Profiles\\guest\\History\\History.IE5\\index.dat", Body::Binary, kUrlCache, 16384, 16384},
    {u"\\Windows\\Favorites\\ニュース.url", Body::Text,
     "[InternetShortcut]\r\nURL=http://news.example.jp/\r\n", 0, 0, A, Age::Setup},
    {u"\\Windows\\Favorites\\天気.url", Body::Text, "[InternetShortcut]\r\nURL=http://tenki.example.jp/\r\n",
     0, 0, A, Age::Setup},
    {u"\\Windows\\Recent\\メモ.lnk", Body::Shortcut, "\"\\My Documents\\メモ.txt\"", 0, 0, H | A},
    {u"\\Windows\\wince.nls", Body::Binary, "NLS\x00"sv, 8000, 8000, ROM | S, Age::Rom},
};

// Five digits give ATT00001.dat, ATT00002.dat and onwards.
constexpr SeriesRow kWindowsSeries[] = {
    {u"\\Windows\\Messaging\\Attachments", u"ATT", 1, 5, u".dat", 2, 5, "ATT\x00"sv, 5000, 60000},
};

// ---- Object store: "\Application Data" (the two mail applications and the shell) ------------------------
constexpr FileRow kApplicationData[] = {
    {u"\\Application Data\\OmbrelPost\\System\\settings.dat", Body::Binary, "OMBS\x01\x00"sv, 2000, 6000},
    {u"\\Application Data\\OmbrelPost\\System\\addrbook.dat", Body::Binary, "OMBA\x01\x00"sv, 8000, 40000},
    {u"\\Application Data\\OmbrelPost\\System\\sign.txt", Body::Utf16, "--\r\n山田 太郎\r\n", 0, 0, A,
     Age::Setup},
    {u"\\Application Data\\zimlamail\\setting.dat", Body::Binary, "ZMLS\x02"sv, 1500, 3000, A, Age::Setup},
    {u"\\Application Data\\zimlamail\\attach\\photo001.jpg", Body::Binary, kJpeg, 20000, 60000},
    {u"\\Application Data\\Sounds\\着信音.wav", Body::Binary, kWave, 30000, 90000, A, Age::Setup},
    {u"\\Application Data\\Home\\標準.home.xml", Body::Text,
     "<?xml version=\"1.0\"?>\r\n<home><plugin name=\"date\"/><plugin name=\"calendar\"/></home>\r\n", 0, 0,
     A, Age::Setup},
    {u"\\Application Data\\Volatile\\shell.tmp", Body::Binary, "SHL\x00"sv, 200, 800, H | A},
};

// ---- Object store: the root, "\Documents and Settings", "\Program Files", "\Temp" ------------------------
constexpr FileRow kSystemFiles[] = {
    // The database volumes: the database layer gives them their contents.
    {u"\\pim.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\cemail.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\mxip_system.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\mxip_notify.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\mxip_initdb.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\mxip_lang.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    {u"\\Documents and Settings\\default.vol", Body::Empty, {}, 0, 0, A, Age::Setup},
    // Registry hives, as the phone keeps them on disk (the simulation's registry lives in state/).
    {u"\\Documents and Settings\\default.hv", Body::Binary, "HIVE\x01\x00\x00\x00"sv, 49152, 49152, H | A},
    {u"\\Documents and Settings\\default\\user.hv", Body::Binary, "HIVE\x01\x00\x00\x00"sv, 32768, 32768,
     H | A},
    {u"\\Program Files\\CalcPlus\\calcplus.exe", Body::Binary, kExe, 40000, 40000, A, Age::Setup},
    {u"\\Program Files\\CalcPlus\\readme.txt", Body::Text, "CalcPlus 1.2\r\n", 0, 0, RO | A, Age::Setup},
    {u"\\Temp\\~tmp0001.tmp", Body::Binary, "TMP"sv, 1000, 4000},
    {u"\\Temp\\install.log", Body::Text, "Installing CalcPlus... done\r\n", 0, 0, A, Age::Setup},
    {u"\\Temp\\Inbox\\dl0001.tmp", Body::Binary, "DL"sv, 500, 3000, A, Age::Used, 50},
};

// ---- The card ("\miniSDｶｰﾄﾞ"), paths below its folder ---------------------------------------------------
// The programs' folder is filled with the built programs and libraries (InstallPhoneLibraries).
constexpr std::array kCardFolders = {u"\\CEBACKUP"sv, u"\\Program Files\\Vantrell2"sv};

// Numbering starts at 101, so the files are IMG_0101.JPG, IMG_0102.JPG and so on. The folder has
// no card name in it, because the Filler's prefix supplies that.
constexpr SeriesRow kCardSeries[] = {
    {u"\\DCIM\\100TALMO", u"IMG_", 101, 4, u".JPG", 2, 5, kJpeg, 200000, 400000},
};

// ---- Mail ---------------------------------------------------------------------------------------------
struct MailText {
    // The other party of the mail, not always its sender: in a folder of outgoing mail this
    // address becomes the recipient.
    std::string_view from;
    std::string_view subject;
    // One paragraph, ending in its own line break, because Mail() repeats it back to back to reach
    // different lengths.
    std::string_view body;
};
// The texts serve both mail applications and all their folders, incoming or not. The pick uses the
// table's size, so a text can be added without other changes, though it alters which texts a given
// seed picks.
constexpr MailText kMailTexts[] = {
    {"sato@example.co.jp", "打ち合わせの件",
     "明日の打ち合わせは15時からに変更になりました。\r\nよろしくお願いします。\r\n"},
    {"news@shop.example.jp", "今週のおすすめ", "今週のおすすめ商品をお知らせします。\r\n"},
    {"hanako@example.ne.jp", "週末の予定", "土曜日は駅前で11時に待ち合わせでどう？\r\n"},
    {"info@bank.example.jp", "お取引のお知らせ", "ご利用ありがとうございます。\r\n"},
    {"suzuki@example.co.jp", "資料送付", "先日の資料を添付します。ご確認ください。\r\n"},
    {"mama@example.ne.jp", "荷物", "お米を送りました。明日届きます。\r\n"},
    {"event@example.jp", "花火大会のご案内", "今年も8月20日に開催します。\r\n"},
    {"tanaka@example.co.jp", "Re: 見積もり", "見積もりありがとうございました。社内で検討します。\r\n"},
};

// One mailbox folder, holding a file per mail. The count is drawn separately each time the folder
// is made, so two accounts can differ.
struct MailFolder {
    std::u16string_view name;
    bool incoming;
    unsigned minCount, maxCount;
};
// This set is made once for each chosen account, below that account's folder. The last row may
// draw 0 mails, and its folder is still created.
constexpr MailFolder kOmbrelFolders[] = {
    {u"受信箱", true, 4, 12},
    {u"送信済み", false, 1, 5},
    {u"下書き", false, 0, 2},
};
// Made once only, directly below the application's path, since this application has a single
// mailbox here.
constexpr MailFolder kZimlaFolders[] = {
    {u"inbox", true, 3, 9},
    {u"sent", false, 1, 4},
};

// ---- Making the files ----------------------------------------------------------------------------------

struct Filler {
    // Shared, not owned: the Fillers of FillFiles all write through the same PhoneFiles, which
    // must outlive them.
    PhoneFiles& fs;
    // Held by value, so each Filler advances a stream of its own and the draws of one area do not
    // disturb another's.
    Rng rng;
    // Put in front of the paths by Row, Series and Folders_. MailFolderFiles does not add it, as
    // it is given complete paths.
    std::u16string prefix; // "" for the object store, the card's folder for the card

    // Turns an age into a time in UTC. Rom is one fixed moment and draws nothing; the other two
    // draw one random number per call, so a second call gives another time. Code that needs the
    // same time twice has to keep the result.
    FILETIME When(Age age) {
        switch (age) {
        case Age::Rom:
            return FileTimeFromUtc(2006, 10, 2, 12, 0, 0);
        case Age::Setup:
            // A FILETIME counts units of 100 nanoseconds, so seconds are multiplied by 10,000,000.
            // The ull keeps the product in 64 bits: six hours are 21,600 seconds or
            // 216,000,000,000 units, far beyond 32 bits. The result lies between 09:00 and 15:00
            // on the setup day.
            return FileTimeFromValue(FileTimeValue(FileTimeFromUtc(2007, 1, 10, 9, 0, 0)) +
                                     rng.Range(0, 6 * 3600) * 10000000ull);
        // Used leaves the switch for the return below it, so the function ends in a return
        // whatever the value.
        case Age::Used:
            break;
        }
        // Whole seconds from noon on the setup day over 170 days, which ends at noon on 29 June
        // 2007.
        return FileTimeFromValue(FileTimeValue(FileTimeFromUtc(2007, 1, 10, 12, 0, 0)) +
                                 rng.Range(0, 170ull * 86400) * 10000000ull);
    }

    // Builds the magic followed by random filler, exactly `size` bytes long. With a magic of 6
    // bytes and a size of 6000, 749 blocks of 8 bytes bring the position to 5998, and the last 2
    // bytes are drawn singly. The number of draws depends on the size, so changing a file's size
    // also moves the stream for whatever comes after it.
    std::string Binary(std::string_view magic, uint64_t size) {
        std::string bytes(size, '\0');
        // A size below the magic's length cuts the magic short, so the string never grows past the
        // size asked for.
        size_t i = std::min<size_t>(magic.size(), bytes.size());
        bytes.replace(0, i, magic.substr(0, i));
        // The test adds to i instead of subtracting from the size, which is unsigned and would
        // wrap around for files under 8 bytes.
        for (; i + 8 <= bytes.size(); i += 8) {
            uint64_t r = rng.Next();
            // Copied with memcpy because i starts right after the magic and is often not a
            // multiple of 8, so a direct 64-bit store could be misaligned.
            std::memcpy(&bytes[i], &r, 8);
        }
        // Fewer than 8 bytes are left here; each takes a draw of its own and keeps only its low
        // byte.
        for (; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(rng.Next());
        return bytes;
    }

    // The mark is added as two raw bytes in front of text that is already little-endian. The
    // result is a string of bytes, not of characters, which is the form File() is handed for every
    // kind of body.
    static std::string Utf16(std::string_view utf8) { return "\xFF\xFE" + Utf16LeBytes(U16(utf8)); }

    // Makes one file of a table: decides whether it exists, builds its bytes, then draws its time
    // and hands everything to PhoneFiles.
    void Row(const FileRow& row) {
        // A row with chance 100 draws nothing here. A row that is left out also skips the draws
        // for its size, bytes and time, so the rows after it get different values than if it had
        // been made.
        if (row.chance < 100 && !rng.Chance(row.chance)) return;
        std::string bytes;
        switch (row.body) {
        case Body::Text:
            bytes = std::string(row.content);
            break;
        case Body::Utf16:
            bytes = Utf16(row.content);
            break;
        case Body::Binary:
            bytes = Binary(row.content, rng.Range(row.minSize, row.maxSize));
            break;
        case Body::Shortcut:
            // The content is the whole command, with arguments and quotes. A path with a space is
            // quoted in the table itself, as for the program below "\Program Files".
            bytes = ShortcutText(U16(row.content));
            break;
        // The bytes stay empty, but the file is still created below with its attributes and time.
        case Body::Empty:
            break;
        }
        fs.File(prefix + std::u16string(row.path), bytes, row.attributes, When(row.age));
    }

    // Draws how many files the series has, then makes them in rising order, each with its own
    // size, bytes and time.
    void Series(const SeriesRow& row) {
        unsigned count = static_cast<unsigned>(rng.Range(row.minCount, row.maxCount));
        for (unsigned i = 0; i < count; ++i) {
            std::u16string number = U16(std::to_string(row.first + i));
            // Zeros go in at the front until the width is reached: with first 101 and 4 digits,
            // the third file turns "103" into "0103".
            while (number.size() < static_cast<size_t>(row.digits))
                number.insert(0, 1, u'0');
            std::u16string path = prefix + std::u16string(row.folder) + u"\\" + std::u16string(row.prefix) +
                                  number + std::u16string(row.suffix);
            fs.File(path, Binary(row.magic, rng.Range(row.minSize, row.maxSize)), row.attributes,
                    When(Age::Used));
        }
    }

    // A template taking the table by reference, so an array keeps its length and the loop works
    // for a table of any size.
    template <class Rows> void Rows_(const Rows& rows) {
        for (const auto& row : rows)
            Row(row);
    }
    template <class Rows> void AllSeries(const Rows& rows) {
        for (const auto& row : rows)
            Series(row);
    }
    // Asks for folders by name, which covers those that no file row mentions, such as Business or
    // the card's \CEBACKUP.
    template <class Folders> void Folders_(const Folders& folders) {
        for (std::u16string_view f : folders)
            fs.Folder(prefix + std::u16string(f));
    }

    // An Internet mail as the mail applications store it.
    std::string Mail(const MailText& text, std::string_view to, bool incoming, const FILETIME& when) {
        // The phone's times are all after 1970.
        const std::string date = vt::tools::FormatUtc(when, "%a, %d %b %Y %H:%M:%S +0000").value_or("");
        std::string from = incoming ? std::string(text.from) : std::string(to);
        std::string rcpt = incoming ? std::string(to) : std::string(text.from);
        // Header lines end in CRLF, and the empty line after the last one separates them from the
        // body. The bodies are UTF-8 and go in unencoded, which is why charset and 8bit are
        // declared.
        std::string mail = "From: " + from + "\r\nTo: " + rcpt + "\r\nSubject: " + std::string(text.subject) +
                           "\r\nDate: " + date +
                           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n\r\n";
        // Repeating the paragraph 1 to 20 times gives mails of different lengths from a handful of
        // texts.
        unsigned paragraphs = static_cast<unsigned>(rng.Range(1, 20));
        for (unsigned i = 0; i < paragraphs; ++i)
            mail += text.body;
        return mail;
    }

    // Fills one mailbox. `folder` is the complete path on the phone, since the prefix is not added
    // here, and `address` is the account's own, used as sender or recipient depending on the box.
    void MailFolderFiles(std::u16string_view folder, const MailFolder& box, std::string_view address,
                         std::u16string_view extension) {
        unsigned count = static_cast<unsigned>(rng.Range(box.minCount, box.maxCount));
        // Created before the loop and regardless of the count, so a box that drew 0 mails still
        // exists as an empty folder.
        fs.Folder(std::u16string(folder));
        for (unsigned i = 0; i < count; ++i) {
            // The upper bound is the last index, 7 for the eight texts. The same text can be
            // picked more than once in a folder.
            const MailText& text = kMailTexts[rng.Range(0, std::size(kMailTexts) - 1)];
            // Drawn once and used twice, so the mail's Date header and the file's last write time
            // agree.
            FILETIME when = When(Age::Used);
            // Starting at 1000 gives names of equal length, 1000, 1001 and so on, unique within
            // the folder. The times are drawn independently, so a higher number does not mean a
            // newer mail.
            std::u16string number = U16(std::to_string(1000 + i));
            fs.File(std::u16string(folder) + u"\\" + number + std::u16string(extension),
                    Mail(text, address, box.incoming, when), A, when);
        }
    }
};

} // namespace

// Fills the image area by area. Each area gets a Filler with its own fork of the seed's generator,
// so editing one area's tables leaves the random values of the others as they were.
void FillFiles(const Model& model, uint64_t seed, FillReport& report) {
    (void)model;
    // Declared before the Fillers because they hold references to it.
    PhoneFiles fs(report);
    // Used for forking only. Drawing from it directly, between the forks, could change the areas
    // forked afterwards.
    Rng root(seed);

    Filler store{fs, root.Fork("my documents"), u""};
    store.Folders_(kMyDocumentsFolders);
    store.Rows_(kMyDocuments);
    store.AllSeries(kMyDocumentsSeries);

    Filler windows{fs, root.Fork("windows"), u""};
    windows.Rows_(kWindows);
    windows.AllSeries(kWindowsSeries);
    windows.fs.Folder(kStartupFolder);

    Filler appData{fs, root.Fork("application data"), u""};
    appData.Rows_(kApplicationData);
    // The choice is made from the seed itself and not from this area's generator, so edits to the
    // tables above do not change which accounts a phone has.
    for (const MailAccount* account : ChooseMailAccounts(seed)) {
        std::u16string folder = std::u16string(kOmbrelDataPath) + u"\\" + std::u16string(account->folder);
        // Kept in a variable because the ini file and every mail of the account need it, and
        // MailFolderFiles only takes a view of it.
        std::string address = U8(account->address);
        appData.fs.File(folder + u"\\account.ini",
                        "[Account]\r\nName=" + U8(account->name) + "\r\nAddress=" + address +
                            "\r\nServer=" + U8(account->server) + "\r\n",
                        A, appData.When(Age::Setup));
        for (const MailFolder& box : kOmbrelFolders)
            appData.MailFolderFiles(folder + u"\\" + std::u16string(box.name), box, address, u".eml");
    }
    // These folders draw after the accounts above, from the same stream, so the number of accounts
    // and their mails affects what ends up here.
    for (const MailFolder& box : kZimlaFolders)
        appData.MailFolderFiles(std::u16string(kZimlaPath) + u"\\" + std::u16string(box.name), box,
                                "taro@zimla.example.jp", u".zml");

    Filler java{fs, root.Fork("java"), u""};
    // Gathers one line per application inside the loop and is written once after it, so the list
    // matches the folders made.
    std::string appList;
    for (const JavaApp* app : ChooseJavaApps(seed)) {
        std::u16string folder = std::u16string(kJavaRoot) + u"\\JBlend\\Apps\\" + std::u16string(app->folder);
        std::u16string jar = std::u16string(app->jarName);
        // Drawn once and kept, because the .jad descriptor must state the exact size of the .jar
        // beside it.
        uint64_t jarSize = java.rng.Range(app->minJar, app->maxJar);
        // The archive and its descriptor arrive together, so they share one time.
        FILETIME installed = java.When(Age::Used);
        java.fs.File(folder + u"\\" + jar + u".jar", java.Binary(kZip, jarSize), A, installed);
        java.fs.File(folder + u"\\" + jar + u".jad",
                     "MIDlet-Name: " + U8(app->title) + "\r\nMIDlet-Vendor: " + U8(app->vendor) +
                         "\r\nMIDlet-Version: 1.0.2\r\nMIDlet-Jar-Size: " + std::to_string(jarSize) +
                         "\r\nMIDlet-Jar-URL: " + U8(jar) + ".jar\r\n",
                     A, installed);
        java.fs.File(folder + u"\\sp.dat", java.Binary("SP\x00\x01"sv, java.rng.Range(1000, 50000)), A,
                     java.When(Age::Used));
        // One line per application: its folder, a comma, its title.
        appList += U8(app->folder) + "," + U8(app->title) + "\r\n";
    }
    // Written even when no application was chosen; the list is then an empty file.
    java.fs.File(std::u16string(kJavaRoot) + u"\\JBlend\\AppList.dat", appList, A, java.When(Age::Used));

    Filler system{fs, root.Fork("system"), u""};
    system.Rows_(kSystemFiles);

    // The prefix puts the card's folder in front of each path, so the table's "\DCIM\100TALMO"
    // lands below the card and not in the object store's root.
    Filler card{fs, root.Fork("card"), u"\\" + std::u16string(kCardFolder)};
    card.Folders_(kCardFolders);
    card.AllSeries(kCardSeries);
}

} // namespace devsim
