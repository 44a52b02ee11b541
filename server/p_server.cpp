#include "server/p_server.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <optional>

#include "database/connection_manager.h"
#include "database/database_error.h"
#include "database/database_manager.h"
#include "filestore/file_store.h"
#include "foundation/log_file.h"
#include "foundation/settings_file.h"
#include "foundation/utils.h"
#include "messaging/packet_reader.h"
#include "messaging/xml_server.h"
#include "server/command_table.h"
#include "server/p_client.h"
#include "server/p_server_config.h"
#include "server/purge.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

constexpr const char* kDefinitionName = "PServer";
constexpr std::int64_t kDefaultPartialUploadDays = 7;
constexpr std::int64_t kDefaultSendTimeoutSeconds = 120;

// The IPv4 address of the ListenAddress setting in host byte order: 0 (every interface) when
// the setting is empty, nothing when it is not a dotted address.
std::optional<std::uint32_t> ListenAddressFrom(const std::string& text) {
    if (text.empty()) return 0;
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// Lifts the soft descriptor limit to the hard one and says when even that is below what the
// connection limit may need (the listener then backs off at the limit instead).
void RaiseDescriptorLimit(std::int64_t maxConnections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const auto needed = static_cast<rlim_t>(TPServer::DescriptorsFor(maxConnections));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        Log("The file descriptor limit (" + std::to_string(limit.rlim_cur) +
            ") is below what MaxConnections (" + std::to_string(maxConnections) + ") may need (" +
            std::to_string(needed) + ")");
    }
}

TDatabaseSettings DatabaseSettingsFrom(const TSettingsFile& settings,
                                       const std::vector<std::string>& args) {
    TDatabaseSettings db;
    db.host = settings.Get("DBHost", db.host);
    db.port = static_cast<int>(settings.GetInt("DBPort", db.port));
    db.user = settings.Get("DBUser", db.user);
    db.password = settings.Get("DBPassword", db.password);
    db.adminPasswordDigest = settings.Get("AdminPasswordDigest", db.adminPasswordDigest);
    db.databaseName = DatabaseNameFromArgs(args);
    return db;
}

// A column value as the packets write it: uuid columns in the braced upper-case form.
std::string PacketText(const TResultSet& row, int column) {
    std::string text = row.AsString(column);
    if (text.size() == 36) {
        if (auto guid = ParseUuid(text)) return guid->ToString();
    }
    return text;
}

}  // namespace

