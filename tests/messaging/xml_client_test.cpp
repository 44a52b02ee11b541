// Request and reply over real loopback connections: reply matching, late replies, sends on a
// closed connection, the exact bytes on the wire, split and merged frames, trailing streams
// in both directions (a 200 MB one with flat memory), keep-alive and request time-outs.
#include "messaging/xml_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "messaging/ds_socket.h"
#include "messaging/xml_server.h"
#include "support/pattern_stream.h"
#include "test_wait.h"

namespace lm {
namespace {

using namespace std::chrono_literals;
using test::TPatternStream;
using test::WaitUntil;

// Reads the whole trailing stream of a packet; true when every byte matched the pattern.
bool ReadPattern(TXMLClient& connection, std::int64_t size) {
    // The stream is read in chunks of up to 64 KiB. A read of zero or less before size bytes
    // arrive means the stream ended early. A mismatch does not stop the loop: every byte is still
    // read, so the connection stays in step with the next frame.
    const TPatternStream pattern(size);
    std::vector<std::uint8_t> buffer(65536);
    std::int64_t at = 0;
    bool same = true;
    while (at < size) {
        const std::int64_t n = connection.ReadStreamData(buffer.data(), buffer.size());
        if (n <= 0) {
            return false;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            same = same && buffer[static_cast<std::size_t>(i)] == pattern.ByteAt(at + i);
        }
        at += n;
    }
    return same;
}

// Finds the /proc/self/status line that starts with field and parses the number after it. stoll
// skips the spaces and stops at " kB". Returns -1 when there is no such line.
std::int64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoll(line.substr(std::strlen(field)));
        }
    }
    return -1;
}

class XMLClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every accepted connection gets reader wait 30. The request hook records each request's
        // type before the handler set by the test runs, and records it even when no handler is
        // set.
        m_server.SetConnectionFactory([] {
            auto c = std::make_unique<TXMLClient>();
            c->SetReaderWait(30);
            return c;
        });
        m_server.SetOnRequest([this](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>& r) {
            Record(m_serverSeen, p.Type());
            if (m_handler) {
                m_handler(c, p, r);
            }
        });
        ASSERT_TRUE(m_server.Start(0));
        m_client.SetReaderWait(30);
        // The client's hook records only the packets a waiting SendPacket did not take as its
        // reply. In the first test that is the "noop" but not the "compresult".
        m_client.SetOnPacket([this](TXMLClient&, TXMLPacket& p, std::unique_ptr<TXMLPacket>&) {
            Record(m_clientSeen, p.Type());
        });
        ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.Port()));
    }

    void Record(std::vector<std::string>& list, const std::string& type) {
        // The server's and client's reader threads append here while the test thread reads copies
        // through Seen, so both lists share one lock.
        std::lock_guard guard(m_lock);
        list.push_back(type);
    }
    std::vector<std::string> Seen(const std::vector<std::string>& list) {
        std::lock_guard guard(m_lock);
        return list;
    }

    std::mutex m_lock;
    std::vector<std::string> m_serverSeen;
    std::vector<std::string> m_clientSeen;
    TXMLServer::TRequestHandler m_handler;
    // Members are destroyed in reverse order. m_client goes first, then m_server, and only then
    // m_handler, the lists and the lock their hooks use.
    TXMLServer m_server;
    TXMLClient m_client;
};

TEST_F(XMLClientTest, ReplyMatchedByTypeWithUnrelatedPacketBetween) {
    m_handler = [](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() == "smallcomparefiles") {
            c.SendPacket(NewPacket("noop"));
            reply = NewPacket("compresult");
            reply->Document().AddValue("count", "3");
        }
    };
    std::unique_ptr<TXMLPacket> reply;
    std::int64_t bytes = 0;
    // The handler sends an unrelated "noop" before its reply. SendPacket must skip it, match the
    // reply by its type "compresult" within 10000, and report as bytes sent eight more than the
    // request's XML text.
    ASSERT_TRUE(
        m_client.SendPacket(NewPacket("smallcomparefiles"), &reply, &bytes, 10000, "compresult"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type(), "compresult");
    EXPECT_EQ(reply->Document().ChildText("count").AsInteger(), 3);
    EXPECT_EQ(bytes, 8 + static_cast<std::int64_t>(
                             NewPacket("smallcomparefiles")->Document().XmlText().size()));
    EXPECT_TRUE(WaitUntil([&] { return Seen(m_clientSeen) == std::vector<std::string>{"noop"}; }));
}

