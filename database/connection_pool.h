// TConnectionPool: idle physical connections kept for reuse, one list per set of connection
// parameters. Thread-safe.
//
// Health checks: a link taken from the pool must be idle with nothing waiting on its socket
// (a stopped server closes it), and when it has been idle longer than the ping interval it
// first makes a round trip to the server; a link that fails is dropped and the next one (or
// a new connection) is tried. A link handed back inside a transaction is rolled back; a
// broken one is dropped. So after the database server restarts, the stale links disappear
// and new ones are made without restarting the process.
//
// Bound: at most MaxLinks() links exist at once (handed out and idle together, for all
// parameters). Acquire waits for a link handed back, at most the wait limit, instead of
// opening one more; it fails only when the wait runs out ("no database connection free
// within ..."). So a burst of requests queues for the database instead of exceeding what the
// database server accepts. A thread that already holds a link (a handler that exports while
// its own connection is open) gets its next one without waiting: waiting there could only
// end in the time-out once every place is held by such threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/pg_link.h"

namespace lm {

class TConnectionPool final {
public:
    static constexpr std::size_t kDefaultMaxLinks = 32;
    static constexpr std::chrono::milliseconds kDefaultWait{30000};

    explicit TConnectionPool(std::size_t maxIdlePerParams = 32,
                             std::chrono::milliseconds pingAfterIdle = std::chrono::seconds(5));

    // The bound (0: the default) and how long Acquire waits for a free link.
    void SetLimits(std::size_t maxLinks, std::chrono::milliseconds wait);
    std::size_t MaxLinks() const;
    // Links handed out and not yet handed back (or dropped).
    std::size_t InUse() const;

    // A healthy link for the parameters: a pooled one or a new connection. nullptr when the
    // server cannot be reached or refuses the login (bounded by the connect time-out); the
    // reason goes to `error` when given.
    std::unique_ptr<TPgLink> Acquire(const TConnectParams& params, std::string* error);
    // Hands a link back for reuse by the same parameters (null or broken: its place is freed).
    // Every link Acquire returned comes back here exactly once.
    void Release(const TConnectParams& params, std::unique_ptr<TPgLink> link);
    // Closes every idle link.
    void Clear();
    std::size_t IdleCount() const;

private:
    struct TIdle {
        TConnectParams params;
        std::unique_ptr<TPgLink> link;
    };

    // Under m_lock: a healthy-looking idle link is not checked here (see Acquire).
    std::unique_ptr<TPgLink> TakeIdleLocked(const TConnectParams& params);
    // Under m_lock: closes the oldest idle link of other parameters, to make room.
    bool DropOtherIdleLocked(const TConnectParams& params);
    // Gives back the place a link of `holder` took.
    void FreePlaceLocked(std::thread::id holder);
    void FreePlace(std::thread::id holder);

    const std::size_t m_maxIdle;
    const std::chrono::milliseconds m_pingAfterIdle;
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    std::vector<TIdle> m_idle;  // guarded by m_lock; the most recently released last
    std::size_t m_inUse = 0;    // guarded by m_lock
    std::map<std::thread::id, std::size_t> m_holders;  // links per thread; guarded by m_lock
    std::size_t m_maxLinks = kDefaultMaxLinks;         // guarded by m_lock
    std::chrono::milliseconds m_wait = kDefaultWait;   // guarded by m_lock
};

}  // namespace lm