TPServer::TPServer(std::vector<std::string> args, const TSettingsFile& settings)
    : m_args(std::move(args)),
      m_dbSettings(DatabaseSettingsFrom(settings, m_args)),
      m_connections(std::make_unique<TConnectionManager>()) {
    m_databaseManager = std::make_unique<TDatabaseManager>(*m_connections, m_dbSettings);

    m_messageServer = std::make_unique<TXMLServer>();
    // A limit that is not a positive number would refuse every frame: the default applies.
    m_messageServer->SetMaxFrameBytes(
        settings.GetInt("MaxFrameBytes", TPacketReader::kDefaultMaxFrameBytes));
    const std::int64_t idleTimeout =
        settings.GetInt("IdleTimeoutSeconds", TPClient::kIdleTimeoutMs / 1000);
    m_idleTimeoutMs = idleTimeout > 0 ? idleTimeout * 1000 : TPClient::kIdleTimeoutMs;
    m_messageServer->SetConnectionFactory([this] {
        auto connection = std::make_unique<TPClient>();
        connection->SetIdleTimeout(m_idleTimeoutMs);
        connection->SetGreeting([this](TPClient& client) { SendServerInfo(client); });
        return connection;
    });
    const std::int64_t maxConnections = settings.GetInt("MaxConnections", kDefaultMaxConnections);
    m_maxConnections = maxConnections > 0 ? maxConnections : kDefaultMaxConnections;
    m_messageServer->SetMaxConnections(static_cast<std::size_t>(m_maxConnections));
    const std::int64_t sendTimeout =
        settings.GetInt("SendTimeoutSeconds", kDefaultSendTimeoutSeconds);
    m_messageServer->SetSendTimeout((sendTimeout > 0 ? sendTimeout : kDefaultSendTimeoutSeconds) *
                                    1000);
    const std::int64_t poolSize = settings.GetInt("DBMaxConnections", 0);
    const std::int64_t poolWait = settings.GetInt("DBWaitSeconds", 0);
    m_connections->SetPoolLimits(poolSize > 0 ? static_cast<std::size_t>(poolSize) : 0,
                                 std::chrono::seconds(poolWait > 0 ? poolWait : 0));
    m_messageServer->SetOnClientConnected(
        [this](TSocketClient& client) { OnClientConnected(static_cast<TPClient&>(client)); });
    m_messageServer->SetOnClientDisconnected(
        [this](TSocketClient& client) { OnClientDisconnected(static_cast<TPClient&>(client)); });
    m_messageServer->SetOnRequest(
        [this](TXMLClient& client, TXMLPacket& request, std::unique_ptr<TXMLPacket>& reply) {
            reply = OnPacket(static_cast<TPClient&>(client), request);
        });

    // 0 (the default): the kernel sizes each connection's buffers and grows them with the
    // traffic; a value over 8192 fixes them at 64 KiB.
    m_messageServer->SetBufferSize(static_cast<int>(settings.GetInt("SocketBufferSize", 0)));
    m_listenAddressText = settings.Get("ListenAddress", "");
    if (const auto address = ListenAddressFrom(m_listenAddressText)) {
        m_messageServer->SetBindAddress(*address);
    }
    const std::int64_t partialUploadDays =
        settings.GetInt("PartialUploadDays", kDefaultPartialUploadDays);
    m_partialUploadDays = partialUploadDays > 0 ? partialUploadDays : kDefaultPartialUploadDays;

    m_batchLimits.enabled = settings.GetInt("BatchCommands", 1) != 0;
    // Limits that are not positive numbers would refuse every batch: the defaults apply.
    if (const std::int64_t files = settings.GetInt("BatchMaxFiles", 0); files > 0) {
        m_batchLimits.maxFiles = files;
    }
    if (const std::int64_t bytes = settings.GetInt("BatchMaxBytes", 0); bytes > 0) {
        m_batchLimits.maxBytes = bytes;
    }
    if (const std::int64_t page = settings.GetInt("BatchListPage", 0); page > 0) {
        m_batchLimits.listPage = page;
    }

    m_store = std::make_unique<TFileStore>(settings, m_args);
    const std::int64_t orphanGrace =
        settings.GetInt("OrphanGraceSeconds", TPurgeUnusedFiles::kDefaultOrphanGrace.count());
    m_purge = std::make_unique<TPurgeUnusedFiles>(
        *this, orphanGrace >= 0 ? std::chrono::seconds(orphanGrace)
                                : TPurgeUnusedFiles::kDefaultOrphanGrace);
    m_config = std::make_unique<TPServerConfig>(std::string{}, settings.Get("ExportFolder", ""));
    m_syncEngine = std::make_unique<TSyncEngine>(
        *m_store, [this] { return GetConnection(); },
        TSettingsFile::ConfigDir() + "lmProjectServer.key");
    m_syncEngine->SetDeletionRecordDays(
        settings.GetInt("DeletedRevisionDays", TSyncEngine::kDefaultDeletionRecordDays));
}

TPServer::~TPServer() {
    // Handlers read the configuration, wake the purge and notify other connections: no new
    // connection is taken and every running handler has ended and been joined before any of
    // that is freed.
    m_messageServer->Stop();
    // Sync runs end next: they use the store and the database.
    m_syncEngine->Stop();
    m_purge.reset();
    m_syncEngine.reset();
    m_config.reset();
    m_messageServer.reset();
    m_store.reset();
    m_databaseManager.reset();
}

bool TPServer::Start(std::uint16_t port) {
    m_messageServer->SetListenPort(port);
    Log("Starting server...");
    m_config->Load();

    if (!StartDatabase()) return false;
    KeepPartialUploads();
    if (!LogResult("Starting file store at \"" + m_store->StoragePath() + "\"", m_store->Start(),
                   m_store->LastError())) {
        return false;
    }
    RaiseDescriptorLimit(m_maxConnections);
    // A ListenAddress that is no address must not quietly become every interface.
    const bool addressValid = ListenAddressFrom(m_listenAddressText).has_value();
    const bool listening = addressValid && m_messageServer->Start();
    if (!LogResult("Starting file server on TCP port " + std::to_string(port), listening,
                   addressValid ? m_messageServer->LastErrorMessage()
                                : "ListenAddress is not an IPv4 address: " + m_listenAddressText)) {
        return false;
    }
    const bool syncing = m_syncEngine->Start();
    // What a crash left behind (stored files without their record) goes with the first pass.
    if (syncing) TriggerPurge();
    return LogResult("Starting sync manager", syncing, m_syncEngine->LastError());
}

bool TPServer::StartDatabase() {
    return m_databaseManager->Initialize(kDefinitionName, m_dbSettings.user, m_dbSettings.password);
}

void TPServer::KeepPartialUploads() {
    std::vector<std::pair<std::string, std::int64_t>> uploads;
    try {
        auto database = GetConnection();
        TResultSet& rows = database->Open(
            "SELECT DISTINCT smallhash, filesize FROM filehashes WHERE completed IS NOT TRUE");
        for (; !rows.Eof(); rows.Next()) uploads.emplace_back(rows.AsString(0), rows.AsInt64(1));
    } catch (const std::exception& e) {
        Log(std::string("Error reading partial uploads (") + e.what() + ")");
    }
    m_store->KeepTempFiles(uploads, std::chrono::hours(24 * m_partialUploadDays));
}

