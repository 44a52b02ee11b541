/*
 * Pushes changed shows to sync servers: QueueShow records one changedshows row per target server
 * under a per-show advisory lock and wakes ManagerLoop, whose passes let servers take turns over
 * the queue and hand each runnable row to StartRun. StartRun loads the server, unseals its
 * password and runs a TSyncRun on a thread of its own. That thread removes the row on success and
 * reports to RunFinished, which keeps each server's state, failures and retry time in m_states.
 * m_lock guards m_runs, m_states, m_peerGuids, m_reported and m_woken. Start creates the manager
 * thread; Stop cancels and joins every thread.
 */
#include "server/sync_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "database/connection.h"
#include "foundation/date_time.h"
#include "foundation/log_file.h"
#include "server/sql_arrays.h"
#include "server/sync_run.h"

namespace lm {

namespace {

// Replaces the queued rows of the show (one per server of any of its sync groups, except the
// servers of $2) by new ones: a new id is the stamp of the new change. Run after the show's
// advisory lock is held, so that two changes of one show queue one row per server.
constexpr const char* kQueuePushes =
    "WITH targets AS (SELECT DISTINCT l.showid, g.serverid FROM showsynclist l, syncgroupsvrlist g "
    "WHERE g.groupid=l.groupid AND l.showid=$1 AND NOT (g.serverid = ANY($2::bigint[]))), "
    "replaced AS (DELETE FROM changedshows c USING targets t "
    "WHERE c.showid=t.showid AND c.serverid=t.serverid RETURNING c.id) "
    "INSERT INTO changedshows (showid, serverid) SELECT showid, serverid FROM targets "
    "ORDER BY serverid";

// Milliseconds on the steady clock, used for retry times and the purge schedule so that changes to
// the wall clock do not move them.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DeleteQueueRow(TConnection& database, std::int64_t changeId) {
    database.Execute("DELETE FROM changedshows WHERE id=$1", {std::to_string(changeId)});
}

// Copies the GUID and show of each revision matched by where into deletedrevisions. A GUID that is
// already recorded gets the new show and a fresh deleted time, which restarts its purge period.
// Revisions without a GUID are skipped. where is one of the two fixed fragments below, with value
// as its $1.
void RecordDeletion(TConnection& database, const char* where, const std::string& value) {
    database.Execute(
        std::string("INSERT INTO deletedrevisions (guid, showid) SELECT pr.guid, p.showid "
                    "FROM projectrevs pr JOIN projects p ON p.id=pr.projectid "
                    "WHERE pr.guid IS NOT NULL AND ") +
            where +
            " ON CONFLICT (guid) DO UPDATE SET showid=EXCLUDED.showid, deleted=now()",
        {value});
}

}  // namespace

void RecordRevisionDeletion(TConnection& database, std::int64_t revisionId) {
    RecordDeletion(database, "pr.id=$1", std::to_string(revisionId));
}

void RecordRevisionDeletion(TConnection& database, const TGUID& revision) {
    RecordDeletion(database, "pr.guid=$1", revision.ToString());
}

TSyncEngine::TSyncEngine(TFileStore& store, TConnectionSource connections, std::string keyPath)
    : m_store(store), m_connections(std::move(connections)), m_keyPath(std::move(keyPath)) {}

// Stop joins every thread, so no thread outlives the members it uses.
TSyncEngine::~TSyncEngine() {
    Stop();
}

