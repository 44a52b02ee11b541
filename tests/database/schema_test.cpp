// The catalogue keeps itself consistent: reference counts, cascades, constraints, defaults.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "db_test_util.h"

namespace lm::test {
namespace {

// Fixture over the catalogue test base, which supplies Connect for a single session and
// m_connections for pooled sessions used on worker threads.
class SchemaTest : public TCatalogueTest {
protected:
    // Runs the query and reads the first field of its result as a 64-bit integer, so every query
    // passed here selects one number, such as a count or one refcount.
    std::int64_t Count(TConnection& c, const std::string& sql) { return c.Open(sql).AsInt64(0); }

    // Runs `body` on `count` threads at once; the error each thread ended with, "" when none.
    std::vector<std::string> OnThreads(int count, const std::function<void()>& body) {
        std::vector<std::thread> threads;
        // Sized before any thread starts, so each thread writes only its own slot t and the vector
        // never reallocates while threads refer to it.
        std::vector<std::string> errors(static_cast<std::size_t>(count));
        for (std::size_t t = 0; t < errors.size(); ++t) {
            // body and errors are captured by reference and t by value, which holds only because
            // every thread is joined below before the function returns.
            threads.emplace_back([&body, &errors, t] {
                try {
                    body();
                } catch (const std::exception& e) {
                    // Only std::exception is caught; anything else thrown from body leaves the
                    // thread function, and std::terminate ends the process.
                    errors[t] = e.what();
                }
            });
        }
        // Joining every thread before returning keeps the captured references alive and makes each
        // thread's write to errors visible to the caller.
        for (std::thread& t : threads) t.join();
        return errors;
    }
};

// Two shows, each with a project and a revision; contents A and B.
constexpr const char* kFixture = R"sql(
INSERT INTO shows (id, name) VALUES (10, 'one'), (20, 'two');
INSERT INTO projects (id, showid, name) VALUES (11, 10, 'p1'), (21, 20, 'p2');
INSERT INTO projectrevs (id, projectid, revision) VALUES (12, 11, 1), (13, 11, 2), (22, 21, 1);
INSERT INTO filehashes (id, hash, filesize, refcount, completed) VALUES (1, 'A', 1, 1, true),
                                                                       (2, 'B', 1, 0, true);
)sql";

// Each step runs one statement and then reads both counts, so a failure names the first step whose
// bookkeeping went wrong. Trace of the later steps: after file 1 is re-pointed, files 2 and 3 hold
// A and files 1 and 4 hold B (2, 2); deleting file 4 gives (2, 1); deleting revision 13 takes file
// 2 (1, 1); deleting show 20 takes file 3 through its project and revision (0, 1); deleting show
// 10 takes file 1 (0, 0).
TEST_F(SchemaTest, RefcountFollowsTheRevisionFilesThatPointAtEachContent) {
    auto c = Connect();
    ASSERT_TRUE(c);
    // The fixture stores refcount 1 for A and 0 for B, yet the first step expects 0 for both: the
    // count must follow the revision files, not what was written.
    c->Execute(kFixture);
    const struct {
        const char* step;
        const char* sql;
        std::int64_t refA;
        std::int64_t refB;
    } steps[] = {
        {"a new content counts nothing yet, whatever was written", "SELECT 1", 0, 0},
        {"add a file of A",
         "INSERT INTO projectrevfiles (id, projectrevid, hashid) VALUES (1, 12, 1)", 1, 0},
        {"add a file before its content is known",
         "INSERT INTO projectrevfiles (id, projectrevid) VALUES (2, 13)", 1, 0},
        {"then point it at A", "UPDATE projectrevfiles SET hashid=1 WHERE id=2", 2, 0},
        {"add files of A and B in another show",
         "INSERT INTO projectrevfiles (id, projectrevid, hashid) VALUES (3, 22, 1), (4, 22, 2)", 3,
         1},
        {"a handler's own increment changes nothing",
         "UPDATE filehashes SET refcount=refcount+1 WHERE id=1", 3, 1},
        {"point a file at another content", "UPDATE projectrevfiles SET hashid=2 WHERE id=1", 2, 2},
        {"delete a file", "DELETE FROM projectrevfiles WHERE id=4", 2, 1},
        {"delete a revision", "DELETE FROM projectrevs WHERE id=13", 1, 1},
        {"delete a show", "DELETE FROM shows WHERE id=20", 0, 1},
        {"delete the last show", "DELETE FROM shows WHERE id=10", 0, 0},
    };
    for (const auto& s : steps) {
        c->Execute(s.sql);
        EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=1"), s.refA) << s.step;
        EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=2"), s.refB) << s.step;
    }
    // By the end the cascades have removed every revision file, while both contents stay in
    // filehashes with refcount 0; content rows are not deleted with their last reference.
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM projectrevfiles"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM filehashes WHERE refcount=0 AND completed"), 2);
}

