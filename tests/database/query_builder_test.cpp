/*
 * Checks TQueryBuilder table-driven. Each case fills a fresh builder through a lambda, renders it
 * through a member-function pointer (SelectSQL, InsertSQL or UpdateSQL), and compares the
 * statement text and its bound parameters. Values become $n placeholders, numbered in order of
 * appearance, unless kRaw writes them into the text. A second test fills every part of a builder
 * and checks that Clear resets it to an empty SELECT.
 */
#include "database/query_builder.h"

#include <gtest/gtest.h>

#include <functional>

namespace lm {
namespace {

// Wraps each string as a one-argument TSqlParam, moving it in, as opposed to the two-argument
// binary parameter in the insert case.
std::vector<TSqlParam> Texts(std::vector<std::string> values) {
    std::vector<TSqlParam> params;
    for (auto& v : values) params.push_back(TSqlParam{std::move(v)});
    return params;
}

struct TBuilderCase {
    const char* name;
    std::function<void(TQueryBuilder&)> build;
    // Pointer to a const member function: selects which statement a case renders.
    TStatement (TQueryBuilder::*sql)() const;
    std::string text;
    std::vector<TSqlParam> params;
};

TEST(QueryBuilder, StatementsAndBoundValues) {
    const TBuilderCase cases[] = {
        {"login look-up",
         [](TQueryBuilder& b) {
             b.AddTable("users");
             // The quote stays in the parameter value; the statement text only holds $1.
             b.AddWhere("upper(login)", "ADM'IN");
         },
         &TQueryBuilder::SelectSQL, "SELECT * FROM users WHERE upper(login)=$1", Texts({"ADM'IN"})},
        {"two tables, no conditions",
         [](TQueryBuilder& b) {
             b.AddTable("userroles ur");
             b.AddTable("roles r");
         },
         &TQueryBuilder::SelectSQL,
         "SELECT * FROM userroles ur,roles r",
         {}},
        {"kOrNext on the first of three",
         [](TQueryBuilder& b) {
             b.AddTable("t");
             // kOrNext joins this condition to the next with OR, while the others join with AND.
             // No parentheses are added, giving a=$1 OR b=$2 AND c=$3.
             b.AddWhere("a", "1", kOrNext);
             b.AddWhere("b", "2");
             b.AddWhere("c", "3");
         },
         &TQueryBuilder::SelectSQL, "SELECT * FROM t WHERE a=$1 OR b=$2 AND c=$3",
         Texts({"1", "2", "3"})},
        {"kNotEqual and kRaw",
         [](TQueryBuilder& b) {
             b.AddTable("userroles ur");
             b.AddTable("roles r");
             b.AddWhereInt("ur.userid", 7);
             // kRaw writes ur.roleid into the text and takes no placeholder, so r.name gets $2.
             b.AddWhere("r.id", "ur.roleid", kRaw);
             b.AddWhere("r.name", "x", kNotEqual);
         },
         &TQueryBuilder::SelectSQL,
         "SELECT * FROM userroles ur,roles r WHERE ur.userid=$1 AND r.id=ur.roleid AND r.name!=$2",
         Texts({"7", "x"})},
        {"search with percent and backslash",
         [](TQueryBuilder& b) {
             b.AddTable("shows");
             // Search values have % and backslash doubled and are then wrapped in %. So "50%"
             // becomes %50%%%, "a\b" becomes %a\\b%, and the searches are joined with OR.
             b.AddSearch("name", "50%");
             b.AddSearch("client", "a\\b");
         },
         &TQueryBuilder::SelectSQL, "SELECT * FROM shows WHERE name ILIKE $1 OR client ILIKE $2",
         Texts({"%50%%%", "%a\\\\b%"})},
        {"conditions then search group",
         [](TQueryBuilder& b) {
             b.AddTable("shows");
             b.AddWhere("season", "3");
             // After an ordinary condition, the searches are grouped in parentheses and joined
             // with AND.
             b.AddSearch("name", "x");
         },
         &TQueryBuilder::SelectSQL, "SELECT * FROM shows WHERE season=$1 AND (name ILIKE $2)",
         Texts({"3", "%x%"})},
        {"fields, aliases, order with limit inside, suffix",
         [](TQueryBuilder& b) {
             b.AddField("projects.guid", "pguid");
             b.AddField("cast(projectrevs.templatedata as bytea)", "templatedata");
             b.AddField("projects.name");
             b.AddTable("projects");
             // The order text is placed verbatim, so a LIMIT can ride inside it. The suffix is
             // placed after everything else.
             b.SetOrderBy("id DESC LIMIT 1");
             b.AddSuffix("FOR UPDATE");
         },
         &TQueryBuilder::SelectSQL,
         "SELECT projects.guid AS pguid,cast(projectrevs.templatedata as bytea) AS templatedata,"
         "projects.name FROM projects ORDER BY id DESC LIMIT 1 FOR UPDATE",
         {}},
        {"SetLimit",
         [](TQueryBuilder& b) {
             b.AddTable("t");
             b.SetOrderBy("id");
             b.SetLimit(3);
         },
         &TQueryBuilder::SelectSQL,
         "SELECT * FROM t ORDER BY id LIMIT 3",
         {}},
        {"insert with raw, bool, date, empty and binary values",
         [](TQueryBuilder& b) {
             b.SetTable("projectrevs");
             // The kRaw id is written as 12, and the other five values bind $1 to $5 in order.
             b.SetValueInt("id", 12, kRaw);
             b.SetValue("author", "O'Brien\\x");
             b.SetValueBool("completed", false);
             // The date is rendered to whole seconds, so the 500 at the end does not reach the
             // parameter.
             b.SetValueDate("airdate", TDateTime{2011, 3, 7, 9, 5, 1, 500});
             b.SetValue("note", "");
             // The string has an explicit length so its leading zero byte is kept; the expected
             // parameter is marked binary.
             b.SetValueBinary("templatedata", std::string("\0\1", 2));
         },
         &TQueryBuilder::InsertSQL,
         "INSERT INTO projectrevs (id,author,completed,airdate,note,templatedata) "
         "VALUES (12,$1,$2,$3,$4,$5)",
         {TSqlParam{"O'Brien\\x"}, TSqlParam{"false"}, TSqlParam{"2011-03-07 09:05:01"},
          TSqlParam{""}, TSqlParam{std::string("\0\1", 2), true}}},
        {"update ignores kNotEqual and kOrNext",
         [](TQueryBuilder& b) {
             b.SetTable("filehashes");
             b.SetValue("completed", "true", kRaw);
             b.SetValue("smallhash", "s");
             // In an UPDATE, both flags are ignored, so this becomes id=$2 AND hash=$3, numbered
             // after the SET value.
             b.AddWhere("id", "5", kNotEqual | kOrNext);
             b.AddWhere("hash", "h");
             b.AddSuffix("RETURNING id");
         },
         &TQueryBuilder::UpdateSQL,
         "UPDATE filehashes SET completed=true,smallhash=$1 WHERE id=$2 AND hash=$3 RETURNING id",
         Texts({"s", "5", "h"})},
    };
    for (const TBuilderCase& c : cases) {
        TQueryBuilder builder;
        c.build(builder);
        // Calls the chosen render function on this builder through the member pointer.
        const TStatement statement = (builder.*c.sql)();
        EXPECT_EQ(statement.text, c.text) << c.name;
        EXPECT_EQ(statement.params, c.params) << c.name;
    }
}

TEST(QueryBuilder, ClearEmptiesEverything) {
    TQueryBuilder b;
    b.AddTable("t");
    b.AddField("a");
    b.AddWhere("a", "1");
    b.AddSearch("a", "x");
    b.SetTable("t");
    b.SetValue("a", "1");
    b.SetOrderBy("a");
    b.SetLimit(1);
    b.AddSuffix("x");
    b.Clear();
    EXPECT_TRUE(b.IsEmpty());
    // A table-less SELECT still renders "SELECT * FROM ", showing that fields, conditions, order,
    // limit and suffix were all dropped.
    EXPECT_EQ(b.SelectSQL().text, "SELECT * FROM ");
}

}  // namespace
}  // namespace lm
