/*
 * Tests the database start-up against a live PostgreSQL server. Each test builds a scratch
 * database through InitializeDatabase, compares the exact log lines the manager writes, then
 * checks the resulting rows and catalogue with SQL. An older schema is simulated by a script
 * source that withholds every version script after a chosen version. The first Initialize then
 * stops partway and fails, and a second, unrestricted run performs the upgrade. The last test
 * checks DatabaseNameFromArgs alone, without the fixture or a server.
 */
#include "database/database_manager.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace lm::test {
namespace {

// Builds the log lines expected while versions from..to (inclusive) are applied: a heading for
// each version, then the steps it reports. Versions 1, 2 and 3 have their own steps, and every
// later version reports only the server info update. For example, VersionLines(5, 6) gives four
// lines (heading plus server info, twice), and from > to gives none.
std::vector<std::string> VersionLines(int from, int to) {
    std::vector<std::string> lines;
    for (int v = from; v <= to; ++v) {
        lines.push_back(" Updating database schema to version " + std::to_string(v));
        switch (v) {
            case 1:
                for (const char* t : {"server info", "roles", "users", "userroles"}) {
                    lines.push_back(std::string("  Initializing ") + t + ": Success.");
                }
                break;
            case 2:
                for (const char* t : {"admin role", "admin account", "users"}) {
                    lines.push_back(std::string("  Updating ") + t + ": Success.");
                }
                lines.push_back("  Updating server info: Success.");
                break;
            case 3:
                lines.push_back("  Updating project revisions: Success.");
                lines.push_back("  Updating server info: Success.");
                break;
            default:
                lines.push_back("  Updating server info: Success.");
        }
    }
    return lines;
}

// Takes `a` by value, so the result can be built and returned without touching the caller's
// vector.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lines logged before the structure check on every run whose login succeeds, whatever it then
// does (create, upgrade or find the current version).
const std::vector<std::string> kOpening = {
    "Creating connection definition...",
    "Initializing database connection: Success.",
    "Testing login: Success.",
};

// Scripts up to the given version only: a fresh build stops there, as an old server would have
// left it.
TScriptSource UpToVersion(int last) {
    // Hides each SCHEMAV script above `last` by answering nullopt and passes every other name to
    // the built-in source. For example, UpToVersion(4) withholds SCHEMAV5 onward, so a build stops
    // after version 4.
    return [last](std::string_view name) -> std::optional<std::string> {
        for (int later = last + 1; later <= kSchemaVersion; ++later) {
            if (name == "SCHEMAV" + std::to_string(later)) return std::nullopt;
        }
        return BuiltInScriptSource()(name);
    };
}

class DatabaseManagerTest : public ::testing::Test {
protected:
    // The skip must come before the scratch database, whose default constructor dereferences
    // TestServer() unchecked.
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        m_db = std::make_unique<TScratchDatabase>();
    }

    // Looks the connection up under "PServer", the same name InitializeDatabase hands to
    // Initialize.
    std::unique_ptr<TConnection> Connect() { return m_connections.GetConnection("PServer"); }

    // A catalogue built up to `version` only, as an older server left it, holding one show
    // with a project and its revisions 12 and 13; null when that failed.
    std::unique_ptr<TConnection> OldCatalogue(int version) {
        std::vector<std::string> lines;
        // The restricted build is expected to fail at the first withheld script. The stored
        // schemaversion is then checked so the caller gets a connection only when the build
        // stopped exactly at `version`.
        EXPECT_FALSE(InitializeDatabase(m_connections, *m_db, lines, UpToVersion(version)));
        auto c = Connect();
        if (!c || c->Open("SELECT schemaversion FROM serverinfo").AsInteger(0) != version) {
            return nullptr;
        }
        // Fixed ids let the tests refer to revisions 12 and 13 directly in later inserts and
        // deletes.
        c->Execute(R"sql(
INSERT INTO shows (id, name) VALUES (10, 'one');
INSERT INTO projects (id, showid, name) VALUES (11, 10, 'p');
INSERT INTO projectrevs (id, projectid, revision) VALUES (12, 11, 1), (13, 11, 2);
)sql");
        return c;
    }

