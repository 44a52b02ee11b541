/*
 * Runs connect, login and requests one at a time on a single worker thread fed by a job queue.
 * Packets arrive on the client's thread: change packets go straight to the changed event, and all
 * others are copied into an inbox. The worker takes packets from the inbox with NextPacket and
 * pairs each reply with its request purely by order. A generation counter, bumped on every
 * disconnect and on destruction, wakes a waiting NextPacket at once. m_closing marks disconnects
 * this class starts itself, so the disconnected event reports them as not lost.
 */
#include "manager/core/connection.h"

#include <algorithm>
#include <chrono>

#include "foundation/login_proof.h"
#include "foundation/xml_node.h"

namespace lm {

namespace {

// Looks only at direct children of the root. The result is empty when there is no root or no such
// child.
QString RootText(const TXMLPacket& packet, std::string_view name) {
    const TXMLElement* root = packet.Document().Root();
    const TXMLElement* child = root != nullptr ? root->FindChild(name) : nullptr;
    return child != nullptr ? ToQString(child->Text().Text()) : QString();
}

}  // namespace

// A success reply gives kOk, with result read as an integer: " 42 " gives 42, and "x" or a missing
// result gives 0. A msg reply with success "1" gives kOk with result 0. Anything else is kRefused,
// taking its message from message, then msg, then the subtype, then kUnknownError.
TReply CheckReply(const TXMLPacket* reply) {
    TReply out;
    if (reply == nullptr) {
        out.status = TReplyStatus::kNoReply;
        out.message = kUnknownError;
        return out;
    }
    if (reply->Type() == "success") {
        out.status = TReplyStatus::kOk;
        bool ok = false;
        const qlonglong value = RootText(*reply, "result").trimmed().toLongLong(&ok);
        out.result = ok ? value : 0;
        return out;
    }
    if (reply->Type() == "msg" && RootText(*reply, "success").trimmed() == "1") {
        out.status = TReplyStatus::kOk;
        out.result = 0;
        return out;
    }
    out.status = TReplyStatus::kRefused;
    out.message = RootText(*reply, "message").trimmed();
    if (out.message.isEmpty()) out.message = RootText(*reply, "msg").trimmed();
    if (out.message.isEmpty()) out.message = ToQString(reply->Subtype()).trimmed();
    if (out.message.isEmpty()) out.message = kUnknownError;
    return out;
}

TManagerConnection::TManagerConnection(TEvents events) : m_events(std::move(events)) {
    // Change packets skip the inbox, so they can never be taken as the reply to a request. Every
    // other packet is copied into a packet the inbox owns.
    m_client.SetOnPacket([this](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
        if (packet.Type() == "change") {
            const QString kind = RootText(packet, "param1");
            const QString detail = RootText(packet, "param2");
            Emit([&] {
                if (m_events.changed) m_events.changed(kind, detail);
            });
            return;
        }
        auto copy = std::make_unique<TXMLPacket>();
        copy->Assign(packet);
        std::lock_guard<std::mutex> guard(m_inboxLock);
        m_inbox.push_back(std::move(copy));
        m_inboxWake.notify_all();
    });
    m_client.SetOnDisconnected([this](TXMLClient&) {
        {
            std::lock_guard<std::mutex> guard(m_inboxLock);
            // The bump happens under the inbox lock, so a NextPacket waiting on the worker wakes
            // and returns what the inbox holds, or null.
            ++m_generation;
            m_inboxWake.notify_all();
        }
        // exchange makes only the first disconnect after a successful connect raise events.
        const bool wasConnected = m_connected.exchange(false);
        m_loggedIn = false;
        if (!wasConnected) return;
        const bool lost = !m_closing.load();
        Emit([&] {
            if (m_events.status) m_events.status("Disconnected...");
            if (m_events.disconnected) m_events.disconnected(lost);
        });
    });
    // The worker starts last, after both handlers are set.
    m_worker = std::thread([this] { WorkerLoop(); });
}

// Queued jobs are dropped and waiters are woken, then the join waits for a running job to end;
// NextPacket returns null once m_stopping is set. Emit is then muted, so the final Disconnect
// raises no events.
TManagerConnection::~TManagerConnection() {
    {
        std::lock_guard<std::mutex> guard(m_jobLock);
        m_stopping = true;
        m_jobs.clear();
        m_jobWake.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(m_inboxLock);
        ++m_generation;
        m_inboxWake.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
    m_closing = true;
    m_client.Disconnect();
}

// Does nothing once stopping, so no handler runs during or after destruction.
void TManagerConnection::Emit(const std::function<void()>& call) {
    if (m_stopping.load()) return;
    try {
        call();
    } catch (...) {
        // An event handler's failure must not end a messaging thread.
    }
}

void TManagerConnection::Post(TJob job) {
    std::lock_guard<std::mutex> guard(m_jobLock);
    // Jobs posted after destruction has begun are dropped.
    if (m_stopping) return;
    m_jobs.push_back(std::move(job));
    m_jobWake.notify_all();
}

std::size_t TManagerConnection::Pending() const {
    std::lock_guard<std::mutex> guard(m_jobLock);
    // Counts the queued jobs plus the one the worker is running.
    return m_jobs.size() + (m_running ? 1 : 0);
}

void TManagerConnection::WorkerLoop() {
    while (true) {
        TJob job;
        {
            std::unique_lock<std::mutex> guard(m_jobLock);
            // Cleared before waiting, so Pending stops counting a job as soon as it has finished.
            m_running = false;
            m_jobWake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
        }
        try {
            job();
        } catch (...) {
            // The queue keeps running whatever one job did.
        }
    }
}

void TManagerConnection::Open(const QString& host, std::uint16_t port, const QString& userName,
                              const QString& passwordDigest) {
    // Arguments are captured by value, because the job runs later on the worker.
    Post([=, this] { RunOpen(host, port, userName, passwordDigest); });
}

void TManagerConnection::Close() {
    // m_closing is held around Disconnect, so a disconnect handler that runs meanwhile reports the
    // loss as not lost.
    Post([this] {
        m_closing = true;
        m_client.Disconnect();
        m_closing = false;
    });
}

void TManagerConnection::Request(std::unique_ptr<TXMLPacket> request,
                                 std::vector<std::string> replyTypes, TDone done) {
    // The request is kept alive inside the job until the worker sends it.
    std::shared_ptr<TXMLPacket> shared(std::move(request));
    Post([this, shared, types = std::move(replyTypes), done = std::move(done)] {
        RunRequest(*shared, types, done);
    });
}

// Sends getroles right after the request as a marker. If the marker's reply comes back first, the
// server passed over the request.
void TManagerConnection::RequestIfKnown(std::unique_ptr<TXMLPacket> request,
                                        std::vector<std::string> replyTypes, TDone done) {
    std::shared_ptr<TXMLPacket> shared(std::move(request));
    Post([this, shared, types = std::move(replyTypes), done = std::move(done)] {
        RunRequest(*shared, types, done, true);
    });
}

void TManagerConnection::Reset() {
    // Out of step with the server: whatever comes next cannot be matched to a request.
    m_client.Disconnect();
}

// Takes a snapshot of the generation, then wakes on a new packet, a disconnect, stopping or the
// timeout. Returns null on a timeout or when stopping, but still returns a packet that is already
// queued after a disconnect.
std::unique_ptr<TXMLPacket> TManagerConnection::NextPacket(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(m_inboxLock);
    const std::uint64_t generation = m_generation;
    m_inboxWake.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return !m_inbox.empty() || m_generation != generation || m_stopping.load();
    });
    if (m_inbox.empty() || m_stopping.load()) return nullptr;
    auto packet = std::move(m_inbox.front());
    m_inbox.pop_front();
    return packet;
}

