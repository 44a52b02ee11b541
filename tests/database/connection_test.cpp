/*
 * Tests the connection layer against a private scratch database: the fixture registers a
 * connection definition and builds a `people` table, and each test then drives
 * `TConnectionManager`, the per-connection query `Builder`, `TResultSet` and transactions through
 * real statements. Together the tests check that values travel as bound parameters, that typed and
 * binary columns read back unchanged, when the builder is cleared, how errors, rollbacks and lock
 * conflicts surface, and how the pool reuses, bounds and hands out connections.
 */
#include "database/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "db_test_util.h"

namespace lm::test {
namespace {

// A scratch database with one small table, reached through the definition "PSERVER".
class ConnectionTest : public ::testing::Test {
protected:
    // Each test gets a freshly created scratch database, so the table always starts empty and
    // sequences start at 1.
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        m_db = std::make_unique<TScratchDatabase>();
        m_db->Create();
        m_connections.AddDefinition("PServer", m_db->Params());
        auto c = Connect();
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(c);
        c->Execute(
            "CREATE TABLE people (id bigserial PRIMARY KEY, name text CONSTRAINT "
            "unique_people_name "
            "UNIQUE, guid uuid, data bytea, born timestamp, active boolean)");
    }

    std::unique_ptr<TConnection> Connect() {
        std::string error;
        // The definition was added as "PServer" but is looked up as "pserver", so definition names
        // are matched without regard to case, as the "WRONG" lookup below also relies on.
        auto c = m_connections.GetConnection("pserver", &error);
        // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function; a failed lookup
        // hands the caller a null pointer.
        EXPECT_TRUE(c) << error;
        return c;
    }

    std::unique_ptr<TScratchDatabase> m_db;
    TConnectionManager m_connections;
};

TEST_F(ConnectionTest, TextIsStoredUnchangedAndNeverReadAsSql) {
    auto c = Connect();
    // A quote and a backslash are the characters that would change meaning if spliced into SQL
    // text; reading them back unchanged shows the value was bound as a parameter.
    const std::string tricky = "O'Brien\\x";
    c->Builder.SetTable("people");
    c->Builder.SetValue("name", tricky);
    ASSERT_TRUE(c->Insert());
    c->Builder.SetTable("people");
    c->Builder.SetValue("name", "x' OR '1'='1");
    ASSERT_TRUE(c->Insert());

    // The successful Insert cleared the builder, so this starts a new SELECT rather than adding to
    // the INSERT.
    c->Builder.AddTable("people");
    c->Builder.AddWhere("name", tricky);
    TResultSet& rows = c->Select();
    ASSERT_FALSE(rows.Eof());
    EXPECT_EQ(rows.AsString("name"), tricky);

    // The injection text matches only itself, never every row.
    for (const char* probe : {"y' OR '1'='1", "' OR ''='"}) {
        c->Builder.AddTable("people");
        c->Builder.AddWhere("name", probe);
        EXPECT_TRUE(c->Select().Eof()) << probe;
    }
    c->Builder.AddTable("people");
    // "brien\" matches "O'Brien\x" despite the capital B, so the search ignores case and treats
    // the backslash as a plain character.
    c->Builder.AddSearch("name", "brien\\");
    TResultSet& found = c->Select();
    ASSERT_EQ(found.RecordCount(), 1);
    EXPECT_EQ(found.AsString("name"), tricky);
}

TEST_F(ConnectionTest, TypedValuesGuidsAndBinaryDataRoundTrip) {
    auto c = Connect();
    const TGUID guid = TGUID::New();
    // The explicit length 6 keeps the leading NUL; the bytes also include 0xff, a quote and a
    // backslash.
    const std::string bytes("\0\x01\xff'\\x", 6);
    c->Builder.SetTable("people");
    c->Builder.SetValue("name", "a");
    c->Builder.SetValue("guid", guid.ToString());
    c->Builder.SetValueBinary("data", bytes);
    c->Builder.SetValueDate("born", TDateTime{2011, 3, 7, 9, 5, 1, 0});
    c->Builder.SetValueBool("active", true);
    ASSERT_TRUE(c->Insert());
    // The named placeholder :TDATA is bound to the bytes, and the return value is the count of
    // affected rows.
    EXPECT_EQ(c->ExecuteWithBinary("UPDATE people SET data=:TDATA WHERE name='a'", "TDATA", bytes),
              1);

    // `name` and `id` appear twice in the select list so the result has duplicate column names.
    TResultSet& rows =
        c->Open("SELECT p.*, p.name, p.id FROM people p WHERE guid=$1", {guid.ToString()});
    ASSERT_EQ(rows.RecordCount(), 1);
    EXPECT_EQ(rows.FieldToGUID("guid"), guid);
    // "GUID" finds the column `guid`, so field lookup by name ignores case.
    EXPECT_EQ(rows.FieldToGUIDString("GUID"), guid.ToString());
    EXPECT_EQ(rows.AsBytes("data"), bytes);
    EXPECT_EQ(rows.AsDateTime("born"), (TDateTime{2011, 3, 7, 9, 5, 1, 0}));
    EXPECT_TRUE(rows.AsBoolean("active"));
    // Repeated names are told apart by a suffix.
    EXPECT_EQ(rows.AsString("name_1"), "a");
    EXPECT_EQ(rows.AsInt64("id_1"), rows.AsInt64("id"));
    // NULL, missing columns and reading past the end give defaults.
    TResultSet& empty = c->Open("SELECT NULL::uuid AS g, 'x'::text AS t");
    EXPECT_TRUE(empty.FieldToGUID("g").IsNull());
    EXPECT_EQ(empty.AsInt64("nothing"), 0);
    // Next moves past the only row, so the following read falls past the end.
    empty.Next();
    EXPECT_TRUE(empty.Eof());
    EXPECT_EQ(empty.AsString("t"), "");
}

TEST_F(ConnectionTest, BuilderIsClearedOnlyAfterAStatementThatCompletes) {
    auto c = Connect();
    c->Builder.AddTable("people");
    // A completed SELECT leaves the builder empty.
    c->Select();
    EXPECT_TRUE(c->Builder.IsEmpty());
    c->Builder.SetTable("people");
    c->Builder.SetValue("name", "b");
    EXPECT_EQ(c->Builder.InsertSQL().text, "INSERT INTO people (name) VALUES ($1)");
    ASSERT_TRUE(c->Insert());

    c->Builder.SetTable("people");
    c->Builder.SetValue("name", "b");
    try {
        // The second "b" breaks the unique constraint; 23505 is the standard SQLSTATE for a unique
        // violation.
        c->Insert();
        FAIL() << "a duplicate name was accepted";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.SqlState(), "23505");
        EXPECT_EQ(e.Constraint(), "unique_people_name");
        EXPECT_NE(std::string(e.what()).find("unique_people_name"), std::string::npos);
    }
    // A failed statement leaves the builder filled, so it must be cleared before building the next
    // statement.
    EXPECT_FALSE(c->Builder.IsEmpty());
    c->Builder.Clear();
    c->Builder.SetTable("people");
    c->Builder.SetValue("name", "nobody");
    c->Builder.AddWhere("id", "-1");
    // Update returns false when no row matches, here id -1.
    EXPECT_FALSE(c->Update());
}

