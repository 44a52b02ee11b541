/*
 * Checks THashTable: its slot-count floor and the times-33 hash, which by default runs over
 * case-folded characters. Lookups return the first of equal keys, or a not-found bucket with an
 * empty key and zero value. Entries are placed again when case sensitivity changes, and Clear
 * calls a handler per entry.
 */
#include "foundation/hash_table.h"

#include <gtest/gtest.h>

namespace lm {
namespace {

TEST(HashTableTest, SlotCountHasAFloorOfTen) {
    EXPECT_EQ(THashTable(3).SlotCount(), 10);
    EXPECT_EQ(THashTable(-1).SlotCount(), 10);
    EXPECT_EQ(THashTable(97).SlotCount(), 97);
}

TEST(HashTableTest, HashIsTimes33OverTheCaseMap) {
    THashTable table;
    EXPECT_EQ(table.Hash(""), 5381u);
    // Case is folded by default, so 'a' adds the code of 'A': 5381 * 33 + 65.
    EXPECT_EQ(table.Hash("a"), 5381u * 33 + 'A');
    EXPECT_EQ(table.Hash("ab"), table.Hash("AB"));
    table.SetCaseSensitive(true);
    EXPECT_EQ(table.Hash("a"), 5381u * 33 + 'a');
    // 32-bit unsigned wrap-around.
    std::uint32_t expected = 5381;
    for (char c : std::string(20, 'z')) expected = expected * 33 + std::uint32_t(c);
    EXPECT_EQ(table.Hash(std::string(20, 'z')), expected);
}

TEST(HashTableTest, FindsTheFirstOfDuplicateKeys) {
    // Three is below the floor, so the table gets ten slots and 34 keys must collide.
    THashTable table(3);
    table.AddValue("Show", 1);
    table.AddValue("SHOW", 2);
    table.AddValue("category", 3);
    table.Add("x");
    for (int i = 0; i < 30; ++i) table.AddValue("key" + std::to_string(i), std::uint32_t(i));
    // Keys that match once case is folded are both kept: 3 named pairs, 1 plain key and 30
    // numbered keys make 34.
    EXPECT_EQ(table.Count(), 34);
    EXPECT_GE(table.Collisions(), 1);

    EXPECT_EQ(table.Find("show").value, 1u);
    EXPECT_EQ(table.Find("Category").value, 3u);
    EXPECT_EQ(table.Find("KEY17").value, 17u);
    EXPECT_EQ(table.Find("x").key, "x");
    for (const char* missing : {"shows", "sho", "", "key30"}) {
        const THashBucket& entry = table.Find(missing);
        EXPECT_TRUE(table.IsNotFound(entry)) << missing;
        EXPECT_EQ(entry.key, "");
        EXPECT_EQ(entry.value, 0u);
    }

    table.SetCaseSensitive(true);  // entries are placed again by the new hash
    EXPECT_EQ(table.Find("SHOW").value, 2u);
    EXPECT_EQ(table.Find("key17").value, 17u);
    EXPECT_TRUE(table.IsNotFound(table.Find("show")));
    EXPECT_EQ(table.Count(), 34);
}

TEST(HashTableTest, ClearCallsTheHandlerForEachEntry) {
    THashTable table;
    std::uint32_t sum = 0;
    table.SetClearHandler([&sum](THashBucket& entry) { sum += entry.value; });
    THashBucket& first = table.AddValue("a", 1);
    table.AddValue("b", 2);
    // The reference from AddValue stays valid after a later add, so the handler sees 10 and 2,
    // summing to 12.
    first.value = 10;  // entries stay addressable
    table.Clear();
    EXPECT_EQ(sum, 12u);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Collisions(), 0);
    EXPECT_TRUE(table.IsNotFound(table.Find("a")));
}

}  // namespace
}  // namespace lm