// Concurrent uploads of the same content, each in its own transaction on its own pooled
// connection, must not lose a reference.
TEST_F(SchemaTest, RefcountStaysExactUnderConcurrentTransactions) {
    auto setup = Connect();
    ASSERT_TRUE(setup);
    setup->Execute(kFixture);
    // The setup session is dropped before the threads start, so every later statement runs on a
    // connection taken from the pool.
    setup.reset();
    constexpr int kThreads = 4;
    constexpr int kFilesEach = 25;
    // 4 threads each add 25 files to revision 12, all pointing at A, so a lost increment shows as
    // a final count below 4 × 25 = 100.
    const std::vector<std::string> errors = OnThreads(kThreads, [this] {
        for (int i = 0; i < kFilesEach; ++i) {
            // Each file takes its own connection, which goes out of scope at the end of the
            // iteration; a missing connection is reported through the thread's error slot.
            auto c = m_connections.GetConnection();
            if (!c) throw std::runtime_error("no connection");
            c->StartTransaction();
            c->Execute("INSERT INTO projectrevfiles (projectrevid, hashid) VALUES (12, 1)");
            // Every transaction also updates row 1 of filehashes, so concurrent transactions
            // contend on the very row that holds the refcount.
            c->Execute("UPDATE filehashes SET completed=true WHERE id=1");
            c->Commit();
        }
    });
    // An empty string per thread means every transaction reached its commit without throwing.
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    auto c = Connect();
    EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=1"), kThreads * kFilesEach);
}

// Contents whose refcount differs from the revision files that point at them.
constexpr const char* kWrongCounts =
    "SELECT count(*) FROM filehashes f "
    "WHERE refcount <> (SELECT count(*) FROM projectrevfiles p WHERE p.hashid=f.id)";

// Statements that touch many revision files at once, as the batch commands write them: each
// content is counted once per statement however many of its rows the statement touched.
TEST_F(SchemaTest, RefcountStaysExactForStatementsOfManyRows) {
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Execute(kFixture);
    c->Execute("INSERT INTO filehashes (id, hash, filesize, completed) VALUES (3, 'C', 1, true)");
    // Trace of the second step: before it, files 1, 2 and 4 hold A, 3 holds B, 5 holds nothing and
    // 6 holds C; files 1 and 5 move to B and files 7 to 9 are added for C, giving A 2, B 3, C 4.
    // The swap then moves files 2 and 4 to C and files 6 to 9 to A, giving A 4 and C 2. A NULL
    // hashid counts towards no content.
    const struct {
        const char* step;
        const char* sql;
        std::int64_t refA, refB, refC;
    } steps[] = {
        {"a batch with the same content several times",
         "INSERT INTO projectrevfiles (id, projectrevid, hashid) VALUES (1, 12, 1), (2, 12, 1), "
         "(3, 12, 2), (4, 12, 1), (5, 13, NULL), (6, 22, 3)",
         3, 1, 1},
        {"one statement updating some files and inserting others",
         "WITH moved AS (UPDATE projectrevfiles SET hashid=2 WHERE id IN (1, 5) RETURNING id) "
         "INSERT INTO projectrevfiles (id, projectrevid, hashid) "
         "SELECT 7 + n, 13, 3 FROM generate_series(0, 2) n",
         2, 3, 4},
        {"contents swapped between files in one statement",
         "UPDATE projectrevfiles SET hashid = CASE hashid WHEN 1 THEN 3 WHEN 3 THEN 1 END "
         "WHERE hashid IN (1, 3)",
         4, 3, 2},
        {"files re-pointed at the content they had, and other columns",
         "UPDATE projectrevfiles SET hashid=hashid, filename='x'", 4, 3, 2},
        {"a file loses its content", "UPDATE projectrevfiles SET hashid=NULL WHERE id=3", 4, 2, 2},
        {"a statement deleting several files of one content",
         "DELETE FROM projectrevfiles WHERE id IN (7, 8)", 2, 2, 2},
        {"a revision delete cascades", "DELETE FROM projectrevs WHERE id=12", 2, 1, 0},
        {"a show delete cascades", "DELETE FROM shows WHERE id=10", 1, 0, 0},
    };
    for (const auto& s : steps) {
        c->Execute(s.sql);
        // Compares each stored refcount with a fresh count of its revision files, independent of
        // the expected numbers in the table.
        EXPECT_EQ(Count(*c, kWrongCounts), 0) << s.step;
        EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=1"), s.refA) << s.step;
        EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=2"), s.refB) << s.step;
        EXPECT_EQ(Count(*c, "SELECT refcount FROM filehashes WHERE id=3"), s.refC) << s.step;
    }
}

