// Module resources: the programs' compiled resource images (.res), registered at start-up, and the calls
// that read them (GetModuleHandleW, LoadStringW, FindResourceW, LoadResource).
//
// A .res image is a sequence of records, each DWORD-aligned:
//   DWORD DataSize, DWORD HeaderSize,
//   TYPE and NAME, each either 0xFFFF + a 16-bit ordinal or a NUL-terminated UTF-16 string,
//   padding to a DWORD boundary,
//   DWORD DataVersion, WORD MemoryFlags, WORD LanguageId, DWORD Version, DWORD Characteristics,
//   then DataSize bytes of data (at record start + HeaderSize) and padding to a DWORD boundary.
// The first record is an empty one (type 0, name 0, no data) that marks the file as a resource image.
// A string table is stored in blocks of type 6: block n holds strings 16 (n - 1) to 16 (n - 1) + 15, each a
// 16-bit length and that many UTF-16 units, without terminator.
//
// Every image is copied and fully checked when it is registered, so that the calls afterwards only read
// well-formed data. Modules are never freed: the read-only string pointers LoadStringW gives out and the
// bytes LoadResource gives out stay valid for the life of the process.
#include "platform/sim/internal.h"
#include "platform/windowing.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr WORD kTypeString = 6;
constexpr size_t kMinHeaderSize = 32;

// A resource type or name: an ordinal or a string.
struct ResId {
    bool isNumber = true;
    WORD number = 0;
    std::u16string text; // folded, for comparisons without regard to case
};

struct Entry {
    ResId type;
    ResId name;
    WORD language = 0;
    size_t offset = 0; // of the data in the module's image
    size_t size = 0;
};

struct Module {
    std::u16string name; // as registered
    std::u16string foldedName;
    std::vector<unsigned char> image;
    std::vector<Entry> entries;
    // Non-empty strings by id, terminated (so the read-only pointer form hands out a terminated text).
    std::unordered_map<UINT, std::u16string> strings;
};

struct Registry {
    std::mutex mutex;
    std::deque<std::unique_ptr<Module>> modules; // in registration order; never shrinks
    std::u16string mainName;                     // folded; empty: the first module registered
};

Registry& TheRegistry() {
    static Registry* registry = new Registry; // outlives every static destructor that might load a string
    return *registry;
}

// ---- Parsing --------------------------------------------------------------------------------------------