    // The start-up's upgrade; true when it reached the current version.
    bool UpgradeToCurrent() {
        std::vector<std::string> lines;
        // True needs both a successful run and a last line announcing the upgrade to
        // kSchemaVersion. A run that only finds the current version logs a different last line and
        // so gives false. The empty check guards lines.back().
        return InitializeDatabase(m_connections, *m_db, lines) && !lines.empty() &&
               lines.back() == "  Upgrade to database schema version: " +
                                   std::to_string(kSchemaVersion) + ": Success.";
    }

    // Declared before m_connections, so it is destroyed after it: the pooled connections close
    // before the scratch database is dropped.
    std::unique_ptr<TScratchDatabase> m_db;
    TConnectionManager m_connections;
};

TEST_F(DatabaseManagerTest, FreshMachineCreatesTheDatabaseAtVersion9WithTheBuiltInRows) {
    std::vector<std::string> lines;
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines));
    std::vector<std::string> expected = kOpening;
    // On a machine without the database, the structure check fails first, and then every version
    // script from 1 to kSchemaVersion runs.
    expected.push_back("Verifying database structure: Failed");
    expected = Concat(expected, VersionLines(1, kSchemaVersion));
    expected.push_back("Creating new database structure: Success.");
    EXPECT_EQ(lines, expected);

    auto c = Connect();
    ASSERT_TRUE(c);
    TResultSet& info = c->Open("SELECT * FROM serverinfo");
    // The built-in rows must amount to exactly one serverinfo row, with a fresh non-null guid and
    // no stored size yet.
    ASSERT_EQ(info.RecordCount(), 1);
    EXPECT_EQ(info.AsString("name"), "Lumora Project Server");
    EXPECT_FALSE(info.FieldToGUID("guid").IsNull());
    EXPECT_EQ(info.AsInteger("schemaversion"), kSchemaVersion);
    EXPECT_EQ(info.AsInt64("totalsize"), 0);

    // Joins each user to its roles through userroles. A single record means one built-in user
    // holding one role.
    TResultSet& admin = c->Open(
        "SELECT u.*, r.name AS role, r.read, r.write, r.admin, r.styles, r.shows, r.sync "
        "FROM users u JOIN userroles ur ON ur.userid=u.id JOIN roles r ON r.id=ur.roleid");
    ASSERT_EQ(admin.RecordCount(), 1);
    EXPECT_EQ(admin.AsInt64("id"), 1);
    EXPECT_EQ(admin.AsString("login"), "Admin");
    EXPECT_EQ(admin.AsString("password"), "7C503BED0C3325B9540BB7C2AD472C58");
    EXPECT_EQ(admin.AsString("description"), "Built-in administrator account");
    EXPECT_FALSE(admin.AsBoolean("deleted"));
    EXPECT_FALSE(admin.FieldToGUID("guid").IsNull());
    EXPECT_EQ(admin.AsString("role"), "Administrators");
    for (const char* right : {"read", "write", "admin", "styles", "shows", "sync"}) {
        EXPECT_TRUE(admin.AsBoolean(right)) << right;
    }
    // New ids never collide with the built-in rows.
    EXPECT_EQ(c->NextVal("users_id_seq"), 2);
    EXPECT_EQ(c->NextVal("roles_id_seq"), 2);
}