TEST_F(XMLClientTest, ReplyAfterTheWaitBecomesARequest) {
    m_handler = [](TXMLClient&, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() == "slow") {
            std::this_thread::sleep_for(300ms);
            reply = NewPacket("late");
        }
    };
    std::unique_ptr<TXMLPacket> reply;
    // The wait of 50 ends long before the handler's 300ms sleep. SendPacket still returns true
    // because the packet was sent, but reply stays null. The late reply then reaches OnPacket as
    // an ordinary packet.
    EXPECT_TRUE(m_client.SendPacket(NewPacket("slow"), &reply, nullptr, 50, "late"));
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return Seen(m_clientSeen) == std::vector<std::string>{"late"}; }));
}

TEST_F(XMLClientTest, SendOnClosedConnectionFailsAndFreesThePacket) {
    m_client.Disconnect();
    auto packet = NewPacket("noop");
    const auto freed = packet->DoneSignal();
    std::int64_t bytes = -1;
    std::unique_ptr<TXMLPacket> reply = NewPacket("stale");
    // On a closed connection SendPacket fails, frees the packet (its done signal is set), clears
    // the "stale" reply to null and sets bytes from -1 to 0. A null packet also fails.
    EXPECT_FALSE(m_client.SendPacket(std::move(packet), &reply, &bytes));
    EXPECT_TRUE(freed->IsSet());
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(bytes, 0);
    EXPECT_FALSE(m_client.SendPacket(nullptr));
}

TEST_F(XMLClientTest, WaitPacketTakesTheNextPacketOfAnyType) {
    std::unique_ptr<TXMLPacket> got;
    // With nothing sent, the wait of 50 times out and returns false.
    EXPECT_FALSE(m_client.WaitPacket(got, 50));
    m_handler = [](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>&) {
        if (p.Type() == "hello") {
            c.SendPacket(NewPacket("serverinfo"));
        }
    };
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        // WaitPacket holds the send lock, so the request goes out on the socket directly.
        const std::string hello = *NewPacket("hello")->EncodeFrame();
        m_client.Socket()->SendAll(hello.data(), hello.size());
    });
    // The server's answer "serverinfo" is not a reply to anything the client sent, and WaitPacket
    // still takes it.
    EXPECT_TRUE(m_client.WaitPacket(got, 10000));
    sender.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Type(), "serverinfo");
}

TEST_F(XMLClientTest, ExactBytesOnTheWire) {
    // A plain listening socket stands in for the peer.
    TdsSocket listener;
    ASSERT_TRUE(listener.Open());
    listener.SetLocal(0x7f000001, 0);
    ASSERT_TRUE(listener.Bind() && listener.Listen());
    TXMLClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);

    // The stream stands at position 4, so only "456789" goes on the wire, with its size 6 as eight
    // bytes. The position is still 4 afterwards.
    TMemoryStream data("0123456789");
    data.Seek(4);
    auto packet = NewPacket("rxfile");
    packet->AddAttachment(std::make_unique<TMemoryStream>("att"));
    packet->SetStream(&data);
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<packet type=\"rxfile\" sc=\"1\"/>";
    // The XML is 70 bytes, so the leading length is 8 + 70 + 7 + 8 = 93. It covers the XML length
    // field, the four-byte value 1, the XML, the 7 bytes of the attachment (length 3, then "att")
    // and the stream size, but not the stream bytes. Each length is written as its low byte plus
    // three zeros, which holds only below 256.
    const std::string n =
        std::string(1, static_cast<char>(8 + xml.size() + 7 + 8)) + std::string(3, '\0');
    const std::string expected = n + std::string(1, static_cast<char>(xml.size())) +
                                 std::string(3, '\0') + std::string("\1\0\0\0", 4) + xml +
                                 std::string("\3\0\0\0att", 7) +
                                 std::string("\6\0\0\0\0\0\0\0", 8) + "456789";
    ASSERT_TRUE(client.SendPacket(std::move(packet)));
    EXPECT_EQ(data.Position(), 4);
    std::string got;
    char buffer[256];
    while (got.size() < expected.size()) {
        const std::int64_t r = peer->Receive(buffer, sizeof buffer);
        ASSERT_GT(r, 0);
        got.append(buffer, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, expected);
}

