#include "database/database_manager.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace lm::test {
namespace {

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

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kOpening = {
    "Creating connection definition...",
    "Initializing database connection: Success.",
    "Testing login: Success.",
};

// Scripts up to version 4 only: a fresh build stops there, as an old server would have left it.
TScriptSource UpToVersion4() {
    return [](std::string_view name) -> std::optional<std::string> {
        for (const char* later : {"SCHEMAV5", "SCHEMAV6", "SCHEMAV7", "SCHEMAV8", "SCHEMAV9",
                                  "SCHEMAV10"}) {
            if (name == later) return std::nullopt;
        }
        return BuiltInScriptSource()(name);
    };
}

class DatabaseManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        m_db = std::make_unique<TScratchDatabase>();
    }

    std::unique_ptr<TConnection> Connect() { return m_connections.GetConnection("PServer"); }

    std::unique_ptr<TScratchDatabase> m_db;
    TConnectionManager m_connections;
};

TEST_F(DatabaseManagerTest, FreshMachineCreatesTheDatabaseAtVersion9WithTheBuiltInRows) {
    std::vector<std::string> lines;
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines));
    std::vector<std::string> expected = kOpening;
    expected.push_back("Verifying database structure: Failed");
    expected = Concat(expected, VersionLines(1, 10));
    expected.push_back("Creating new database structure: Success.");
    EXPECT_EQ(lines, expected);

    auto c = Connect();
    ASSERT_TRUE(c);
    TResultSet& info = c->Open("SELECT * FROM serverinfo");
    ASSERT_EQ(info.RecordCount(), 1);
    EXPECT_EQ(info.AsString("name"), "Lumora Project Server");
    EXPECT_FALSE(info.FieldToGUID("guid").IsNull());
    EXPECT_EQ(info.AsInteger("schemaversion"), 10);
    EXPECT_EQ(info.AsInt64("totalsize"), 0);

    TResultSet& admin = c->Open(
        "SELECT u.*, r.name AS role, r.read, r.write, r.admin, r.styles, r.shows, r.sync "
        "FROM users u JOIN userroles ur ON ur.userid=u.id JOIN roles r ON r.id=ur.roleid");
    ASSERT_EQ(admin.RecordCount(), 1);
    EXPECT_EQ(admin.AsInt64("id"), 1);
    EXPECT_EQ(admin.AsString("login"), "Admin");
    EXPECT_EQ(admin.AsString("password"), "7C0E5D13B2A9F64E8D21C7B05A3F9E62");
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
    EXPECT_FALSE(InitializeDatabase(m_connections, *m_db, lines, UpToVersion4()));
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
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines));
    std::vector<std::string> expected = kOpening;
    expected.push_back("Verifying database structure: Success.");
    expected.push_back("Retrieving schema version: Success.");
    expected.push_back("Upgrading database schema from version 4 to version: 10");
    expected = Concat(expected, VersionLines(5, 10));
    expected.push_back("  Upgrade to database schema version: 10: Success.");
    EXPECT_EQ(lines, expected);
    {
        auto c = Connect();
        TResultSet& show =
            c->Open("SELECT s.svrorigin = i.guid FROM shows s, serverinfo i WHERE s.name='old'");
        EXPECT_TRUE(show.AsBoolean(0));
        EXPECT_FALSE(c->Open("SELECT guid FROM projectrevfiles").FieldToGUID("guid").IsNull());
    }

    // At version 10 nothing is loaded: a source without any script is never asked.
    lines.clear();
    bool asked = false;
    ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines,
                                   [&asked](std::string_view) -> std::optional<std::string> {
                                       asked = true;
                                       return std::nullopt;
                                   }));
    expected = kOpening;
    expected.push_back("Verifying database structure: Success.");
    expected.push_back("Retrieving schema version: Success.");
    expected.push_back("Current database schema version: 10");
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(asked);
}

TEST_F(DatabaseManagerTest, StartFailuresAreLoggedWithTheirReason) {
    // A refused login stops before any database is touched; the password is not logged.
    TDatabaseSettings settings = m_db->Settings();
    std::vector<std::string> lines;
    TDatabaseManager refused(m_connections, settings, BuiltInScriptSource(),
                             [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(refused.Initialize("PServer", settings.user, "not-the-password"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Testing login: Failed (The user name \"postgres\" or password are "
              "not valid on this server.)");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    }

    // A database without serverinfo cannot say its version.
    m_db->Create();
    lines.clear();
    EXPECT_FALSE(InitializeDatabase(m_connections, *m_db, lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Retrieving schema version: Failed (", 0), 0u) << lines.back();

    // A failing version script stops the build with the server's message.
    TScratchDatabase broken;
    lines.clear();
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
        EXPECT_EQ(DatabaseNameFromArgs(c.args), c.name)
            << (c.args.empty() ? std::string("(none)") : c.args.back());
    }
}

}  // namespace
}  // namespace lm::test
