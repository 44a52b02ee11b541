#include "foundation/guid.h"

#include <gtest/gtest.h>

namespace lm {
namespace {

TEST(Guid, ParsesOnlyTheBracedForm) {
    const char* good = "{0123ABCD-45EF-6789-ABCD-EF0123456789}";
    const auto g = ParseGUID(good);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ToString(), good);
    EXPECT_EQ(g->ToUuidString(), "0123abcd-45ef-6789-abcd-ef0123456789");
    EXPECT_EQ(ParseGUID("{0123abcd-45ef-6789-abcd-ef0123456789}"), g);
    for (const char* bad : {"", "0123ABCD-45EF-6789-ABCD-EF0123456789", "{0123ABCD-45EF-6789-ABCD-EF012345678}",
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
    EXPECT_EQ(a.ToString()[15], '4');
    EXPECT_TRUE(TGUID{}.IsNull());
}

}  // namespace
}  // namespace lm
