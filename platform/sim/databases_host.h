// Host-side access to the simulated database volumes: builders for making images and tests, listings for
// `devsim db` and tests, and a canonical dump that compares the databases of two images. None of these go
// through fault injection.
//
// A volume is named by its phone path ("\cemail.vol") or, for a volume without a file, by the name
// device.json's "memoryVolumes" gives it. The functions that take such a name need an attached image;
// they work on the mounted volume when it is mounted (so a running program sees the change at once) and
// otherwise open the file for the call. Every builder commits before it returns.
//
// Fault injection (sim::faults) sees each platform call of the area by its name with a path: the path as
// given for CeMountDBVol and CeMountDBVolEx; the volume's name ("\cemail.vol") for the other calls on
// one volume, "" for calls on every volume (an invalid identifier) and for the enumerations' next-steps;
// the volume's name, "\" and the database's name ("\cemail.vol\Inbox") for the calls on a database or
// its handle (for an open by name, the name as given). Record reads allocate their buffer with LocalAlloc,
// so a failing "LocalAlloc" fails them with ERROR_NOT_ENOUGH_MEMORY.
//
// Property values are given and returned as raw values: the low bytes of `number` for the fixed-width
// types (CEVT_I2 -1 is 0xFFFF; CEVT_FILETIME is low | high << 32; CEVT_R8 is the double's bit pattern).
#pragma once

#include "platform/databases.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::databases {

struct Property {
    CEPROPID propid = 0;
    uint64_t number = 0;        // fixed-width types
    std::u16string text;        // CEVT_LPWSTR
    std::vector<uint8_t> bytes; // CEVT_BLOB, CEVT_STREAM

    WORD Type() const { return TypeFromPropID(propid); }
    bool operator==(const Property&) const = default;

    static Property I2(WORD id, int16_t v);
    static Property UI2(WORD id, uint16_t v);
    static Property I4(WORD id, int32_t v);
    static Property UI4(WORD id, uint32_t v);
    static Property Bool(WORD id, BOOL v);
    static Property R8(WORD id, double v);
    static Property Time(WORD id, FILETIME v);
    static Property Text(WORD id, std::u16string v);
    static Property Blob(WORD id, std::vector<uint8_t> v);
};

// A database's sort order: its keys, most significant first, and the key flags. The store keeps a
// database's sort orders in this form too.
struct SortOrder {
    struct Key {
        CEPROPID propid = 0;
        DWORD flags = 0;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> keys; // 1 to 3
    WORD keyFlags = 0;
    bool operator==(const SortOrder&) const = default;
};

struct DatabaseDefinition {
    std::u16string name; // 1 to 127 units
    DWORD type = 0;
    std::vector<SortOrder> sortOrders; // at most 4
    DWORD flags = 0;                   // database flags (CEDB_NOCOMPRESS)
};

struct DatabaseInfo {
    CEOID oid = 0;
    std::u16string name;
    DWORD type = 0;
    DWORD flags = 0;
    std::vector<SortOrder> sortOrders;
    uint32_t records = 0;
    uint64_t bytes = 0;
    FILETIME modified{};
};

struct Record {
    CEOID oid = 0;
    std::vector<Property> properties;
};

struct VolumeInfo {
    CEGUID guid{};
    std::u16string name;
    bool inMemory = false;
    bool system = false; // mounted by the system at boot
    int references = 0;  // taken by programs
};

// The mounted volumes in CeEnumDBVolumes order.
std::vector<VolumeInfo> MountedVolumes();

// Makes an empty volume file at a phone path when there is none (its folder must exist). It is not
// mounted: list it in device.json's "mountedVolumes" for the system to mount it at boot.
bool CreateVolume(std::u16string_view volume, std::string* error = nullptr);
std::optional<CEOID> CreateDatabase(std::u16string_view volume, const DatabaseDefinition& definition,
                                    std::string* error = nullptr);
// New records in the given order (so the last one is the newest); gives their identifiers.
std::optional<std::vector<CEOID>> AddRecords(std::u16string_view volume, std::u16string_view database,
                                             const std::vector<std::vector<Property>>& records,
                                             std::string* error = nullptr);
std::optional<CEOID> AddRecord(std::u16string_view volume, std::u16string_view database,
                               const std::vector<Property>& properties, std::string* error = nullptr);

// ---- Changes of existing records ----------------------------------------------------------------------
// One change of a record of a database: its properties replaced by `properties` (in that order), or,
// with `remove`, the record deleted. Used by the simulated message store, whose objects are records.
struct RecordChange {
    CEOID oid = 0;
    bool remove = false;
    std::vector<Property> properties;
};
// Applies the changes in order and commits them; false with *error when a record is not one of the
// database's, a property cannot be held, or the volume cannot be written (what was not yet committed is
// then dropped).
bool ChangeRecords(std::u16string_view volume, std::u16string_view database,
                   const std::vector<RecordChange>& changes, std::string* error = nullptr);

// Databases in enumeration order (newest first); nullopt when the volume cannot be opened.
std::optional<std::vector<DatabaseInfo>> ListDatabases(std::u16string_view volume);
// Records in the database's default order (its first sort order, else newest first).
std::optional<std::vector<Record>> ListRecords(std::u16string_view volume, std::u16string_view database);

// Canonical text of a volume's databases: one line per database (name, type, flags, sort orders, record
// count) followed by one line per record in default order with every property (strings as UTF-8 in
// quotes with \ " and control characters escaped, blobs in hexadecimal). Identifiers and modification
// times are left out unless asked for, so that a restored volume (whose records are new) dumps as the
// original did. "" when the volume cannot be read.
struct DumpOptions {
    bool identifiers = false;
    bool times = false;
};
std::string Dump(std::u16string_view volume, DumpOptions options = {});
// The same for any volume file on the host, no image needed (read only).
std::string DumpVolumeFile(const std::filesystem::path& hostFile, DumpOptions options = {});
// Every volume of an image folder, attached or not: each volume file of its store and card (found by
// content, whatever its name) and each memory volume, as "volume <phone path>" and its Dump, in path
// order. Call FlushAll first for the attached image. Two images hold the same databases exactly when
// their dumps are equal.
std::string DumpImage(const std::filesystem::path& image, DumpOptions options = {});

// Commits every open volume's pending changes: their files are then complete.
void FlushAll();

} // namespace sim::databases