WORD ReadU16(const unsigned char* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
DWORD ReadU32(const unsigned char* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// The next DWORD boundary at or after `offset`, or `limit` when that lies beyond it.
size_t AlignUp(size_t offset, size_t limit) {
    size_t pad = (4 - offset % 4) % 4;
    return limit - offset < pad ? limit : offset + pad;
}

// Reads a TYPE or NAME field at *offset that must end before `end`.
bool ParseId(const std::vector<unsigned char>& image, size_t end, size_t* offset, ResId* id) {
    size_t at = *offset;
    if (end - at < 2) return false;
    if (ReadU16(&image[at]) == 0xFFFF) {
        if (end - at < 4) return false;
        id->isNumber = true;
        id->number = ReadU16(&image[at + 2]);
        *offset = at + 4;
        return true;
    }
    std::u16string text;
    for (;;) {
        if (end - at < 2) return false; // no terminator inside the header
        char16_t unit = static_cast<char16_t>(ReadU16(&image[at]));
        at += 2;
        if (unit == 0) break;
        text.push_back(unit);
    }
    id->isNumber = false;
    id->text = sim::Fold(text);
    *offset = at;
    return true;
}

bool ParseStringBlock(const Module& module, const Entry& entry, Module* out, std::string* why) {
    if (!entry.name.isNumber || entry.name.number == 0 || entry.name.number > 4096) {
        *why = "a string table block has no valid block number";
        return false;
    }
    const unsigned char* data = module.image.data() + entry.offset;
    size_t at = 0;
    UINT first = (entry.name.number - 1u) * 16u;
    for (UINT i = 0; i < 16; ++i) {
        if (entry.size - at < 2) {
            *why = "string table block " + std::to_string(entry.name.number) + " is cut short";
            return false;
        }
        size_t length = ReadU16(data + at);
        at += 2;
        if ((entry.size - at) / 2 < length) {
            *why = "string " + std::to_string(first + i) + " runs past its block";
            return false;
        }
        if (length > 0) {
            std::u16string text(length, u'\0');
            for (size_t k = 0; k < length; ++k)
                text[k] = static_cast<char16_t>(ReadU16(data + at + 2 * k));
            // A second language's copy of the same block does not override the first.
            out->strings.emplace(first + i, std::move(text));
        }
        at += 2 * length;
    }
    return true;
}

bool ParseImage(Module* module, std::string* why) {
    const std::vector<unsigned char>& image = module->image;
    const size_t size = image.size();
    size_t offset = 0;
    bool first = true;
    while (offset < size) {
        const std::string where = " (record at offset " + std::to_string(offset) + ")";
        if (size - offset < 8) {
            *why = "record header cut short" + where;
            return false;
        }
        DWORD dataSize = ReadU32(&image[offset]);
        DWORD headerSize = ReadU32(&image[offset + 4]);
        if (headerSize < kMinHeaderSize || headerSize % 4 != 0 || headerSize > size - offset) {
            *why = "bad header size " + std::to_string(headerSize) + where;
            return false;
        }
        const size_t headerEnd = offset + headerSize;
        size_t at = offset + 8;
        Entry entry;
        if (!ParseId(image, headerEnd, &at, &entry.type) || !ParseId(image, headerEnd, &at, &entry.name)) {
            *why = "type or name runs past its header" + where;
            return false;
        }
        at = AlignUp(at, headerEnd);
        if (headerEnd - at < 16) {
            *why = "header too short for its fixed fields" + where;
            return false;
        }
        entry.language = ReadU16(&image[at + 6]);
        if (dataSize > size - headerEnd) {
            *why = "data runs past the end of the image" + where;
            return false;
        }
        entry.offset = headerEnd;
        entry.size = dataSize;
        if (first) {
            if (!entry.type.isNumber || entry.type.number != 0 || !entry.name.isNumber ||
                entry.name.number != 0 || dataSize != 0) {
                *why = "not a resource image: it does not start with the empty record";
                return false;
            }
            first = false;
        } else {
            module->entries.push_back(std::move(entry));
        }
        // The last record may leave out its padding, but an image that ends inside it was cut short.
        offset = headerEnd + dataSize;
        size_t pad = (4 - offset % 4) % 4;
        if (size - offset >= pad) {
            offset += pad;
        } else if (offset != size) {
            *why = "image ends inside the padding of a record" + where;
            return false;
        }
    }
    if (first) {
        *why = "empty image";
        return false;
    }
    for (const Entry& entry : module->entries) {
        if (entry.type.isNumber && entry.type.number == kTypeString &&
            !ParseStringBlock(*module, entry, module, why))
            return false;
    }
    return true;
}

// ---- Look-ups -------------------------------------------------------------------------------------------

// The latest module registered under this folded name. Under the registry lock.
Module* FindByFoldedName(Registry& r, std::u16string_view folded) {
    for (auto it = r.modules.rbegin(); it != r.modules.rend(); ++it)
        if ((*it)->foldedName == folded) return it->get();
    return nullptr;
}

Module* MainModuleLocked(Registry& r) {
    if (r.modules.empty()) return nullptr;
    if (r.mainName.empty()) return FindByFoldedName(r, r.modules.front()->foldedName);
    return FindByFoldedName(r, r.mainName);
}

// The module a handle names (null: the program's), or null when the handle is not a registered module.
const Module* Resolve(HMODULE handle) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (!handle) return MainModuleLocked(r);
    for (const auto& module : r.modules)
        if (reinterpret_cast<HMODULE>(module.get()) == handle) return module.get();
    return nullptr;
}

// A module name as callers give it: the last path component, without case, and without ".exe" or ".dll".
std::u16string ModuleKey(std::u16string_view name) {
    size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    std::u16string folded = sim::Fold(name);
    for (std::u16string_view extension : {u".exe", u".dll"}) {
        if (folded.size() > extension.size() && folded.ends_with(extension)) {
            folded.resize(folded.size() - extension.size());
            break;
        }
    }
    return folded;
}

// Whether a resource's type or name matches what a caller asked for: an ordinal made with
// MAKEINTRESOURCEW, "#<decimal>" for an ordinal, or a string compared without regard to case.
bool Matches(const ResId& id, LPCWSTR wanted) {
    if (IS_INTRESOURCE(wanted))
        return id.isNumber && id.number == static_cast<WORD>(reinterpret_cast<uintptr_t>(wanted));
    std::u16string_view text(wanted);
    if (!text.empty() && text[0] == u'#') {
        uint32_t number = 0;
        if (text.size() < 2 || text.size() > 6) return false;
        for (char16_t c : text.substr(1)) {
            if (c < u'0' || c > u'9') return false;
            number = number * 10 + (c - u'0');
        }
        return number <= 0xFFFF && id.isNumber && id.number == number;
    }
    return !id.isNumber && id.text == sim::Fold(text);
}

const Entry* EntryOf(const Module& module, HRSRC resource) {
    for (const Entry& entry : module.entries)
        if (reinterpret_cast<HRSRC>(const_cast<Entry*>(&entry)) == resource) return &entry;
    return nullptr;
}

} // namespace

