// The registry's persistence in the image's state/registry.bin.
//
// The phone stays on between programs, so the whole registry is written at RegFlushKey and when a program
// ends (RegistryShutdown(true)), and only when something changed; a power loss drops what was not written.
// Each process holds its own copy from its boot, and one that changed nothing writes nothing, so a program
// that only reads never puts back an older registry over another's.
// The file, all integers little-endian, strings UTF-16LE without terminator:
//   "VTREG001"                                   8 bytes
//   u32 root count (4), then each root as a key record, in handle order
//   key record:   u32 name chars, name; u32 class chars, class; u32 last-write low, u32 high;
//                 u32 value count, value records oldest first;
//                 u32 subkey count, key records oldest first
//   value record: u32 name chars, name; u32 type; u32 data bytes, data
// The file must end right after the last root. Keys nest at most kMaxDepth levels.
#include "platform/sim/internal.h"
#include "platform/sim/registry_state.h"
#include "platform/sim/sim.h"

#include <cstring>
#include <fstream>

namespace sim::registry_impl {

namespace {

constexpr char kMagic[8] = {'V', 'T', 'R', 'E', 'G', '0', '0', '1'};

// The writers append to a string (a comparison in memory) or to the registry file's stream.
struct StreamOut {
    std::ostream& stream;
    void append(const char* bytes, size_t n) { stream.write(bytes, static_cast<std::streamsize>(n)); }
};

template <class Out> void PutU32(Out& out, uint32_t v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

template <class Out> void PutText(Out& out, const std::u16string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    std::string bytes(s.size() * 2, '\0');
    size_t at = 0;
    for (char16_t c : s) {
        bytes[at++] = char(c & 0xFF);
        bytes[at++] = char(c >> 8);
    }
    out.append(bytes.data(), bytes.size());
}

template <class Out> void PutKeyTo(Out& out, const Key& k, bool withTimes) {
    PutText(out, k.name);
    PutText(out, k.keyClass);
    PutU32(out, withTimes ? k.lastWrite.dwLowDateTime : 0);
    PutU32(out, withTimes ? k.lastWrite.dwHighDateTime : 0);
    PutU32(out, static_cast<uint32_t>(k.values.Size()));
    k.values.ForEach([&](const Value& v) {
        PutText(out, v.name);
        PutU32(out, v.type);
        PutU32(out, static_cast<uint32_t>(v.data.size()));
        out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    });
    PutU32(out, static_cast<uint32_t>(k.subkeys.Size()));
    k.subkeys.ForEach([&](const Key& c) { PutKeyTo(out, c, withTimes); });
}

// The registry file's bytes: the four roots and everything below them.
void Serialize(std::ostream& stream, const std::shared_ptr<Key> (&roots)[4]) {
    StreamOut out{stream};
    out.append(kMagic, 8);
    PutU32(out, 4);
    for (auto& root : roots)
        PutKeyTo(out, *root, true);
}

// Reads the file as a stream, checking every length against the bytes still unread, so that a damaged
// length is refused before anything is allocated for it.
struct Reader {
    std::istream& in;
    uint64_t left; // bytes not read yet
    bool ok = true;

    bool Take(char* to, size_t n) {
        if (!ok || left < n) return ok = false;
        in.read(to, static_cast<std::streamsize>(n));
        if (!in) return ok = false;
        left -= n;
        return true;
    }
    uint32_t U32() {
        unsigned char b[4];
        if (!Take(reinterpret_cast<char*>(b), 4)) return 0;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::u16string Text() {
        uint32_t n = U32();
        if (!ok || left / 2 < n) {
            ok = false;
            return {};
        }
        std::string bytes(size_t(n) * 2, '\0');
        if (!Take(bytes.data(), bytes.size())) return {};
        std::u16string s(n, u'\0');
        for (uint32_t i = 0; i < n; ++i)
            s[i] = char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
        return s;
    }
    bool ReadKey(Key& k) {
        k.keyClass = Text();
        k.lastWrite.dwLowDateTime = U32();
        k.lastWrite.dwHighDateTime = U32();
        uint32_t values = U32();
        if (ok && values <= left / 12) k.values.Reserve(values); // each record takes 12 bytes at least
        for (uint32_t i = 0; ok && i < values; ++i) {
            auto v = std::make_unique<Value>();
            v->name = Text();
            v->type = U32();
            uint32_t size = U32();
            if (!ok || left < size) return ok = false;
            v->data.resize(size);
            if (!Take(reinterpret_cast<char*>(v->data.data()), size)) return false;
            std::u16string folded = sim::Fold(v->name);
            if (k.values.Find(folded)) return ok = false;
            k.values.Add(std::move(folded), std::move(v));
        }
        uint32_t subkeys = U32();
        if (ok && subkeys <= left / 24) k.subkeys.Reserve(subkeys);
        if (ok && subkeys != 0 && k.depth >= kMaxDepth) return ok = false;
        for (uint32_t i = 0; ok && i < subkeys; ++i) {
            auto c = std::make_shared<Key>();
            c->name = Text();
            c->parent = &k;
            c->depth = k.depth + 1;
            std::u16string folded = sim::Fold(c->name);
            if (!ok || c->name.empty() || c->name.find(u'\\') != std::u16string::npos ||
                k.subkeys.Find(folded))
                return ok = false;
            Key* raw = k.subkeys.Add(std::move(folded), std::move(c));
            if (!ReadKey(*raw)) return false;
        }
        RecountMaxima(k);
        return ok;
    }
};

} // namespace

void PutKey(std::string& out, const Key& k, bool withTimes) {
    PutKeyTo(out, k, withTimes);
}

bool Load(Registry& r, std::string* error) {
    for (int i = 0; i < 4; ++i)
        r.roots[i] = NewRoot(i);
    // Every image is made with a registry file, so one without it has lost the phone's registry: booting
    // it with an empty one would let a backup record empty registry sections as if they were the phone's.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(r.file, ec)) {
        if (error) *error = "state/registry.bin: missing";
        return false;
    }
    std::ifstream in(r.file, std::ios::binary);
    const uint64_t size = std::filesystem::file_size(r.file, ec);
    if (!in || ec) {
        if (error) *error = "state/registry.bin: cannot be read";
        return false;
    }
    Reader reader{in, size};
    char magic[8];
    bool ok = reader.Take(magic, 8) && std::memcmp(magic, kMagic, 8) == 0;
    if (ok) ok = reader.U32() == 4 && reader.ok;
    for (int i = 0; ok && i < 4; ++i) {
        ok = reader.Text() == kRootNames[i] && reader.ok && reader.ReadKey(*r.roots[i]);
    }
    if (ok && reader.left != 0) ok = false;
    if (!ok) {
        if (error) *error = "state/registry.bin: damaged (not a registry file, or cut short)";
        for (int i = 0; i < 4; ++i)
            r.roots[i] = NewRoot(i);
        return false;
    }
    return true;
}

bool Persist(Registry& r) {
    if (!r.dirty) return true;
    if (!sim::internal::WriteStreamAtomically(r.file, [&](std::ostream& out) { Serialize(out, r.roots); }))
        return false;
    r.dirty = false;
    return true;
}

} // namespace sim::registry_impl

namespace sim::internal {

bool WriteEmptyRegistry(const std::filesystem::path& file) {
    std::shared_ptr<registry_impl::Key> roots[4];
    for (int i = 0; i < 4; ++i)
        roots[i] = registry_impl::NewRoot(i);
    return WriteStreamAtomically(file, [&](std::ostream& out) { registry_impl::Serialize(out, roots); });
}

} // namespace sim::internal
