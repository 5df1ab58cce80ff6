// The order of a database's records: how sort keys compare, and the indexes from positions to records.
#include "platform/sim/databases_store.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim::databases_impl {

namespace {

// Sort keys are pulled out of decoded records and compared here, and a list of record identifiers
// becomes a structure that maps positions to records and back without walking the list. ExtractKey
// and CompareKey must be given the same SortOrder::Key, since both choose the KeyValue member by
// the type inside the property id. PositionIndex keeps one slot per record and a Fenwick tree of
// live counts over the slots. Erase leaves a hole so that later slots need not move, AddNewest
// appends, and Rebuild squeezes the holes out.
enum class KeyClass { Signed, Unsigned, Real, Text, Bytes };
KeyClass ClassOf(WORD type) {
    switch (type) {
    case CEVT_I2:
    case CEVT_I4:
    case CEVT_BOOL:
    case CEVT_AUTO_I4:
    case CEVT_AUTO_I8:
        return KeyClass::Signed;
    case CEVT_R8:
        return KeyClass::Real;
    case CEVT_LPWSTR:
        return KeyClass::Text;
    case CEVT_BLOB:
    case CEVT_STREAM:
        return KeyClass::Bytes;
    // Unsigned integers, record ids and file times are ordered by their raw bits, and so is a type
    // that no case names.
    default:
        return KeyClass::Unsigned;
    }
}

} // namespace

KeyValue ExtractKey(const std::vector<PropView>& props, const SortOrder::Key& key) {
    KeyValue v;
    for (const PropView& p : props) {
        // The whole id has to match, type included, and the first match wins: the break below the
        // switch ignores duplicates.
        if (p.id != key.propid) continue;
        v.present = true;
        WORD type = TypeFromPropID(p.id);
        switch (ClassOf(type)) {
        case KeyClass::Signed:
            // Decoded values are zero-extended, so each signed type is narrowed to its own width
            // first: a stored 16-bit 0xFFFF arrives as 65535 and must become -1 to sort before 0.
            if (type == CEVT_I2)
                v.i = static_cast<int16_t>(p.bits);
            else if (type == CEVT_AUTO_I8)
                v.i = static_cast<int64_t>(p.bits);
            else
                v.i = static_cast<int32_t>(p.bits);
            break;
        case KeyClass::Unsigned:
            v.u = p.bits;
            break;
        case KeyClass::Real: {
            uint64_t bits = p.bits;
            std::memcpy(&v.d, &bits, sizeof v.d);
            break;
        }
        case KeyClass::Text:
            // The length counts UTF-16 units, hence the doubling. Folding once here spares
            // CompareKey from folding at each comparison.
            v.s = Utf16FromBytes(p.data, p.length * 2u);
            if (key.flags & CEDB_SORT_CASEINSENSITIVE) v.s = sim::Fold(v.s);
            break;
        case KeyClass::Bytes:
            v.b.assign(p.data, p.data + p.length);
            break;
        }
        break;
    }
    return v;
}

int CompareKey(const KeyValue& a, const KeyValue& b, const SortOrder::Key& key) {
    if (!a.present || !b.present) {
        if (a.present == b.present) return 0;
        // A record without the property sorts after the others, or before them with UNKNOWNFIRST,
        // whatever the direction.
        bool first = (key.flags & CEDB_SORT_UNKNOWNFIRST) != 0;
        return !a.present ? (first ? -1 : 1) : (first ? 1 : -1);
    }
    int c = 0;
    switch (ClassOf(TypeFromPropID(key.propid))) {
    case KeyClass::Signed:
        c = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        break;
    case KeyClass::Unsigned:
        c = a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
        break;
    case KeyClass::Real:
        c = a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
        break;
    case KeyClass::Text:
        c = sim::CompareCodePoints(a.s, b.s);
        break;
    case KeyClass::Bytes: {
        size_t n = std::min(a.b.size(), b.b.size());
        // An empty vector's data may be null, so memcmp is skipped for a zero length. With equal
        // prefixes the shorter value sorts first: {1, 2} before {1, 2, 0}.
        int m = n == 0 ? 0 : std::memcmp(a.b.data(), b.b.data(), n);
        c = m != 0 ? (m < 0 ? -1 : 1) : a.b.size() < b.b.size() ? -1 : a.b.size() > b.b.size() ? 1 : 0;
        break;
    }
    }
    return (key.flags & CEDB_SORT_DESCENDING) ? -c : c;
}