TEST_F(XMLClientTest, SplitAndMergedFramesFromARawPeer) {
    TdsSocket raw;
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Connect(0x7f000001, m_server.Port()));
    std::string two;
    // Frames "a" and "b" go out in a single write, and "c" goes one byte per write with 1ms gaps.
    // The server must split and rejoin the frames and deliver a, b, c in order.
    for (const char* type : {"a", "b"}) {
        two += *NewPacket(type)->EncodeFrame();
    }
    ASSERT_TRUE(raw.SendAll(two.data(), two.size()));  // two frames in one write
    const std::string one = *NewPacket("c")->EncodeFrame();
    for (char byte : one) {  // one frame over many writes
        ASSERT_TRUE(raw.SendAll(&byte, 1));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WaitUntil([&] {
        return Seen(m_serverSeen) == std::vector<std::string>{"a", "b", "c"};
    }));
}

TEST_F(XMLClientTest, LargeTrailingStreamKeepsMemoryFlat) {
    // The 200 MB stream is read inside the server's handler while the client is still sending it.
    // Both ends live in this process, so one peak covers both.
    constexpr std::int64_t kSize = 200LL * 1000 * 1000;
    std::atomic<bool> matched{false};
    m_handler = [&](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() == "rxfile") {
            matched = p.StreamSize() == kSize && ReadPattern(c, p.StreamSize());
            reply = NewPacket("success");
        }
    };
    // Reset the peak so that it measures this transfer only.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::int64_t before = StatusKb("VmRSS:");
    TPatternStream data(kSize);
    auto packet = NewPacket("rxfile");
    packet->SetStream(&data);
    std::unique_ptr<TXMLPacket> reply;
    ASSERT_TRUE(m_client.SendPacket(std::move(packet), &reply, nullptr, 120000, "success"));
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(matched);
    const std::int64_t peak = StatusKb("VmHWM:");
    // The peak may rise by less than 40 MiB over the resident size before, which is far below the
    // 200 MB sent, so neither end holds the whole stream.
    EXPECT_LT(peak - before, 40 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

// A file goes with sendfile, from the stream's position, in several chunks; the stream's
// position is left where it was, and the next packet is still read in step.
TEST_F(XMLClientTest, FileStreamGoesWholeFromItsPosition) {
    // The file holds 9437307 pattern bytes, and the send starts at 1000, so the receiver must get
    // 9436307 bytes. Byte i is checked against pattern byte 1000 + i.
    constexpr std::int64_t kSize = 9 * 1024 * 1024 + 123;
    constexpr std::int64_t kFrom = 1000;
    // The process id in the name keeps runs from sharing the temporary file.
    const std::string path = ::testing::TempDir() + "lm_sendfile_" + std::to_string(::getpid());
    {
        TPatternStream pattern(kSize);
        std::vector<char> bytes(static_cast<std::size_t>(kSize));
        pattern.Read(bytes.data(), bytes.size());
        std::ofstream(path, std::ios::binary).write(bytes.data(), kSize);
    }
    std::atomic<bool> matched{false};
    m_handler = [&](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() != "rxfile") return;
        // The pattern from kFrom: read it whole and compare.
        std::vector<std::uint8_t> got(static_cast<std::size_t>(p.StreamSize()));
        std::size_t at = 0;
        while (at < got.size()) {
            const std::int64_t n = c.ReadStreamData(got.data() + at, got.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        bool same = at == got.size() && p.StreamSize() == kSize - kFrom;
        const TPatternStream pattern(kSize);
        for (std::size_t i = 0; same && i < got.size(); ++i) {
            same = got[i] == pattern.ByteAt(kFrom + static_cast<std::int64_t>(i));
        }
        matched = same;
        reply = NewPacket("success");
    };
    TFileStream file(path, TFileStream::TMode::kRead);
    ASSERT_TRUE(file.IsOpen());
    file.Seek(kFrom);
    auto packet = NewPacket("rxfile");
    packet->SetStream(&file);
    std::unique_ptr<TXMLPacket> reply;
    ASSERT_TRUE(m_client.SendPacket(std::move(packet), &reply, nullptr, 60000, "success"));
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(matched);
    // The file's position is back at 1000 after the send. "after" being seen right after "rxfile"
    // shows the sent byte count matched the announced stream size.
    EXPECT_EQ(file.Position(), kFrom);
    ASSERT_TRUE(m_client.SendPacket(NewPacket("after")));
    EXPECT_TRUE(WaitUntil([&] {
        return Seen(m_serverSeen) == std::vector<std::string>{"rxfile", "after"};
    }));
    std::remove(path.c_str());
}

TEST_F(XMLClientTest, TrailingStreamsInRepliesAndUnreadStreamsStayInStep) {
    constexpr std::int64_t kSize = 3 * 1000 * 1000;
    TPatternStream data(kSize);
    m_handler = [&](TXMLClient&, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() == "txfile") {
            // The shared pattern stream is moved back to its start before each reply carries it.
            data.Seek(0);
            reply = NewPacket("file");
            reply->SetStream(&data);
        } else if (p.Type() == "ping") {
            reply = NewPacket("pong");
        }
        // "ignored" carries a stream its handler never reads.
    };
    // Each of the two rounds reads a 3 MB reply stream on the client. It then sends "ignored" with
    // 500000 stream bytes the server never reads. The "pong" that follows proves the server
    // skipped those bytes and read the next frame in step.
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<TXMLPacket> reply;
        ASSERT_TRUE(m_client.SendPacket(NewPacket("txfile"), &reply, nullptr, 10000, "file"));
        ASSERT_NE(reply, nullptr);
        ASSERT_TRUE(reply->HasTrailingStream());
        EXPECT_EQ(reply->StreamSize(), kSize);
        EXPECT_TRUE(ReadPattern(m_client, reply->StreamSize()));
        reply.reset();  // frees the copy: the connection reads on

        TPatternStream unread(500000);
        auto ignored = NewPacket("ignored");
        ignored->SetStream(&unread);
        ASSERT_TRUE(m_client.SendPacket(std::move(ignored)));
        ASSERT_TRUE(m_client.SendPacket(NewPacket("ping"), &reply, nullptr, 10000, "pong"));
        EXPECT_NE(reply, nullptr);
    }
}