// ---- Host side ----------------------------------------------------------------------------------------

namespace sim {

HMODULE RegisterModuleResources(std::u16string_view moduleName, const unsigned char* res, size_t size) {
    auto module = std::make_unique<Module>();
    module->name = std::u16string(moduleName);
    module->foldedName = ModuleKey(moduleName);
    std::string why;
    bool ok = false;
    if (module->foldedName.empty()) {
        why = "no module name";
    } else if (!res && size > 0) {
        why = "no image";
    } else {
        if (size > 0) module->image.assign(res, res + size);
        ok = ParseImage(module.get(), &why);
    }
    if (!ok) {
        DebugOutput(u"resources: the image of \"" + std::u16string(moduleName) + u"\" is refused: " +
                    FromUtf8(why) + u"\n");
        return nullptr;
    }
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.modules.push_back(std::move(module));
    return reinterpret_cast<HMODULE>(r.modules.back().get());
}

HMODULE SetMainModule(std::u16string_view moduleName) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::u16string key = ModuleKey(moduleName);
    Module* module = FindByFoldedName(r, key);
    if (module) r.mainName = key;
    return reinterpret_cast<HMODULE>(module);
}

} // namespace sim

// ---- Platform calls -----------------------------------------------------------------------------------

using sim::internal::Fail;

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    Module* module = moduleName ? FindByFoldedName(r, ModuleKey(moduleName)) : MainModuleLocked(r);
    if (!module) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    return reinterpret_cast<HMODULE>(module);
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max) {
    if (!buffer || max < 0) return Fail(ERROR_INVALID_PARAMETER, 0);
    const Module* module = Resolve(instance);
    const std::u16string* text = nullptr;
    if (module) {
        auto it = module->strings.find(id);
        if (it != module->strings.end()) text = &it->second;
    }
    if (max == 0) {
        // The read-only form: *buffer receives a pointer to the string itself. A missing string gives an
        // empty text rather than a null pointer, so a caller that ignores the result reads nothing.
        LPCWSTR pointer = text ? text->c_str() : u"";
        std::memcpy(buffer, &pointer, sizeof pointer);
    } else {
        size_t length = text ? std::min(text->size(), static_cast<size_t>(max - 1)) : 0;
        if (length > 0) std::memcpy(buffer, text->data(), length * sizeof(WCHAR));
        buffer[length] = 0;
        if (text) return static_cast<int>(length);
    }
    if (!module) return Fail(ERROR_MOD_NOT_FOUND, 0);
    if (!text) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
    return static_cast<int>(text->size());
}

HRSRC FindResourceW(HMODULE moduleHandle, LPCWSTR name, LPCWSTR type) {
    if (!name || !type) return Fail(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
    const Module* module = Resolve(moduleHandle);
    if (!module) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HRSRC>(nullptr));
    bool typeFound = false;
    for (const Entry& entry : module->entries) {
        if (!Matches(entry.type, type)) continue;
        typeFound = true;
        if (Matches(entry.name, name)) return reinterpret_cast<HRSRC>(const_cast<Entry*>(&entry));
    }
    return Fail(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND,
                static_cast<HRSRC>(nullptr));
}

HGLOBAL LoadResource(HMODULE moduleHandle, HRSRC resource) {
    const Module* module = Resolve(moduleHandle);
    const Entry* entry = module ? EntryOf(*module, resource) : nullptr;
    if (!entry) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<HGLOBAL>(nullptr));
    return const_cast<unsigned char*>(module->image.data() + entry->offset);
}

LPVOID LockResource(HGLOBAL loaded) {
    return loaded;
}

DWORD SizeofResource(HMODULE moduleHandle, HRSRC resource) {
    const Module* module = Resolve(moduleHandle);
    const Entry* entry = module ? EntryOf(*module, resource) : nullptr;
    if (!entry) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, DWORD{0});
    return static_cast<DWORD>(entry->size);
}

// ---- For the window system ----------------------------------------------------------------------------

namespace sim::win {

// Where a pointer into a loaded resource lies: the bytes left to the resource's end and its number (0 when
// it has a name). False for a pointer into no resource (a template the caller built itself).
bool ResourceExtent(const void* data, size_t* left, int* id) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto* at = static_cast<const unsigned char*>(data);
    for (const auto& module : r.modules) {
        for (const Entry& entry : module->entries) {
            const unsigned char* begin = module->image.data() + entry.offset;
            if (at < begin || at >= begin + entry.size) continue;
            *left = entry.size - static_cast<size_t>(at - begin);
            *id = entry.name.isNumber ? entry.name.number : 0;
            return true;
        }
    }
    return false;
}

} // namespace sim::win
