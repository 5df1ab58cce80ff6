/*
 * Picks the user's Java applications and mail accounts from fixed tables, each with its own
 * generator forked from the seed, so separate callers with the same seed get the same choice
 * without sharing state.
 */
#include "tools/devsim/profile.h"

#include <array>

namespace devsim {

namespace {

constexpr std::array<JavaApp, 6> kJavaApps = {{
    {u"0001", u"ブロック落とし", u"blockfall", u"Kirameki Soft", 40000, 120000},
    {u"0002", u"乗換案内", u"norikae", u"Ekimae Systems", 150000, 280000},
    {u"0003", u"天気予報", u"tenki", u"Sora Media", 60000, 110000},
    {u"0004", u"四人麻雀", u"mahjong4", u"Kirameki Soft", 200000, 300000},
    {u"0005", u"英和辞書", u"eiwa", u"Kotoba Lab", 90000, 250000},
    {u"0006", u"ゴルフ", u"golf", u"Green Works", 120000, 260000},
}};

constexpr std::array<MailAccount, 3> kMailAccounts = {{
    {u"Account01", u"会社", u"t.yamada@example.co.jp", u"pop.example.co.jp"},
    {u"Account02", u"プライベート", u"taro.yamada@example.ne.jp", u"mail.example.ne.jp"},
    {u"Account03", u"メルマガ用", u"yamada.t@example.jp", u"pop3.example.jp"},
}};

} // namespace

// The pointers refer to the static table, so nobody frees them.
std::vector<const JavaApp*> ChooseJavaApps(uint64_t seed) {
    Rng rng = Rng(seed).Fork("java apps");
    std::vector<const JavaApp*> apps;
    // One draw per row, in table order: adding or moving a row changes what a given seed yields.
    for (const JavaApp& app : kJavaApps)
        if (rng.Chance(60)) apps.push_back(&app);
    if (apps.empty()) apps.push_back(&kJavaApps[1]); // every category has content
    return apps;
}

std::vector<const MailAccount*> ChooseMailAccounts(uint64_t seed) {
    Rng rng = Rng(seed).Fork("mail accounts");
    size_t count = rng.Range(1, kMailAccounts.size());
    std::vector<const MailAccount*> accounts;
    // Takes the first rows of the table, so a count of 2 gives Account01 and Account02.
    for (size_t i = 0; i < count; ++i)
        accounts.push_back(&kMailAccounts[i]);
    return accounts;
}

} // namespace devsim
