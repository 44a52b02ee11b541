// TConnectionPool: idle physical connections kept for reuse, one list per set of connection
// parameters. Thread-safe.
//
// Health checks: a link taken from the pool must be idle with nothing waiting on its socket
// (a stopped server closes it), and when it has been idle longer than the ping interval it
// first makes a round trip to the server; a link that fails is dropped and the next one (or
// a new connection) is tried. A link handed back inside a transaction is rolled back; a
// broken one is dropped. So after the database server restarts, the stale links disappear
// and new ones are made without restarting the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/pg_link.h"

namespace lm {

class TConnectionPool final {
public:
    explicit TConnectionPool(std::size_t maxIdlePerParams = 32,
                             std::chrono::milliseconds pingAfterIdle = std::chrono::seconds(5));

    // A healthy link for the parameters: a pooled one or a new connection. nullptr when the
    // server cannot be reached or refuses the login (bounded by the connect time-out); the
    // reason goes to `error` when given.
    std::unique_ptr<TPgLink> Acquire(const TConnectParams& params, std::string* error);
    // Hands a link back for reuse by the same parameters.
    void Release(const TConnectParams& params, std::unique_ptr<TPgLink> link);
    // Closes every idle link.
    void Clear();
    std::size_t IdleCount() const;

private:
    struct TIdle {
        TConnectParams params;
        std::unique_ptr<TPgLink> link;
    };

    std::unique_ptr<TPgLink> TakeIdle(const TConnectParams& params);

    const std::size_t m_maxIdle;
    const std::chrono::milliseconds m_pingAfterIdle;
    mutable std::mutex m_lock;
    std::vector<TIdle> m_idle;  // guarded by m_lock; the most recently released last
};

}  // namespace lm
