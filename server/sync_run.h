// One sync run: pushes one show to one peer server, connected as an ordinary client and logged
// in with the sync right and the stored password digest of the account there.
//
// The run: server information (a peer whose GUID is ours is refused; it tells whether the peer
// offers the batch commands), login (with this server's GUID as `serverguid`, the origin of
// what it pushes), "getsyncinfo" (asking which revisions deleted here the peer still holds),
// the show, "deleterevbyguid" for those, categories and styles, moves of revisions filed
// differently on the peer, then for the newest completed revision of each category and style
// that the peer does not list complete: the project, the revision, "comprevfiles", then the
// files: registered for contents the peer holds, sent for the others (small ones in batches
// when the peer offers them, a content cut in an earlier run continued where it stopped), a
// confirmation that every file is there under its content, "finalizeprojectrev", and a check
// that the revision is complete on the peer.
//
// Every reply is paired with its request by type; a reply that does not come within the time-out
// ends the run and closes the connection. Everything the peer answers is parsed before use: the
// ids of its "comprevfiles" answer are accepted only when the run sent them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/guid.h"

namespace lm {

class TSyncEngine;
class TXMLClient;

struct TSyncJob {
    std::int64_t changeId = 0;
    std::int64_t showId = 0;
    std::int64_t serverId = 0;
    std::string serverName;
    std::string host;
    std::uint16_t port = 0;
    std::string login;
    std::string passwordDigest;
};

struct TSyncResult {
    bool ok = false;           // every revision pushed and confirmed
    bool showGone = false;     // nothing to push: the show no longer exists here
    std::string error;         // why not
    std::int64_t bytes = 0;    // bytes sent on the wire (frames and streams)
    std::int64_t contentBytes = 0;  // of which file contents
    std::int64_t files = 0;    // contents streamed
};

class TSyncRun final {
public:
    static constexpr std::int64_t kConnectTimeoutMs = 5000;
    static constexpr std::int64_t kFirstPacketMs = 5000;
    static constexpr std::int64_t kReplyTimeoutMs = 10000;
    // A confirmation is answered only after every file sent before it has been stored.
    static constexpr std::int64_t kConfirmTimeoutMs = 600000;

    TSyncRun(TSyncEngine& engine, TSyncJob job);
    ~TSyncRun();
    TSyncRun(const TSyncRun&) = delete;
    TSyncRun& operator=(const TSyncRun&) = delete;

    TSyncResult Execute();
    // Closes the connection from another thread: the run ends at its next step.
    void Cancel();

private:
    TSyncEngine& m_engine;
    const TSyncJob m_job;
    std::mutex m_clientLock;
    std::shared_ptr<TXMLClient> m_client;  // guarded by m_clientLock
    std::atomic<bool> m_cancelled{false};
};

}  // namespace lm
