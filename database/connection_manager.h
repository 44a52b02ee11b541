// TConnectionManager hands out a fresh TConnection per database operation. It keeps the
// named connection definitions (names compare without regard to case; the server registers
// "PServer" at start-up) and the pool of physical connections behind them.
//
// Thread-safe: any thread may call GetConnection at any time. The connections it hands out
// keep the pool alive, so they may outlive the manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "database/connection.h"
#include "database/pg_link.h"

namespace lm {

class TConnectionPool;

class TConnectionManager final {
public:
    TConnectionManager();
    ~TConnectionManager();
    TConnectionManager(const TConnectionManager&) = delete;
    TConnectionManager& operator=(const TConnectionManager&) = delete;

    // Registers or replaces a definition.
    void AddDefinition(std::string_view name, const TConnectParams& params);
    bool HasDefinition(std::string_view name) const;

    // A connection through the named definition, or nullptr when the definition is unknown
    // or the database cannot be reached or refuses the login, or no pooled connection came
    // free within the pool's wait. Blocks at most that wait plus the connect time-out (5 s). The
    // caller owns the connection; freeing it returns the physical connection to the pool. The
    // reason of a failure goes to `error` when given.
    std::unique_ptr<TConnection> GetConnection(std::string_view definitionName = "PSERVER",
                                               std::string* error = nullptr);

    // An unpooled connection with the given parameters (used to test a login before any
    // database exists); nullptr on failure with the driver's message in `error`.
    static std::unique_ptr<TConnection> ConnectDirect(const TConnectParams& params,
                                                      std::string* error);

    // Closes the idle physical connections.
    void ClearPool();
    // At most maxLinks physical connections at once (0: the pool's default); GetConnection
    // waits up to `wait` for one to come back before it fails.
    void SetPoolLimits(std::size_t maxLinks, std::chrono::milliseconds wait);

private:
    static std::string Key(std::string_view name);

    std::shared_ptr<TConnectionPool> m_pool;
    mutable std::mutex m_lock;
    std::map<std::string, TConnectParams> m_definitions;  // guarded by m_lock
};

}  // namespace lm
