/*
 * Checks GUID text and generation. Only the braced hex form parses, in either letter case, and it
 * prints back in upper case. The bare lower-case form goes through the separate UUID parser.
 * Single new GUIDs are version 4. Batches are version 7, strictly ascending, with a valid variant
 * and distinct across batches.
 */
#include "foundation/guid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lm {
namespace {

TEST(Guid, ParsesOnlyTheBracedForm) {
    const char* good = "{0123ABCD-45EF-6789-ABCD-EF0123456789}";
    const auto g = ParseGUID(good);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ToString(), good);
    EXPECT_EQ(g->ToUuidString(), "0123abcd-45ef-6789-abcd-ef0123456789");
    EXPECT_EQ(ParseGUID("{0123abcd-45ef-6789-abcd-ef0123456789}"), g);
    for (const char* bad :
         {"", "0123ABCD-45EF-6789-ABCD-EF0123456789", "{0123ABCD-45EF-6789-ABCD-EF012345678}",
          "{0123ABCD+45EF-6789-ABCD-EF0123456789}", "{0123ABCD-45EF-6789-ABCD-EF012345678G}"}) {
        EXPECT_FALSE(ParseGUID(bad)) << bad;
    }
    EXPECT_EQ(ParseUuid("0123abcd-45ef-6789-abcd-ef0123456789"), g);
}

TEST(Guid, NewGuidsAreRandomVersion4) {
    const TGUID a = TGUID::New();
    const TGUID b = TGUID::New();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.IsNull());
    // Index 15 is the first digit of the third group, after the brace, 8 digits, a hyphen, 4
    // digits and a hyphen; the version digit sits there.
    EXPECT_EQ(a.ToString()[15], '4');
    EXPECT_TRUE(TGUID{}.IsNull());
}

TEST(Guid, ManyGuidsAreTimeOrderedAscendingAndDistinct) {
    const std::vector<TGUID> first = TGUID::NewMany(5000);
    const std::vector<TGUID> second = TGUID::NewMany(5000);
    ASSERT_EQ(first.size(), 5000u);
    for (const std::vector<TGUID>* guids : {&first, &second}) {
        for (std::size_t i = 0; i < guids->size(); ++i) {
            const std::string text = (*guids)[i].ToString();
            EXPECT_EQ(text[15], '7') << text;                                          // version 7
            // Index 20 begins the fourth group; its top two bits must be 10, which gives 8, 9, A
            // or B.
            EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant
            EXPECT_EQ(ParseGUID(text), (*guids)[i]);
            if (i > 0) {
                EXPECT_LT((*guids)[i - 1], (*guids)[i]) << i;
            }
        }
    }
    // The same millisecond, different random parts.
    EXPECT_NE(first.front(), second.front());
    EXPECT_NE(first.back(), second.back());
    EXPECT_TRUE(TGUID::NewMany(0).empty());
}

}  // namespace
}  // namespace lm
