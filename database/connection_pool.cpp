/*
 * Keeps idle PostgreSQL links for each set of connection parameters and limits how many links
 * exist at once. Acquire first reserves a place under m_lock, counted in m_inUse and per thread in
 * m_holders. Then, outside the lock, it either opens a new link or health-checks a pooled one.
 * Release resets the link, frees its place, and keeps the link only while few enough idle links
 * share its parameters. Waiting threads sleep on m_released, which is notified on every path that
 * frees a place, empties the pool or changes the limits.
 */
#include "database/connection_pool.h"

#include <algorithm>

namespace lm {

TConnectionPool::TConnectionPool(std::size_t maxIdlePerParams,
                                 std::chrono::milliseconds pingAfterIdle)
    : m_maxIdle(maxIdlePerParams), m_pingAfterIdle(pingAfterIdle) {}

void TConnectionPool::SetLimits(std::size_t maxLinks, std::chrono::milliseconds wait) {
    {
        std::lock_guard guard(m_lock);
        // A zero bound or a non-positive wait falls back to the default, so the bound can never be
        // set to zero.
        m_maxLinks = maxLinks > 0 ? maxLinks : kDefaultMaxLinks;
        m_wait = wait.count() > 0 ? wait : kDefaultWait;
    }
    // Notifies after unlocking and wakes every waiter, because a raised bound can admit several of
    // them and each re-checks under the lock.
    m_released.notify_all();
}

std::size_t TConnectionPool::MaxLinks() const {
    std::lock_guard guard(m_lock);
    return m_maxLinks;
}

std::size_t TConnectionPool::InUse() const {
    std::lock_guard guard(m_lock);
    return m_inUse;
}

std::unique_ptr<TPgLink> TConnectionPool::TakeIdleLocked(const TConnectParams& params) {
    // Searches from the back, so the most recently released matching link is reused first;
    // std::next(it).base() is the forward iterator to the same element.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (it->params == params) {
            std::unique_ptr<TPgLink> link = std::move(it->link);
            m_idle.erase(std::next(it).base());
            return link;
        }
    }
    return nullptr;
}

bool TConnectionPool::DropOtherIdleLocked(const TConnectParams& params) {
    // The first match is the oldest one, and erasing it closes that connection while m_lock is
    // still held.
    auto it = std::find_if(m_idle.begin(), m_idle.end(),
                           [&](const TIdle& idle) { return !(idle.params == params); });
    if (it == m_idle.end()) return false;
    m_idle.erase(it);
    return true;
}

void TConnectionPool::FreePlaceLocked(std::thread::id holder) {
    --m_inUse;
    // A holder that is absent from the map only lowers m_inUse. An entry is removed when its count
    // reaches zero, so m_holders.count(self) tells whether the thread still holds a link.
    if (auto it = m_holders.find(holder); it != m_holders.end() && --it->second == 0) {
        m_holders.erase(it);
    }
}

void TConnectionPool::FreePlace(std::thread::id holder) {
    {
        std::lock_guard guard(m_lock);
        FreePlaceLocked(holder);
    }
    m_released.notify_one();
}

std::unique_ptr<TPgLink> TConnectionPool::Acquire(const TConnectParams& params,
                                                  std::string* error) {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        std::unique_ptr<TPgLink> link;
        {
            // A place is taken before the link is: idle links and handed-out ones together never
            // exceed the bound.
            std::unique_lock guard(m_lock);
            // The deadline is fixed once per outer pass, so a retry after a failed health check
            // waits the full time again.
            const auto deadline = std::chrono::steady_clock::now() + m_wait;
            for (;;) {
                link = TakeIdleLocked(params);
                if (link) break;
                // Example: bound 4, 3 links handed out and 1 idle for other parameters; 4 is not
                // below 4, so that idle link is closed and a new one will be opened.
                if (m_inUse + m_idle.size() < m_maxLinks || DropOtherIdleLocked(params)) break;
                if (m_holders.count(self) != 0) break;
                // The call fails only once the deadline has really passed; a notify or a spurious
                // wake-up runs the checks again.
                if (m_released.wait_until(guard, deadline) == std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= deadline) {
                    if (error != nullptr) {
                        *error = "no database connection free within " +
                                 std::to_string(m_wait.count()) + " ms (" +
                                 std::to_string(m_maxLinks) + " in use)";
                    }
                    return nullptr;
                }
            }
            ++m_inUse;
            ++m_holders[self];
        }
        if (!link) {
            link = TPgLink::Open(params, error);
            if (!link) {
                FreePlace(self);
                return nullptr;
            }
        } else {
            // The checks run outside the lock: a ping to a dead server must not stall others.
            const auto idle = std::chrono::steady_clock::now() - link->lastUsed;
            // A link that fails is closed and its place freed, and the outer loop then tries the
            // next idle link or a new connection.
            if (!link->LooksAlive() || (idle >= m_pingAfterIdle && !link->Ping())) {
                link.reset();
                FreePlace(self);
                continue;
            }
        }
        link->holder = self;
        return link;
    }
}

void TConnectionPool::Release(const TConnectParams& params, std::unique_ptr<TPgLink> link) {
    const std::thread::id holder = link ? link->holder : std::thread::id{};
    const bool reusable = link && link->Reset();
    {
        std::lock_guard guard(m_lock);
        FreePlaceLocked(holder);
        const auto same = std::count_if(m_idle.begin(), m_idle.end(),
                                        [&](const TIdle& idle) { return idle.params == params; });
        // The place is freed in every case. Example: with m_maxIdle 32 and 32 idle links of the
        // same parameters, this link is not kept and is closed when the function returns.
        if (reusable && static_cast<std::size_t>(same) < m_maxIdle) {
            m_idle.push_back(TIdle{params, std::move(link)});
        }
    }
    m_released.notify_one();
    // A link that is not kept is closed here, outside the lock.
}

void TConnectionPool::Clear() {
    std::vector<TIdle> closing;
    {
        std::lock_guard guard(m_lock);
        // The links are closed when `closing` goes out of scope, after the lock has been released.
        closing.swap(m_idle);
    }
    m_released.notify_all();
}

std::size_t TConnectionPool::IdleCount() const {
    std::lock_guard guard(m_lock);
    return m_idle.size();
}

}  // namespace lm
