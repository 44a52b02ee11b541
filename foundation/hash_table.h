// A string-keyed hash table of 32-bit values. Keys are byte strings compared case-insensitively
// (ASCII letters) unless the table is made case-sensitive. Duplicate keys are all kept;
// look-ups find the one added first. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// One entry. References stay valid until Clear or destruction of the table.
struct THashBucket {
    std::string key;
    std::uint32_t value = 0;
};

class THashTable final {
public:
    using TClearHandler = std::function<void(THashBucket&)>;

    // Slot counts below 10 become 10.
    explicit THashTable(int slotCount = 10);

    int SlotCount() const { return int(m_slots.size()); }
    bool IsCaseSensitive() const { return m_caseSensitive; }
    // Rebuilds the character map and places the present entries by the new hash.
    void SetCaseSensitive(bool on);

    // Adds an entry (also when the key is present) and returns it.
    THashBucket& Add(std::string_view key) { return AddValue(key, 0); }
    THashBucket& AddValue(std::string_view key, std::uint32_t value);
    // The first entry added with this key, or NotFound() (empty key, value 0).
    const THashBucket& Find(std::string_view key) const;
    bool IsNotFound(const THashBucket& entry) const { return &entry == &m_notFound; }
    const THashBucket& NotFound() const { return m_notFound; }

    // Calls the clear handler (if set) for each entry, then removes all entries.
    void Clear();
    void SetClearHandler(TClearHandler handler) { m_clearHandler = std::move(handler); }

    // Entries held, and additions that landed in a slot already in use.
    int Count() const { return m_count; }
    int Collisions() const { return m_collisions; }

    // The hash of a key: 5381, then hash * 33 + map[byte] for each byte (32-bit unsigned).
    std::uint32_t Hash(std::string_view key) const;

private:
    struct TSlot {
        std::deque<THashBucket> entries;  // deque: references survive later additions
        size_t shortest = 0;
        size_t longest = 0;
    };

    void BuildMap();
    THashBucket& Place(THashBucket entry);
    bool SameKey(std::string_view a, std::string_view b) const;

    std::vector<TSlot> m_slots;
    THashBucket m_notFound;
    bool m_caseSensitive = false;
    std::array<unsigned char, 256> m_map{};
    int m_count = 0;
    int m_collisions = 0;
    TClearHandler m_clearHandler;
};

}  // namespace lm
