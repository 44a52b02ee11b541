// TPurgeUnusedFiles: the thread that removes stored file contents no revision refers to any
// more, together with their filehashes records. Each TriggerPurge wakes it for one pass
// (requests that arrive during a pass collapse into one more pass). The thread runs under
// SCHED_IDLE, the kernel's lowest weight: it yields to every normal thread yet still advances
// under load, so the row it holds locked is never held for long.
//
// A pass lists the completed contents whose refcount is 0, then handles each on its own: it
// holds the content (TContentLock, against an upload of the same bytes) and in one transaction
// locks the filehashes row (FOR UPDATE), re-checks that refcount is 0 and that no
// projectrevfiles row points at it, deletes the row, removes the stored file and commits. A
// content that gained a reference after the listing is skipped; an error ends only its own
// row (rolled back) and the pass goes on. Contents whose upload never completed are left alone.
//
// Then the pass removes stored files that no content record names (a crash or a lost database
// between the move into the store and the record's commit leaves them): each one older than the
// grace period is held (TContentLock), looked up again and deleted when still unnamed. The
// grace period leaves alone a file an upload is about to record.
//
// Thread safety: TriggerPurge from any thread.
#pragma once

#include <chrono>
#include <memory>

namespace lm {

class TConnection;
class TPServer;
class TSignalThread;

class TPurgeUnusedFiles final {
public:
    static constexpr std::chrono::seconds kDefaultOrphanGrace{3600};

    // Starts the thread; `server` must outlive this object. Stored files without a record are
    // removed once older than orphanGrace.
    explicit TPurgeUnusedFiles(TPServer& server,
                               std::chrono::seconds orphanGrace = kDefaultOrphanGrace);
    // Ends the thread after a pass in progress.
    ~TPurgeUnusedFiles();
    TPurgeUnusedFiles(const TPurgeUnusedFiles&) = delete;
    TPurgeUnusedFiles& operator=(const TPurgeUnusedFiles&) = delete;

    void TriggerPurge();

private:
    void Pass();
    void RemoveOrphans(TConnection& database);

    TPServer& m_server;
    const std::chrono::seconds m_orphanGrace;
    std::unique_ptr<TSignalThread> m_thread;
};

}  // namespace lm