// A change of a count is a HOT update: the row's new version stays on its page and no index of
// filehashes gets a new entry, so keeping the counts costs no index growth.
TEST_F(SchemaTest, RefcountChangesAreHotUpdates) {
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Execute(kFixture);
    // A HOT update is only possible when no indexed column changes, so the test first checks that
    // no index definition on filehashes mentions refcount.
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM pg_index WHERE indrelid='filehashes'::regclass "
                        "AND pg_get_indexdef(indexrelid) ILIKE '%refcount%'"),
              0);
    // The pg_stat_get_xact_* functions report counts for the current transaction only, so they are
    // read before Commit.
    c->StartTransaction();
    // 1 + n % 2 for n = 1 to 10 gives content 2 for odd n and content 1 for even n, five files
    // each.
    c->Execute("INSERT INTO projectrevfiles (projectrevid, hashid) "
               "SELECT 12, 1 + n % 2 FROM generate_series(1, 10) n");
    c->Execute("DELETE FROM projectrevfiles WHERE hashid=1");
    c->Execute("UPDATE projectrevfiles SET hashid=1");
    // The three statements touch A and B, then A alone, then A and B again, so one row update per
    // content per statement gives 2 + 1 + 2 = 5, not one per file.
    const std::int64_t updated =
        Count(*c, "SELECT pg_stat_get_xact_tuples_updated('filehashes'::regclass)");
    EXPECT_EQ(updated, 5);
    EXPECT_EQ(Count(*c, "SELECT pg_stat_get_xact_tuples_hot_updated('filehashes'::regclass)"),
              updated);
    c->Commit();
    EXPECT_EQ(Count(*c, kWrongCounts), 0);
}

// Concurrent statements that add and remove several references to the same contents, each
// in its own transaction, some rolled back: every committed reference counts, no other.
TEST_F(SchemaTest, RefcountStaysExactUnderConcurrentBatchStatements) {
    auto setup = Connect();
    ASSERT_TRUE(setup);
    setup->Execute(kFixture);
    setup.reset();
    constexpr int kRounds = 20;
    // Four threads each run 20 rounds on one connection they keep. A round inserts two A and two B
    // files, deletes one B file of revision 13 and moves one A file of revision 12 to B; the
    // thread's own inserts give both subqueries a row to find.
    const std::vector<std::string> errors = OnThreads(4, [this] {
        auto c = m_connections.GetConnection();
        if (!c) throw std::runtime_error("no connection");
        for (int i = 0; i < kRounds; ++i) {
            c->StartTransaction();
            c->Execute("INSERT INTO projectrevfiles (projectrevid, hashid) "
                       "VALUES (12, 1), (12, 2), (12, 1), (13, 2)");
            c->Execute("DELETE FROM projectrevfiles WHERE id = (SELECT min(id) FROM "
                       "projectrevfiles WHERE hashid=2 AND projectrevid=13)");
            c->Execute("UPDATE projectrevfiles SET hashid=2 WHERE id = (SELECT max(id) "
                       "FROM projectrevfiles WHERE hashid=1 AND projectrevid=12)");
            // i % 3 == 0 rolls back rounds 0, 3, ..., 18, seven of the twenty; their inserts,
            // deletes and updates must leave no trace in the counts.
            if (i % 3 == 0) {
                c->Rollback();
            } else {
                c->Commit();
            }
        }
    });
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    auto c = Connect();
    EXPECT_EQ(Count(*c, kWrongCounts), 0);
    // Each committed round adds two A files and moves at most one away, so A ends above zero,
    // while kWrongCounts checks every content exactly.
    EXPECT_GT(Count(*c, "SELECT refcount FROM filehashes WHERE id=1"), 0);
}

