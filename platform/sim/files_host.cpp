// The file system's host interface (files_host.h): host paths, attributes, capacities, holds, refresh.
#include "platform/sim/files_host.h"
#include "platform/sim/files_state.h"

namespace sim::files {

using namespace sim::files_impl;

namespace {

// Gives host-side code direct access to the simulated volumes, working on the shared State under
// its mutex. Path calls go through Resolve, while volume calls pick the store or card with
// VolumeOf, whose null result for an absent card becomes 0 or false. HoldOpen hands out a token
// that ends the hold when dropped, and Refresh and SetCardMounted discard cached folder indexes
// and file facts.
std::shared_ptr<files_impl::Volume> VolumeOf(State& s, Volume v) {
    return v == Volume::Store ? s.store : s.card;
}

// Owned through HeldFile's type-erased pointer, so the last copy of the token ends the hold. A
// null node means there is nothing to undo.
struct HoldRecord {
    std::shared_ptr<FileNode> node;
    uint64_t record = 0;
    ~HoldRecord() {
        if (node) RemoveOpen(node, record);
    }
};

} // namespace

std::optional<std::filesystem::path> HostPath(std::u16string_view phonePath) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Target t;
    if (!s.attached || Resolve(phonePath, t) != 0) return std::nullopt;
    if (t.root) return std::filesystem::path(s.store->host);
    return std::filesystem::path(t.entryVolume->host) / t.rel;
}

bool SetRawAttributes(std::u16string_view phonePath, DWORD attributes) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Target t;
    if (!s.attached || Resolve(phonePath, t) != 0 || t.entry == nullptr || t.IsMount()) return false;
    constexpr DWORD kDerived =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_MOUNTED_VOLUME | FILE_ATTRIBUTE_NORMAL;
    // Replaces the stored extra bits outright, in-ROM included, where SetFileAttributesW keeps
    // those it may not set. Directory plus read-only (0x11) is stored as 0x01.
    SetExtraAttributes(t.key, t.path, attributes & ~kDerived);
    return true;
}

uint64_t Capacity(Volume volume) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto v = VolumeOf(s, volume);
    return v ? v->capacity.load() : 0;
}

uint64_t UsedBytes(Volume volume) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto v = VolumeOf(s, volume);
    return v ? v->used.load() : 0;
}

uint64_t FreeBytes(Volume volume) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto v = VolumeOf(s, volume);
    return v ? v->Free() : 0;
}

bool SetCapacity(Volume volume, uint64_t bytes) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto v = s.attached ? VolumeOf(s, volume) : nullptr;
    if (!v) return false;
    v->capacity = bytes;
    sim::DeviceConfig()[volume == Volume::Store ? "store" : "card"]["capacity"] = bytes;
    return true;
}

// Turns a wanted free size into a capacity: with 300 bytes used, asking for 100 free sets 400. The
// inner scope ends the lock first, because SetCapacity locks the same mutex.
bool SetFreeBytes(Volume volume, uint64_t bytes) {
    uint64_t used;
    {
        State& s = S();
        std::lock_guard lock(s.mu);
        auto v = s.attached ? VolumeOf(s, volume) : nullptr;
        if (!v) return false;
        used = v->used.load();
    }
    return SetCapacity(volume, used + bytes);
}

HeldFile HoldOpen(std::u16string_view phonePath, DWORD access, DWORD share) {
    State& s = S();
    auto hold = std::make_shared<HoldRecord>();
    {
        std::lock_guard lock(s.mu);
        if (!s.attached) return {};
        hold->record = HoldLocked(phonePath, access, share, true, hold->node);
    }
    HeldFile token;
    // Record 0 means the open was refused. Clearing the node keeps the destructor from removing an
    // open that was never recorded.
    if (hold->record == 0) {
        hold->node.reset();
        return token;
    }
    token.hold_ = std::move(hold);
    return token;
}

void ReleaseProcessFiles(uint32_t processId) {
    State& s = S();
    std::lock_guard lock(s.mu);
    for (auto it = s.holds.begin(); it != s.holds.end();) {
        if (it->processId == processId) {
            // The mutex is already held, hence the Locked form. It must precede the erase, which
            // destroys the entry it reads.
            RemoveOpenLocked(it->node, it->record);
            it = s.holds.erase(it);
        } else {
            ++it;
        }
    }
}

void Refresh() {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return;
    DrainRemovals(); // the count below is the host's, which then holds no removed entries
    s.root.Clear();
    s.ForgetAllFacts();
    for (auto* v : {s.store.get(), s.card.get()}) {
        if (v != nullptr) v->used = VolumeBytes(*v);
    }
}

void FinishRemovals() {
    DrainRemovals();
}

bool SetCardMounted(bool mounted) {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.attached) return false;
    // A reference to the slot being emptied: the move leaves it null, so repeating the same call
    // returns false.
    auto& from = mounted ? s.cardOut : s.card;
    if (!from) return false;
    (mounted ? s.card : s.cardOut) = std::move(from);
    s.lastParent.Forget();
    s.root.Clear();
    s.ForgetAllFacts();
    return true;
}

} // namespace sim::files
