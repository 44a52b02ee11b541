// TMonitorAgent: reports the program's identity, life-cycle state, heartbeat and alerts to
// the monitor service on this machine.
//
// The agent keeps the latest value of every named status in a table and queues each change
// and each alert; a sender thread ("MonitorAgent") sends the queue, oldest first, over one
// packet connection to localhost:<monitor port>. Callers never wait for the network: they
// only take the agent lock briefly. Without a monitor, connects are retried by the
// connection's automatic reconnect (every 2000 ms by default) and at most kMaxQueued
// messages are kept (the oldest are dropped). After every lost connection a copy of every
// stored status is queued again, in table order (sorted by name, case-insensitive), so the
// monitor gets the whole state after the next connect.
//
// Handshake: the monitor sends "serverinfo" (version, protocolversion, uid). With protocol
// version 1 the agent answers "login" whose subtype is the proof of monitor_handshake.h and
// whose children are appname (the application label) and one apptype per flag set; any
// other version is logged and no login is sent. The monitor answers msg/login with success.
// Statuses and alerts are sent while the connection is open, whether or not the login has
// been accepted.
//
// Threads: every public member may be called from any thread. The connection's threads run
// the handshake and the connection events, the sender thread sends, the heartbeat timer
// thread queues heartbeats. The agent lock is never held while a packet is sent.
//
// Status and alert names (lmApp...): lmAppName, lmAppVersion, lmAppFilename,
// lmAppProcessId, lmAppSupplier, lmAppStatus (1 starting, 2 running, 3 stopping),
// lmAppStatusEvent (alert), lmAppHeartbeat (hundredths of a second since creation),
// lmAppLastException, lmAppExceptionEvent (alert).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lists.h"
#include "monitor/monitor_messages.h"

namespace lm {

class TSignalThread;
class TTimerThread;
class TXMLClient;
class TXMLPacket;

class TMonitorAgent final {
public:
    static constexpr std::size_t kMaxQueued = 4096;
    static constexpr std::int64_t kDefaultReconnectDelayMs = 2000;
    // A pending exception is reported once this long has passed since the last one.
    static constexpr std::int64_t kExceptionQuietMs = 500;

    // Builds the label (executable name + "(" + pid + ")"), the connection and the threads;
    // nothing is sent before Register. `arguments` are the program's command-line arguments
    // (MONITORPORT:, MONITORHEARTBEAT:, see monitor_settings.h). The shared secret is read
    // from the server's settings file (MonitorSecret in lmProjectServer.conf).
    explicit TMonitorAgent(std::vector<std::string> arguments = {});
    // Stops the heartbeat, closes the connection, stops the sender and frees the queue. Does not
    // wait for a monitor that stopped reading.
    ~TMonitorAgent();
    TMonitorAgent(const TMonitorAgent&) = delete;
    TMonitorAgent& operator=(const TMonitorAgent&) = delete;

    // Replaces the arguments (argv[0] is skipped). Call before Register.
    void SetArguments(int argc, const char* const* argv);
    // The delay before each reconnect (values of 100 ms or less are ignored).
    void SetReconnectDelay(std::int64_t ms);

    // Sets lmAppName, lmAppVersion, lmAppFilename, lmAppProcessId and lmAppSupplier in this
    // order, then SetAppStatus(1), then starts the heartbeat. appTypes: flags of bits 0 to 7.
    void Register(std::string_view appName, std::uint8_t appTypes = 0);
    // lmAppStatus := status, then the alert lmAppStatusEvent.
    void SetAppStatus(int status);
    // Queues the status when its name is new or its value changed; an unchanged value queues
    // nothing.
    void SetStatus(std::string_view name, std::string_view value);
    void SetStatusInteger(std::string_view name, std::int64_t value);
    void Alert(std::string_view name);
    // lmAppLastException := text, then the alert lmAppExceptionEvent.
    void ReportException(std::string_view text);
    // Leaves text to be reported by the sender thread once kExceptionQuietMs have passed
    // since the last reported exception.
    void SetPendingException(std::string_view text);

    // For diagnostics and tests.
    std::size_t QueuedCount() const;
    bool IsConnected() const;
    bool IsValidated() const;
    std::string ApplicationLabel() const { return m_label; }
    std::string MonitorVersion() const;

private:
    struct TQueued {
        std::uint64_t sequence;
        std::unique_ptr<TMonitorMsgBase> message;
    };

    // Caller holds m_lock.
    void EnqueueLocked(std::unique_ptr<TMonitorMsgBase> message);
    void SignalSender();
    void EnsureConnection();
    std::uint16_t PortLocked();
    void SendQueued();
    void ReportPendingException();
    void Heartbeat();

    void HandlePacket(TXMLPacket& packet, std::unique_ptr<TXMLPacket>& reply);
    std::unique_ptr<TXMLPacket> HandleServerInfo(TXMLPacket& packet);
    void HandleLoginAnswer(TXMLPacket& packet);
    void OnConnected();
    void OnConnectFailed();
    void OnDisconnected();
    void OnReconnect();

    mutable std::mutex m_lock;
    std::vector<std::string> m_arguments;  // guarded by m_lock
    const std::string m_label;
    std::uint8_t m_appTypes = 0;                    // guarded by m_lock
    std::deque<TQueued> m_queue;                    // guarded by m_lock
    std::uint64_t m_nextSequence = 1;               // guarded by m_lock
    TFastStringObjectList<TMonitorStatus> m_table;  // guarded by m_lock
    std::uint16_t m_port = 0;                       // guarded by m_lock; 0 until needed
    bool m_connectPending = false;                  // guarded by m_lock
    bool m_validated = false;                       // guarded by m_lock
    bool m_stopping = false;                        // guarded by m_lock
    std::string m_monitorVersion;                   // guarded by m_lock
    std::string m_pendingException;                 // guarded by m_lock
    std::int64_t m_lastExceptionTick = 0;           // guarded by m_lock
    const std::string m_scrambledSecret;
    const std::int64_t m_startTick;

    // Declared last: their threads call into the members above. Freed explicitly, in this
    // order, by the destructor.
    std::unique_ptr<TXMLClient> m_connection;
    std::unique_ptr<TSignalThread> m_sender;
    std::unique_ptr<TTimerThread> m_heartbeat;
};

}  // namespace lm