TEST_F(DatabaseManagerTest, Version4UpgradesThroughVersions5To9AndVersion9LoadsNoScript) {
    std::vector<std::string> lines;
    // This run builds only to version 4 and then fails. The partly built database stays, so the
    // next run finds it at version 4.
    EXPECT_FALSE(InitializeDatabase(m_connections, *m_db, lines, UpToVersion(4)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Creating new database structure: Failed");
    {
        auto c = Connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->Open("SELECT schemaversion FROM serverinfo").AsInteger(0), 4);
        // A show and a revision file from before version 5: no origin, no GUID yet.
        c->Execute("INSERT INTO shows (name) VALUES ('old')");
        c->Execute("INSERT INTO projectrevfiles (filename) VALUES ('old.lum')");
    }

    lines.clear();
    // The unrestricted run upgrades in place and logs only versions 5 to current, not the initial
    // build lines.
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines));
    std::vector<std::string> expected = kOpening;
    expected.push_back("Verifying database structure: Success.");
    expected.push_back("Retrieving schema version: Success.");
    const std::string current = std::to_string(kSchemaVersion);
    expected.push_back("Upgrading database schema from version 4 to version: " + current);
    expected = Concat(expected, VersionLines(5, kSchemaVersion));
    expected.push_back("  Upgrade to database schema version: " + current + ": Success.");
    EXPECT_EQ(lines, expected);
    {
        auto c = Connect();
        TResultSet& show =
            c->Open("SELECT s.svrorigin = i.guid FROM shows s, serverinfo i WHERE s.name='old'");
        EXPECT_TRUE(show.AsBoolean(0));
        EXPECT_FALSE(c->Open("SELECT guid FROM projectrevfiles").FieldToGUID("guid").IsNull());
    }

    // At the current version nothing is loaded: a source without any script is never asked.
    lines.clear();
    bool asked = false;
    // A source that answers nullopt would fail any script load, so success together with `asked`
    // still false shows that no script was requested.
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines,
                                   [&asked](std::string_view) -> std::optional<std::string> {
                                       asked = true;
                                       return std::nullopt;
                                   }));
    expected = kOpening;
    expected.push_back("Verifying database structure: Success.");
    expected.push_back("Retrieving schema version: Success.");
    expected.push_back("Current database schema version: " + current);
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(asked);
}

// A catalogue of version 10 keeps its reference counts through the upgrade, including one
// that had gone wrong, and afterwards they follow the revision files statement by statement.
TEST_F(DatabaseManagerTest, Version10UpgradeKeepsEveryRefcountExact) {
    // Counts filehashes rows whose refcount differs from the number of projectrevfiles rows
    // pointing at them; 0 means every count is exact.
    const char* wrongCounts =
        "SELECT count(*) FROM filehashes f "
        "WHERE refcount <> (SELECT count(*) FROM projectrevfiles p WHERE p.hashid=f.id)";
    // All hash=refcount pairs in hash order as one string, so a whole table state is compared at
    // once.
    const auto refcounts = [](TConnection& c) {
        return c.Open("SELECT string_agg(hash||'='||refcount, ' ' ORDER BY hash) FROM filehashes")
            .AsString(0);
    };
    {
        auto c = OldCatalogue(10);
        ASSERT_TRUE(c);
        // A is referenced three times (two rows of revision 12, one of 13), B once, C once and D
        // never. With filehashes_refcount disabled, C and D are then set to a wrong 5.
        c->Execute(R"sql(
INSERT INTO filehashes (id, hash, filesize, completed) VALUES (1, 'A', 1, true),
    (2, 'B', 1, true), (3, 'C', 1, true), (4, 'D', 1, true);
INSERT INTO projectrevfiles (projectrevid, hashid) VALUES (12, 1), (12, 1), (13, 1), (12, 2),
    (13, 3);
ALTER TABLE filehashes DISABLE TRIGGER filehashes_refcount;
UPDATE filehashes SET refcount=5 WHERE id IN (3, 4);
ALTER TABLE filehashes ENABLE TRIGGER filehashes_refcount;
)sql");
        ASSERT_EQ(refcounts(*c), "A=3 B=1 C=5 D=5");
    }

    ASSERT_TRUE(UpgradeToCurrent());
    auto c = Connect();
    ASSERT_TRUE(c);
    // The upgrade recounted C from 5 to its one reference and D from 5 to 0, and left the correct
    // counts alone.
    EXPECT_EQ(refcounts(*c), "A=3 B=1 C=1 D=0");
    // No trigger of projectrevfiles runs once per row any more, except the foreign key's own.
    EXPECT_EQ(c->Open("SELECT count(*) FROM pg_trigger WHERE tgrelid='projectrevfiles'::regclass "
                      "AND NOT tgisinternal AND (tgtype & 1) = 1")
                  .AsInt64(0),
              0);
    c->Execute("INSERT INTO projectrevfiles (projectrevid, hashid) VALUES (13, 2), (13, 4)");
    // The new rows raise B from 1 to 2 and D from 0 to 1.
    EXPECT_EQ(refcounts(*c), "A=3 B=2 C=1 D=1");
    // Deleting revision 12 takes its three file rows along (two of A, one of B), so A goes from 3
    // to 1 and B from 2 to 1.
    c->Execute("DELETE FROM projectrevs WHERE id=12");
    EXPECT_EQ(refcounts(*c), "A=1 B=1 C=1 D=1");
    EXPECT_EQ(c->Open(wrongCounts).AsInt64(0), 0);
}