void TManagerConnection::RunOpen(const QString& host, std::uint16_t port, const QString& userName,
                                 const QString& passwordDigest) {
    const QString where = host + ":" + QString::number(port);
    // The previous connection is closed quietly and leftover packets are cleared, so nothing from
    // it is taken as this server's greeting.
    m_closing = true;
    m_client.Disconnect();
    m_closing = false;
    {
        std::lock_guard<std::mutex> guard(m_inboxLock);
        m_inbox.clear();
    }
    Emit([&] {
        if (m_events.status) m_events.status("Connecting to: " + where);
    });
    m_client.SetConnectTimeout(kConnectTimeoutMs);
    m_connected = true;  // set first: the server may greet and leave before Connect returns
    if (!m_client.Connect(ToStd(host), port)) {
        m_connected = false;
        const QString reason = ToQString(m_client.LastConnectError());
        const QString text =
            "Failed connecting to: " + where + (reason.isEmpty() ? "" : " (" + reason + ")");
        Emit([&] {
            if (m_events.status) m_events.status(text);
            if (m_events.connectFailed) m_events.connectFailed(text);
        });
        return;
    }
    Emit([&] {
        if (m_events.status) m_events.status("Connected to: " + where);
    });
    // Disconnects with m_closing set, so the disconnected event that follows reports the loss as
    // not lost.
    const auto fail = [&](const QString& text) {
        m_closing = true;
        m_client.Disconnect();
        m_closing = false;
        Emit([&] {
            if (m_events.status) m_events.status(text);
            if (m_events.connectFailed) m_events.connectFailed(text);
        });
    };
    auto info = NextPacket(m_replyTimeoutMs);
    while (info != nullptr && info->Type() != "serverinfo") info = NextPacket(m_replyTimeoutMs);
    if (info == nullptr) {
        fail("Connected to " + where + ", but no server information came: is it a project server?");
        return;
    }
    const TServerInfo serverInfo = ReadServerInfo(*info);
    Emit([&] {
        if (m_events.serverInfo) m_events.serverInfo(serverInfo);
    });

    auto login = NewPacket("login");
    login->Document().AddValue("login", ToStd(userName));
    // The password field carries LoginProof, computed from the digest and the server's uid, rather
    // than the digest itself.
    login->Document().AddValue("password",
                               LoginProof(ToStd(passwordDigest), ToStd(serverInfo.uid)));
    login->Document().AddValue("roles", "0");
    if (!m_client.SendPacket(std::move(login))) {
        fail("The connection to " + where + " ended before the login could be sent.");
        return;
    }
    auto answer = NextPacket(m_replyTimeoutMs);
    if (answer == nullptr || answer->Type() != "msg") {
        fail("No answer to the login from " + where + ".");
        return;
    }
    // A refused login leaves the connection open but not logged in, so RunRequest answers every
    // request with kNotConnected.
    if (RootText(*answer, "success").trimmed() != "1") {
        QString message = RootText(*answer, "message").trimmed();
        if (message.isEmpty()) message = "The server refused the login.";
        Emit([&] {
            if (m_events.status) m_events.status(message);
            if (m_events.loginRefused) m_events.loginRefused(message);
        });
        return;
    }
    // A login answer without rights grants none.
    bool ok = false;
    // Rights are 0 when roles is missing or not a number.
    const uint rights = RootText(*answer, "roles").trimmed().toUInt(&ok);
    m_client.SendPacket(NewPacket("monitorevents"));
    // Set only after the whole login has succeeded, and cleared by the disconnect handler.
    m_loggedIn = true;
    Emit([&] {
        if (m_events.loggedIn) m_events.loggedIn(ok ? rights : 0);
    });
}

