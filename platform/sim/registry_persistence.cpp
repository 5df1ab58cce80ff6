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
#include <new>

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

// Reads the file's bytes, read whole into memory, checking every length against the bytes still unread, so
// that a damaged length is refused before anything is allocated for it.
struct Reader {
    const unsigned char* at;
    uint64_t left; // bytes not read yet
    bool ok = true;
    std::u16string folded; // the name being added, folded; reused from name to name

    bool Take(char* to, size_t n) {
        if (!ok || left < n) return ok = false;
        if (n) std::memcpy(to, at, n);
        at += n;
        left -= n;
        return true;
    }
    uint32_t U32() {
        if (!ok || left < 4) {
            ok = false;
            return 0;
        }
        const uint32_t v =
            uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
        at += 4;
        left -= 4;
        return v;
    }
    void TextInto(std::u16string& s) {
        uint32_t n = U32();
        if (!ok || left / 2 < n) {
            ok = false;
            return;
        }
        s.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            s[i] = char16_t(at[2 * i] | at[2 * i + 1] << 8);
        at += size_t(n) * 2;
        left -= uint64_t(n) * 2;
    }
    std::u16string Text() {
        std::u16string s;
        TextInto(s);
        return s;
    }
    bool ReadKey(Key& k) {
        TextInto(k.keyClass);
        k.lastWrite.dwLowDateTime = U32();
        k.lastWrite.dwHighDateTime = U32();
        uint32_t values = U32();
        if (ok && values <= left / 12) k.values.Reserve(values); // each record takes 12 bytes at least
        for (uint32_t i = 0; ok && i < values; ++i) {
            auto v = std::make_unique<Value>();
            TextInto(v->name);
            v->type = U32();
            uint32_t size = U32();
            if (!ok || left < size) return ok = false;
            v->data.assign(at, at + size);
            at += size;
            left -= size;
            sim::FoldInto(v->name, folded);
            if (k.values.Find(folded)) return ok = false;
            k.values.Add(folded, std::move(v));
        }
        uint32_t subkeys = U32();
        if (ok && subkeys <= left / 24) k.subkeys.Reserve(subkeys);
        if (ok && subkeys != 0 && k.depth >= kMaxDepth) return ok = false;
        for (uint32_t i = 0; ok && i < subkeys; ++i) {
            auto c = std::make_shared<Key>();
            TextInto(c->name);
            c->parent = &k;
            c->depth = k.depth + 1;
            if (!ok || c->name.empty() || c->name.find(u'\\') != std::u16string::npos) return ok = false;
            sim::FoldInto(c->name, folded);
            if (k.subkeys.Find(folded)) return ok = false;
            Key* raw = k.subkeys.Add(folded, std::move(c));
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
    // One read of the whole file, parsed from memory; a file that gives fewer bytes reads as cut short.
    std::string bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) { // a file far larger than any registry: refused, not a crash
        if (error) *error = "state/registry.bin: cannot be read";
        return false;
    }
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    Reader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true, {}};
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
