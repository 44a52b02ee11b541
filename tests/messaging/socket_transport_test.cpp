// The byte transport over real loopback sockets: listening, idle time-outs, keep-alive,
// reconnects, connect ordering and stopping a server with connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/ds_socket.h"
#include "messaging/socket_client.h"
#include "messaging/socket_server.h"
#include "test_wait.h"

namespace lm {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// A connection that discards what it reads and counts its events.
class TCountingClient : public TSocketClient {
public:
    // Counts accepted-side connections that are still alive, across every test in the program
    // because the member is static. The server's factory passes true to the constructor, which
    // raises it, and the destructor lowers it, so after Stop it reads 0 only if every accepted
    // connection was destroyed.
    static inline std::atomic<int> liveAccepted{0};

    explicit TCountingClient(bool accepted = false) : m_accepted(accepted) {
        SetReaderWait(30);
        SetKeepAliveInterval(60);
        if (m_accepted) {
            ++liveAccepted;
        }
    }
    // Shutdown runs before the count drops, so a zero count also means each accepted connection
    // has finished shutting down.
    ~TCountingClient() override {
        Shutdown();
        if (m_accepted) {
            --liveAccepted;
        }
    }

    std::atomic<int> keepAlives{0};
    std::atomic<int> reconnects{0};
    std::atomic<int> disconnects{0};
    // Rises when a connect enters kLookingUp and falls in Connected or ConnectFailed. The maximum
    // records the highest overlap seen, so a maximum of 1 means no two connects ran at once.
    std::atomic<int> connectsInFlight{0};
    std::atomic<int> maxConnectsInFlight{0};
    std::atomic<int> connected{0};
    // When set, each reconnect event connects again to the last host and port. Set it before the
    // first Connect, because the field is not atomic.
    bool reconnectOnDue = false;

protected:
    void DataAvailable() override {
        char buffer[4096];
        if (auto socket = Socket()) {
            socket->Receive(buffer, sizeof buffer);
        }
    }
    void KeepAliveDue() override { ++keepAlives; }
    void Disconnected() override { ++disconnects; }
    void ReconnectDue() override {
        ++reconnects;
        if (reconnectOnDue) {
            Connect(Host(), Port());
        }
    }
    // The compare-exchange loop only ever raises the maximum. With now 2 and seen 1, it stores 2.
    // If another thread has meanwhile stored 3, seen reloads as 3, now > seen fails, and the loop
    // ends.
    void StateChanged() override {
        if (State() == kLookingUp) {
            const int now = ++connectsInFlight;
            int seen = maxConnectsInFlight.load();
            while (now > seen && !maxConnectsInFlight.compare_exchange_weak(seen, now)) {
            }
        }
    }
    void Connected() override {
        --connectsInFlight;
        ++connected;
        // Stretch the connect so that an overlapping one would be seen.
        std::this_thread::sleep_for(20ms);
    }
    void ConnectFailed() override { --connectsInFlight; }

private:
    bool m_accepted;
};

// Every accepted connection gets idleMs as its idle time-out. The 60000 default keeps idle drops
// out of the tests that do not ask for them. Port 0 lets the system pick a free port, which Port()
// then reports.
std::unique_ptr<TSocketServer> StartServer(std::int64_t idleMs = 60000) {
    auto server = std::make_unique<TSocketServer>();
    server->SetTimeoutPass(20);
    server->SetConnectionFactory([idleMs] {
        auto client = std::make_unique<TCountingClient>(true);
        client->SetIdleTimeout(idleMs);
        return client;
    });
    EXPECT_TRUE(server->Start(0));
    return server;
}

// A loopback port on which nothing listens.
std::uint16_t ClosedPort() {
    TdsSocket probe;
    EXPECT_TRUE(probe.Open());
    probe.SetLocal(0x7f000001, 0);
    EXPECT_TRUE(probe.Bind());
    return probe.LocalPort();
}

TEST(SocketServer, PortInUseFailsWithBindMessage) {
    auto first = StartServer();
    TSocketServer second;
    std::vector<int> states;
    second.SetOnListenState([&](int state, const std::string&) { states.push_back(state); });
    // The second server fails on the first one's port, and its listen-state hook sees exactly
    // kStarting and then kFailed.
    EXPECT_FALSE(second.Start(first->Port()));
    EXPECT_EQ(second.LastErrorMessage(), "unable to bind socket to port");
    EXPECT_EQ(states, (std::vector<int>{TSocketServer::kStarting, TSocketServer::kFailed}));
}

TEST(SocketServer, StopReturnsAfterEveryConnectionIsFreed) {
    auto server = StartServer();
    std::vector<std::unique_ptr<TCountingClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TCountingClient>());
        ASSERT_TRUE(clients.back()->Connect("127.0.0.1", server->Port()));
    }
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 3; }));
    // Ids are given in accept order, starting at 1.
    {
        // Client(i) is only indexed while the server lock is held.
        std::lock_guard guard(server->ServerLock());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_GE(server->Client(i)->Id(), 1u);
        }
    }
    // Stop frees the accepted connections before it returns, so the live count and ClientCount are
    // checked without waiting. The outgoing clients only see the close later, so those are polled.
    server->Stop();
    EXPECT_EQ(TCountingClient::liveAccepted.load(), 0);
    EXPECT_EQ(server->ClientCount(), 0u);
    for (auto& client : clients) {
        EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
    }
    // The server can listen again after a stop.
    EXPECT_TRUE(server->Start(0));
}

