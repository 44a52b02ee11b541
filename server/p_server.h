// TPServer: the project server. One object per process owns the database start-up, the
// listening message server, the file store, the purge thread, the export settings and the sync
// engine, starts them in a fixed order, and turns every request received on a client connection
// into one call of a command handler whose reply goes back on the same connection.
//
// Threads: Start runs on the thread that starts the server; the connected and disconnected
// handlers run on the message server's listener and reader threads; requests run on each
// connection's own processing thread (one at a time per connection, connections in parallel).
// NotifyChange and TriggerPurge may be called from any thread once Start has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_settings.h"

namespace lm {

class TConnection;
class TConnectionManager;
class TDatabaseManager;
class TFileStore;
class TPClient;
class TPServerConfig;
class TPurgeUnusedFiles;
class TSettingsFile;
class TSyncEngine;
class TXMLPacket;
class TXMLServer;

class TPServer final {
public:
    // The MaxConnections setting's default; the service unit's descriptor limit fits it.
    static constexpr std::int64_t kDefaultMaxConnections = 4096;
    // The file descriptors a server holding maxConnections connections may need: a socket and,
    // during a transfer, a file for each, besides the database pool, the log and the listener.
    static constexpr std::int64_t DescriptorsFor(std::int64_t maxConnections) {
        return 2 * maxConnections + 1024;
    }

    // args: the program's command line (STORAGEPATH:, DBNAME: ... options are read from it);
    // settings: lmProjectServer.conf (DBHost, DBPort, DBUser, DBPassword, AdminPasswordDigest,
    // StoragePath, MaxFrameBytes, ListenAddress, PartialUploadDays, BatchCommands, BatchMaxFiles,
    // BatchMaxBytes, MaxConnections, SendTimeoutSeconds, IdleTimeoutSeconds, DBMaxConnections,
    // DBWaitSeconds, OrphanGraceSeconds, DeletedRevisionDays, SocketBufferSize). Nothing is
    // started yet.
    TPServer(std::vector<std::string> args, const TSettingsFile& settings);
    // Stops the message server first (no new connections; every connection closed and its
    // handlers ended and joined), then frees the purge thread, the sync engine, the
    // configuration, the message server, the file store and the database manager.
    ~TPServer();
    TPServer(const TPServer&) = delete;
    TPServer& operator=(const TPServer&) = delete;

    // The start sequence: configuration, database, file store, listening on `port` (0 = any
    // free port, see Port), sync engine; one log line per step. False at the first failed step;
    // steps already done stay done.
    bool Start(std::uint16_t port);
    // Only the database step of Start: connects, creates or upgrades the catalogue. False (with
    // the reason in the log) when the database cannot be used.
    bool StartDatabase();

    // The port the message server listens on (after a successful Start).
    std::uint16_t Port() const;

    // Queues a "change" packet (param1 = kind, param2 = detail) for every connection that asked
    // for change notifications; never sends on the caller's thread.
    void NotifyChange(std::string_view kind, std::string_view detail = {});
    // Wakes the purge thread for one pass over unreferenced file contents.
    void TriggerPurge();

    // The batch commands ("regfiles", "rxfiles"): whether they are offered (announced in the
    // server information and answered) and how many files and content bytes one request may
    // carry. Fixed after construction. Offered with them: "getrevisionfiles" in pages of at
    // most listPage files.
    struct TBatchLimits {
        bool enabled = true;
        std::int64_t maxFiles = 1000;
        std::int64_t maxBytes = 64 * 1024 * 1024;
        std::int64_t listPage = 5000;
    };
    const TBatchLimits& BatchLimits() const { return m_batchLimits; }

    // The owned parts, for the command handlers.
    TPServerConfig& Config() { return *m_config; }
    TFileStore& Store() { return *m_store; }
    TSyncEngine& SyncEngine() { return *m_syncEngine; }
    TDatabaseManager& DatabaseManager() { return *m_databaseManager; }
    // A pooled connection of the server's database; raises EDatabaseError when none can be had.
    std::unique_ptr<TConnection> GetConnection();

private:
    void OnClientConnected(TPClient& connection);
    void OnClientDisconnected(TPClient& connection);
    // The dispatcher: the reply to send, or null.
    std::unique_ptr<TXMLPacket> OnPacket(TPClient& connection, TXMLPacket& request);
    void SendServerInfo(TPClient& connection);
    // Tells the file store which temporary files belong to contents the catalogue still holds
    // incomplete, so that its start keeps them for resumption.
    void KeepPartialUploads();

    const std::vector<std::string> m_args;
    TDatabaseSettings m_dbSettings;
    std::string m_listenAddressText;  // the ListenAddress setting; empty: every interface
    std::int64_t m_partialUploadDays = 0;
    std::int64_t m_maxConnections = kDefaultMaxConnections;
    std::int64_t m_idleTimeoutMs = 0;  // of every client connection
    TBatchLimits m_batchLimits;
    // Declared first so that it outlives every part that hands out connections.
    std::unique_ptr<TConnectionManager> m_connections;
    std::unique_ptr<TDatabaseManager> m_databaseManager;
    std::unique_ptr<TXMLServer> m_messageServer;
    std::unique_ptr<TFileStore> m_store;
    std::unique_ptr<TPurgeUnusedFiles> m_purge;
    std::unique_ptr<TPServerConfig> m_config;
    std::unique_ptr<TSyncEngine> m_syncEngine;
};

}  // namespace lm
