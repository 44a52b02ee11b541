#include "messaging/reconnect_pool.h"

#include <algorithm>
#include <chrono>

#include "foundation/threads.h"
#include "messaging/socket_client.h"
#include "messaging/tick_count.h"

namespace lm {

std::shared_ptr<TReconnectPool> TReconnectPool::Acquire() {
    static std::mutex lock;
    static std::weak_ptr<TReconnectPool> current;
    std::lock_guard guard(lock);
    auto pool = current.lock();
    if (!pool) {
        pool = std::make_shared<TReconnectPool>();
        current = pool;
    }
    return pool;
}

TReconnectPool::TReconnectPool() : m_thread([this] { Run(); }) {}

TReconnectPool::~TReconnectPool() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (std::this_thread::get_id() == m_thread.get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void TReconnectPool::Add(TSocketClient& client) {
    {
        std::lock_guard guard(m_lock);
        if (client.m_inPool) {
            return;
        }
        client.m_reconnectDue = TickCount() + client.ReconnectDelay();
        client.m_inPool = true;
        m_clients.push_back(&client);
    }
    m_wake.notify_all();
}

void TReconnectPool::Remove(TSocketClient& client) {
    std::unique_lock guard(m_lock);
    // A ReconnectDue of this connection that is running may pool it again: wait for it
    // first, then take the connection out. Not from that ReconnectDue itself, and not from a
    // reader of the connection: the ReconnectDue may be waiting for that reader to end.
    if (std::this_thread::get_id() != m_thread.get_id() && !client.OnReaderThread()) {
        m_wake.wait(guard, [&] { return m_calling != &client; });
    }
    std::erase(m_clients, &client);
    client.m_inPool = false;
}

std::size_t TReconnectPool::PooledCount() const {
    std::lock_guard guard(m_lock);
    return m_clients.size();
}

void TReconnectPool::Run() {
    SetCurrentThreadName("ReconnectPool");
    std::unique_lock guard(m_lock);
    while (!m_stopping) {
        if (m_clients.empty()) {
            m_wake.wait(guard);
            continue;
        }
        const std::int64_t now = TickCount();
        // Walk from the end, as the list is appended to: the newest entries go first.
        TSocketClient* due = nullptr;
        std::int64_t wait = INT64_MAX;
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it) {
            const std::int64_t left = (*it)->m_reconnectDue - now;
            if (left <= 0) {
                due = *it;
                m_clients.erase(std::next(it).base());
                break;
            }
            wait = std::min(wait, left);
        }
        if (due == nullptr) {
            m_wake.wait_for(guard, std::chrono::milliseconds(wait + 1));
            continue;
        }
        due->m_inPool = false;
        m_calling = due;
        guard.unlock();
        try {
            due->ReconnectDue();
        } catch (...) {
        }
        guard.lock();
        m_calling = nullptr;
        m_wake.notify_all();
    }
}

}  // namespace lm