TEST_F(ConnectionTest, NextValGivesZeroForAMissingSequenceWithoutSpoilingTheTransaction) {
    auto c = Connect();
    c->StartTransaction();
    // The missing sequence yields 0 and leaves the transaction usable: the next two calls still
    // succeed and the commit goes through.
    EXPECT_EQ(c->NextVal("no_such_seq"), 0);
    EXPECT_EQ(c->NextVal("people_id_seq"), 1);
    EXPECT_EQ(c->NextVal("people_id_seq"), 2);
    c->Commit();
}

TEST_F(ConnectionTest, TransactionsCommitRollBackAndReportALostCommit) {
    auto c = Connect();
    c->StartTransaction();
    c->Execute("INSERT INTO people (name) VALUES ($1)", {"kept"});
    c->Commit();
    c->StartTransaction();
    c->Execute("INSERT INTO people (name) VALUES ($1)", {"dropped"});
    c->Rollback();
    // A transaction freed without commit is rolled back when its connection goes back.
    c->StartTransaction();
    c->Execute("INSERT INTO people (name) VALUES ($1)", {"abandoned"});
    // Dropping the pointer hands the connection back to the pool with its transaction still open.
    c.reset();

    c = Connect();
    c->StartTransaction();
    EXPECT_THROW(c->Execute("SELECT 1/0"), EDatabaseError);
    // Once a statement has failed, Commit throws and the transaction is over; only "kept" survives
    // the rollback and the abandoned transaction.
    EXPECT_THROW(c->Commit(), EDatabaseError);
    EXPECT_FALSE(c->InTransaction());

    TResultSet& rows = c->Open("SELECT name FROM people ORDER BY id");
    ASSERT_EQ(rows.RecordCount(), 1);
    EXPECT_EQ(rows.AsString(0), "kept");
}

