// The `db` command: the mounted database volumes, a volume's databases, a database's records, as text.
#include "tools/devsim/devsim.h"

#include "platform/databases.h"
#include "platform/kernel.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/sim.h"
#include "tools/common/json_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace devsim {

namespace {

using sim::databases::Property;
using sim::databases::SortOrder;

// Turns a CEVT type into its short name for the text output; the JSON output writes the number
// instead. A type outside the list still gets a readable label, so 99 would come out as "type99".
std::string TypeName(WORD type) {
    switch (type) {
    case CEVT_I2:
        return "I2";
    case CEVT_I4:
        return "I4";
    case CEVT_R8:
        return "R8";
    case CEVT_BOOL:
        return "BOOL";
    case CEVT_UI2:
        return "UI2";
    case CEVT_UI4:
        return "UI4";
    case CEVT_LPWSTR:
        return "LPWSTR";
    case CEVT_FILETIME:
        return "FILETIME";
    case CEVT_BLOB:
        return "BLOB";
    case CEVT_STREAM:
        return "STREAM";
    case CEVT_RECID:
        return "RECID";
    case CEVT_AUTO_I4:
        return "AUTO_I4";
    case CEVT_AUTO_I8:
        return "AUTO_I8";
    default:
        return "type" + std::to_string(type);
    }
}

// The `*` takes `digits` as the minimum width, not counting the "0x": Hex(0x1F, 8) gives
// "0x0000001F". A value needing more digits is widened, not cut. The buffer has room for the 16
// digits of a full 64-bit value, so `digits` must stay below 30.
std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

// A property's identifier: its number and its type, as "0x0003001F (3 LPWSTR)".
std::string PropName(CEPROPID propid) {
    return Hex(propid, 8) + " (" + std::to_string(propid >> 16) + " " + TypeName(TypeFromPropID(propid)) +
           ")";
}

// Works on the UTF-8 bytes, not on UTF-16 units. Quotes and backslashes get a backslash and
// control bytes become \xNN, so a value always stays on one output line.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : U8(text)) {
        // Plain char may be signed, and then the bytes of a multi-byte UTF-8 character would be
        // negative and pass the `< 0x20` test. As unsigned they are 0x80 or more and are copied
        // through whole.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The property's type decides which member holds the value: `number` for the scalars, `text` for
// strings, `bytes` for the rest. PropertyJson makes the same choice for JSON, so a newly handled
// type needs a case in both.
std::string ValueText(const Property& p) {
    switch (p.Type()) {
    case CEVT_I2:
        // Narrowing to the type's own width brings the sign back: a `number` whose low 16 bits are
        // 0xFFFF prints as -1, not 65535. The I4 and I8 cases rely on the same step.
        return std::to_string(static_cast<int16_t>(p.number));
    case CEVT_I4:
    case CEVT_AUTO_I4:
        return std::to_string(static_cast<int32_t>(p.number));
    case CEVT_AUTO_I8:
        return std::to_string(static_cast<int64_t>(p.number));
    case CEVT_BOOL:
        return p.number ? "TRUE" : "FALSE";
    case CEVT_UI2:
    case CEVT_UI4:
    case CEVT_RECID:
        return std::to_string(p.number);
    case CEVT_R8: {
        double d;
        // `number` carries the bit pattern of the double, so the bits are copied; a cast would
        // convert the integer to a different value.
        std::memcpy(&d, &p.number, sizeof d);
        char buf[40];
        // Seventeen significant digits are enough to read back exactly the same double, at the
        // price of output such as 0.10000000000000001 for 0.1.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    case CEVT_FILETIME: {
        FILETIME t = FileTimeFromValue(p.number);
        SYSTEMTIME s{};
        char buf[64];
        // A value that has no calendar date makes the conversion fail, and then only the raw hex
        // is shown. On success the hex follows the date, because the text stops at whole seconds
        // while a FILETIME counts in 100 ns steps.
        if (FileTimeToSystemTime(&t, &s)) {
            std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u (%s)", s.wYear, s.wMonth, s.wDay,
                          s.wHour, s.wMinute, s.wSecond, Hex(p.number, 16).c_str());
            return buf;
        }
        return Hex(p.number, 16);
    }
    case CEVT_LPWSTR:
        return Quoted(p.text);
    default: {
        std::string out = std::to_string(p.bytes.size()) + " bytes";
        static const char digits[] = "0123456789ABCDEF";
        // At most 32 bytes are shown, while the size in front is the full one. A 40-byte value
        // prints "40 bytes ", 64 hex digits and "..."; an empty one prints just "0 bytes", without
        // a trailing blank.
        const size_t shown = std::min<size_t>(p.bytes.size(), 32);
        if (shown) out += " ";
        for (size_t i = 0; i < shown; ++i) {
            out += digits[p.bytes[i] >> 4];
            out += digits[p.bytes[i] & 15];
        }
        if (shown < p.bytes.size()) out += "...";
        return out;
    }
    }
}