// Returns false, keeping the message for LastError, when reading serverinfo or sealing fails. A
// missing key only logs, and Start still succeeds. The manager thread is created only when none
// exists, so calling Start again does not start a second one.
bool TSyncEngine::Start() {
    std::string error;
    try {
        // Without the key the server still runs; only sync servers cannot get or use passwords.
        m_secrets = TSecretBox::Open(m_keyPath, &error);
        if (!m_secrets) {
            Log("Sync Manager: " + error +
                "; passwords of sync servers can be neither stored nor used");
        }
        auto database = m_connections();
        TResultSet& info = database->Open("SELECT guid FROM serverinfo LIMIT 1");
        // An empty serverinfo table leaves m_serverGuid as it was.
        if (!info.Eof()) m_serverGuid = info.FieldToGUID("guid");
        if (m_secrets) SealClearPasswords(*database);
        if (!m_manager.joinable()) m_manager = std::thread([this] { ManagerLoop(); });
        return true;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastError = e.what();
        return false;
    }
}

void TSyncEngine::SetDeletionRecordDays(std::int64_t days) {
    // A count of zero or less falls back to kDefaultDeletionRecordDays.
    m_deletionRecordDays = days > 0 ? days : kDefaultDeletionRecordDays;
}

void TSyncEngine::SealClearPasswords(TConnection& database) {
    // Rows are collected first and updated only after the reading loop, since the updates use the
    // same connection. The password=$3 condition leaves a row alone if its password changed
    // between the read and the update.
    std::vector<std::pair<std::string, std::string>> clear;
    TResultSet& rows =
        database.Open("SELECT id, password FROM syncservers WHERE password IS NOT NULL "
                      "AND password <> '' ORDER BY id");
    for (; !rows.Eof(); rows.Next()) {
        const std::string password = rows.AsString("password");
        if (!TSecretBox::IsSealed(password)) clear.emplace_back(rows.AsString("id"), password);
    }
    for (const auto& [id, password] : clear) {
        database.Execute("UPDATE syncservers SET password=$2 WHERE id=$1 AND password=$3",
                         {id, m_secrets->Seal(password), password});
    }
    if (!clear.empty()) {
        Log("Sync Manager: sealed the stored passwords of " + std::to_string(clear.size()) +
            " sync server(s)");
    }
}

void TSyncEngine::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A second Stop, such as the destructor's after an explicit one, returns here once nothing
        // is left to join; m_stopping is set either way.
        if (m_stopping.exchange(true) && !m_manager.joinable() && m_runs.empty()) return;
        m_woken = true;
    }
    m_wake.notify_all();
    if (m_manager.joinable()) m_manager.join();
    // Runs are taken out under the lock, then cancelled and joined without it, because a run
    // thread that is finishing needs m_lock.
    std::vector<std::unique_ptr<TRun>> runs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        runs.swap(m_runs);
    }
    // Every run is cancelled before any is joined, so all of them wind down together rather than
    // one after another.
    for (auto& run : runs) {
        if (run->run) run->run->Cancel();
    }
    for (auto& run : runs) {
        if (run->thread.joinable()) run->thread.join();
    }
}

void TSyncEngine::Wake() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_woken = true;
    }
    m_wake.notify_all();
}

void TSyncEngine::QueueShow(TConnection& connection, std::int64_t showId,
                            const TGUID& exceptServer) {
    // Show ids of 0 or less, such as the id for a show that was not found, queue nothing and do
    // not wake the manager.
    if (showId <= 0) return;
    std::vector<std::int64_t> excluded;
    // Servers whose stored peer GUID equals exceptServer are left out; several server rows can
    // share one GUID, and each of them is excluded.
    if (!exceptServer.IsNull()) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [serverId, guid] : m_peerGuids) {
            if (guid == exceptServer) excluded.push_back(serverId);
        }
    }
    const std::string id = std::to_string(showId);
    connection.StartTransaction();
    try {
        // The transaction-scoped advisory lock serialises the changes of one show until Commit or
        // Rollback. The id is reduced modulo 2147483647 to fit the integer cast; for example, show
        // 2147483650 locks with 3, so distinct shows can share a lock.
        connection.Execute("SELECT pg_advisory_xact_lock(7349, $1::integer)",
                           {std::to_string(showId % 2147483647)});
        // An empty exclusion list is sent as {}, so ANY matches nothing and every target server is
        // queued.
        connection.Execute(kQueuePushes, {id, Int64ArrayLiteral(excluded)});
        connection.Commit();
    } catch (...) {
        // Rolls back so the connection is not left inside a transaction, then rethrows to the
        // caller.
        if (connection.InTransaction()) connection.Rollback();
        throw;
    }
    Wake();
}

