#include "server/sync_engine.h"

#include <exception>

#include "database/connection.h"
#include "foundation/threads.h"

namespace lm {

namespace {

// One row per pair of the show and a server of any of its sync groups that has no push of the
// show waiting; DISTINCT keeps a server that shares two groups with the show to one row.
constexpr const char* kQueuePushes =
    "INSERT INTO changedshows (showid, serverid) "
    "SELECT DISTINCT showsynclist.showid, syncgroupsvrlist.serverid "
    "FROM showsynclist, syncgroupsvrlist "
    "WHERE syncgroupsvrlist.groupid=showsynclist.groupid "
    "AND showsynclist.showid NOT IN "
    "(SELECT showid FROM changedshows WHERE serverid=syncgroupsvrlist.serverid) "
    "AND showsynclist.showid=";

void RunQueued(TConnection& connection, const std::string& sql, const std::string& key) {
    connection.StartTransaction();
    try {
        connection.Execute(sql, {key});
        connection.Commit();
    } catch (...) {
        if (connection.InTransaction()) connection.Rollback();
        throw;
    }
}

}  // namespace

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

void TSyncEngine::QueueShow(TConnection& connection, std::int64_t showId) {
    if (showId <= 0) return;
    RunQueued(connection, std::string(kQueuePushes) + "$1", std::to_string(showId));
    Wake();
}

void TSyncEngine::QueueShowByGUID(TConnection& connection, const TGUID& showGuid) {
    try {
        RunQueued(connection, std::string(kQueuePushes) + "(SELECT id FROM shows WHERE guid=$1)",
                  showGuid.ToString());
    } catch (const std::exception&) {
        // A show that cannot be queued now is queued again by its next change.
    }
    Wake();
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
