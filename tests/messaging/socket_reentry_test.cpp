// Connections driven from their own threads and from several threads at once: Connect from a
// reader-thread event, racing Connect calls, and the reconnect pool against a Disconnect made
// by the reader. Each scenario runs under a time limit, so that a deadlock fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "messaging/ds_socket.h"
#include "messaging/socket_client.h"
#include "messaging/socket_server.h"
#include "test_wait.h"

namespace lm {
namespace {

using namespace std::chrono_literals;
using test::MustFinishWithin;
using test::WaitUntil;

// An outgoing connection whose reader and pool events run the hooks a scenario gives.
class THookedClient final : public TSocketClient {
public:
    using THook = std::function<void(THookedClient&)>;

    THookedClient() {
        SetReaderWait(30);
        SetKeepAliveInterval(60);
    }
    ~THookedClient() override { Shutdown(); }

    THook onData;
    THook onKeepAlive;
    THook onReconnect;
    THook onDisconnected;
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

    using TSocketClient::Connect;

protected:
    void DataAvailable() override {
        char buffer[4096];
        if (auto socket = ReaderSocket()) {
            socket->Receive(buffer, sizeof buffer);
        }
        Run(onData);
    }
    void KeepAliveDue() override { Run(onKeepAlive); }
    void ReconnectDue() override { Run(onReconnect); }
    void Connected() override { ++connects; }
    void Disconnected() override {
        ++disconnects;
        Run(onDisconnected);
    }

private:
    void Run(const THook& hook) {
        if (hook) {
            hook(*this);
        }
    }
};

// The accepted side: with `chatty`, it writes a byte every few milliseconds until the
// connection closes, so that the client's reader is always about to read.
class TPeer final : public TSocketClient {
public:
    explicit TPeer(bool chatty) : m_chatty(chatty) {}
    ~TPeer() override { Shutdown(); }

protected:
    void ReaderStarted() override {
        const auto socket = Socket();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (m_chatty && std::chrono::steady_clock::now() < end && socket->Send("x", 1) == 1) {
            std::this_thread::sleep_for(2ms);
        }
    }
    void DataAvailable() override {
        char buffer[4096];
        Socket()->Receive(buffer, sizeof buffer);
    }

private:
    bool m_chatty;
};

std::shared_ptr<TSocketServer> StartServer(bool chatty) {
    auto server = std::make_shared<TSocketServer>();
    server->SetConnectionFactory([chatty] { return std::make_unique<TPeer>(chatty); });
    EXPECT_TRUE(server->Start(0));
    return server;
}

TEST(SocketReentry, ConnectFromAReaderEventReplacesTheConnectionCleanly) {
    enum TTrigger { kKeepAlive, kData, kDisconnected };
    struct TCase {
        const char* name;
        TTrigger trigger;
    };
    for (const TCase& c : {TCase{"keep-alive", kKeepAlive}, TCase{"data", kData},
                           TCase{"disconnected", kDisconnected}}) {
        SCOPED_TRACE(c.name);
        MustFinishWithin(c.name, [c] {
            auto server = StartServer(c.trigger == kData);
            auto client = std::make_shared<THookedClient>();
            std::atomic<int> left{3};
            THookedClient::THook reconnect = [&](THookedClient& self) {
                if (left.fetch_sub(1) > 0) {
                    self.Connect("127.0.0.1", server->Port());
                }
            };
            if (c.trigger == kDisconnected) {
                // The reader ends its connection; its Disconnected event connects again.
                client->onKeepAlive = [&](THookedClient& self) {
                    if (left.load() > 0) {
                        self.Disconnect();
                    }
                };
            }
            (c.trigger == kData        ? client->onData
             : c.trigger == kKeepAlive ? client->onKeepAlive
                                       : client->onDisconnected) = reconnect;
            ASSERT_TRUE(client->Connect("127.0.0.1", server->Port()));
            ASSERT_TRUE(WaitUntil([&] { return client->connects.load() == 4; }));
            // The replaced readers have ended without touching the newest connection.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(client->disconnects.load(), 3);
            EXPECT_EQ(client->State(), TSocketClient::kConnected);
            EXPECT_TRUE(client->IsConnected());
            EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
            client.reset();
            EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
        });
    }
}

TEST(SocketReentry, ConcurrentConnectsNeitherDeadlockNorLeakConnections) {
    MustFinishWithin("concurrent connects", [] {
        auto server = StartServer(true);
        auto client = std::make_shared<THookedClient>();
        auto connectMany = [&] {
            for (int i = 0; i < 25; ++i) {
                client->Connect("127.0.0.1", server->Port());
            }
        };
        std::thread other(connectMany);
        connectMany();
        other.join();
        // The last Connect to finish leaves one live connection behind.
        EXPECT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
        client.reset();
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    });
}

TEST(SocketReentry, PoolReconnectWhileTheReaderDisconnects) {
    MustFinishWithin("pool reconnect against reader disconnect", [] {
        auto server = StartServer(false);
        auto client = std::make_shared<THookedClient>();
        std::atomic<bool> readerInEvent{false};
        std::atomic<bool> secondConnect{false};
        std::atomic<int> dues{0};
        client->onKeepAlive = [&](THookedClient& self) {
            if (!readerInEvent.exchange(true)) {
                std::this_thread::sleep_for(50ms);
                self.Disconnect();
            }
        };
        // The pool thread connects, then connects again while the new reader is inside its
        // keep-alive event, which disconnects.
        client->onReconnect = [&](THookedClient& self) {
            if (++dues != 1) {
                return;
            }
            ASSERT_TRUE(self.Connect("127.0.0.1", server->Port()));
            ASSERT_TRUE(WaitUntil([&] { return readerInEvent.load(); }, 5s));
            secondConnect = self.Connect("127.0.0.1", server->Port());
        };
        client->SetAutoReconnect(true);
        client->SetReconnectDelay(150);
        TdsSocket probe;
        ASSERT_TRUE(probe.Open());
        probe.SetLocal(0x7f000001, 0);
        ASSERT_TRUE(probe.Bind());
        EXPECT_FALSE(client->Connect("127.0.0.1", probe.LocalPort()));
        ASSERT_TRUE(WaitUntil([&] { return dues.load() >= 1 && client->connects.load() >= 2; }));
        EXPECT_TRUE(WaitUntil([&] { return secondConnect.load(); }, 5s));
        client.reset();
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    });
}

}  // namespace
}  // namespace lm
