/*
 * Turns TManagerConnection's callbacks into Qt signals on the window thread. The constructor wraps
 * each event so that it only posts work through OnWindowThread, and that work emits the matching
 * signal. Send and SendIfKnown wrap each reply callback with Track, whose m_inFlight count drives
 * BusyChanged.
 */
#include "manager/gui/connection_bridge.h"

#include <QMetaObject>
#include <QPointer>

namespace lm {

TConnectionBridge::TConnectionBridge(QObject* parent) : QObject(parent) {
    TManagerConnection::TEvents events;
    // Each event copies its arguments into the posted lambda, because that lambda runs later than
    // the call that raised the event.
    events.status = [this](const QString& text) {
        OnWindowThread([this, text] { emit Status(text); });
    };
    events.serverInfo = [this](const TServerInfo& info) {
        OnWindowThread([this, info] {
            // serverInfo is written inside the posted work, so it changes only on the window
            // thread and is already set when ServerInfoArrived is emitted.
            serverInfo = info;
            emit ServerInfoArrived();
        });
    };
    events.loggedIn = [this](std::uint32_t rights) {
        OnWindowThread([this, rights] { emit LoggedInWith(rights); });
    };
    events.loginRefused = [this](const QString& message) {
        OnWindowThread([this, message] { emit LoginRefused(message); });
    };
    events.connectFailed = [this](const QString& text) {
        OnWindowThread([this, text] { emit ConnectFailed(text); });
    };
    events.disconnected = [this](bool lost) {
        OnWindowThread([this, lost] { emit Disconnected(lost); });
    };
    events.changed = [this](const QString& kind, const QString& detail) {
        OnWindowThread([this, kind, detail] { emit Changed(kind, detail); });
    };
    m_connection = std::make_unique<TManagerConnection>(std::move(events));
}

TConnectionBridge::~TConnectionBridge() {
    // Joins the worker and the messaging threads; nothing is posted to this object afterwards.
    m_connection.reset();
}

void TConnectionBridge::OnWindowThread(std::function<void()> work) {
    // Dropped by Qt when this object is gone by the time the event would run.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void TConnectionBridge::Open(const QString& host, std::uint16_t port, const QString& user,
                             const QString& digest) {
    m_connection->Open(host, port, user, digest);
}

void TConnectionBridge::Close() {
    m_connection->Close();
}

void TConnectionBridge::Send(std::unique_ptr<TXMLPacket> request,
                             std::vector<std::string> replyTypes, TOnReply onReply) {
    // With an empty replyTypes, onReply is still wrapped, but the request never counts towards
    // Busy.
    const bool awaited = !replyTypes.empty();
    m_connection->Request(std::move(request), std::move(replyTypes),
                          Track(awaited, std::move(onReply)));
}

void TConnectionBridge::SendIfKnown(std::unique_ptr<TXMLPacket> request,
                                    std::vector<std::string> replyTypes, TOnReply onReply) {
    m_connection->RequestIfKnown(std::move(request), std::move(replyTypes),
                                 Track(true, std::move(onReply)));
}

TManagerConnection::TDone TConnectionBridge::Track(bool awaited, TOnReply onReply) {
    // BusyChanged fires only on the edges. Two awaited sends take m_inFlight from 0 to 1 (emits
    // true) and then from 1 to 2 (silent). Their replies take it from 2 to 1 (silent) and from 1
    // to 0 (emits false).
    if (awaited && ++m_inFlight == 1) emit BusyChanged(true);
    return [this, awaited, onReply = std::move(onReply)](TReply reply) {
        OnWindowThread([this, awaited, onReply, reply = std::move(reply)] {
            // The count drops before onReply runs, so a handler reacting to the last reply already
            // sees Busy() as false.
            if (awaited && --m_inFlight == 0) emit BusyChanged(false);
            if (onReply) onReply(reply);
        });
    };
}

}  // namespace lm