void TManagerConnection::RunRequest(TXMLPacket& request, const std::vector<std::string>& replyTypes,
                                    const TDone& done, bool probe) {
    static constexpr const char* kMarkerReply = "roles";
    const auto finish = [&](TReply reply) {
        if (done) Emit([&] { done(std::move(reply)); });
    };
    // m_loggedIn is false both before a login and after any disconnect.
    if (!m_loggedIn) {
        TReply reply;
        reply.status = TReplyStatus::kNotConnected;
        reply.message = "Not connected to a server.";
        finish(std::move(reply));
        return;
    }
    {
        // Anything left over belongs to no request; keeping it would pair it with this one.
        std::lock_guard<std::mutex> guard(m_inboxLock);
        m_inbox.clear();
    }
    if (!m_client.SendPacket(request)) {
        TReply reply;
        reply.status = TReplyStatus::kNoReply;
        reply.message = "The request could not be sent: the connection to the server is lost.";
        finish(std::move(reply));
        return;
    }
    if (probe && !m_client.SendPacket(NewPacket("getroles"))) {
        TReply reply;
        reply.status = TReplyStatus::kNoReply;
        reply.message = "The request could not be sent: the connection to the server is lost.";
        finish(std::move(reply));
        return;
    }
    // With no reply types the request is fire-and-forget: it reports kOk with result 0 and reads
    // nothing.
    if (replyTypes.empty()) {
        TReply reply;
        reply.status = TReplyStatus::kOk;
        reply.result = 0;
        finish(std::move(reply));
        return;
    }
    auto answer = NextPacket(m_replyTimeoutMs);
    if (answer == nullptr) {
        // Reset runs both after a loss and after a timeout, so a late answer can never be paired
        // with the next request. With a 2500 ms timeout the message reads "2.5 s".
        const bool lost = !m_client.IsConnected();
        Reset();
        TReply reply;
        reply.status = TReplyStatus::kNoReply;
        reply.message = lost ? QString("The connection to the server was lost before it answered.")
                             : "The server did not answer within " +
                                   QString::number(m_replyTimeoutMs.load() / 1000.0) +
                                   " s; the connection was reset.";
        finish(std::move(reply));
        return;
    }
    const std::string& type = answer->Type();
    // The marker's reply came first, so the request got no answer. The connection is still in step
    // and is not reset.
    if (probe && type == kMarkerReply) {
        TReply reply;
        reply.status = TReplyStatus::kUnsupported;
        reply.message = "This server does not support \"" + ToQString(request.Type()) + "\".";
        finish(std::move(reply));
        return;
    }
    // msg and empty types are always accepted, since a server error can come back as either. Any
    // other type must be listed.
    const bool expected = type == "msg" || type.empty() ||
                          std::find(replyTypes.begin(), replyTypes.end(), type) != replyTypes.end();
    if (!expected) {
        Reset();
        TReply reply;
        reply.status = TReplyStatus::kWrongType;
        reply.message = "The server answered \"" + ToQString(request.Type()) + "\" with \"" +
                        ToQString(type) + "\"; the connection was reset.";
        finish(std::move(reply));
        return;
    }
    TReply reply;
    // A listed data type counts as kOk with result 0. success, msg and empty types go through
    // CheckReply, where an empty type becomes kRefused.
    const bool isList = type != "success" && type != "msg" && !type.empty();
    if (isList) {
        reply.status = TReplyStatus::kOk;
        reply.result = 0;
    } else {
        reply = CheckReply(answer.get());
    }
    // The answer packet is attached to every reply that gets this far, refusals included.
    reply.packet = std::shared_ptr<TXMLPacket>(std::move(answer));
    if (probe) {
        // The marker's own reply is next; without it the connection is out of step.
        auto marker = NextPacket(m_replyTimeoutMs);
        // The reply is still delivered; only the connection is reset, so later replies stay paired
        // with their requests.
        if (marker == nullptr || marker->Type() != kMarkerReply) Reset();
    }
    finish(std::move(reply));
}

}  // namespace lm