std::string SortText(const std::vector<SortOrder>& sorts) {
    if (sorts.empty()) return "none (newest first)";
    std::string out;
    // Sort orders are parted by "; " and the keys within one order by " + ", so a two-key order
    // can be told from two single-key orders.
    for (const SortOrder& s : sorts) {
        if (!out.empty()) out += "; ";
        for (size_t k = 0; k < s.keys.size(); ++k) {
            if (k) out += " + ";
            out += PropName(s.keys[k].propid);
            // The flags are independent bits, so one key can carry several of these suffixes.
            if (s.keys[k].flags & CEDB_SORT_DESCENDING) out += " desc";
            if (s.keys[k].flags & CEDB_SORT_CASEINSENSITIVE) out += " nocase";
            if (s.keys[k].flags & CEDB_SORT_UNKNOWNFIRST) out += " unknownfirst";
        }
    }
    return out;
}

// ---- JSON: a property as bk1 db writes one (`value` a number, a boolean, the text, or the bytes in hex;
// a FILETIME with its UTC `time` too); a database with its sort orders, each a list of keys.

nlohmann::ordered_json PropertyJson(const Property& p) {
    // ordered_json keeps insertion order, so each property is written as id, type, then value.
    nlohmann::ordered_json out = {{"id", p.propid >> 16}, {"type", p.Type()}};
    switch (p.Type()) {
    case CEVT_I2:
        out["value"] = static_cast<int16_t>(p.number);
        break;
    case CEVT_I4:
    case CEVT_AUTO_I4:
        out["value"] = static_cast<int32_t>(p.number);
        break;
    case CEVT_AUTO_I8:
        out["value"] = static_cast<int64_t>(p.number);
        break;
    case CEVT_BOOL:
        out["value"] = p.number != 0;
        break;
    case CEVT_R8: {
        double d;
        std::memcpy(&d, &p.number, sizeof d);
        out["value"] = d;
        break;
    }
    case CEVT_FILETIME:
        out["value"] = p.number;
        // When the time cannot be formatted the start of the FILETIME epoch stands in, so `time`
        // is present for every FILETIME. `value` keeps the raw number and tells the two cases
        // apart.
        out["time"] = vt::tools::FormatUtc(FileTimeFromValue(p.number), "%Y-%m-%d %H:%M:%S")
                          .value_or("1601-01-01 00:00:00");
        break;
    case CEVT_LPWSTR:
        out["value"] = U8(p.text);
        break;
    case CEVT_BLOB:
    case CEVT_STREAM: {
        std::string hex;
        char two[3];
        // Unlike the text output, the JSON carries every byte, in lower-case hex; `two` holds two
        // digits and the terminator.
        for (uint8_t b : p.bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        out["value"] = hex;
        break;
    }
    // UI2, UI4 and RECID come here, being unsigned and needing no narrowing.
    default:
        out["value"] = p.number;
        break;
    }
    return out;
}

nlohmann::ordered_json DatabaseJson(const sim::databases::DatabaseInfo& d) {
    // An explicit array, because a default-constructed json value is null: a database without sort
    // orders must give [] here.
    nlohmann::ordered_json sorts = nlohmann::ordered_json::array();
    for (const SortOrder& s : d.sortOrders) {
        nlohmann::ordered_json keys = nlohmann::ordered_json::array();
        for (const auto& k : s.keys)
            keys.push_back(
                {{"property", k.propid >> 16}, {"type", TypeFromPropID(k.propid)}, {"flags", k.flags}});
        sorts.push_back(keys);
    }
    return {{"name", U8(d.name)}, {"type", d.type}, {"records", d.records}, {"sortOrders", sorts}};
}

// Goes as deep as its arguments: no volume lists the volumes, a volume alone its databases, both
// the records. The lookups that can fail return before BeginObject, so a failure leaves no
// half-written object.
int DbJson(const std::string& volume, const std::string& database) {
    vt::tools::JsonStream out(std::cout);
    if (volume.empty()) {
        out.BeginObject();
        out.Key("volumes");
        out.BeginArray();
        for (const auto& v : sim::databases::MountedVolumes()) {
            const auto databases = sim::databases::ListDatabases(v.name);
            uint64_t records = 0;
            if (databases)
                for (const auto& d : *databases)
                    records += d.records;
            nlohmann::ordered_json entry = {{"name", U8(v.name)}, {"kind", v.inMemory ? "memory" : "file"}};
            // Null means the volume's databases could not be listed, 0 that it has none; `records`
            // is 0 in both cases.
            entry["databases"] = databases ? nlohmann::ordered_json(databases->size()) : nullptr;
            entry["records"] = records;
            out.Value(entry);
        }
        out.End();
        out.End();
        return kExitOk;
    }
    const std::u16string path = PhonePath(U16(volume));
    const auto databases = sim::databases::ListDatabases(path);
    if (!databases) {
        Complain("no such volume: " + U8(path));
        return kExitFailed;
    }
    if (database.empty()) {
        out.BeginObject();
        out.Member("volume", U8(path));
        out.Key("databases");
        out.BeginArray();
        for (const auto& d : *databases)
            out.Value(DatabaseJson(d));
        out.End();
        out.End();
        return kExitOk;
    }
    const std::u16string name = U16(database);
    // The name is compared through EqualFolded and the first match wins; the stored spelling, not
    // the user's, is then passed to ListRecords. `match` points into `databases`, which must
    // outlive its later uses.
    const auto match = std::find_if(databases->begin(), databases->end(),
                                    [&](const auto& d) { return sim::EqualFolded(d.name, name); });
    // An unmatched name yields nullopt just as a failed listing does, so both end in the one
    // message below.
    const auto records =
        match != databases->end() ? sim::databases::ListRecords(path, match->name) : std::nullopt;
    if (!records) {
        Complain("no such database in " + U8(path) + ": " + database);
        return kExitFailed;
    }
    out.BeginObject();
    out.Member("volume", U8(path));
    out.Member("database", DatabaseJson(*match));
    out.Key("records");
    out.BeginArray();
    // Records are handed to the stream one by one, so the JSON for the whole database is never
    // built in memory at once.
    for (const auto& r : *records) {
        nlohmann::ordered_json properties = nlohmann::ordered_json::array();
        for (const Property& p : r.properties)
            properties.push_back(PropertyJson(p));
        out.Value(nlohmann::ordered_json{{"oid", r.oid}, {"properties", properties}});
    }
    out.End();
    out.End();
    return kExitOk;
}

} // namespace

