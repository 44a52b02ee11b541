/*
 * Keeps a table of named statuses and a bounded queue of status and alert messages for the local
 * monitor service. Public calls only take m_lock and signal the sender thread, whose pass connects
 * if needed, turns a pending exception into a report and drains the queue in order. The
 * connection's threads run the handshake (serverinfo in, login out) and the connect and disconnect
 * events. They share m_connectPending, so only one connect is in flight at a time. A heartbeat
 * timer queues uptime statuses, and after each disconnect the whole table is queued again.
 */
#include "monitor/monitor_agent.h"

#include <unistd.h>

#include "foundation/log_file.h"
#include "foundation/settings_file.h"
#include "foundation/threads.h"
#include "foundation/utils.h"
#include "messaging/tick_count.h"
#include "messaging/xml_client.h"
#include "monitor/monitor_handshake.h"
#include "monitor/monitor_settings.h"

namespace lm {
namespace {

constexpr const char* kMonitorHost = "localhost";
// Settings file from which the monitor secret is read.
constexpr const char* kServerSettingsName = "lmProjectServer";

// Example: an executable at /opt/app with process id 4711 gives "/opt/app(4711)".
std::string MakeLabel() {
    return ModuleFileName() + "(" + std::to_string(::getpid()) + ")";
}

}  // namespace

TMonitorAgent::TMonitorAgent(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments)),
      m_label(MakeLabel()),
      m_scrambledSecret(ScrambledMonitorSecret(TSettingsFile::Load(kServerSettingsName))),
      m_startTick(TickCount()) {
    // Handlers are set before any connect; each one forwards to a member that then runs on the
    // connection's threads.
    m_connection = std::make_unique<TXMLClient>();
    m_connection->SetAutoReconnect(true);
    m_connection->SetReconnectDelay(kDefaultReconnectDelayMs);
    m_connection->SetOnPacket(
        [this](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>& reply) {
            HandlePacket(packet, reply);
        });
    m_connection->SetOnConnected([this](TXMLClient&) { OnConnected(); });
    m_connection->SetOnConnectFailed([this](TXMLClient&) { OnConnectFailed(); });
    m_connection->SetOnDisconnected([this](TXMLClient&) { OnDisconnected(); });
    m_connection->SetOnReconnect([this](TXMLClient&) { OnReconnect(); });

    // Order of a pass: start a connect if none is open or pending, let a due pending exception
    // queue its messages, then send the queue in that same pass.
    m_sender = std::make_unique<TSignalThread>("MonitorAgent", [this](TSignalThread&) {
        EnsureConnection();
        ReportPendingException();
        SendQueued();
    });
    m_heartbeat = std::make_unique<TTimerThread>("MonitorHeartbeat");
    m_heartbeat->SetHandler([this] { Heartbeat(); });
    // The timer runs from here on, but its interval is set only in Register.
    m_heartbeat->Start();
}

TMonitorAgent::~TMonitorAgent() {
    {
        std::lock_guard guard(m_lock);
        // Under the lock, so that EnsureConnection, SendQueued, OnDisconnected and OnReconnect see
        // the stop and do nothing more.
        m_stopping = true;
    }
    m_heartbeat->Terminate();
    // Closing the connection first frees a sender blocked in a send to a monitor that stopped
    // reading; once stopping, the sender sends nothing more.
    m_connection->Disconnect();
    m_sender->Stop();
    // The connection's threads call the handlers above until it is gone.
    m_connection.reset();
    std::lock_guard guard(m_lock);
    m_queue.clear();
}

void TMonitorAgent::SetArguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 to skip argv[0].
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    std::lock_guard guard(m_lock);
    m_arguments = std::move(arguments);
}

void TMonitorAgent::SetReconnectDelay(std::int64_t ms) {
    m_connection->SetReconnectDelay(ms);
}

void TMonitorAgent::Register(std::string_view appName, std::uint8_t appTypes) {
    {
        std::lock_guard guard(m_lock);
        m_appTypes = appTypes;
    }
    SetStatus("lmAppName", appName);
    SetStatus("lmAppVersion", VersionText("v"));
    SetStatus("lmAppFilename", ModuleFileName());
    SetStatusInteger("lmAppProcessId", ::getpid());
    SetStatus("lmAppSupplier", "Norvik Labs");
    SetAppStatus(1);
    std::int64_t interval = 0;
    {
        std::lock_guard guard(m_lock);
        // Read under the lock, because SetArguments may replace the arguments from another thread.
        interval = MonitorHeartbeatSetting(m_arguments);
    }
    m_heartbeat->SetInterval(interval);
}