// A catalogue of version 11 loses the index on refcount; its rows stay where they are, its
// counts stay exact, and a count of 0 is still found.
TEST_F(DatabaseManagerTest, Version11UpgradeMakesRefcountChangesHotAndKeepsTheCatalogue) {
    // Names every index on filehashes and projectrevfiles, sorted, as one string.
    const auto indexes = [](TConnection& c) {
        return c.Open("SELECT string_agg(indexrelid::regclass::text, ' ' ORDER BY "
                      "indexrelid::regclass::text) FROM pg_index WHERE indrelid IN "
                      "('filehashes'::regclass, 'projectrevfiles'::regclass)")
            .AsString(0);
    };
    {
        auto c = OldCatalogue(11);
        ASSERT_TRUE(c);
        c->Execute(R"sql(
INSERT INTO filehashes (id, hash, filesize, completed) VALUES (1, 'A', 1, true),
    (2, 'B', 1, true), (3, 'C', 1, true);
INSERT INTO projectrevfiles (projectrevid, hashid, filename, filepath) VALUES (12, 1, 'a', ''),
    (12, 2, 'b', ''), (13, 1, 'a', '');
)sql");
        ASSERT_EQ(indexes(*c),
                  "filehashes_hash filehashes_pkey filehashes_smallhash filehashes_unused "
                  "projectrevfiles_guid projectrevfiles_hashid projectrevfiles_identity "
                  "projectrevfiles_pkey projectrevfiles_projectrevid");
    }
    // Records each row's ctid (its physical place) before the upgrade, to show afterwards that the
    // table was not rewritten.
    const std::string before = [&] {
        auto c = Connect();
        return c->Open("SELECT string_agg(id||'@'||ctid, ' ' ORDER BY id) FROM filehashes")
            .AsString(0);
    }();

    ASSERT_TRUE(UpgradeToCurrent());
    auto c = Connect();
    ASSERT_TRUE(c);
    // Identical except that filehashes_unused is gone.
    EXPECT_EQ(indexes(*c),
              "filehashes_hash filehashes_pkey filehashes_smallhash projectrevfiles_guid "
              "projectrevfiles_hashid projectrevfiles_identity projectrevfiles_pkey "
              "projectrevfiles_projectrevid");
    // In PostgreSQL, a fillfactor below 100 leaves free room in each page, which heap-only (HOT)
    // updates of unindexed columns can use.
    EXPECT_EQ(c->Open("SELECT array_to_string(reloptions, ',') FROM pg_class "
                      "WHERE oid='filehashes'::regclass")
                  .AsString(0),
              "fillfactor=70");
    // Not rewritten: every row is where it was.
    EXPECT_EQ(c->Open("SELECT string_agg(id||'@'||ctid, ' ' ORDER BY id) FROM filehashes")
                  .AsString(0),
              before);

    // Lists the counts of referenced or unfinished hashes, then after "unused:" the completed
    // hashes with a count of 0, to show those are still found without the dropped index.
    const auto counts = [&c] {
        return c->Open("SELECT string_agg(hash||'='||refcount, ' ' ORDER BY hash) FROM filehashes "
                       "WHERE refcount <> 0 OR NOT completed")
                   .AsString(0) +
               " unused:" +
               c->Open("SELECT string_agg(hash, ' ' ORDER BY hash) FROM filehashes "
                       "WHERE refcount=0 AND completed=TRUE")
                   .AsString(0);
    };
    EXPECT_EQ(counts(), "A=2 B=1 unused:C");
    // Inside one transaction, pg_stat_get_xact_tuples_hot_updated counts only this transaction's
    // HOT updates.
    c->StartTransaction();
    c->Execute("INSERT INTO projectrevfiles (projectrevid, hashid) VALUES (13, 3)");
    c->Execute("DELETE FROM projectrevs WHERE id=12");
    // Three refcount updates happen: the insert raises C, and the delete of revision 12 lowers A
    // and B. All three are HOT, since no index covers refcount any more.
    EXPECT_EQ(c->Open("SELECT pg_stat_get_xact_tuples_hot_updated('filehashes'::regclass)")
                  .AsInt64(0),
              3);
    c->Commit();
    // After the commit, A has one reference left, C has its new one, and B has dropped to 0.
    EXPECT_EQ(counts(), "A=1 C=1 unused:B");
}