TEST_F(SchemaTest, DeletingAShowRemovesEverythingThatBelongsToIt) {
    auto c = Connect();
    c->Execute(kFixture);
    // Every table that hangs off a show gets one row for show 10 and one for show 20, so the
    // checks below can tell a cascade from a table-wide delete.
    c->Execute(R"sql(
INSERT INTO roles (id, name) VALUES (5, 'viewers');
INSERT INTO projectrevfiles (projectrevid, hashid) VALUES (12, 1), (22, 2);
INSERT INTO categories (name, showid) VALUES ('c', 10), ('c', 20);
INSERT INTO styles (name, showid) VALUES ('s', 10), ('s', 20);
INSERT INTO showaccess (showid, roleid) VALUES (10, 5), (20, 5);
INSERT INTO syncgroups (id, name) VALUES (7, 'g');
INSERT INTO syncservers (id, name) VALUES (8, 'peer');
INSERT INTO syncgroupsvrlist (groupid, serverid) VALUES (7, 8);
INSERT INTO showsynclist (showid, groupid) VALUES (10, 7), (20, 7);
INSERT INTO changedshows (showid, serverid) VALUES (10, 8), (20, 8);
)sql");
    c->Execute("DELETE FROM shows WHERE id=10");
    const struct {
        const char* table;
        const char* column;
    } owned[] = {{"projects", "showid"},   {"categories", "showid"},   {"styles", "showid"},
                 {"showaccess", "showid"}, {"showsynclist", "showid"}, {"changedshows", "showid"}};
    for (const auto& o : owned) {
        const std::string table = o.table;
        const std::string column = o.column;
        EXPECT_EQ(Count(*c, "SELECT count(*) FROM " + table + " WHERE " + column + "=10"), 0)
            << table;
        EXPECT_EQ(Count(*c, "SELECT count(*) FROM " + table + " WHERE " + column + "=20"), 1)
            << table << " of the other show";
    }
    // The cascade reaches past projects: the revisions of project 11 and, through them, show 10's
    // revision file are gone, leaving only show 20's file.
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM projectrevs WHERE projectid=11"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM projectrevfiles"), 1);
}