void TMonitorAgent::SetAppStatus(int status) {
    SetStatusInteger("lmAppStatus", status);
    Alert("lmAppStatusEvent");
}

void TMonitorAgent::SetStatus(std::string_view name, std::string_view value) {
    {
        std::lock_guard guard(m_lock);
        const int index = m_table.IndexOf(name);
        if (index >= 0) {
            TMonitorStatus* status = m_table.Object(index);
            // An unchanged value returns at once: nothing is queued and the sender is not
            // signaled.
            if (status->Value() == value) {
                return;
            }
            status->SetValue(std::string(value));
        } else {
            m_table.Add(std::string(name),
                        std::make_unique<TMonitorStatus>(std::string(name), std::string(value)));
        }
        // The queue gets its own object, separate from the one kept in the table.
        EnqueueLocked(std::make_unique<TMonitorStatus>(std::string(name), std::string(value)));
    }
    // Signaled after the lock is released, so the sender can take it right away.
    SignalSender();
}

void TMonitorAgent::SetStatusInteger(std::string_view name, std::int64_t value) {
    SetStatus(name, std::to_string(value));
}

void TMonitorAgent::Alert(std::string_view name) {
    {
        std::lock_guard guard(m_lock);
        EnqueueLocked(std::make_unique<TMonitorAlert>(std::string(name)));
    }
    SignalSender();
}

void TMonitorAgent::ReportException(std::string_view text) {
    {
        std::lock_guard guard(m_lock);
        // The time that ReportPendingException measures its quiet period from.
        m_lastExceptionTick = TickCount();
    }
    SetStatus("lmAppLastException", text);
    Alert("lmAppExceptionEvent");
}

void TMonitorAgent::SetPendingException(std::string_view text) {
    {
        std::lock_guard guard(m_lock);
        m_pendingException = text;
    }
    SignalSender();
}

std::size_t TMonitorAgent::QueuedCount() const {
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

bool TMonitorAgent::IsConnected() const {
    return m_connection->IsConnected();
}

bool TMonitorAgent::IsValidated() const {
    std::lock_guard guard(m_lock);
    return m_validated;
}

std::string TMonitorAgent::MonitorVersion() const {
    std::lock_guard guard(m_lock);
    return m_monitorVersion;
}

void TMonitorAgent::EnqueueLocked(std::unique_ptr<TMonitorMsgBase> message) {
    // Sequence numbers only grow, which lets SendQueued tell whether the front entry is still the
    // one it sent. With kMaxQueued 4096, pushing the 4097th message drops the oldest.
    m_queue.push_back(TQueued{m_nextSequence++, std::move(message)});
    // The bound holds at every moment, also while a monitor is connected but not reading.
    while (m_queue.size() > kMaxQueued) {
        m_queue.pop_front();
    }
}

void TMonitorAgent::SignalSender() {
    m_sender->Signal();
}

std::uint16_t TMonitorAgent::PortLocked() {
    // Looked up the first time it is needed and then cached; a lookup that gives 0 is tried again
    // on the next call.
    if (m_port == 0) {
        m_port = MonitorPortSetting(
            m_arguments, [] { return TSettingsFile::Load(std::string(kMonitorSettingsName)); });
    }
    return m_port;
}

void TMonitorAgent::EnsureConnection() {
    std::uint16_t port = 0;
    {
        std::lock_guard guard(m_lock);
        // m_connectPending keeps a second connect from starting while one is in flight.
        // OnConnected clears it; OnConnectFailed leaves it set, so retries then come only through
        // OnReconnect.
        if (m_stopping || m_connectPending || m_connection->IsConnected()) {
            return;
        }
        m_connectPending = true;
        port = PortLocked();
    }
    // Called after the lock is released, like every other call on the connection.
    m_connection->ConnectAsync(kMonitorHost, port);
}

void TMonitorAgent::SendQueued() {
    while (m_connection->IsConnected()) {
        std::unique_ptr<TXMLPacket> packet;
        std::uint64_t sequence = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_stopping || m_queue.empty()) {
                return;
            }
            // The packet is built from the front entry, but the entry stays queued until the send
            // succeeds.
            packet = m_queue.front().message->BuildPacket();
            sequence = m_queue.front().sequence;
        }
        if (!m_connection->SendPacket(std::move(packet))) {
            return;  // the message stays queued for the next signal
        }
        std::lock_guard guard(m_lock);
        // The cap may have dropped the message meanwhile.
        if (!m_queue.empty() && m_queue.front().sequence == sequence) {
            m_queue.pop_front();
        }
    }
}