std::uint16_t TPServer::Port() const {
    return m_messageServer->Port();
}

std::unique_ptr<TConnection> TPServer::GetConnection() {
    std::string error;
    auto connection = m_connections->GetConnection(kDefinitionName, &error);
    if (!connection) throw EDatabaseError(error);
    return connection;
}

void TPServer::NotifyChange(std::string_view kind, std::string_view detail) {
    std::lock_guard<std::recursive_mutex> guard(m_messageServer->ServerLock());
    for (std::size_t i = 0; i < m_messageServer->ClientCount(); ++i) {
        auto* connection = dynamic_cast<TPClient*>(m_messageServer->Client(i));
        if (connection == nullptr || !connection->MonitorEvents()) continue;
        auto packet = NewPacket("change");
        packet->Document().AddValue("param1", kind);
        packet->Document().AddValue("param2", detail);
        connection->Queue(std::move(packet));
    }
}

void TPServer::TriggerPurge() {
    m_purge->TriggerPurge();
}

void TPServer::OnClientConnected(TPClient& connection) {
    // The greeting follows on the connection's reader thread (SetGreeting).
    Log("Client connected: " + connection.Host());
}

void TPServer::OnClientDisconnected(TPClient& connection) {
    Log("Client disconnected: " + connection.Host());
}

void TPServer::SendServerInfo(TPClient& connection) {
    // The challenge exists before anything can fail, so that a login proof is never made over
    // an empty challenge.
    const std::string challenge = TGUID::New().ToString();
    connection.SetChallenge(challenge);
    try {
        // Asked without raising: a greeting that finds no database (a burst, the descriptor
        // limit) is common enough to be an answer, not an exception.
        std::string error;
        auto database = m_connections->GetConnection(kDefinitionName, &error);
        if (!database) {
            Log("Error retrieving server info (" + error + ")");
            return;
        }
        TResultSet& row = database->Open("SELECT * FROM serverinfo LIMIT 1");
        if (row.Eof()) {
            Log("Error retrieving server info");
            return;
        }
        auto packet = NewPacket("serverinfo");
        TXMLUnicode& document = packet->Document();
        for (int column = 0; column < row.FieldCount(); ++column) {
            document.AddValue(row.FieldName(column), PacketText(row, column));
        }
        document.AddValue("version", VersionText("v"));
        document.AddInteger("protocolversion", 2);
        document.AddValue("uid", challenge);
        if (m_batchLimits.enabled) {
            // Clients that know the batch commands use them; older ones skip the element.
            document.AddElement("batch");
            document.AddAttribute("commands", "regfiles rxfiles copyrevfiles");
            document.AddAttributeInt64("maxfiles", m_batchLimits.maxFiles);
            document.AddAttributeInt64("maxbytes", m_batchLimits.maxBytes);
            document.AddAttributeInt64("listpage", m_batchLimits.listPage);
            document.SelectParent();
        }
        connection.SendPacket(std::move(packet), nullptr, nullptr,
                              TXMLClient::kDefaultReplyTimeoutMs, {}, 0);
    } catch (const std::exception& e) {
        Log(std::string("Error retrieving server info (") + e.what() + ")");
    }
}

std::unique_ptr<TXMLPacket> TPServer::OnPacket(TPClient& connection, TXMLPacket& request) {
    const TCommand* command = FindCommand(request.Type());
    if (command == nullptr) return nullptr;
    // Switched off, the batch commands are unknown types, as on a server without them.
    if (command->batch && !m_batchLimits.enabled) return nullptr;

    if (auto refusal = RefusalReason(*command, connection.IsLoggedIn(), connection.Rights())) {
        if (command->refusal == TRefusal::kMsgReply) return MsgReply(false, *refusal);
        Log("Refused " + request.Type() + " from " + connection.Host() + ": " + *refusal);
        return nullptr;
    }
    if (command->handler == nullptr) return nullptr;
    if (auto problem = RequestTextProblem(request.Document())) {
        Log("Refused " + request.Type() + " from " + connection.Host() + ": " + *problem);
        if (command->refusal == TRefusal::kMsgReply) return MsgReply(false, "Refused: " + *problem);
        return nullptr;
    }

    try {
        return command->handler(*this, connection, request);
    } catch (const std::exception& e) {
        // The handler's own database connection has been freed by now, which rolled back any
        // transaction it left open.
        Log("Error in OnXMLPacket: " + request.Type() + "(" + e.what() + ")");
    } catch (...) {
        Log("Error in OnXMLPacket: " + request.Type() + "(unknown error)");
    }
    return nullptr;
}

}  // namespace lm