void TSyncEngine::QueueShowByGUID(TConnection& connection, const TGUID& showGuid) {
    // Lookup and queuing errors are swallowed, and the manager is woken either way.
    try {
        TResultSet& show = connection.Open("SELECT id FROM shows WHERE guid=$1", {showGuid.ToString()});
        const std::int64_t showId = show.Eof() ? 0 : show.AsInt64(0);
        QueueShow(connection, showId);
    } catch (const std::exception&) {
        // A show that cannot be queued now is queued again by its next change.
    }
    Wake();
}

std::string TSyncEngine::LastError() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastError;
}

// Returns empty without a key; HandleUpdateSyncServer treats that as a failure.
std::string TSyncEngine::SealPassword(const std::string& digest) const {
    if (!m_secrets) return {};
    return m_secrets->Seal(digest);
}

// Returns a copy, so the caller reads it without holding the lock.
std::map<std::int64_t, TSyncServerState> TSyncEngine::ServerStates() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_states;
}

// Keeps the GUID for serverId; QueueShow compares exceptServer against these entries.
void TSyncEngine::LearnPeerGUID(std::int64_t serverId, const TGUID& guid) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_peerGuids[serverId] = guid;
}

// True only when m_reported accepts a new entry for this server, so a repeated report is logged
// only once; ManagerLoop reports its own errors under server id 0.
bool TSyncEngine::FirstReport(std::int64_t serverId, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reported.emplace(serverId, text).second;
}

// Runs a pass, then waits for a wake-up, a stop or the computed timeout; an error in a pass is
// logged through FirstReport and the loop continues.
void TSyncEngine::ManagerLoop() {
    while (!m_stopping) {
        try {
            ManagerPass();
        } catch (const std::exception& e) {
            if (FirstReport(0, e.what())) Log(std::string("Sync Manager: ") + e.what());
        } catch (...) {
        }
        std::unique_lock<std::mutex> guard(m_lock);
        // Wake for the next retry of a waiting server, at the latest after the interval.
        std::int64_t waitMs = kManagerIntervalMs;
        const std::int64_t now = SteadyMs();
        for (const auto& [serverId, state] : m_states) {
            if (state.state == TSyncServerState::kWaiting) {
                // Each waiting server shortens the wait to its retry time, never below 10 ms. For
                // example, with retries due in 3000 ms and one already 5 ms overdue, the wait is
                // 10 ms.
                waitMs = std::min(waitMs, std::max<std::int64_t>(state.retryAtMs - now, 10));
            }
        }
        m_wake.wait_for(guard, std::chrono::milliseconds(waitMs),
                        [this] { return m_woken || m_stopping.load(); });
        // Cleared only after the wait, so a Wake that arrives during the next pass makes the
        // following wait return at once.
        m_woken = false;
    }
}

// Called with m_lock held. A finished run's thread only notifies after marking itself, which needs
// no lock, so the join returns without waiting on m_lock.
void TSyncEngine::ReapFinished() {
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        if ((*it)->finished) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = m_runs.erase(it);
        } else {
            ++it;
        }
    }
}

