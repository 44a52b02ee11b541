// TSyncEngine: pushes changed shows to the peer servers of their sync groups.
//
// The queue. A show that changes is queued in `changedshows` once per peer server of its sync
// groups (QueueShow). Queueing a pair that is already queued replaces its row by a new one: the
// row's id is the change stamp. A run serves one row and deletes it, when the push is confirmed,
// only by its id, so a change made while the run was going keeps a (new) row and is pushed by
// the next run. Rows survive restarts.
//
// The manager thread wakes when a show is queued, when a run ends, or every 10000 ms, reads the
// queue in id order and starts a run (sync_run.h) for each row whose server is not waiting, while
// fewer than kMaxRuns run, never two for the same show and server. A failed run puts its server
// into a capped back-off (2 s doubling up to 5 min); the log gets one line when a server's state
// changes (running well / failing), not one per attempt. The manager takes a fresh pooled
// database connection for every pass, so a restart of PostgreSQL costs one failed pass.
//
// Peer passwords are sealed at rest (foundation/sealed_secret.h): Start opens or creates the key
// file and seals the rows an older version wrote in the clear.
//
// Thread safety: Start and Stop from the starting thread; everything else from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guid.h"
#include "foundation/sealed_secret.h"

namespace lm {

class TConnection;
class TFileStore;
class TSyncRun;

// Records the deletion of a revision (its GUID and show) inside the caller's transaction, before
// the statement that deletes it: the runs pass it on to the peers that still hold it. A
// revision without a GUID leaves no record.
void RecordRevisionDeletion(TConnection& database, std::int64_t revisionId);
void RecordRevisionDeletion(TConnection& database, const TGUID& revision);

// What getsyncstatus reports of one sync server, as far as this process has seen it.
struct TSyncServerState {
    enum TState { kIdle, kRunning, kWaiting };
    TState state = kIdle;
    int runs = 0;              // runs going now
    int failures = 0;          // failed runs in a row
    std::int64_t retryAtMs = 0;  // steady clock, while waiting
    std::int64_t lastRunEndUnixMs = 0;
    std::string lastResult;    // "ok" or the failure
    std::int64_t lastBytes = 0;
    std::int64_t lastFiles = 0;
};

class TSyncEngine final {
public:
    using TConnectionSource = std::function<std::unique_ptr<TConnection>()>;

    static constexpr std::int64_t kManagerIntervalMs = 10000;
    static constexpr int kMaxRuns = 4;
    static constexpr std::int64_t kFirstRetryMs = 2000;
    static constexpr std::int64_t kLongestRetryMs = 300000;
    // The records of deleted revisions are kept this long (setting DeletedRevisionDays) and
    // looked over once an hour.
    static constexpr std::int64_t kDefaultDeletionRecordDays = 30;
    static constexpr std::int64_t kDeletionRecordPurgeMs = 3600000;

    // connections: a pooled connection of the server's database (may raise). keyPath: the key
    // file of sealed peer passwords.
    TSyncEngine(TFileStore& store, TConnectionSource connections, std::string keyPath);
    // Stop.
    ~TSyncEngine();
    TSyncEngine(const TSyncEngine&) = delete;
    TSyncEngine& operator=(const TSyncEngine&) = delete;

    // Opens the key (a key that cannot be had is logged: passwords of sync servers then can be
    // neither stored nor used), seals clear peer passwords, reads this server's GUID and starts
    // the manager. False with LastError() when the database cannot be read or the thread not
    // started.
    bool Start();
    // How long the record of a deleted revision is kept; before Start. Not positive: the default.
    void SetDeletionRecordDays(std::int64_t days);
    // Ends the manager and every run: runs are told to stop, their connections closed, and
    // joined. Bounded by the runs' reply time-outs. Idempotent.
    void Stop();
    // Wakes the manager for one pass.
    void Wake();

    // Queues the show for every peer server of its sync groups, except the server whose GUID is
    // `exceptServer` (the one a change came from), in a transaction of its own on `connection`
    // (which must not be inside one), then wakes the manager. An id that is not positive is
    // ignored. Raises EDatabaseError when the statement or the commit fails.
    void QueueShow(TConnection& connection, std::int64_t showId, const TGUID& exceptServer = {});
    // The same for the show with that GUID. Errors are swallowed; the manager is woken always.
    void QueueShowByGUID(TConnection& connection, const TGUID& showGuid);
    std::string LastError() const;

    // The sealed form of a peer password for the catalogue (empty when Start has not opened the
    // key).
    std::string SealPassword(const std::string& digest) const;
    // What runs and back-off have shown of each sync server seen since the start.
    std::map<std::int64_t, TSyncServerState> ServerStates() const;

    // For the runs (sync_run.cpp).
    TFileStore& Store() { return m_store; }
    std::unique_ptr<TConnection> Connection() { return m_connections(); }
    const TGUID& ServerGUID() const { return m_serverGuid; }
    bool Stopping() const { return m_stopping.load(); }
    // A run learnt the GUID of a sync server from its server information.
    void LearnPeerGUID(std::int64_t serverId, const TGUID& guid);
    // Once per distinct text per server: true the first time (the caller logs it).
    bool FirstReport(std::int64_t serverId, const std::string& text);

private:
    struct TRun {
        std::int64_t changeId = 0;
        std::int64_t showId = 0;
        std::int64_t serverId = 0;
        std::thread thread;
        std::shared_ptr<TSyncRun> run;
        std::atomic<bool> finished{false};
    };

    void ManagerLoop();
    void ManagerPass();
    // Starts a run for the row unless the server is waiting or unknown (lock held).
    void StartRun(TConnection& database, std::int64_t changeId, std::int64_t showId,
                  std::int64_t serverId);
    void RunFinished(std::int64_t serverId, bool ok, const std::string& error, std::int64_t bytes,
                     std::int64_t files);
    void ReapFinished();  // lock held
    void SealClearPasswords(TConnection& database);

    TFileStore& m_store;
    TConnectionSource m_connections;
    const std::string m_keyPath;
    std::optional<TSecretBox> m_secrets;
    TGUID m_serverGuid;
    std::int64_t m_deletionRecordDays = kDefaultDeletionRecordDays;
    std::int64_t m_nextRecordPurgeMs = 0;  // the manager thread's

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_woken = false;                                 // guarded by m_lock
    std::vector<std::unique_ptr<TRun>> m_runs;            // guarded by m_lock
    std::map<std::int64_t, TSyncServerState> m_states;    // guarded by m_lock
    std::map<std::int64_t, TGUID> m_peerGuids;            // guarded by m_lock
    std::set<std::pair<std::int64_t, std::string>> m_reported;  // guarded by m_lock
    std::string m_lastError;                              // guarded by m_lock
    std::atomic<bool> m_stopping{false};
    std::thread m_manager;
};

}  // namespace lm
