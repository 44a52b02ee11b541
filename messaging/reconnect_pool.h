// TReconnectPool: the process-wide thread that raises ReconnectDue on outgoing connections
// whose reconnect time has come. One pool exists while at least one TSocketClient exists
// (each holds a reference from Acquire).
//
// Thread safety: all members may be called from any thread. ReconnectDue runs on the pool
// thread outside the pool lock; Remove waits until a ReconnectDue of that connection has
// returned, so a connection that left the pool is never called again (except when Remove runs
// on that connection's reader, which the ReconnectDue may itself be waiting for).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lm {

class TSocketClient;

class TReconnectPool final {
public:
    // The pool, created on first use.
    static std::shared_ptr<TReconnectPool> Acquire();

    TReconnectPool();
    ~TReconnectPool();
    TReconnectPool(const TReconnectPool&) = delete;
    TReconnectPool& operator=(const TReconnectPool&) = delete;

    // Pools the connection due at now + its reconnect delay, unless it is pooled already.
    void Add(TSocketClient& client);
    // Takes the connection out of the pool, after waiting for a running ReconnectDue of it
    // (unless called from that ReconnectDue or from a reader thread of the connection).
    void Remove(TSocketClient& client);
    std::size_t PooledCount() const;

private:
    void Run();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<TSocketClient*> m_clients;  // guarded by m_lock
    TSocketClient* m_calling = nullptr;     // guarded by m_lock
    bool m_stopping = false;                // guarded by m_lock
    std::thread m_thread;
};

}  // namespace lm
