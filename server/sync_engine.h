// TSyncEngine: pushes changed shows to the peer servers of their sync groups. A show that
// changes is queued in `changedshows` once per peer server of its sync groups (QueueShow); the
// manager thread wakes when a show is queued or every 10000 ms. The sync runs themselves are not
// part of this build yet, so a wake-up finds nothing to do.
//
// Thread safety: Start once from the starting thread; Wake, QueueShow and QueueShowByGUID from
// any thread (each with a connection of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/guid.h"

namespace lm {

class TConnection;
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

    // Queues the show for every peer server of its sync groups that has no push of it queued
    // yet, in a transaction of its own on `connection` (which must not be inside one), then
    // wakes the manager. An id that is not positive is ignored. Raises EDatabaseError when the
    // statement or the commit fails (nothing is queued then).
    void QueueShow(TConnection& connection, std::int64_t showId);
    // The same for the show with that GUID (nothing is queued when there is none). Errors are
    // swallowed (the transaction is rolled back); the manager is woken in every case.
    void QueueShowByGUID(TConnection& connection, const TGUID& showGuid);
    std::string LastError() const;

private:
    void ManagerPass();

    TFileStore& m_store;
    std::unique_ptr<TTimerThread> m_manager;
    mutable std::mutex m_lock;
    std::string m_lastError;  // guarded by m_lock
};

}  // namespace lm
