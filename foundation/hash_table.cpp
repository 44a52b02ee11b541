/*
 * Implements a chained hash table whose slots keep their entries in deques, read through a
 * 256-entry byte map that folds ASCII lower case to upper when the table is case-insensitive. Hash
 * and SameKey both go through that map, so keys that differ only in letter case land in one slot
 * and match. Each slot records its shortest and longest key, which lets Find skip slots that
 * cannot hold the key.
 */
#include "foundation/hash_table.h"

#include <algorithm>

namespace lm {

THashTable::THashTable(int slotCount) : m_slots(size_t(std::max(slotCount, 10))) {
    BuildMap();
}

void THashTable::BuildMap() {
    for (int c = 0; c < 256; ++c) {
        // Example: when insensitive, 'a' (97) maps to 'A' (65), so Hash("a") is 5381*33+65 =
        // 177638, the same as Hash("A").
        m_map[size_t(c)] = (!m_caseSensitive && c >= 'a' && c <= 'z') ? c - 32 : c;
    }
}

void THashTable::SetCaseSensitive(bool on) {
    if (on == m_caseSensitive) return;
    m_caseSensitive = on;
    BuildMap();
    // Entries were placed by the old map; place them again in their order of addition per slot.
    std::vector<TSlot> old(m_slots.size());
    old.swap(m_slots);
    m_count = 0;
    m_collisions = 0;
    for (TSlot& slot : old) {
        for (THashBucket& entry : slot.entries) Place(std::move(entry));
    }
}

std::uint32_t THashTable::Hash(std::string_view key) const {
    std::uint32_t hash = 5381;
    for (const char c : key) hash = hash * 33 + m_map[static_cast<unsigned char>(c)];
    return hash;
}

bool THashTable::SameKey(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (m_map[static_cast<unsigned char>(a[i])] != m_map[static_cast<unsigned char>(b[i])])
            return false;
    }
    return true;
}

THashBucket& THashTable::Place(THashBucket entry) {
    TSlot& slot = m_slots[Hash(entry.key) % m_slots.size()];
    const size_t length = entry.key.size();
    // A first entry sets both length bounds; later entries only widen them and count as
    // collisions.
    if (slot.entries.empty()) {
        slot.shortest = length;
        slot.longest = length;
    } else {
        ++m_collisions;
        slot.shortest = std::min(slot.shortest, length);
        slot.longest = std::max(slot.longest, length);
    }
    ++m_count;
    return slot.entries.emplace_back(std::move(entry));
}

THashBucket& THashTable::AddValue(std::string_view key, std::uint32_t value) {
    return Place(THashBucket{std::string(key), value});
}

const THashBucket& THashTable::Find(std::string_view key) const {
    const TSlot& slot = m_slots[Hash(key) % m_slots.size()];
    // The length bounds reject a key without any comparison. The scan goes in order of addition,
    // so the first-added duplicate wins.
    if (slot.entries.empty() || key.size() < slot.shortest || key.size() > slot.longest)
        return m_notFound;
    for (const THashBucket& entry : slot.entries) {
        if (SameKey(entry.key, key)) return entry;
    }
    return m_notFound;
}

void THashTable::Clear() {
    for (TSlot& slot : m_slots) {
        if (m_clearHandler) {
            for (THashBucket& entry : slot.entries) m_clearHandler(entry);
        }
        // Resetting the slot also resets its length bounds.
        slot = TSlot{};
    }
    m_count = 0;
    m_collisions = 0;
}

}  // namespace lm
