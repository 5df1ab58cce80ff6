// The user's profile of a new image, on which its files and registry must agree: where the mail
// applications keep their data, and which Java applications and mail accounts this phone's user has.
#pragma once

#include "tools/devsim/devsim.h"

#include <string_view>
#include <vector>

namespace devsim {

// The Orvane mail application keeps its folders where its registry key says ("DataPath",
// "SystemInfoPath" under HKEY_CURRENT_USER "Software\Talmo\OmbrelMail").
constexpr std::u16string_view kOmbrelDataPath = u"\\Application Data\\OmbrelPost\\Accounts";
constexpr std::u16string_view kOmbrelSystemPath = u"\\Application Data\\OmbrelPost\\System";
constexpr std::u16string_view kZimlaPath = u"\\Application Data\\zimlamail";
constexpr std::u16string_view kJavaRoot = u"\\Storage";

struct JavaApp {
    std::u16string_view folder;  // below \Storage\JBlend\Apps
    std::u16string_view title;   // shown in the application list
    std::u16string_view jarName; // file name without extension
    std::u16string_view vendor;
    uint32_t minJar, maxJar; // size of the .jar
};

struct MailAccount {
    std::u16string_view folder;  // below the Orvane data path
    std::u16string_view name;    // shown to the user
    std::u16string_view address; // the user's own address
    std::u16string_view server;  // receiving server
};

// The user's Java applications and Orvane mail accounts, the same for files and registry of one seed.
std::vector<const JavaApp*> ChooseJavaApps(uint64_t seed);
std::vector<const MailAccount*> ChooseMailAccounts(uint64_t seed);

} // namespace devsim
