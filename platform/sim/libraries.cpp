// Libraries loaded from phone paths: the host shared library stored at that path of the image, through
// dlopen. A module's handle is the same for every load of one path; its file is held open for reading
// only while it is loaded, so it cannot be replaced or deleted under the running code.
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/files_host.h"
#include "platform/sim/internal.h"

#include <map>
#include <mutex>

#include <dlfcn.h>
#include <link.h>

using sim::internal::Fail;

namespace {

struct Library : sim::Object {
    void* dl = nullptr;
    std::u16string path; // folded
    int loads = 0;
    sim::files::HeldFile held;
};

struct Loaded {
    std::mutex mutex;
    std::map<std::u16string, HMODULE> byPath;
};
Loaded& TheLoaded() {
    static Loaded* loaded = new Loaded;
    return *loaded;
}

DLL_ENTRY EntryOf(void* dl) {
    return reinterpret_cast<DLL_ENTRY>(dlsym(dl, "DllMain"));
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
    if (DWORD e = sim::faults::Check("LoadLibraryW", path ? path : u"")) return Fail(e, HMODULE(nullptr));
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER, HMODULE(nullptr));
    if (!sim::Attached()) return Fail(ERROR_NOT_READY, HMODULE(nullptr));
    Loaded& l = TheLoaded();
    std::lock_guard lock(l.mutex);
    const std::u16string key = sim::Fold(path[0] == u'\\' ? path + 1 : path);
    if (auto it = l.byPath.find(key); it != l.byPath.end()) {
        if (auto library = sim::Lookup<Library>(it->second)) {
            ++library->loads;
            return it->second;
        }
    }
    const DWORD attributes = GetFileAttributesW(path);
    auto host = sim::files::HostPath(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) || !host)
        return Fail(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
    auto library = std::make_shared<Library>();
    library->path = key;
    library->dl = dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->dl == nullptr) {
        const char* why = dlerror();
        sim::DebugOutput(u"[library] " + std::u16string(path) + u" does not load: " +
                         sim::FromUtf8(why ? why : "?") + u"\n");
        return Fail(ERROR_BAD_EXE_FORMAT, HMODULE(nullptr));
    }
    library->held = sim::files::HoldOpen(path, GENERIC_READ, FILE_SHARE_READ);
    library->loads = 1;
    HMODULE module = reinterpret_cast<HMODULE>(sim::RegisterHandle(library));
    if (DLL_ENTRY entry = EntryOf(library->dl); entry && !entry(module, DLL_PROCESS_ATTACH, nullptr)) {
        sim::ReleaseHandle(reinterpret_cast<HANDLE>(module));
        dlclose(library->dl);
        library->dl = nullptr;
        library->held.Release();
        return Fail(ERROR_DLL_INIT_FAILED, HMODULE(nullptr));
    }
    l.byPath[key] = module;
    return module;
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
    if (DWORD e = sim::faults::Check("GetProcAddressW", name ? name : u"")) return Fail(e, FARPROC(nullptr));
    auto library = sim::Lookup<Library>(reinterpret_cast<HANDLE>(module));
    if (!library || library->dl == nullptr) return Fail(ERROR_INVALID_HANDLE, FARPROC(nullptr));
    // Export names are ASCII; a name given by number is not looked up.
    if (name == nullptr || (reinterpret_cast<uintptr_t>(name) >> 16) == 0)
        return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    std::string ascii;
    for (LPCWSTR c = name; *c; ++c) {
        if (*c > 0x7F) return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
        ascii.push_back(static_cast<char>(*c));
    }
    void* symbol = dlsym(library->dl, ascii.c_str());
    // dlsym also finds the name in the libraries this one uses; only the library's own export counts.
    Dl_info info{};
    link_map* map = nullptr;
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || dlinfo(library->dl, RTLD_DI_LINKMAP, &map) != 0 ||
        map == nullptr || info.dli_fname == nullptr || std::string_view(info.dli_fname) != map->l_name)
        return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    Loaded& l = TheLoaded();
    std::lock_guard lock(l.mutex);
    auto library = sim::Lookup<Library>(reinterpret_cast<HANDLE>(module));
    if (!library || library->dl == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (--library->loads > 0) return TRUE;
    if (DLL_ENTRY entry = EntryOf(library->dl)) entry(module, DLL_PROCESS_DETACH, nullptr);
    l.byPath.erase(library->path);
    sim::ReleaseHandle(reinterpret_cast<HANDLE>(module));
    dlclose(library->dl);
    library->dl = nullptr;
    library->held.Release();
    return TRUE;
}
