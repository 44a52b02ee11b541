// TPgLink: one physical libpq connection and the statements prepared on it.
//
// Statements with parameters are prepared once per link (keyed by their text) and then only
// executed, so a handler that repeats the same statement saves the server's parse and plan.
// Statements without parameters go through the simple query protocol and may hold several
// commands. Owned by one TConnection at a time or by the pool; never shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/query_builder.h"

struct pg_conn;
struct pg_result;

namespace lm {

// Where and as whom to connect. An empty database means the server's default for the user.
struct TConnectParams {
    std::string host = "127.0.0.1";
    int port = 5432;
    std::string database;
    std::string user;
    std::string password;

    bool operator==(const TConnectParams&) const = default;
};

class TPgLink final {
public:
    // Connects (bounded by a 5 s connect time-out). On failure returns nullptr and, when
    // `error` is given, stores the driver's message in one line.
    static std::unique_ptr<TPgLink> Open(const TConnectParams& params, std::string* error);

    ~TPgLink();
    TPgLink(const TPgLink&) = delete;
    TPgLink& operator=(const TPgLink&) = delete;

    // Runs one statement. Never returns nullptr: on a lost connection the result carries
    // the error. The caller owns the result (PQclear).
    pg_result* Run(const std::string& text, const std::vector<TSqlParam>& params);

    // The link can serve statements: connected and not inside a transaction.
    bool IsIdle() const;
    // Idle and nothing waiting on the socket: a server that went away has closed it (or sent
    // its farewell), which shows here without a round trip.
    bool LooksAlive() const;
    // A round trip to the server; false when the connection is gone.
    bool Ping();
    // Ends an open or failed transaction; false when the link should be dropped.
    bool Reset();
    bool InTransaction() const;
    // The driver's last message in one line.
    std::string ErrorMessage() const;
    // The primary message of a failed result, else the driver's last message.
    std::string ResultMessage(const pg_result* result) const;

    std::chrono::steady_clock::time_point lastUsed{};
    // The thread the pool handed the link to (the pool's bookkeeping).
    std::thread::id holder{};

private:
    explicit TPgLink(pg_conn* conn) : m_conn(conn) {}
    // The prepared statement's name for the text, or empty when it could not be prepared
    // (the failed result is then returned through `failure`).
    std::string Prepare(const std::string& key, const std::string& text,
                        const std::vector<TSqlParam>& params, pg_result** failure);

    pg_conn* m_conn;
    std::unordered_map<std::string, std::string> m_prepared;  // key -> statement name
    std::uint64_t m_nextName = 0;
};

}  // namespace lm