void TMonitorAgent::ReportPendingException() {
    std::string text;
    {
        std::lock_guard guard(m_lock);
        // An exception reported within the last kExceptionQuietMs keeps the text waiting for a
        // later pass.
        if (m_pendingException.empty() ||
            TickDiff(TickCount(), m_lastExceptionTick) <= kExceptionQuietMs) {
            return;
        }
        // The swap empties the pending text, so each text is reported only once.
        text.swap(m_pendingException);
    }
    ReportException(text);
}

void TMonitorAgent::Heartbeat() {
    EnsureConnection();
    if (m_connection->IsConnected()) {
        // Milliseconds divided by 10: 12345 ms since construction is sent as "1234".
        const auto hundredths = static_cast<std::uint64_t>(TickDiff(TickCount(), m_startTick) / 10);
        SetStatus("lmAppHeartbeat", std::to_string(hundredths));
    }
}

void TMonitorAgent::HandlePacket(TXMLPacket& packet, std::unique_ptr<TXMLPacket>& reply) {
    // Any other packet leaves the reply null, so nothing is answered.
    if (packet.Type() == "serverinfo") {
        reply = HandleServerInfo(packet);
    } else if (packet.Type() == "msg" && packet.Subtype() == "login") {
        HandleLoginAnswer(packet);
    }
}

std::unique_ptr<TXMLPacket> TMonitorAgent::HandleServerInfo(TXMLPacket& packet) {
    TXMLUnicode& document = packet.Document();
    document.SelectRoot();
    const std::string version = document.ChildText("version").AsString();
    const int protocolVersion = document.ChildText("protocolversion").AsInteger(0);
    const std::string uid = document.ChildText("uid").AsString();
    std::uint8_t appTypes = 0;
    {
        std::lock_guard guard(m_lock);
        // The version is stored even when the protocol does not match.
        m_monitorVersion = version;
        appTypes = m_appTypes;
    }
    if (protocolVersion != kMonitorProtocolVersion) {
        Log("Monitoring protocol mismatch for monitor service version: " + version);
        return nullptr;
    }
    // The subtype carries the digest built from the scrambled secret and the monitor's uid.
    auto login = NewPacket("login", MonitorLoginDigest(m_scrambledSecret, uid));
    login->Document().AddValue("appname", m_label);
    // One apptype child for each set bit, e.g. appTypes 0b101 adds apptype 0 and apptype 2.
    for (int bit = 0; bit < 8; ++bit) {
        if ((appTypes >> bit) & 1) {
            login->Document().AddInteger("apptype", bit);
        }
    }
    return login;
}

void TMonitorAgent::HandleLoginAnswer(TXMLPacket& packet) {
    TXMLUnicode& document = packet.Document();
    document.SelectRoot();
    const bool accepted = document.ChildText("success").AsBoolean(false);
    if (!accepted) {
        Log("Failed to handshake with Monitor Service");
        return;
    }
    {
        std::lock_guard guard(m_lock);
        // Only recorded; sending never waits for this flag.
        m_validated = true;
    }
    Log("Connection with Monitor Service validated");
    SignalSender();
}

void TMonitorAgent::OnConnected() {
    {
        std::lock_guard guard(m_lock);
        // A new connection is not validated until a new successful login answer arrives.
        m_connectPending = false;
        m_validated = false;
    }
    Log("Connected to Monitor Service");
}

void TMonitorAgent::OnConnectFailed() {
    std::lock_guard guard(m_lock);
    m_validated = false;
}

void TMonitorAgent::OnDisconnected() {
    {
        std::lock_guard guard(m_lock);
        if (m_stopping) {
            return;
        }
        // Marks a reconnect as pending so that OnReconnect will connect and EnsureConnection will
        // not start a second connect. Every table entry is queued again, e.g. six statuses after
        // Register become six new messages.
        m_connectPending = true;
        m_validated = false;
        for (const auto& entry : m_table) {
            EnqueueLocked(entry.object->Clone());
        }
    }
    Log("Disconnected from Monitor Service");
}

void TMonitorAgent::OnReconnect() {
    std::uint16_t port = 0;
    {
        std::lock_guard guard(m_lock);
        // Reconnects only while a connect is pending, the agent is not stopping and no connection
        // is open.
        if (m_stopping || !m_connectPending || m_connection->IsConnected()) {
            return;
        }
        port = PortLocked();
    }
    m_connection->ConnectAsync(kMonitorHost, port);
}

}  // namespace lm