TEST_F(SchemaTest, DeletingRolesGroupsAndServersRemovesTheirRows) {
    auto c = Connect();
    c->Execute(kFixture);
    c->Execute(R"sql(
INSERT INTO roles (id, name) VALUES (5, 'viewers');
INSERT INTO userroles (userid, roleid) VALUES (1, 5);
INSERT INTO showaccess (showid, roleid) VALUES (10, 5);
INSERT INTO syncgroups (id, name) VALUES (7, 'g7'), (9, 'g9');
INSERT INTO syncservers (id, name) VALUES (8, 'peer8'), (6, 'peer6');
INSERT INTO syncgroupsvrlist (groupid, serverid) VALUES (7, 8), (9, 8), (7, 6);
INSERT INTO showsynclist (showid, groupid) VALUES (10, 7), (20, 7), (20, 9);
INSERT INTO changedshows (showid, serverid) VALUES (10, 8), (20, 8), (10, 6);
)sql");
    // Deleting role 5 removes the memberships in it and the show access it granted.
    c->Execute("DELETE FROM roles WHERE id=5");
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM userroles WHERE roleid=5"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM showaccess"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM userroles WHERE userid=1"), 1);

    // Group 7 goes: show 20 still reaches server 8 through group 9, show 10 reaches nothing.
    c->Execute("DELETE FROM syncgroups WHERE id=7");
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM syncgroupsvrlist WHERE groupid=7"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM showsynclist WHERE groupid=7"), 0);
    // Before the delete the queue held (10, 8), (20, 8) and (10, 6); server 6 belonged only to
    // group 7, so its row goes along with both rows of show 10.
    TResultSet& queue = c->Open("SELECT showid, serverid FROM changedshows");
    // ASSERT rather than EXPECT, so the field reads below never run on an empty or larger result.
    ASSERT_EQ(queue.RecordCount(), 1);
    EXPECT_EQ(queue.AsInt64("showid"), 20);
    EXPECT_EQ(queue.AsInt64("serverid"), 8);

    // Removing server 8 takes its last queue row and group 9's link to it.
    c->Execute("DELETE FROM syncservers WHERE id=8");
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM changedshows"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM syncgroupsvrlist"), 0);
}

TEST_F(SchemaTest, DefaultsConstraintsAndTheRevisionCount) {
    auto c = Connect();
    c->Execute("INSERT INTO shows (id, name) VALUES (10, 'one')");
    // The insert must throw; reaching FAIL means the duplicate name was accepted. The caught error
    // must carry the constraint's name both as a field and in its message.
    try {
        c->Execute("INSERT INTO shows (id, name) VALUES (11, 'one')");
        FAIL() << "a second show named 'one' was accepted";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Constraint(), "unique_shows_name");
        EXPECT_NE(std::string(e.what()).find("unique_shows_name"), std::string::npos);
    }
    // User, category, project and revisions are inserted with only their keys, so the checks below
    // see the column defaults: a non-null guid, a set created time, aliasid 0 and new revisions
    // not completed.
    c->Execute("INSERT INTO users (id, name) VALUES (5, 'u')");
    c->Execute("INSERT INTO categories (name, showid) VALUES ('c', 10)");
    c->Execute("INSERT INTO projects (id, showid) VALUES (11, 10)");
    c->Execute("INSERT INTO projectrevs (id, projectid) VALUES (12, 11), (13, 11)");
    EXPECT_FALSE(c->Open("SELECT guid FROM users WHERE id=5").FieldToGUID("guid").IsNull());
    EXPECT_FALSE(c->Open("SELECT created FROM shows").AsDateTime(0).IsZero());
    EXPECT_EQ(Count(*c, "SELECT aliasid FROM categories"), 0);
    EXPECT_EQ(Count(*c, "SELECT count(*) FROM projectrevs WHERE NOT completed"), 2);

    // shows.revisions counts the finalised revisions only.
    const struct {
        const char* sql;
        std::int64_t revisions;
    } steps[] = {
        {"SELECT 1", 0},
        {"UPDATE projectrevs SET completed='true' WHERE id=12", 1},
        {"UPDATE projectrevs SET completed=true WHERE id=13", 2},
        {"UPDATE shows SET revisions=99, lastrev=now()", 2},
        {"DELETE FROM projectrevs WHERE id=12", 1},
    };
    for (const auto& s : steps) {
        c->Execute(s.sql);
        EXPECT_EQ(Count(*c, "SELECT revisions FROM shows WHERE id=10"), s.revisions) << s.sql;
    }
    // The id sequences hand out the ids that callers insert explicitly.
    for (const char* seq : {"shows_id_seq", "projects_id_seq", "projectrevs_id_seq",
                            "projectfiles_id_seq", "filehashes_id_seq", "categories_id_seq",
                            "styles_id_seq", "syncgroups_id_seq", "syncservers_id_seq"}) {
        // Each named sequence must exist and hand out a positive next value.
        EXPECT_GT(c->NextVal(seq), 0) << seq;
    }
}

}  // namespace
}  // namespace lm::test