TEST_F(XMLClientTest, HandlerDisconnectsWhileItsPacketCarriesAStream) {
    // The stream is held through a shared pointer copied into the handler, so it stays alive while
    // the server sends it, whatever this test body does.
    auto data = std::make_shared<TPatternStream>(3 * 1000 * 1000);
    m_handler = [data](TXMLClient&, TXMLPacket& p, std::unique_ptr<TXMLPacket>& reply) {
        if (p.Type() == "give") {
            reply = NewPacket("file");
            reply->SetStream(data.get());
        }
    };
    const std::uint16_t port = m_server.Port();
    // The client, its hook and its flag belong to the scenario, as MustFinishWithin requires. The
    // test passes if Disconnect returns inside the hook, the connection ends up closed, and
    // destruction ends within the limit.
    test::MustFinishWithin("disconnect during a trailing stream", [port] {
        // The reader waits for the stream to be consumed while the handler disconnects.
        auto client = std::make_shared<TXMLClient>();
        std::atomic<bool> returned{false};
        client->SetReaderWait(30);
        client->SetOnPacket([&](TXMLClient& c, TXMLPacket& p, std::unique_ptr<TXMLPacket>&) {
            if (p.Type() == "file") {
                c.Disconnect();
                returned = true;
            }
        });
        ASSERT_TRUE(client->Connect("127.0.0.1", port));
        ASSERT_TRUE(client->SendPacket(NewPacket("give")));
        EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
        EXPECT_FALSE(client->IsConnected());
        client.reset();
    });
}

