#include "server/sync_engine.h"

#include <exception>

#include "foundation/threads.h"

namespace lm {

TSyncEngine::TSyncEngine(TFileStore& store) : m_store(store) {}

TSyncEngine::~TSyncEngine() {
    if (m_manager) m_manager->Terminate();
}

bool TSyncEngine::Start() {
    try {
        if (!m_manager) {
            m_manager = std::make_unique<TTimerThread>("SyncManager");
            m_manager->SetHandler([this] { ManagerPass(); });
            m_manager->Start();
        }
        m_manager->SetInterval(kManagerIntervalMs);
        return true;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastError = e.what();
        return false;
    }
}

void TSyncEngine::Wake() {
    // Restarting the period with fireNow runs one pass at once and keeps the 10 s rhythm after.
    if (m_manager) m_manager->SetInterval(kManagerIntervalMs, true);
}

std::string TSyncEngine::LastError() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastError;
}

void TSyncEngine::ManagerPass() {
    // No queued pairs of show and peer server exist yet: the queue arrives with the sync runs.
    (void)m_store;
}

}  // namespace lm
