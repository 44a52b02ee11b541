/*
 * Keeps a set of logged-in sessions to one server. The constructor records the caller's first
 * session without owning it. Grow opens the missing sessions on parallel threads and adopts those
 * that logged in. RunOnEach gives each session to its own thread. m_sessions lists every session
 * by index, while m_owned keeps alive only the sessions Grow opened.
 */
#include "client/session_pool.h"

#include <thread>

namespace lm {

TSessionPool::TSessionPool(TLmpsSession& first, TLoginDetails login) : m_login(std::move(login)) {
    m_sessions.push_back(&first);
}

TSessionPool::~TSessionPool() = default;

TOutcome TSessionPool::Grow(int count) {
    const int missing = count - Size();
    if (missing <= 0) return {};
    // Both vectors are sized before any thread starts, and each thread writes only its own index,
    // so they need no lock.
    std::vector<std::unique_ptr<TLmpsSession>> opened(static_cast<std::size_t>(missing));
    std::vector<TOutcome> outcomes(opened.size());
    {
        // The jthreads join as this block closes, so every outcome is written before the loop
        // below reads it.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < opened.size(); ++i) {
            threads.emplace_back([this, &opened, &outcomes, i] {
                auto session = std::make_unique<TLmpsSession>();
                TOutcome outcome =
                    session->Connect(m_login.host, m_login.port, m_login.connectTimeoutSeconds);
                if (outcome.ok()) outcome = session->Login(m_login.user, m_login.password);
                outcomes[i] = outcome;
                if (outcome.ok()) opened[i] = std::move(session);
            });
        }
    }
    TOutcome result;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        if (opened[i]) {
            m_sessions.push_back(opened[i].get());
            m_owned.push_back(std::move(opened[i]));
        } else if (result.ok()) {
            result = outcomes[i];
        }
    }
    return result;
}

void TSessionPool::RunOnEach(const std::function<void(TLmpsSession& session, int worker)>& work) {
    // The jthreads join when this vector is destroyed on return, which is how the call waits for
    // every worker.
    std::vector<std::jthread> threads;
    for (int i = 0; i < Size(); ++i) {
        threads.emplace_back([&work, this, i] { work(Session(i), i); });
    }
}

}  // namespace lm