TEST_F(XMLClientTest, KeepAliveNoopGoesFromOutgoingSideOnly) {
    // With the interval set to 50 on the outgoing client, the server must receive at least two
    // "noop" packets. The client receives none, so the accepted side sends no keep-alives.
    m_client.SetKeepAliveInterval(50);
    EXPECT_TRUE(WaitUntil([&] {
        const auto seen = Seen(m_serverSeen);
        return std::count(seen.begin(), seen.end(), "noop") >= 2;
    }));
    EXPECT_TRUE(Seen(m_clientSeen).empty());
}

TEST_F(XMLClientTest, RequestTimeOutClosesTheConnection) {
    std::atomic<int> timeouts{0}, disconnects{0};
    m_client.SetOnTimeout([&](TXMLClient&) { ++timeouts; });
    m_client.SetOnDisconnected([&](TXMLClient&) { ++disconnects; });
    std::unique_ptr<TXMLPacket> reply;
    // No handler answers "void"; the request time-out ends the connection before the wait ends.
    EXPECT_TRUE(m_client.SendPacket(NewPacket("void"), &reply, nullptr, 20000, "never", 100));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(timeouts.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1 && !m_client.IsConnected(); }));
}

// A server connection class with state of its own, read by the server's request handler.
class TStatefulPeer final : public TXMLClient {
public:
    std::string label = std::string(64, 'x');  // on the heap, so a freed one is noticed
};

TEST(XMLClientReconnect, BytesLeftByALostConnectionAreNotReadAsTheNextOnesFrames) {
    // A raw peer that cuts its first connection in the middle of a frame, then greets the
    // next connection with a whole packet.
    TdsSocket listener;
    ASSERT_TRUE(listener.Open());
    listener.SetLocal(0x7f000001, 0);
    ASSERT_TRUE(listener.Bind());
    ASSERT_TRUE(listener.Listen());
    const std::string hello = *NewPacket("hello")->EncodeFrame();
    std::thread peer([&] {
        auto first = listener.Accept();
        // The first connection gets only the first 6 bytes of "hello" before it is closed. If
        // those bytes were kept, they would join the second connection's whole frame, and seen
        // would not be exactly {"hello"}.
        if (first) first->SendAll(hello.data(), 6);  // length and part of the XML length
        first.reset();
        auto second = listener.Accept();
        if (second) {
            second->SendAll(hello.data(), hello.size());
            // The sleep keeps the second connection open long enough for the client to read the
            // frame.
            std::this_thread::sleep_for(500ms);
        }
    });
    std::mutex lock;
    std::vector<std::string> seen;
    TXMLClient client;
    client.SetOnPacket([&](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
        std::lock_guard guard(lock);
        seen.emplace_back(packet.Type());
    });
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }));
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return seen == std::vector<std::string>{"hello"};
    }));
    client.Disconnect();
    peer.join();
}

