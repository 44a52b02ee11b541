#include "server/purge.h"

#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/log_file.h"
#include "foundation/threads.h"
#include "server/content_lock.h"
#include "server/p_server.h"

namespace lm {
namespace {

struct TCandidate {
    std::int64_t id = 0;
    std::string hash;
    std::int64_t size = 0;
};

// Lowers the calling thread to SCHED_IDLE: it runs only when nothing else wants the CPU.
// A refusal leaves the thread at normal priority; the purge works either way.
void LowerPriority() {
    sched_param param{};
    (void)::sched_setscheduler(0, SCHED_IDLE, &param);
}

// One content in a transaction of its own; true when it was deleted. Raises after rolling the
// transaction back (while the content is still held) when a statement fails.
bool PurgeOne(TConnection& database, const TFileStore& store, const TCandidate& content) {
    const std::vector<std::string> id{std::to_string(content.id)};
    // Keeps an upload of the same content from moving its file in or pointing at this record
    // until the transaction has ended.
    const TContentLock held(content.hash, content.size);
    try {
        database.StartTransaction();
        // The row lock makes a concurrent reference wait for this transaction (and one that
        // came first makes this wait), so the re-check below sees every reference that counts.
        TResultSet& row = database.Open(
            "SELECT refcount FROM filehashes WHERE id=$1::bigint AND completed=TRUE FOR UPDATE",
            id);
        if (row.Eof() || row.AsInt64("refcount") != 0 ||
            !database.Open("SELECT 1 FROM projectrevfiles WHERE hashid=$1::bigint LIMIT 1", id)
                 .Eof()) {
            database.Rollback();
            return false;
        }
        database.Execute("DELETE FROM filehashes WHERE id=$1::bigint", id);
        store.DeleteStoredFile(content.hash, content.size);
        database.Commit();
    } catch (...) {
        try {
            if (database.InTransaction()) database.Rollback();
        } catch (...) {
            // The connection is gone, and with it the transaction.
        }
        throw;
    }
    Log("deleted file: " + content.hash + " size: " + std::to_string(content.size));
    return true;
}

}  // namespace

TPurgeUnusedFiles::TPurgeUnusedFiles(TPServer& server, std::chrono::seconds orphanGrace)
    : m_server(server),
      m_orphanGrace(orphanGrace),
      m_thread(std::make_unique<TSignalThread>("PurgeUnusedFiles",
                                               [this](TSignalThread&) { Pass(); })) {}

TPurgeUnusedFiles::~TPurgeUnusedFiles() {
    m_thread->Stop();
}

void TPurgeUnusedFiles::TriggerPurge() {
    m_thread->Signal();
}

void TPurgeUnusedFiles::Pass() {
    thread_local bool lowered = false;  // only the purge thread runs passes
    if (!lowered) {
        LowerPriority();
        lowered = true;
    }
    std::unique_ptr<TConnection> database;
    std::vector<TCandidate> candidates;
    try {
        database = m_server.GetConnection();
        TResultSet& rows = database->Open(
            "SELECT id,hash,filesize FROM filehashes WHERE refcount=0 AND completed=TRUE");
        for (; !rows.Eof(); rows.Next()) {
            candidates.push_back(
                {rows.AsInt64("id"), rows.AsString("hash"), rows.AsInt64("filesize")});
        }
    } catch (const std::exception& error) {
        Log(std::string("Purge of unused files: ") + error.what());
        return;
    }
    for (const TCandidate& content : candidates) {
        if (m_thread->IsStopping()) return;
        try {
            PurgeOne(*database, m_server.Store(), content);
        } catch (const std::exception& error) {
            Log("Purge of file " + content.hash + ": " + error.what());
            if (!database->InTransaction()) continue;
            return;  // the rollback failed: the next pass takes a new connection
        }
    }
    RemoveOrphans(*database);
}

void TPurgeUnusedFiles::RemoveOrphans(TConnection& database) {
    const auto cutoff = std::filesystem::file_time_type::clock::now() - m_orphanGrace;
    for (const TFileStore::TStoredFile& file : m_server.Store().ListStoredFiles()) {
        if (m_thread->IsStopping()) return;
        if (file.modified > cutoff) continue;
        try {
            // An upload holds the content from before its move into the store until its
            // record is committed: under the hold, no record means none is coming.
            const TContentLock held(file.hash, file.size);
            if (!database
                     .Open("SELECT 1 FROM filehashes WHERE upper(hash)=$1::text "
                           "AND filesize=$2::bigint LIMIT 1",
                           {file.hash, std::to_string(file.size)})
                     .Eof()) {
                continue;
            }
            m_server.Store().DeleteStoredFile(file.hash, file.size);
            Log("deleted orphaned file: " + file.hash + " size: " + std::to_string(file.size));
        } catch (const std::exception& error) {
            Log("Purge of orphaned file " + file.hash + ": " + error.what());
            return;
        }
    }
}

}  // namespace lm