void TSyncEngine::ManagerPass() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ReapFinished();
        // With kMaxRuns already running, the pass does not read the queue at all.
        if (m_runs.size() >= kMaxRuns) return;
    }
    struct TRow {
        std::int64_t id, showId, serverId;
        int rank;
    };
    std::vector<TRow> rows;
    auto database = m_connections();
    // Old deletion records are purged at most once per kDeletionRecordPurgeMs. The next time is
    // set before the delete, so a failing delete is not retried until then.
    if (SteadyMs() >= m_nextRecordPurgeMs) {
        m_nextRecordPurgeMs = SteadyMs() + kDeletionRecordPurgeMs;
        database->Execute(
            "DELETE FROM deletedrevisions WHERE deleted < now() - make_interval(days => $1::integer)",
            {std::to_string(m_deletionRecordDays)});
    }
    {
        TResultSet& queue = database->Open("SELECT id, showid, serverid FROM changedshows ORDER BY id");
        std::map<std::int64_t, int> perServer;
        for (; !queue.Eof(); queue.Next()) {
            const std::int64_t serverId = queue.AsInt64(2);
            // rank counts the server's earlier rows in the queue: rows for servers A, A, B get
            // ranks 0, 1, 0.
            rows.push_back({queue.AsInt64(0), queue.AsInt64(1), serverId, perServer[serverId]++});
        }
    }
    // Servers take turns: the first row of every server, then the second of every server...,
    // so that a server with a long queue does not hold back the others.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TRow& a, const TRow& b) { return a.rank < b.rank; });
    // After the stable sort, a queue of A1, A2, B1 runs as A1, B1, A2. A row is skipped while the
    // same show is already pushing to the same server, or while its server waits for a retry time
    // not yet reached.
    for (const TRow& row : rows) {
        if (m_stopping) return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_runs.size() >= kMaxRuns) return;
            const bool busy = std::any_of(m_runs.begin(), m_runs.end(), [&](const auto& run) {
                return run->showId == row.showId && run->serverId == row.serverId;
            });
            if (busy) continue;
            const auto state = m_states.find(row.serverId);
            if (state != m_states.end() && state->second.state == TSyncServerState::kWaiting &&
                state->second.retryAtMs > SteadyMs()) {
                continue;
            }
        }
        // Called without m_lock, since StartRun reads the database first and then takes the lock
        // itself.
        StartRun(*database, row.id, row.showId, row.serverId);
    }
}

void TSyncEngine::StartRun(TConnection& database, std::int64_t changeId, std::int64_t showId,
                           std::int64_t serverId) {
    TSyncJob job;
    job.changeId = changeId;
    job.showId = showId;
    job.serverId = serverId;
    {
        TResultSet& server = database.Open(
            "SELECT name, host, port, login, password FROM syncservers WHERE enabled=true AND id=$1",
            {std::to_string(serverId)});
        if (server.Eof()) {
            // Disabled or deleted: its queue rows go.
            DeleteQueueRow(database, changeId);
            return;
        }
        job.serverName = server.AsString("name");
        job.host = server.AsString("host");
        const std::int64_t port = server.AsInt64("port");
        // A port outside 1..65535 becomes 0.
        job.port = static_cast<std::uint16_t>(port > 0 && port < 65536 ? port : 0);
        job.login = server.AsString("login");
        const std::string stored = server.AsString("password");
        // A sealed password is unsealed with this server's key; any other stored value is used as
        // the digest as it is.
        if (TSecretBox::IsSealed(stored)) {
            const auto digest = m_secrets ? m_secrets->Unseal(stored) : std::nullopt;
            if (!digest) {
                // Counts as a failed run, so the server backs off. runs is only decremented when
                // above zero, so this call without a started run leaves the count at 0.
                RunFinished(serverId, false,
                            "the stored password cannot be unsealed with this server's key", 0, 0);
                return;
            }
            job.passwordDigest = *digest;
        } else {
            job.passwordDigest = stored;
        }
    }
    // Without a name, logs use host:port; for example, host peer and port 4000 give peer:4000.
    if (job.serverName.empty()) job.serverName = job.host + ":" + std::to_string(job.port);

    auto record = std::make_unique<TRun>();
    record->changeId = changeId;
    record->showId = showId;
    record->serverId = serverId;
    record->run = std::make_shared<TSyncRun>(*this, job);
    // raw stays valid for the thread: the record remains in m_runs until ReapFinished erases it
    // after joining the thread, and Stop joins the threads before dropping its list.
    TRun* raw = record.get();
    std::lock_guard<std::mutex> guard(m_lock);
    // A Stop begun while the database was being read drops the run here, before its thread exists.
    if (m_stopping) return;
    TSyncServerState& state = m_states[serverId];
    // runs counts the pushes running for this server; RunFinished sets the state back to idle only
    // when the count reaches 0.
    state.runs++;
    state.state = TSyncServerState::kRunning;
    m_runs.push_back(std::move(record));
    // job is captured by value, so the thread does not depend on StartRun's locals.
    raw->thread = std::thread([this, raw, job] {
        TSyncResult result = raw->run->Execute();
        if (result.ok) {
            try {
                auto database = m_connections();
                // Only this change's row: a change made meanwhile queued a new one.
                DeleteQueueRow(*database, job.changeId);
            } catch (const std::exception& e) {
                // A push whose queue row cannot be removed counts as failed, so the server backs
                // off.
                result.ok = false;
                result.error = std::string("cannot remove the queue row: ") + e.what();
            }
        }
        // Only runs that sent bytes are logged.
        if (result.ok && result.bytes > 0) {
            Log("Sync Manager: show " + std::to_string(job.showId) + " pushed to " + job.serverName +
                ": " + std::to_string(result.files) + " contents (" +
                std::to_string(result.contentBytes) + " bytes) streamed, " +
                std::to_string(result.bytes) + " bytes sent");
        }
        RunFinished(job.serverId, result.ok, result.error, result.bytes, result.files);
        // The last use of the lock: the manager joins this thread under it once it is marked.
        {
            std::lock_guard<std::mutex> done(m_lock);
            raw->finished = true;
            m_woken = true;
        }
        m_wake.notify_all();
    });
}