int CommandDb(const std::filesystem::path& dir, const std::string& volume, const std::string& database,
              bool json) {
    // Must come before `attached`: if the boot fails, the function leaves without a detach for an
    // image that was not booted.
    if (!BootForCommand(dir)) return kExitBadImage;
    Attached attached;
    if (json) {
        const int code = DbJson(volume, database);
        // Pushes the document out before the return runs the destructor of `attached`.
        std::cout.flush();
        return code;
    }

    if (volume.empty()) {
        std::printf("%-44s %-6s %9s %9s\n", "volume", "kind", "databases", "records");
        for (const auto& v : sim::databases::MountedVolumes()) {
            auto databases = sim::databases::ListDatabases(v.name);
            uint64_t records = 0;
            if (databases)
                for (const auto& d : *databases)
                    records += d.records;
            // The count is formatted as a string so that "?" can take its place when the listing
            // fails. The widths repeat those of the heading and must change with them.
            std::printf("%-44s %-6s %9s %9llu\n", U8(v.name).c_str(), v.inMemory ? "memory" : "file",
                        databases ? std::to_string(databases->size()).c_str() : "?",
                        static_cast<unsigned long long>(records));
        }
        std::fflush(stdout);
        return kExitOk;
    }

    const std::u16string path = PhonePath(U16(volume));
    auto databases = sim::databases::ListDatabases(path);
    if (!databases) {
        Complain("no such volume: " + U8(path));
        return kExitFailed;
    }
    if (database.empty()) {
        for (const auto& d : *databases)
            std::printf("%s type %s records %u sort %s\n", Quoted(d.name).c_str(), Hex(d.type, 8).c_str(),
                        static_cast<unsigned>(d.records), SortText(d.sortOrders).c_str());
        std::fflush(stdout);
        return kExitOk;
    }

    const std::u16string name = U16(database);
    auto match = std::find_if(databases->begin(), databases->end(),
                              [&](const auto& d) { return sim::EqualFolded(d.name, name); });
    // Both arms need one type, so nullopt converts to the optional that ListRecords returns; the
    // end iterator is never dereferenced.
    auto records = match != databases->end() ? sim::databases::ListRecords(path, match->name) : std::nullopt;
    if (!records) {
        Complain("no such database in " + U8(path) + ": " + database);
        return kExitFailed;
    }
    std::printf("%s type %s records %u sort %s\n", Quoted(match->name).c_str(), Hex(match->type, 8).c_str(),
                static_cast<unsigned>(match->records), SortText(match->sortOrders).c_str());
    // Each record is a line with its identifier, followed by its properties indented by two
    // blanks, in the order ListRecords delivers them.
    for (const auto& r : *records) {
        std::printf("record %s\n", Hex(r.oid, 8).c_str());
        for (const Property& p : r.properties)
            std::printf("  %s = %s\n", PropName(p.propid).c_str(), ValueText(p).c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

} // namespace devsim
