// TSyncEngine: pushes changed shows to the peer servers of their sync groups. Its manager thread
// wakes when a show is queued or every 10000 ms; the queue and the sync runs themselves are not
// part of this build yet, so a wake-up finds nothing to do.
//
// Thread safety: Start once from the starting thread; Wake from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace lm {

class TFileStore;
class TTimerThread;

class TSyncEngine final {
public:
    static constexpr std::int64_t kManagerIntervalMs = 10000;

    explicit TSyncEngine(TFileStore& store);
    // Ends the manager thread.
    ~TSyncEngine();
    TSyncEngine(const TSyncEngine&) = delete;
    TSyncEngine& operator=(const TSyncEngine&) = delete;

    // Starts the manager thread. False with LastError() when it cannot be started.
    bool Start();
    // Wakes the manager thread for one pass.
    void Wake();
    std::string LastError() const;

private:
    void ManagerPass();

    TFileStore& m_store;
    std::unique_ptr<TTimerThread> m_manager;
    mutable std::mutex m_lock;
    std::string m_lastError;  // guarded by m_lock
};

}  // namespace lm
