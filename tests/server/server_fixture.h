// A started lmProjectServer with a database of its own, reached directly for setting up
// accounts and roles, and protocol clients connected to it.
#pragma once

#ifdef LM_SERVER_EXE

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/connection_manager.h"
#include "foundation/login_proof.h"
#include "server/rights.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

namespace lm::test {

// The built-in administrator's login and default password digest.
inline constexpr const char* kAdminLogin = "Admin";
inline constexpr const char* kAdminDigest = "7C0E5D13B2A9F64E8D21C7B05A3F9E62";
inline const std::string kUserDigest = PasswordDigest("secret");

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        TServerOptions options;
        options.withMonitor = false;
        AdjustOptions(options);
        m_server = std::make_unique<TServerProcess>(options);
        ASSERT_TRUE(m_server->Started()) << m_server->LogText() << m_server->Errors();
        m_databaseServer = options.databaseServer.value_or(*TestServer());
        ASSERT_TRUE(ReconnectDatabase());
    }
    // (Re)opens the test's own connection to the server's database.
    bool ReconnectDatabase() {
        std::string error;
        m_database = TConnectionManager::ConnectDirect(
            AdminParams(m_databaseServer, m_server->DatabaseName()), &error);
        EXPECT_TRUE(m_database) << error;
        return m_database != nullptr;
    }
    // Lets a fixture add settings or arguments before the server starts.
    virtual void AdjustOptions(TServerOptions&) {}

    void TearDown() override {
        m_clients.clear();
        m_database.reset();
        m_server.reset();
    }

    // A role with the rights of the mask (bits of the rights mask).
    std::int64_t AddRole(std::int32_t mask) {
        const auto on = [mask](std::int32_t bit) { return (mask & bit) != 0 ? "true" : "false"; };
        TResultSet& row = m_database->Open(
            "INSERT INTO roles (name, admin, read, write, shows, styles, sync) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
            {"role" + std::to_string(++m_roleCount), on(kRightAdmin), on(kRightDeploy),
             on(kRightPublish), on(kRightShowCreation), on(kRightStyleCreation), on(kRightSync)});
        return row.AsInt64(0);
    }

    // An account with the password digest kUserDigest and the given roles.
    void AddUser(const std::string& login, const std::vector<std::int64_t>& roles,
                 bool deleted = false) {
        TResultSet& row = m_database->Open(
            "INSERT INTO users (name, login, password, deleted) VALUES ($1, $1, $2, $3) "
            "RETURNING id",
            {login, kUserDigest, deleted ? "true" : "false"});
        const std::string id = row.AsString(0);
        for (std::int64_t role : roles) {
            m_database->Execute("INSERT INTO userroles (userid, roleid) VALUES ($1, $2)",
                                {id, std::to_string(role)});
        }
    }

    // A new client connected to the server (its server information received).
    TProtocolClient& NewClient() {
        m_clients.push_back(std::make_unique<TProtocolClient>());
        EXPECT_TRUE(m_clients.back()->Connect(m_server->Port()));
        return *m_clients.back();
    }

    // Sends a login for an unknown account and returns every packet that arrives before its
    // reply (which comes after the 2-second pause of every refused login): because a
    // connection's requests are handled in order, these are the answers to the requests sent
    // before. Ends the connection's login.
    std::vector<std::unique_ptr<TXMLPacket>> AnswersBeforeSentinel(TProtocolClient& client) {
        client.Send(client.LoginRequest("no such account", "", 0));
        std::vector<std::unique_ptr<TXMLPacket>> answers;
        while (auto packet = client.Next(TProtocolClient::kLimit)) {
            if (packet->Type() == "msg" &&
                ChildOf(*packet, "message") == "Project Server login does not exist.") {
                return answers;
            }
            answers.push_back(std::move(packet));
        }
        ADD_FAILURE() << "the sentinel's reply did not come";
        return answers;
    }

    // Log lines that start with the prefix.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : m_server->LogLines()) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // The same once there are at least `count` of them, or when the wait (bounded) ends: the
    // server's log is written by a thread of its own, so a line may reach the file a moment
    // after the reply to the request that logged it.
    std::vector<std::string> AwaitLinesStartingWith(const std::string& prefix,
                                                    std::size_t count = 1) const {
        std::vector<std::string> found;
        WaitUntil([&] {
            found = LinesStartingWith(prefix);
            return found.size() >= count;
        });
        return found;
    }

    std::unique_ptr<TServerProcess> m_server;
    std::unique_ptr<TConnection> m_database;
    TDatabaseSettings m_databaseServer;  // the one the server uses
    std::vector<std::unique_ptr<TProtocolClient>> m_clients;
    int m_roleCount = 0;
};

}  // namespace lm::test

#endif  // LM_SERVER_EXE