PositionIndex::PositionIndex(std::vector<CEOID> slots, bool newestFirst)
    : slots_(std::move(slots)), newestFirst_(newestFirst) {
    Rebuild();
}

void PositionIndex::Rebuild() {
    // Zero marks an erased slot, so it can never be a record's identifier here.
    slots_.erase(std::remove(slots_.begin(), slots_.end(), CEOID{0}), slots_.end());
    const uint32_t n = static_cast<uint32_t>(slots_.size());
    live_ = n;
    tree_.assign(n + 1, 0);
    // Builds the tree in one pass by adding each node's finished total to its parent: four live
    // slots give 1, 2, 1, 4.
    for (uint32_t i = 1; i <= n; ++i) {
        tree_[i] += 1;
        uint32_t j = i + (i & (0u - i));
        if (j <= n) tree_[j] += tree_[i];
    }
    slotOf_.clear();
    slotOf_.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        slotOf_[slots_[i]] = i;
}

// Counts the live slots among the first k by clearing the lowest set bit each time: k = 6 adds
// node 6 (slots 5 and 6) and node 4 (slots 1 to 4).
uint32_t PositionIndex::Prefix(uint32_t k) const {
    uint32_t sum = 0;
    for (uint32_t i = k; i > 0; i -= i & (0u - i))
        sum += tree_[i];
    return sum;
}

CEOID PositionIndex::At(uint32_t position) const {
    if (position >= live_) return 0;
    uint32_t rank = newestFirst_ ? live_ - 1 - position : position; // 0-based among live slots
    const uint32_t n = static_cast<uint32_t>(slots_.size());
    uint32_t idx = 0, remaining = rank + 1;
    // Finds the last slot whose prefix count is still below the wanted one, so idx ends on the
    // 0-based slot itself and holes are stepped over. For slots A, hole, C and rank 1, node 2
    // counts 1 < 2, idx becomes 2, and slots_[2] is C.
    for (uint32_t step = std::bit_floor(n); step != 0; step >>= 1) {
        if (idx + step <= n && tree_[idx + step] < remaining) {
            idx += step;
            remaining -= tree_[idx];
        }
    }
    return slots_[idx];
}

std::optional<uint32_t> PositionIndex::PositionOf(CEOID oid) const {
    auto it = slotOf_.find(oid);
    if (it == slotOf_.end()) return std::nullopt;
    // The prefix includes the record's own slot, hence the minus one.
    uint32_t rank = Prefix(it->second + 1) - 1;
    return newestFirst_ ? live_ - 1 - rank : rank;
}

void PositionIndex::Erase(CEOID oid) {
    auto it = slotOf_.find(oid);
    if (it == slotOf_.end()) return;
    const uint32_t n = static_cast<uint32_t>(slots_.size());
    for (uint32_t i = it->second + 1; i <= n; i += i & (0u - i))
        --tree_[i];
    slots_[it->second] = 0;
    slotOf_.erase(it);
    --live_;
    uint32_t dead = n - live_;
    // Waiting until holes are many and outnumber the live slots spreads the cost of a rebuild over
    // the erasures. Positions do not change, only slot numbers.
    if (dead > 4096 && dead > live_) Rebuild();
}

// Fits only an index whose slots run from oldest to newest, and an oid not yet in it. Older tree
// nodes stay as they are, since a node covers no slot after its own number.
void PositionIndex::AddNewest(CEOID oid) {
    slots_.push_back(oid);
    const uint32_t n = static_cast<uint32_t>(slots_.size());
    // Node n covers the slots (n - lowbit(n), n]: the new one plus the live ones before it in that range.
    tree_.push_back(1 + Prefix(n - 1) - Prefix(n - (n & (0u - n))));
    slotOf_[oid] = n - 1;
    ++live_;
}

} // namespace sim::databases_impl
