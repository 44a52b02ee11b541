// TConnectionBridge: the window thread's side of TManagerConnection. Every event and every
// request's result is carried onto the window thread before anything sees it, so lists and
// trees are only ever touched there. Counts the awaited requests in flight (Busy) so the window
// can show a busy state and disable the commands that would race with them.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/core/connection.h"

namespace lm {

class TConnectionBridge final : public QObject {
    Q_OBJECT
public:
    using TOnReply = std::function<void(const TReply& reply)>;

    explicit TConnectionBridge(QObject* parent = nullptr);
    // Stops the connection's threads (joined) before the object goes.
    ~TConnectionBridge() override;

    void Open(const QString& host, std::uint16_t port, const QString& user, const QString& digest);
    void Close();
    // Queues the request; onReply runs on the window thread with its result. replyTypes as
    // TManagerConnection::Request; an empty list sends without awaiting a reply.
    void Send(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
              TOnReply onReply = {});
    // As Send, for a command an older server may not know (TManagerConnection::RequestIfKnown).
    void SendIfKnown(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
                     TOnReply onReply);

    bool Busy() const { return m_inFlight > 0; }
    bool LoggedIn() const { return m_connection->LoggedIn(); }
    TManagerConnection& Connection() { return *m_connection; }

signals:
    void Status(const QString& text);
    void ServerInfoArrived();
    void LoggedInWith(unsigned rights);
    void LoginRefused(const QString& message);
    void ConnectFailed(const QString& text);
    void Disconnected(bool lost);
    void Changed(const QString& kind, const QString& detail);
    void BusyChanged(bool busy);

public:
    TServerInfo serverInfo;  // set on the window thread when it arrives

private:
    void OnWindowThread(std::function<void()> work);
    // Counts an awaited request as in flight until its reply has been handled on this thread.
    TManagerConnection::TDone Track(bool awaited, TOnReply onReply);

    int m_inFlight = 0;
    std::unique_ptr<TManagerConnection> m_connection;
};

}  // namespace lm