// A deferred flush belongs to its transaction only: the commit after it waits for the disk again.
TEST_F(ConnectionTest, DeferredFlushEndsWithItsTransaction) {
    auto c = Connect();
    const std::string normal = c->Open("SHOW synchronous_commit").AsString(0);
    // kDefer turns synchronous_commit off for this transaction only; after Commit the setting is
    // back to its earlier value.
    c->StartTransaction(TConnection::TCommitFlush::kDefer);
    EXPECT_EQ(c->Open("SHOW synchronous_commit").AsString(0), "off");
    c->Execute("INSERT INTO people (name) VALUES ($1)", {"deferred"});
    c->Commit();
    EXPECT_EQ(c->Open("SHOW synchronous_commit").AsString(0), normal);
    EXPECT_EQ(c->Open("SELECT count(*) FROM people").AsString(0), "1");
}

TEST_F(ConnectionTest, ALockedRecordGivesTheBusyMessage) {
    auto holder = Connect();
    auto waiter = Connect();
    // Run outside a transaction, so the row is committed and the waiter can see it.
    holder->Execute("INSERT INTO people (name) VALUES ('locked')");
    holder->StartTransaction();
    holder->Open("SELECT * FROM people WHERE name='locked' FOR UPDATE");
    try {
        // NOWAIT fails at once instead of blocking, because the holder keeps its row lock until
        // Rollback.
        waiter->Open("SELECT * FROM people WHERE name='locked' FOR UPDATE NOWAIT");
        FAIL() << "the lock was not noticed";
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), kRecordBusyMessage);
    }
    holder->Rollback();
}

TEST_F(ConnectionTest, PooledConnectionsAreReusedAndUnknownDefinitionsGiveNone) {
    std::string error;
    EXPECT_EQ(m_connections.GetConnection("nothing", &error), nullptr);
    EXPECT_FALSE(error.empty());

    auto first = Connect();
    // The same backend pid after a release shows that the physical connection was reused, not
    // reopened.
    const std::string pid = first->Open("SELECT pg_backend_pid()").AsString(0);
    first.reset();
    auto second = Connect();
    EXPECT_EQ(second->Open("SELECT pg_backend_pid()").AsString(0), pid);

    TConnectParams wrong = m_db->Params();
    wrong.password += "-wrong";
    m_connections.AddDefinition("wrong", wrong);
    EXPECT_EQ(m_connections.GetConnection("WRONG", &error), nullptr);
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    // The error text must not contain the password.
    EXPECT_EQ(error.find(wrong.password), std::string::npos);
}

TEST_F(ConnectionTest, PoolIsBoundedAndRequestsWaitForAFreeConnection) {
    // At most two connections, and a request waits up to 300 ms for one to come free.
    m_connections.SetPoolLimits(2, std::chrono::milliseconds(300));
    // Two handlers, each on a thread of its own, hold the two connections until released.
    std::promise<void> releaseFirst, releaseSecond;
    std::atomic<int> held{0};
    const auto holder = [&](std::promise<void>& release) {
        // Each thread holds its connection until its promise is set; `c` is destroyed when the
        // thread ends, which returns the connection to the pool.
        return std::thread([&, done = release.get_future()]() mutable {
            auto c = Connect();
            ++held;
            done.wait();
        });
    };
    std::thread first = holder(releaseFirst);
    std::thread second = holder(releaseSecond);
    while (held < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A third handler waits for one to come back, instead of opening one more ...
    const auto start = std::chrono::steady_clock::now();
    std::thread handBack([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        releaseFirst.set_value();
    });
    auto third = Connect();
    // The 90 ms bound leaves slack for the 100 ms sleep before release.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    ASSERT_TRUE(third);
    handBack.join();
    // Now `third` holds the first connection and the second thread holds the other, so the pool is
    // full.
    first.join();
    // ... and when none comes back, the wait ends with a reason.
    std::string error;
    // Run on a fresh thread, which holds no connection, so it waits the full 300 ms and then gets
    // null with a reason.
    std::thread([&] { EXPECT_EQ(m_connections.GetConnection("pserver", &error), nullptr); }).join();
    EXPECT_NE(error.find("no database connection free"), std::string::npos) << error;
    // A handler that holds one already gets its next one at once: it could only wait for
    // itself.
    EXPECT_TRUE(Connect());
    releaseSecond.set_value();
    second.join();
}

TEST_F(ConnectionTest, TextWithNulIsRefusedNotCutShort) {
    auto c = Connect();
    // A string with an embedded NUL throws rather than being stored cut short as "nul"; the count
    // of 0 confirms that nothing was stored.
    EXPECT_THROW(c->Execute("INSERT INTO people (name) VALUES ($1)", {std::string("nul\0name", 8)}),
                 EDatabaseError);
    EXPECT_EQ(c->Open("SELECT count(*) FROM people").AsString(0), "0");
}

}  // namespace
}  // namespace lm::test
