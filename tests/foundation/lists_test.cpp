/*
 * Checks the list types. TInt64List keeps keys in signed order, finds the first of equal keys and
 * sorts again lazily after unsorted changes. Bad indexes and capacities throw EListError.
 * TFastStringObjectList matches text regardless of case, including non-ASCII letters, and destroys
 * the objects it owns.
 */
#include "foundation/lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lm {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Int64ListTest, KeepsSignedOrderWithEqualKeysTogether) {
    TInt64List list;
    EXPECT_EQ(list.IndexOf(5), -1);  // empty
    int order = 0;
    // Keys include both int64 extremes and repeats; each value records its insertion order.
    for (const std::int64_t key : {std::int64_t(5), kMax, std::int64_t(-3), std::int64_t(5), kMin,
                                   std::int64_t(0), std::int64_t(5), std::int64_t(-3)})
        list.AddWithValue(key, order++);
    std::vector<std::int64_t> keys;
    for (int i = 0; i < list.Count(); ++i) keys.push_back(list.Key(i));
    EXPECT_EQ(keys, (std::vector<std::int64_t>{kMin, -3, -3, 0, 5, 5, 5, kMax}));
    EXPECT_EQ(list.IndexOf(5), 4);  // the first of the equal keys
    EXPECT_EQ(list.IndexOf(kMin), 0);
    EXPECT_EQ(list.IndexOf(kMax), 7);
    EXPECT_EQ(list.IndexOf(4), -1);
    // kMax was added second, so its value is 1.
    EXPECT_EQ(list.Value(7), 1);

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_TRUE(list.IsSorted());
}

TEST(Int64ListTest, UnsortedAdditionsAreSortedBeforeSearching) {
    TInt64List list;
    list.Add(1);
    list.Insert(0, TInt64Item{9, 0});  // breaks the order
    list.AddUnsorted(TInt64Item{4, 0});
    EXPECT_FALSE(list.IsSorted());
    // IndexOf sorts first, giving 1, 4, 9, so 4 is at index 1 and the list counts as sorted again.
    EXPECT_EQ(list.IndexOf(4), 1);
    EXPECT_TRUE(list.IsSorted());
    EXPECT_EQ(list.Key(0), 1);
    EXPECT_EQ(list.Key(2), 9);
}

TEST(ItemListTest, BoundsErrors) {
    TInt64List list;
    list.Add(1);
    list.Add(2);
    EXPECT_THROW(list.Item(2), EListError);
    EXPECT_THROW(list.Item(-1), EListError);
    EXPECT_THROW(list.Insert(3, TInt64Item{}), EListError);
    try {
        // Two items are held, so a capacity of 1 is refused, and the message carries the requested
        // value.
        list.SetCapacity(1);
        FAIL() << "capacity below the count accepted";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List capacity out of bounds (1)");
    }
    EXPECT_THROW(list.SetCapacity(kMaxListSize + 1), EListError);
    list.SetCapacity(100);
    EXPECT_GE(list.Capacity(), 100);
    EXPECT_EQ(list.Count(), 2);
}

// Counts live instances through a shared counter, so the test can see when the list destroys an
// owned object.
struct Tracked {
    explicit Tracked(int& alive) : alive(alive) { ++alive; }
    ~Tracked() { --alive; }
    int& alive;
};

TEST(FastStringObjectListTest, FindsWithoutRegardToCaseAndOwnsItsObjects) {
    int alive = 0;
    {
        TFastStringObjectList<Tracked> list;
        list.Add("abc", std::make_unique<Tracked>(alive));
        list.Add("Émile", std::make_unique<Tracked>(alive));
        list.Add("lmAppStatus", std::make_unique<Tracked>(alive));
        // Added without an object. Entries are kept in case-folded text order, so ABD lands at
        // index 1. Émile, whose first letter lies above ASCII, comes last.
        list.Add("ABD");
        EXPECT_EQ(alive, 3);

        const struct {
            const char* text;
            int index;
        } cases[] = {{"ABC", 0},   {"abc", 0},   {"abd", 1}, {"LMAPPSTATUS", 2},
                     {"émile", 3}, {"ÉMILE", 3}, {"ab", -1}, {"", -1}};
        for (const auto& c : cases) EXPECT_EQ(list.IndexOf(c.text), c.index) << c.text;
        EXPECT_EQ(list.Text(3), "Émile");
        EXPECT_EQ(list.Object(1), nullptr);

        // Replacing an object destroys the old one, so the live count stays at 3.
        list.SetObject(0, std::make_unique<Tracked>(alive));
        EXPECT_EQ(alive, 3);
        list.Delete(0);
        EXPECT_EQ(alive, 2);
        list.Clear();
        EXPECT_EQ(alive, 0);
        // Left in the list so that the list's destructor must free it.
        list.Add("x", std::make_unique<Tracked>(alive));
    }
    EXPECT_EQ(alive, 0);
}

TEST(FastStringObjectListTest, CompareTextNoCase) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"abc", "ABC", 0}, {"abc", "abd", -1},   {"b", "A", 1},
                 {"ab", "abc", -1}, {"ÄÖÜ", "äöü", 0},    {"Ωμέγα", "ΩΜΈΓΑ", 0},
                 {"Дом", "дом", 0}, {"a\xff", "a\xfe", 1}};
    for (const auto& c : cases) {
        // Only the sign is compared. The accented, Greek and Cyrillic pairs show that folding
        // reaches beyond ASCII. The last pair compares bytes that are not UTF-8.
        const int result = CompareTextNoCase(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace lm
