// Shared pieces of the database tests: the private PostgreSQL named by LM_DB_* (scripts/pg.sh
// start prints them) and a scratch database per test, dropped at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/connection_manager.h"
#include "database/database_manager.h"
#include "database/database_settings.h"

namespace lm::test {

// The test server from the environment; nothing when LM_DB_PORT is not set.
inline std::optional<TDatabaseSettings> TestServer() {
    const char* port = std::getenv("LM_DB_PORT");
    if (port == nullptr || *port == '\0') return std::nullopt;
    TDatabaseSettings s;
    s.port = std::atoi(port);
    if (const char* v = std::getenv("LM_DB_HOST")) s.host = v;
    if (const char* v = std::getenv("LM_DB_USER")) s.user = v;
    if (const char* v = std::getenv("LM_DB_PASSWORD")) s.password = v;
    return s;
}

#define LM_REQUIRE_TEST_SERVER()                                                          \
    if (!::lm::test::TestServer()) {                                                      \
        GTEST_SKIP() << "LM_DB_PORT is not set: start a private PostgreSQL with "         \
                        "eval \"$(scripts/pg.sh start build/pg-test)\" to run this test"; \
    }

inline TConnectParams AdminParams(const TDatabaseSettings& s, const std::string& database = {}) {
    return TConnectParams{s.host, s.port, database, s.user, s.password};
}

// A database name of its own for one test: lmtest_<random>. Dropped (if it exists) when the
// object goes; creating it is left to the code under test or to Create().
class TScratchDatabase final {
public:
    TScratchDatabase() : TScratchDatabase(*TestServer()) {}
    // On another database server than the shared test server.
    explicit TScratchDatabase(TDatabaseSettings server) : m_settings(std::move(server)) {
        std::random_device random;
        m_settings.databaseName = "lmtest_" + std::to_string(random()) + std::to_string(random());
    }
    ~TScratchDatabase() {
        std::string error;
        if (auto c = TConnectionManager::ConnectDirect(AdminParams(m_settings), &error)) {
            try {
                c->Execute("DROP DATABASE IF EXISTS \"" + m_settings.databaseName +
                           "\" WITH (FORCE)");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "dropping " << m_settings.databaseName << ": " << e.what();
            }
        }
    }
    TScratchDatabase(const TScratchDatabase&) = delete;
    TScratchDatabase& operator=(const TScratchDatabase&) = delete;

    // Creates the empty database.
    void Create() {
        std::string error;
        auto c = TConnectionManager::ConnectDirect(AdminParams(m_settings), &error);
        ASSERT_TRUE(c) << error;
        c->Execute("CREATE DATABASE \"" + m_settings.databaseName + "\"");
    }

    const TDatabaseSettings& Settings() const { return m_settings; }
    TConnectParams Params() const { return AdminParams(m_settings, m_settings.databaseName); }

private:
    TDatabaseSettings m_settings;
};

// Runs TDatabaseManager::Initialize on the scratch database with the given scripts and
// returns its result; the log lines go to `lines`.
inline bool InitializeDatabase(TConnectionManager& connections, const TScratchDatabase& db,
                               std::vector<std::string>& lines,
                               TScriptSource scripts = BuiltInScriptSource()) {
    TDatabaseManager manager(connections, db.Settings(), std::move(scripts),
                             [&lines](const std::string& line) { lines.push_back(line); });
    return manager.Initialize("PServer", db.Settings().user, db.Settings().password);
}

// A database at schema version 10 with the built-in rows, reached through "PSERVER".
class TCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        m_db = std::make_unique<TScratchDatabase>();
        std::vector<std::string> lines;
        ASSERT_TRUE(InitializeDatabase(m_connections, *m_db, lines));
    }

    std::unique_ptr<TConnection> Connect() {
        std::string error;
        auto c = m_connections.GetConnection("PSERVER", &error);
        EXPECT_TRUE(c) << error;
        return c;
    }

    // Declared first so that it goes last: the pool closes before the database is dropped.
    std::unique_ptr<TScratchDatabase> m_db;
    TConnectionManager m_connections;
};

}  // namespace lm::test