TEST_F(DatabaseManagerTest, StartFailuresAreLoggedWithTheirReason) {
    // A refused login stops before any database is touched; the password is not logged.
    TDatabaseSettings settings = m_db->Settings();
    std::vector<std::string> lines;
    // Built directly, rather than through InitializeDatabase, so that a wrong password can be
    // passed.
    TDatabaseManager refused(m_connections, settings, BuiltInScriptSource(),
                             [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(refused.Initialize("PServer", settings.user, "not-the-password"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Testing login: Failed (The user name \"postgres\" or password are "
              "not valid on this server.)");
    // The rejected password must not appear in any logged line, not only in the last one.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    }

    // A database without serverinfo cannot say its version.
    m_db->Create();
    lines.clear();
    EXPECT_FALSE(InitializeDatabase(m_connections, *m_db, lines));
    ASSERT_FALSE(lines.empty());
    // rfind(..., 0) == 0 is a prefix test: the server's reason text after the parenthesis is not
    // pinned down.
    EXPECT_EQ(lines.back().rfind("Retrieving schema version: Failed (", 0), 0u) << lines.back();

    // A failing version script stops the build with the server's message.
    TScratchDatabase broken;
    lines.clear();
    // `broken` is never created, so this run builds from scratch. SCHEMAV2 is swapped for a
    // statement on a missing table, so the build stops at version 2 and the error text from the
    // server appears in the log.
    EXPECT_FALSE(InitializeDatabase(m_connections, broken, lines,
                                    [](std::string_view name) -> std::optional<std::string> {
                                        if (name == "SCHEMAV2")
                                            return std::string("ALTER TABLE nowhere ADD x int");
                                        return BuiltInScriptSource()(name);
                                    }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Creating new database structure: Failed (relation \"nowhere\" does not exist)");
}

// Cases: no DBNAME argument gives lmProjectServer; text after the last colon wins; the key matches
// in any case; the last DBNAME wins; DBNAME with no colon falls back to the default; "DBNAME:"
// gives an empty name.
TEST(DatabaseName, TheLastDbnameArgumentWinsWithTheTextAfterItsLastColon) {
    const struct {
        std::vector<std::string> args;
        const char* name;
    } cases[] = {
        {{}, "lmProjectServer"},         {{"NOSERVICE", "STORAGEPATH:/srv"}, "lmProjectServer"},
        {{"dbname:x:Studio"}, "Studio"}, {{"DBNAME:one", "DbName:two"}, "two"},
        {{"DBNAME"}, "lmProjectServer"}, {{"DBNAME:"}, ""},
    };
    for (const auto& c : cases) {
        // Streams the last argument so a failing case can be identified.
        EXPECT_EQ(DatabaseNameFromArgs(c.args), c.name)
            << (c.args.empty() ? std::string("(none)") : c.args.back());
    }
}

}  // namespace
}  // namespace lm::test
