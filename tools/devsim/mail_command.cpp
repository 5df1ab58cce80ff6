// The `mail` command: the message stores, their folder trees and messages, as text or one JSON document.
#include "tools/devsim/devsim.h"

#include "platform/messaging.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"
#include "tools/common/file_time.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace devsim {

namespace {

using sim::messaging::FolderListing;
using sim::messaging::MessageListing;
using sim::messaging::StoreListing;

// What the folder is to the messaging layer: "root", "ipm-subtree", "search", "standard" (the mail
// application's own folders, kinds 0 to 4), "generic", or "none" without a kind.
std::string KindName(const std::optional<uint16_t>& kind) {
    if (!kind) return "none";
    switch (*kind) {
    case sim::messaging::kKindRoot:
        return "root";
    case sim::messaging::kKindIpmSubtree:
        return "ipm-subtree";
    case sim::messaging::kKindSearch:
        return "search";
    case sim::messaging::kKindGeneric:
        return "generic";
    default:
        // The cases above have taken the named kinds, so a number below kKindGeneric that gets
        // here is a standard folder. An unknown number above it is shown as generic, not refused.
        return *kind < sim::messaging::kKindGeneric ? "standard" : "generic";
    }
}

// The time in UTC to the second, such as "2007-04-20T15:30:12Z", or an empty string when FormatUtc
// gives no value.
std::string Received(const FILETIME& t) {
    return vt::tools::FormatUtc(t, "%Y-%m-%dT%H:%M:%SZ").value_or("");
}

// Calls itself for each child, so one call returns the whole subtree nested. nlohmann::json sorts
// its keys by name, so the order of the assignments does not show in the output.
nlohmann::json FolderJson(const FolderListing& folder) {
    nlohmann::json out = {{"key", folder.key}, {"name", U8(folder.name)}, {"kind", KindName(folder.kind)}};
    // Set before the loop so that a folder without messages still has "messages": []; push_back
    // alone would leave the key out.
    out["messages"] = nlohmann::json::array();
    for (const MessageListing& m : folder.messages)
        out["messages"].push_back({{"key", m.key},
                                   {"subject", U8(m.subject)},
                                   {"from", U8(m.from)},
                                   {"received", Received(m.received)}});
    out["folders"] = nlohmann::json::array();
    for (const FolderListing& child : folder.folders)
        out["folders"].push_back(FolderJson(child));
    return out;
}

// Two spaces per level: at depth 1 the folder line is indented by 2, its messages and its child
// folders by 4. The count covers the folder's own messages, not those of the folders below it.
void PrintFolder(const FolderListing& folder, int depth) {
    const std::string indent(2 * depth, ' ');
    std::printf("%sfolder %u \"%s\" %s, %zu messages\n", indent.c_str(), folder.key, U8(folder.name).c_str(),
                KindName(folder.kind).c_str(), folder.messages.size());
    for (const MessageListing& m : folder.messages)
        std::printf("%s  message %u %s \"%s\" from %s\n", indent.c_str(), m.key, Received(m.received).c_str(),
                    U8(m.subject).c_str(), U8(m.from).c_str());
    for (const FolderListing& child : folder.folders)
        PrintFolder(child, depth + 1);
}

} // namespace

int CommandMail(const std::filesystem::path& dir, bool json) {
    if (!BootForCommand(dir)) return kExitBadImage;
    Attached attached;
    const std::vector<StoreListing> stores = sim::messaging::ListStores();
    if (json) {
        // An image without stores still gives a document, with "stores" as an empty array.
        nlohmann::json doc = {{"stores", nlohmann::json::array()}};
        for (const StoreListing& s : stores) {
            nlohmann::json store = {{"name", U8(s.name)}};
            // An absent key, subtree or root is written as null, so a reader finds the same fields
            // in every store.
            store["key"] = s.key ? nlohmann::json(*s.key) : nlohmann::json(nullptr);
            store["ipmSubtree"] = s.ipmSubtree ? nlohmann::json(*s.ipmSubtree) : nlohmann::json(nullptr);
            store["root"] = s.root ? FolderJson(*s.root) : nlohmann::json(nullptr);
            doc["stores"].push_back(std::move(store));
        }
        std::cout << doc.dump(2) << "\n";
        return kExitOk;
    }
    for (const StoreListing& s : stores) {
        // The strings made by to_string live until printf returns; a pointer from c_str() kept in
        // a variable before the call would dangle.
        std::printf("store %s \"%s\" ipm subtree %s\n", s.key ? std::to_string(*s.key).c_str() : "-",
                    U8(s.name).c_str(), s.ipmSubtree ? std::to_string(*s.ipmSubtree).c_str() : "-");
        // A store without a root folder is listed by its store line alone.
        if (s.root) PrintFolder(*s.root, 1);
    }
    std::fflush(stdout);
    return kExitOk;
}

} // namespace devsim