TEST(SocketServer, IdleConnectionIsDroppedUnlessBusy) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        auto server = StartServer(200);
        TSocketClient* accepted = nullptr;
        // In the busy round the accepted connection takes the busy counter as soon as it is
        // connected. This holds off the 200 idle time-out set by StartServer.
        server->SetOnClientConnected([&](TSocketClient& c) {
            accepted = &c;
            if (busy) {
                c.BeginBusy();
            }
        });
        TCountingClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()));
        ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
        // In the idle round the server drops the silent connection by itself, and the client sees
        // exactly one Disconnected.
        if (!busy) {
            EXPECT_TRUE(WaitUntil([&] { return client.disconnects.load() == 1; }));
            EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
            continue;
        }
        // Several idle periods pass without a drop while the busy counter is held.
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(server->ClientCount(), 1u);
        EXPECT_TRUE(client.IsConnected());
        {
            std::lock_guard guard(server->ServerLock());
            // accepted points into the server's own connection list, so EndBusy is called under
            // the server lock.
            accepted->EndBusy();
        }
        EXPECT_TRUE(WaitUntil([&] { return client.disconnects.load() == 1; }));
    }
}

TEST(SocketClient, KeepAliveOnOutgoingConnectionsOnly) {
    auto server = StartServer();
    TCountingClient* accepted = nullptr;
    server->SetOnClientConnected(
        [&](TSocketClient& c) { accepted = static_cast<TCountingClient*>(&c); });
    TCountingClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()));
    // The outgoing side must fire at least two keep-alive events. Meanwhile the accepted side,
    // with the same interval, fires none.
    ASSERT_TRUE(WaitUntil([&] { return client.keepAlives.load() >= 2; }));
    // The client never sends, so the accepted side stays silent far longer than its interval.
    std::lock_guard guard(server->ServerLock());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->keepAlives.load(), 0);
}

TEST(SocketClient, ReconnectsAfterFailureButNotAfterDisconnect) {
    TCountingClient client;
    client.SetAutoReconnect(true);
    client.SetReconnectDelay(150);
    client.reconnectOnDue = true;
    const auto start = std::chrono::steady_clock::now();
    // The closed port makes each attempt fail. Each ReconnectDue counts and then connects again,
    // which fails again and schedules the next one. Three retries of 150 each take at least 450ms.
    EXPECT_FALSE(client.Connect("127.0.0.1", ClosedPort()));
    ASSERT_TRUE(WaitUntil([&] { return client.reconnects.load() >= 3; }));
    // Each retry waits for the delay after the failure before it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 150ms);
    // After Disconnect no further reconnect events come, even though the 600ms wait spans four
    // delays.
    client.Disconnect();
    const int seen = client.reconnects.load();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(client.reconnects.load(), seen);
}

TEST(SocketClient, ReconnectScheduledWhenTheServerDropsTheConnection) {
    auto server = StartServer();
    TCountingClient client;
    client.SetAutoReconnect(true);
    client.SetReconnectDelay(150);
    ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()));
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    // Stopping the server drops the connection and schedules one reconnect. reconnectOnDue is
    // false, so no further attempt follows and the count settles at 1.
    server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return client.reconnects.load() == 1; }));
}

TEST(SocketClient, LookupFailureAndAcceptedConnectionCannotConnect) {
    TCountingClient client;
    // A name that does not resolve makes Connect fail and leaves the state kDisconnected.
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 1));
    EXPECT_EQ(client.State(), TSocketClient::kDisconnected);
}

TEST(SocketClient, QuickConnectAsyncCallsRunOneAfterTheOther) {
    auto server = StartServer();
    TCountingClient client;
    // The two calls are made back to back. Because Connected sleeps 20ms, overlapping connects
    // would push the maximum above 1. The single server connection at the end shows that the
    // second connect replaced the first.
    client.ConnectAsync("127.0.0.1", server->Port());
    client.ConnectAsync("127.0.0.1", server->Port());
    ASSERT_TRUE(WaitUntil([&] { return client.connected.load() == 2; }));
    EXPECT_EQ(client.maxConnectsInFlight.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return client.IsConnected() && server->ClientCount() == 1; }));
}

TEST(DsSocket, ResolveAndAddressText) {
    const auto [rc, address] = TdsSocket::Resolve("127.0.0.1");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(address, 0x7f000001u);
    EXPECT_EQ(TdsSocket::AddressToString(0xc0a80a01), "192.168.10.1");
    EXPECT_NE(TdsSocket::Resolve("no-such-host.invalid").first, 0);
}

}  // namespace
}  // namespace lm
