/*
 * Checks the rights helpers: RightsMask turns the six flags into a bit mask, CheckRights tests a
 * required mask against held flags and names a missing right, HasAnyRight accepts one shared bit,
 * and MayAccessShow applies the show access rule. FromMask turns a mask back into flags, so each
 * case can state held rights as a number.
 */
#include "server/rights.h"

#include <gtest/gtest.h>

#include <string>

namespace lm {
namespace {

// The bits are admin 1, read 2, write 4, shows 8, styles 16 and sync 32. The messages below name
// bit 2 "deploy" and bit 4 "publish".
TRightsFlags FromMask(std::int32_t mask) {
    TRightsFlags f;
    f.admin = (mask & 1) != 0;
    f.read = (mask & 2) != 0;
    f.write = (mask & 4) != 0;
    f.shows = (mask & 8) != 0;
    f.styles = (mask & 16) != 0;
    f.sync = (mask & 32) != 0;
    return f;
}

// The exact text CheckRights is expected to return for a refused right.
std::string Missing(const char* right) {
    return std::string("This account does not have the required ") + right + " rights.";
}

TEST(Rights, MaskSumsTheBitsOfTheHeldRights) {
    TRightsFlags f;
    EXPECT_EQ(RightsMask(f), 0);
    f.read = f.write = true;
    EXPECT_EQ(RightsMask(f), 6);
    f = {};
    f.shows = f.styles = true;
    EXPECT_EQ(RightsMask(f), 24);
    f.admin = f.sync = true;
    EXPECT_EQ(RightsMask(f), 57);
    // Each of the 64 masks made of the six bits comes back unchanged.
    for (std::int32_t mask = 0; mask < 64; ++mask) EXPECT_EQ(RightsMask(FromMask(mask)), mask);
}

TEST(Rights, CheckTestsInOrderAndNamesTheLastFailure) {
    struct TCase {
        std::int32_t held;
        std::int64_t required;
        bool ok;
        std::string message;
    };
    // Held 0 and required 24 name style creation, while held 16 and required 24 name show
    // creation: the message belongs to the last failing right in the order the rights are tested.
    const TCase cases[] = {
        {6, 6, true, ""},
        {6, 7, false, Missing("admin")},
        // Sync fails before style creation is tested: the message names style creation.
        {6, 48, false, Missing("style creation")},
        {6, 32, false, Missing("sync")},
        {0, 24, false, Missing("style creation")},
        {16, 24, false, Missing("show creation")},
        {24, 24, true, ""},
        {0, 6, false, Missing("publish")},
        {4, 6, false, Missing("deploy")},
        {0, 0, true, ""},
        // Bits beyond the six are ignored.
        {0, 64 | 128, true, ""},
        {2, 2 | 256, true, ""},
        // Admin stands in for every right.
        {1, 63, true, ""},
        {1, 48, true, ""},
    };
    // On failure, the message shows the masks so the case can be found.
    for (const TCase& c : cases) {
        const TRightsCheck check = CheckRights(FromMask(c.held), c.required);
        EXPECT_EQ(check.ok, c.ok) << "held " << c.held << " required " << c.required;
        EXPECT_EQ(check.message, c.message) << "held " << c.held << " required " << c.required;
    }
}

TEST(Rights, AnyOfARowsRightsIsEnough) {
    // An empty requirement is met even with no rights.
    EXPECT_TRUE(HasAnyRight(FromMask(0), 0));
    EXPECT_TRUE(HasAnyRight(FromMask(2), 2 | 4));
    EXPECT_TRUE(HasAnyRight(FromMask(4), 2 | 4));
    EXPECT_FALSE(HasAnyRight(FromMask(8 | 16), 2 | 4));
    // Held admin meets a requirement that shares no bit with it.
    EXPECT_TRUE(HasAnyRight(FromMask(1), 32));
}

TEST(Rights, ShowAccessRule) {
    // The arguments are the admin flag, the user's role ids and the show's role ids. An empty show
    // list means an open show.
    EXPECT_TRUE(MayAccessShow(false, {3}, {}));         // open show
    EXPECT_TRUE(MayAccessShow(false, {3, 7}, {5, 7}));  // shares role 7
    EXPECT_FALSE(MayAccessShow(false, {3}, {5, 7}));    // only roles the user lacks
    EXPECT_FALSE(MayAccessShow(false, {}, {5}));        // user without roles
    EXPECT_TRUE(MayAccessShow(true, {}, {5}));          // admin sees every show
}

}  // namespace
}  // namespace lm