TEST(XMLServer, ConnectionIsFreedOnlyAfterItsRequestWasHandled) {
    TXMLServer server;
    server.SetConnectionFactory([] { return std::make_unique<TStatefulPeer>(); });
    std::atomic<bool> handled{false};
    std::string label;
    server.SetOnRequest([&](TXMLClient& c, TXMLPacket&, std::unique_ptr<TXMLPacket>&) {
        // The peer has gone and the server has been told; the connection waits to be freed.
        WaitUntil([&] { return server.ClientCount() == 0; }, 5s);
        std::this_thread::sleep_for(100ms);
        label = static_cast<TStatefulPeer&>(c).label;
        handled = true;
    });
    ASSERT_TRUE(server.Start(0));
    {
        TXMLClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
        ASSERT_TRUE(client.SendPacket(NewPacket("work")));
    }
    EXPECT_TRUE(WaitUntil([&] { return handled.load(); }));
    EXPECT_EQ(label, std::string(64, 'x'));
}

TEST(XMLServer, RefusesOversizedFrameAndLogs) {
    test::TLogCapture log;
    TXMLServer server;
    ASSERT_TRUE(server.Start(0));
    TdsSocket raw;
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Connect(0x7f000001, server.Port()));
    const std::string header("\xff\xff\xff\x7f", 4);  // 2 GiB - 1
    ASSERT_TRUE(raw.SendAll(header.data(), header.size()));
    char byte;
    // The server refuses a frame announced as 2147483647 bytes, closes at once (Receive returns 0)
    // and logs the 67108864-byte limit.
    EXPECT_EQ(raw.Receive(&byte, 1), 0);  // the server closed the connection
    EXPECT_TRUE(WaitUntil([&] { return server.ClientCount() == 0; }));
    EXPECT_TRUE(log.WaitFor("frame of 2147483647 bytes exceeds the limit of 67108864 bytes"));
}

// Two servers of one process: the small limit of one leaves the other's connections alone, and
// a client's own limit is its own too.
TEST(XMLServer, FrameLimitBelongsToTheServerThatSetIt) {
    TXMLServer strict;
    // strict accepts frames of 1024 bytes at most, which the 4096-byte "data" value exceeds.
    // lenient keeps its default and echoes the data's size.
    strict.SetMaxFrameBytes(1024);
    TXMLServer lenient;
    for (TXMLServer* server : {&strict, &lenient}) {
        server->SetOnRequest([](TXMLClient&, TXMLPacket& request,
                                std::unique_ptr<TXMLPacket>& reply) {
            reply = NewPacket("echo");
            request.Document().SelectRoot();
            reply->Document().AddInt64(
                "size",
                static_cast<std::int64_t>(request.Document().ChildText("data").AsString().size()));
        });
        ASSERT_TRUE(server->Start(0));
    }
    auto bigRequest = [] {
        auto request = NewPacket("big");
        request->Document().AddValue("data", std::string(4096, 'x'));
        return request;
    };
    TXMLClient toLenient;
    ASSERT_TRUE(toLenient.Connect("127.0.0.1", lenient.Port()));
    std::unique_ptr<TXMLPacket> reply;
    ASSERT_TRUE(toLenient.SendPacket(bigRequest(), &reply, nullptr, 5000, "echo"));
    ASSERT_NE(reply, nullptr);
    // Setting strict's limit left this client's own limit at the default.
    EXPECT_EQ(toLenient.MaxFrameBytes(), TPacketReader::kDefaultMaxFrameBytes);

    TXMLClient toStrict;
    ASSERT_TRUE(toStrict.Connect("127.0.0.1", strict.Port()));
    // The result is ignored because the strict server closes the connection. The reply stays null,
    // strict's count drops to 0, and lenient still holds its one connection.
    toStrict.SendPacket(bigRequest(), &reply, nullptr, 2000, "echo");
    EXPECT_EQ(reply, nullptr);  // refused: the strict server closed the connection
    EXPECT_TRUE(WaitUntil([&] { return strict.ClientCount() == 0; }));
    EXPECT_EQ(lenient.ClientCount(), 1);
}

}  // namespace
}  // namespace lm
