#include "database/connection_pool.h"

#include <algorithm>

namespace lm {

TConnectionPool::TConnectionPool(std::size_t maxIdlePerParams,
                                 std::chrono::milliseconds pingAfterIdle)
    : m_maxIdle(maxIdlePerParams), m_pingAfterIdle(pingAfterIdle) {}

std::unique_ptr<TPgLink> TConnectionPool::TakeIdle(const TConnectParams& params) {
    std::lock_guard guard(m_lock);
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (it->params == params) {
            std::unique_ptr<TPgLink> link = std::move(it->link);
            m_idle.erase(std::next(it).base());
            return link;
        }
    }
    return nullptr;
}

std::unique_ptr<TPgLink> TConnectionPool::Acquire(const TConnectParams& params,
                                                  std::string* error) {
    // The checks run outside the lock: a ping to a dead server must not stall other threads.
    while (std::unique_ptr<TPgLink> link = TakeIdle(params)) {
        const auto idle = std::chrono::steady_clock::now() - link->lastUsed;
        if (!link->LooksAlive()) continue;
        if (idle >= m_pingAfterIdle && !link->Ping()) continue;
        return link;
    }
    return TPgLink::Open(params, error);
}

void TConnectionPool::Release(const TConnectParams& params, std::unique_ptr<TPgLink> link) {
    if (!link || !link->Reset()) return;
    std::lock_guard guard(m_lock);
    const auto same = std::count_if(m_idle.begin(), m_idle.end(),
                                    [&](const TIdle& idle) { return idle.params == params; });
    if (static_cast<std::size_t>(same) >= m_maxIdle) return;
    m_idle.push_back(TIdle{params, std::move(link)});
}

void TConnectionPool::Clear() {
    std::vector<TIdle> closing;
    {
        std::lock_guard guard(m_lock);
        closing.swap(m_idle);
    }
}

std::size_t TConnectionPool::IdleCount() const {
    std::lock_guard guard(m_lock);
    return m_idle.size();
}

}  // namespace lm