void TSyncEngine::RunFinished(std::int64_t serverId, bool ok, const std::string& error,
                              std::int64_t bytes, std::int64_t files) {
    std::string line;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        TSyncServerState& state = m_states[serverId];
        if (state.runs > 0) state.runs--;
        // Wall-clock time for the status reply, unlike retryAtMs, which is on the steady clock.
        state.lastRunEndUnixMs = TDateTime::Now().ToUnixMillis();
        state.lastBytes = bytes;
        state.lastFiles = files;
        if (ok) {
            if (state.failures > 0) {
                line = "Sync Manager: sync server " + std::to_string(serverId) +
                       " is served again after " + std::to_string(state.failures) +
                       " failed run(s)";
            }
            state.failures = 0;
            state.lastResult = "ok";
            // If another push to the same server is still running, the server stays reported as
            // running.
            state.state = state.runs > 0 ? TSyncServerState::kRunning : TSyncServerState::kIdle;
        } else {
            // A line is logged on the first failure or when the error text changes; the same error
            // repeating is counted without a log line.
            const bool changed = state.failures == 0 || state.lastResult != error;
            state.failures++;
            std::int64_t delay = kFirstRetryMs;
            // The back-off doubles per consecutive failure, starting from kFirstRetryMs: the third
            // failure waits 4 × kFirstRetryMs. Doubling stops once kLongestRetryMs is reached, and
            // the min below caps the delay.
            for (int i = 1; i < state.failures && delay < kLongestRetryMs; ++i) delay *= 2;
            delay = std::min(delay, kLongestRetryMs);
            state.retryAtMs = SteadyMs() + delay;
            state.lastResult = error;
            state.state = TSyncServerState::kWaiting;
            if (changed) {
                line = "Sync Manager: " + error + " (sync server " + std::to_string(serverId) +
                       "; retrying with back-off up to " +
                       std::to_string(kLongestRetryMs / 1000) + " s)";
            }
        }
    }
    // Logged after the lock is released.
    if (!line.empty()) Log(line);
}

}  // namespace lm
