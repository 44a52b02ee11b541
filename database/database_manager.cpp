/*
 * Brings the catalogue database to kSchemaVersion when the server starts. Initialize registers the
 * connection definition and tests the login without naming a database. It then treats a failed
 * pooled connection as a missing database to build from version 0; otherwise it reads the stored
 * version from serverinfo. BuildSchema runs each missing version in order on one pooled
 * connection. RunScript applies that version's script in one transaction; version 1 then inserts
 * the first rows, and every later version runs data statements that also store the new version
 * number, with version 5 first filling in missing GUIDs. Failures leave their text in m_lastError,
 * which LogStep adds to the step's log line.
 */
#include "database/database_manager.h"

#include <memory>

#include "database/connection.h"
#include "database/connection_manager.h"
#include "database/script_runner.h"
#include "foundation/guid.h"
#include "foundation/log_file.h"

namespace lm {

namespace {

// The digest of the first password of the built-in administrator ("QUILP"); version 2
// replaces it by the configured digest.
constexpr const char* kFirstAdminDigest = "08DE64993527E6AB846A2D2C87076F46";
constexpr const char* kServerName = "Lumora Project Server";

// How a data statement's result is judged.
enum class TExpect { NoError, ExactlyOne, AtLeastOne };

// One logged data step: its label, the SQL, the values bound to $1, $2 and so on, and how the
// number of affected rows is judged.
struct TDataStatement {
    const char* step;
    std::string sql;
    std::vector<std::string> params;
    TExpect expect;
};

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::string ServerInfoVersion(int version) {
    return "UPDATE serverinfo SET schemaversion=" + std::to_string(version);
}

// The data statements that follow the script of a version (1 and 5 have their own code).
std::vector<TDataStatement> DataStatements(int version, const TDatabaseSettings& settings) {
    const char* kServerInfo = "  Updating server info";
    switch (version) {
        // Version 2 fixes the built-in role and account, un-deletes every user, and resets the
        // serverinfo totals in the same statement that stores the version.
        case 2:
            return {
                {"  Updating admin role",
                 "UPDATE roles SET read=TRUE, write=TRUE, admin=TRUE, styles=TRUE, shows=TRUE, "
                 "description='Built-in administrator role' WHERE ID=1",
                 {},
                 TExpect::ExactlyOne},
                {"  Updating admin account",
                 "UPDATE users SET password=$1, description='Built-in administrator account' "
                 "WHERE ID=1",
                 {settings.adminPasswordDigest},
                 TExpect::ExactlyOne},
                {"  Updating users", "UPDATE users SET deleted=FALSE", {}, TExpect::AtLeastOne},
                {kServerInfo,
                 "UPDATE serverinfo SET schemaversion=2, totalsize=0, totalfiles=0, actualsize=0, "
                 "actualfiles=0",
                 {},
                 TExpect::ExactlyOne},
            };
        case 3:
            return {
                {"  Updating project revisions",
                 "UPDATE projectrevs SET categoryid=0",
                 {},
                 TExpect::NoError},
                {kServerInfo, ServerInfoVersion(3), {}, TExpect::ExactlyOne},
            };
        // Every other version only stores its number; for example, version 7 gives "UPDATE
        // serverinfo SET schemaversion=7", which must change exactly one row.
        default:
            return {{kServerInfo, ServerInfoVersion(version), {}, TExpect::ExactlyOne}};
    }
}

// NoError accepts any count, even 0, because only a thrown error fails such a step.
bool Judge(std::int64_t rows, TExpect expect) {
    switch (expect) {
        case TExpect::ExactlyOne:
            return rows == 1;
        case TExpect::AtLeastOne:
            return rows >= 1;
        case TExpect::NoError:
            break;
    }
    return true;
}

// "name" as a quoted SQL identifier body: a double quote is doubled.
std::string IdentifierBody(const std::string& name) {
    // For example, my"db becomes my""db; the surrounding quotes must come from the script text.
    std::string out;
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out;
}

std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Rolls back, swallowing errors: used while another error is being reported.
void QuietRollback(TConnection& connection) {
    // Only EDatabaseError is swallowed, so the first failure stays in m_lastError.
    try {
        connection.Rollback();
    } catch (const EDatabaseError&) {
    }
}

}  // namespace

TDatabaseManager::TDatabaseManager(TConnectionManager& connections, TDatabaseSettings settings,
                                   TScriptSource scripts, TLogSink log)
    : m_connections(connections),
      m_settings(std::move(settings)),
      m_scripts(std::move(scripts)),
      m_log(std::move(log)) {}

void TDatabaseManager::Write(const std::string& line) const {
    if (m_log) {
        m_log(line);
    } else {
        Log(line);
    }
}

// Returns `ok` unchanged, so callers can write `if (!LogStep(...)) return false;`.
bool TDatabaseManager::LogStep(const std::string& step, bool ok) {
    if (ok) {
        Write(step + ": Success.");
    } else if (!m_lastError.empty()) {
        Write(step + ": Failed (" + m_lastError + ")");
    } else {
        Write(step + ": Failed");
    }
    return ok;
}

bool TDatabaseManager::Initialize(const std::string& definitionName, const std::string& userName,
                                  const std::string& password) {
    m_definitionName = definitionName;
    m_userName = userName;
    m_password = password;

    // 1. The connection definition.
    Write("Creating connection definition...");
    m_connections.AddDefinition(
        definitionName, TConnectParams{m_settings.host, m_settings.port, m_settings.databaseName,
                                       userName, password});
    // Always passes true, so this line only records that the step took place.
    if (!LogStep("Initializing database connection", true)) return false;

    // 2. The account must be able to log in, before any database is named.
    {
        std::string error;
        // The database name is left empty, so a rejected login is told apart from a database that
        // does not exist yet.
        auto test = TConnectionManager::ConnectDirect(
            TConnectParams{m_settings.host, m_settings.port, {}, userName, password}, &error);
        if (!test) {
            Write(error);
            // The raw driver text is logged first. Known phrases, matched as substrings, become a
            // message about the account, and any other text is kept as it is.
            if (Contains(error, "password authentication failed") ||
                Contains(error, "does not exist") || Contains(error, "no password supplied")) {
                m_lastError =
                    "The user name \"" + userName + "\" or password are not valid on this server.";
            } else if (Contains(error, "expired")) {
                m_lastError = "The password for user \"" + userName + "\" has expired.";
            } else {
                m_lastError = error;
            }
        }
        if (!LogStep("Testing login", test != nullptr)) return false;
    }

    // 3. The database exists when a pooled connection can be had.
    std::unique_ptr<TConnection> connection = m_connections.GetConnection(definitionName);
    // After a failed connection, start-up ends with the result of building the database from
    // version 0.
    if (!LogStep("Verifying database structure", connection != nullptr)) {
        return LogStep("Creating new database structure", BuildSchema(0));
    }

    // 4. Its version.
    int version = 0;
    bool found = false;
    try {
        // An empty serverinfo table, or a query that throws, fails this step with the version
        // still 0.
        TResultSet& rows = connection->Open("SELECT schemaversion FROM serverinfo");
        found = !rows.Eof();
        if (found) version = rows.AsInteger(0);
    } catch (const EDatabaseError& e) {
        m_lastError = e.what();
    }
    // The connection is handed back here, because BuildSchema takes its own connection from the
    // pool.
    connection.reset();
    if (!LogStep("Retrieving schema version", found)) return false;

    // 5. and 6.
    if (version >= kSchemaVersion) {
        Write("Current database schema version: " + std::to_string(version));
        return true;
    }
    Write("Upgrading database schema from version " + std::to_string(version) +
          " to version: " + std::to_string(kSchemaVersion));
    return LogStep("  Upgrade to database schema version: " + std::to_string(kSchemaVersion),
                   BuildSchema(version));
}

bool TDatabaseManager::CreateDatabase() {
    const std::optional<std::string> script = m_scripts("CREATEDB");
    // A missing script fails the step without setting m_lastError.
    if (!script) return false;
    std::string error;
    // Connects without a database name, using the account given to Initialize, because the target
    // database does not exist yet.
    auto admin = TConnectionManager::ConnectDirect(
        TConnectParams{m_settings.host, m_settings.port, {}, m_userName, m_password}, &error);
    if (!admin) {
        m_lastError = error;
        return false;
    }
    // Every occurrence of the default database name in the script becomes the configured name,
    // with any double quotes doubled.
    const std::string text =
        ReplaceAll(*script, kDefaultDatabaseName, IdentifierBody(m_settings.databaseName));
    // The outcome shows when the database is used next.
    (void)RunStatements(*admin, SplitStatementScript(text), error);
    return true;
}

bool TDatabaseManager::BuildSchema(int from) {
    // Example: from 0 creates the database and then runs versions 1 to kSchemaVersion; from 4 runs
    // versions 5 onwards. The loop stops at the first failing version, so the stored number stays
    // at the last one completed.
    if (from < 1 && !CreateDatabase()) return false;
    std::unique_ptr<TConnection> connection = m_connections.GetConnection(m_definitionName);
    if (!connection) return false;
    try {
        for (int version = from + 1; version <= kSchemaVersion; ++version) {
            if (!RunVersion(*connection, version)) return false;
        }
        return true;
    } catch (const EDatabaseError& e) {
        m_lastError = e.what();
        return false;
    }
}

bool TDatabaseManager::RunScript(TConnection& connection, int version) {
    const std::optional<std::string> script = m_scripts("SCHEMAV" + std::to_string(version));
    if (!script) return false;
    // A throw from StartTransaction or Commit here reaches the catch in BuildSchema.
    connection.StartTransaction();
    const std::vector<std::string> statements =
        version == 1 ? SplitStatementScript(*script) : SplitBlockScript(*script);
    std::string error;
    // One failing statement rolls back the whole version script, so no partial schema is
    // committed.
    if (!RunStatements(connection, statements, error)) {
        m_lastError = error;
        QuietRollback(connection);
        return false;
    }
    connection.Commit();
    return true;
}

bool TDatabaseManager::RunVersion(TConnection& connection, int version) {
    Write(" Updating database schema to version " + std::to_string(version));
    if (!RunScript(connection, version)) return false;
    if (version == 1) {
        // Each first row logs its own result, but a failed row does not stop the build.
        RunFirstRows();
        return true;
    }
    // Version 5 fills in GUIDs after its script and before its data statements; if that fails, the
    // build stops.
    if (version == 5 && !MarkServerGuids(connection)) return false;
    // Each step's outcome is logged inside the call, and RunVersion returns true either way.
    RunDataStatements(connection, version);
    return true;
}

void TDatabaseManager::RunFirstRows() {
    struct TFirstRow {
        const char* step;
        const char* table;
        const char* insert;
        std::vector<std::string> params;
    };
    const TFirstRow rows[] = {
        {"  Initializing server info",
         "serverinfo",
         "INSERT INTO serverinfo (name, guid, description, location, schemaversion) "
         "VALUES ($1, $2, '', '', 1)",
         {kServerName, TGUID::New().ToString()}},
        {"  Initializing roles",
         "roles",
         "INSERT INTO roles (id, name) VALUES (1, 'Administrators')",
         {}},
        {"  Initializing users",
         "users",
         "INSERT INTO users (id, name, login, password) VALUES (1, 'Administrator', 'Admin', $1)",
         {kFirstAdminDigest}},
        {"  Initializing userroles",
         "userroles",
         "INSERT INTO userroles (userid, roleid) VALUES (1, 1)",
         {}},
    };
    // Each row through its own pooled connection, committed by itself.
    for (const TFirstRow& row : rows) {
        // Cleared on every pass, so one row's failure text never appears in the next row's log
        // line.
        m_lastError.clear();
        bool ok = false;
        std::string error;
        // Each row uses a fresh pooled connection, which is destroyed at the end of its pass.
        std::unique_ptr<TConnection> c = m_connections.GetConnection(m_definitionName, &error);
        if (!c) {
            m_lastError = error;
        } else {
            try {
                // A row is inserted only into an empty table, so running again after a partial
                // start adds no duplicates. The step succeeds when the table already held a row or
                // the insert changed exactly one row.
                const bool empty =
                    c->Open(std::string("SELECT * FROM ") + row.table + " LIMIT 1").Eof();
                ok = !empty || c->Execute(row.insert, row.params) == 1;
            } catch (const EDatabaseError& e) {
                m_lastError = e.what();
            }
        }
        LogStep(row.step, ok);
    }
}

bool TDatabaseManager::MarkServerGuids(TConnection& connection) {
    try {
        connection.StartTransaction();
        // Shows without an origin get this server's guid, and role 1 is marked for sync. This
        // transaction is committed before the second begins, so these changes stay even if the
        // second fails.
        connection.Execute(
            "UPDATE shows SET svrorigin=(SELECT guid FROM serverinfo LIMIT 1) WHERE svrorigin IS "
            "NULL");
        connection.Execute("UPDATE roles SET sync=TRUE WHERE ID=1");
        connection.Commit();

        connection.StartTransaction();
        std::vector<std::string> ids;
        // All ids are collected before any update runs, so the result set is not in use while
        // other statements run on the same connection.
        for (TResultSet& rows =
                 connection.Open("SELECT id FROM projectrevfiles WHERE guid IS NULL");
             !rows.Eof(); rows.Next()) {
            ids.push_back(rows.AsString(0));
        }
        for (const std::string& id : ids) {
            // Each file row gets its own new GUID.
            connection.Execute("UPDATE projectrevfiles SET guid=$1 WHERE id=$2",
                               {TGUID::New().ToString(), id});
        }
        connection.Commit();
        return true;
    } catch (const EDatabaseError& e) {
        m_lastError = e.what();
        // Rolls back only the transaction that is open; an already committed first transaction
        // stays.
        QuietRollback(connection);
        return false;
    }
}

bool TDatabaseManager::RunDataStatements(TConnection& connection, int version) {
    connection.StartTransaction();
    // All statements of one version share one transaction.
    for (const TDataStatement& statement : DataStatements(version, m_settings)) {
        // Cleared so that a wrong row count logs a plain "Failed" rather than an earlier error
        // text.
        m_lastError.clear();
        bool ok = false;
        try {
            // Example: version 2's "Updating users" on a table with no users returns 0, AtLeastOne
            // rejects it, and the whole transaction is rolled back.
            ok = Judge(connection.Execute(statement.sql, statement.params), statement.expect);
        } catch (const EDatabaseError& e) {
            m_lastError = e.what();
        }
        if (!LogStep(statement.step, ok)) {
            // The version stays where it was, so this step runs again at the next start.
            QuietRollback(connection);
            return false;
        }
    }
    connection.Commit();
    return true;
}

std::string DatabaseNameFromArgs(const std::vector<std::string>& args) {
    // Example: {"x", "dbname:a:b"} matches the first seven characters case-insensitively and gives
    // "b". A later match overrides an earlier one, and "DBNAME:" on its own gives an empty name.
    std::string name = kDefaultDatabaseName;
    constexpr std::string_view kOption = "DBNAME:";
    for (const std::string& arg : args) {
        if (arg.size() < kOption.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < kOption.size(); ++i) {
            char c = arg[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != kOption[i]) match = false;
        }
        if (match) name = arg.substr(arg.rfind(':') + 1);
    }
    return name;
}

}  // namespace lm
