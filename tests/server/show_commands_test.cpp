// The show list: search words, sort order, the show access rule and the show element, spoken
// with the real lmProjectServer; and the argument rules the list is built from.
#include "server/show_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/request_args.h"

namespace lm {
namespace {

// Blanks are trimmed and collapsed, the column name is lowercased, DESC is uppercased and ASC
// dropped. Anything that is not one show column with an optional direction falls back to "name".
// This covers columns outside the sort list such as "note", lists and statement text, so only
// these known texts reach the query.
TEST(ShowOrderBy, AcceptsOnlyShowColumnsWithAnOptionalDesc) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "name"},
        {"season", "season"},
        {"  Client DESC ", "client DESC"},
        {"lastrev desc", "lastrev DESC"},
        {"revisions", "revisions"},
        {"id DESC", "id DESC"},
        {"name ASC", "name"},
        {"note", "name"},
        {"name DESC, id", "name"},
        {"name; DROP TABLE shows; --", "name"},
        {"(SELECT 1)", "name"},
        {"airdate  DESC", "airdate DESC"},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(ShowOrderBy(requested), expected) << requested;
    }
}

// Tabs count as blanks, and text of blanks alone yields no words.
TEST(SearchWords, SplitsAtRunsOfBlanks) {
    EXPECT_EQ(SearchWords("  alpha \t beta  "), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(SearchWords("   ").empty());
}

// One leading sign and surrounding blanks are allowed. Letters, hex, a second sign, inner blanks
// and values past INT64_MAX give nullopt. Empty text gives 0 here.
TEST(ParseDecimal, TakesOnlyWholeDecimalNumbers) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {" -7 ", -7},
        {"+5", 5},
        {"", 0},
        {"1A", {}},
        {"$10", {}},
        {"0x10", {}},
        {"12abc", {}},
        {"+-1", {}},
        {"1 2", {}},
        {"x'; DROP TABLE shows; --", {}},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseDecimal(text), expected) << text;
    // The second argument is what blank text yields, so passing nullopt makes blank text refused
    // as well.
    EXPECT_EQ(ParseDecimal(" ", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lm

#ifdef LM_SERVER_EXE

#include "catalogue_fixture.h"

namespace lm::test {
namespace {

// The search words travel as the packet's subtype. An orderby value is added only when given, so
// the server's default order applies otherwise. The reply is awaited as type "shows".
std::unique_ptr<TXMLPacket> GetShows(TProtocolClient& client, std::string_view words,
                                     std::string_view orderBy = {}) {
    auto request = NewPacket("getshows", words);
    if (!orderBy.empty()) request->Document().AddValue("orderby", orderBy);
    return client.Request(std::move(request), "shows");
}

// Show names in the expected lists come back in name order, the default sort.
TEST_F(CatalogueTest, SearchWordsMatchAnyOfFiveColumnsWithoutRegardToCase) {
    InsertShow("Alpha Night");
    InsertShow("Second", {}, false, "ALPHA Studios");
    InsertShow("Third", {}, false, "", "an alphabet of scenes");
    InsertShow("Fourth", {}, false, "", "", "note: Beta");
    InsertShow("Fifth", {}, false, "", "", "", "betamax 3");
    InsertShow("Unrelated", {}, false, "client", "description", "note", "season");
    TProtocolClient& admin = Admin();

    // Words are matched as substrings ("alphabet" matches "alpha"), and a show matching any one
    // word is listed, so two words give the union.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"alpha", {"Alpha Night", "Second", "Third"}},
        {"  alpha   BETA ", {"Alpha Night", "Fifth", "Fourth", "Second", "Third"}},
        {"", {"Alpha Night", "Fifth", "Fourth", "Second", "Third", "Unrelated"}},
        {"nothing-like-it", {}},
        // Quotes and statement text in a word are searched for, nothing more.
        {"x'; DROP TABLE shows; --", {}},
    };
    for (const auto& [words, expected] : cases) {
        auto reply = GetShows(admin, words);
        ASSERT_NE(reply, nullptr) << words;
        EXPECT_EQ(Column(*reply, "show", "name"), expected) << words;
    }
    // All six rows are still there after the statement-like search text.
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "6");
}

// Insertion order B, A, C gives ids in that order, so "id DESC" yields C, A, B. Seasons s3, s1, s2
// sort as A, C, B.
TEST_F(CatalogueTest, OrderByTakesOnlyShowColumns) {
    InsertShow("B", {}, false, "", "", "", "s3");
    InsertShow("A", {}, false, "", "", "", "s1");
    InsertShow("C", {}, false, "", "", "", "s2");
    TProtocolClient& admin = Admin();

    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"season", {"A", "C", "B"}},
        {"season DESC", {"B", "C", "A"}},
        {"id DESC", {"C", "A", "B"}},
        {"name DESC", {"C", "B", "A"}},
        {"season; DROP TABLE shows; --", {"A", "B", "C"}},
        {"x'; DROP TABLE shows; --", {"A", "B", "C"}},
        {"note", {"A", "B", "C"}},
    };
    for (const auto& [orderBy, expected] : cases) {
        auto reply = GetShows(admin, "", orderBy);
        ASSERT_NE(reply, nullptr) << orderBy;
        EXPECT_EQ(Column(*reply, "show", "name"), expected) << orderBy;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "3");
}

