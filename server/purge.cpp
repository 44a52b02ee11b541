#include "server/purge.h"

#include "foundation/threads.h"

namespace lm {

TPurgeUnusedFiles::TPurgeUnusedFiles(TPServer& server)
    : m_server(server),
      m_thread(std::make_unique<TSignalThread>("PurgeUnusedFiles",
                                               [this](TSignalThread&) { Pass(); })) {}

TPurgeUnusedFiles::~TPurgeUnusedFiles() {
    m_thread->Stop();
}

void TPurgeUnusedFiles::TriggerPurge() {
    m_thread->Signal();
}

void TPurgeUnusedFiles::Pass() {
    // The pass over unreferenced contents arrives with the purge; nothing to remove yet.
    (void)m_server;
}

}  // namespace lm
