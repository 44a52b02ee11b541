// TPurgeUnusedFiles: the thread that removes stored file contents no revision refers to any
// more. Each TriggerPurge wakes it for one pass (requests that arrive during a pass collapse
// into one more pass). The pass itself is not part of this build yet.
//
// Thread safety: TriggerPurge from any thread.
#pragma once

#include <memory>

namespace lm {

class TPServer;
class TSignalThread;

class TPurgeUnusedFiles final {
public:
    // Starts the thread; `server` must outlive this object.
    explicit TPurgeUnusedFiles(TPServer& server);
    // Ends the thread after a pass in progress.
    ~TPurgeUnusedFiles();
    TPurgeUnusedFiles(const TPurgeUnusedFiles&) = delete;
    TPurgeUnusedFiles& operator=(const TPurgeUnusedFiles&) = delete;

    void TriggerPurge();

private:
    void Pass();

    TPServer& m_server;
    std::unique_ptr<TSignalThread> m_thread;
};

}  // namespace lm