TEST_F(CatalogueTest, AccountsWithoutAdminSeeOpenShowsAndShowsOfTheirRoles) {
    // Both roles hold the same right; only role membership tells the two limited shows apart.
    const std::int64_t editors = AddRole(kRightPublish);
    const std::int64_t others = AddRole(kRightPublish);
    InsertShow("Open");
    const TShowRef editorsOnly = InsertShow("Editors only", {editors});
    InsertShow("Others only", {others});
    AddUser("editor", {editors});
    AddUser("outsider", {});

    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"editor", {"Editors only", "Open"}},
        {"outsider", {"Open"}},
        {kAdminLogin, {"Editors only", "Open", "Others only"}},
    };
    for (const auto& [login, expected] : cases) {
        // The administrator logs in with its own digest, the accounts made by AddUser with
        // kUserDigest.
        const bool admin = std::string(login) == kAdminLogin;
        auto reply = GetShows(LoggedIn(login, admin ? kAdminDigest : kUserDigest), "");
        ASSERT_NE(reply, nullptr) << login;
        EXPECT_EQ(Column(*reply, "show", "name"), expected) << login;
    }

    // The admin sees the access list of a limited show; an open show has none.
    auto reply = GetShows(Admin(), "only");
    ASSERT_NE(reply, nullptr);
    const auto shows = Elements(*reply, "show");
    ASSERT_EQ(shows.size(), 2u);
    const TXMLElement* groups = shows[0]->FindChild("accessgroups");
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(ChildNames(groups), std::vector<std::string>{"id"});
    EXPECT_EQ(ValueOf(groups, "id"), std::to_string(editors));
    EXPECT_EQ(ValueOf(shows[0], "guid"), editorsOnly.guid);
    auto open = GetShows(Admin(), "open");
    ASSERT_NE(open, nullptr);
    // The open show's element has no accessgroups child at all, rather than an empty one.
    EXPECT_EQ(Elements(*open, "show")[0]->FindChild("accessgroups"), nullptr);
}

// The expected child list also fixes the order of the elements within a show.
TEST_F(CatalogueTest, ShowElementCarriesCategoriesAndStylesByName) {
    const TShowRef show = InsertShow("Evening", {}, true, "Client", "Desc", "Note", "S1");
    // The airdate is stored year first; the reply below gives it day-month-year with the time.
    m_database->Execute("UPDATE shows SET airdate='2026-03-04 05:06:07' WHERE id=$1",
                        {std::to_string(show.id)});
    for (const char* name : {"Sports", "News"}) {
        m_database->Execute(
            "INSERT INTO categories (guid, name, description, showid) VALUES ($1, $2, 'd', $3)",
            {TGUID::New().ToString(), name, std::to_string(show.id)});
    }
    m_database->Execute(
        "INSERT INTO styles (guid, name, description, showid, aliasid) VALUES ($1, 'Red', 'r', "
        "$2, 7)",
        {TGUID::New().ToString(), std::to_string(show.id)});
    InsertShow("Bare");

    // Descending name order puts "Evening" before "Bare".
    auto reply = GetShows(Admin(), "", "name DESC");
    ASSERT_NE(reply, nullptr);
    const auto shows = Elements(*reply, "show");
    ASSERT_EQ(shows.size(), 2u);
    const TXMLElement* evening = shows[0];
    EXPECT_EQ(ChildNames(evening),
              (std::vector<std::string>{"id", "name", "client", "desc", "note", "airdate",
                                        "enforceairdate", "created", "season", "guid", "revisions",
                                        "lastrev", "categories", "styles"}));
    EXPECT_EQ(ValueOf(evening, "id"), std::to_string(show.id));
    EXPECT_EQ(ValueOf(evening, "desc"), "Desc");
    EXPECT_EQ(ValueOf(evening, "airdate"), "04-03-2026 05:06:07");
    // The true enforce flag is sent as "1".
    EXPECT_EQ(ValueOf(evening, "enforceairdate"), "1");
    EXPECT_EQ(ValueOf(evening, "guid"), show.guid);
    EXPECT_EQ(ValueOf(evening, "revisions"), "0");

    const TXMLElement* categories = evening->FindChild("categories");
    std::vector<std::string> names;
    for (const TXMLElement* c = categories->FirstChild(); c != nullptr; c = c->NextSibling()) {
        EXPECT_EQ(ChildNames(c), (std::vector<std::string>{"id", "guid", "name", "description"}));
        names.push_back(ValueOf(c, "name"));
    }
    // Categories come back by name, so News precedes Sports although Sports was inserted first.
    EXPECT_EQ(names, (std::vector<std::string>{"News", "Sports"}));
    const TXMLElement* style = evening->FindChild("styles")->FirstChild();
    EXPECT_EQ(ChildNames(style),
              (std::vector<std::string>{"id", "guid", "name", "aliasid", "description"}));
    // The style's aliasid passes through unchanged.
    EXPECT_EQ(ValueOf(style, "aliasid"), "7");
    // A show without categories, styles and access list has none of the three elements.
    EXPECT_EQ(ChildNames(shows[1]).back(), "lastrev");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
