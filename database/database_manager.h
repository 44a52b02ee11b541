// TDatabaseManager brings the catalogue database into a usable state when the server starts:
// it registers the pooled connection definition, tests the database login, creates the
// database and its tables when they do not exist, and upgrades an older database version by
// version to schema version 10. Every step writes one line to the log.
//
// Initialize runs once, on the thread that starts the server, before clients are accepted.
// The database password and the administrator's digest are never logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "database/database_settings.h"
#include "database/schema_scripts.h"

namespace lm {

class TConnection;
class TConnectionManager;

inline constexpr int kSchemaVersion = 12;

// Receives each log line; the default hands it to the process log.
using TLogSink = std::function<void(const std::string& line)>;

class TDatabaseManager final {
public:
    // `connections` must outlive the manager. The settings give the host, port, database
    // name and the administrator's digest; user and password come with Initialize.
    TDatabaseManager(TConnectionManager& connections, TDatabaseSettings settings,
                     TScriptSource scripts = BuiltInScriptSource(), TLogSink log = {});

    // The start-up sequence; false when the server must not start (the reason is logged).
    bool Initialize(const std::string& definitionName, const std::string& userName,
                    const std::string& password);

    // The text of the last failure, shown in the step log lines.
    const std::string& LastError() const { return m_lastError; }

private:
    bool BuildSchema(int from);
    bool RunVersion(TConnection& connection, int version);
    bool RunScript(TConnection& connection, int version);
    void RunFirstRows();
    bool RunDataStatements(TConnection& connection, int version);
    bool MarkServerGuids(TConnection& connection);
    bool CreateDatabase();

    // Logs "<step>: Success." / "<step>: Failed (<LastError>)" / "<step>: Failed".
    bool LogStep(const std::string& step, bool ok);
    void Write(const std::string& line) const;

    TConnectionManager& m_connections;
    const TDatabaseSettings m_settings;
    const TScriptSource m_scripts;
    const TLogSink m_log;
    std::string m_lastError;
    std::string m_definitionName;
    std::string m_userName;
    std::string m_password;
};

// The database name selected by the command line: the text after the last colon of the last
// argument that starts with "DBNAME:" (any letter case), else "lmProjectServer".
std::string DatabaseNameFromArgs(const std::vector<std::string>& args);

}  // namespace lm
