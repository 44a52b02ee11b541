// bench-libs: messaging
// Request/reply round trips per second over loopback with "noop" packets (73-byte frames each
// way), beside a bare TCP ping-pong of the same byte count on plain sockets.
//   build/<dir>/bench/packet_roundtrip_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "messaging/xml_client.h"
#include "messaging/xml_server.h"

namespace {

// The frame length comes from one encoded "noop" packet at static initialisation, so the plain
// ping-pong moves exactly as many bytes each way as one packet frame, and both runs report it as
// the frame_bytes counter.
const std::size_t kFrameBytes = lm::NewPacket("noop")->EncodeFrame()->size();

void BM_PacketRoundTrip(benchmark::State& state) {
    lm::TXMLServer server;
    // Every request is answered with a fresh "noop" packet; the request itself is never read.
    server.SetOnRequest(
        [](lm::TXMLClient&, lm::TXMLPacket&, std::unique_ptr<lm::TXMLPacket>& reply) {
            reply = lm::NewPacket("noop");
        });
    if (!server.Start(0)) {
        state.SkipWithError("server did not start");
        return;
    }
    lm::TXMLClient client;
    if (!client.Connect("127.0.0.1", server.Port())) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<lm::TXMLPacket> reply;
        // One timed round trip is one SendPacket that waits for a "noop" reply; an empty reply
        // ends the run with an error rather than counting a lost round trip.
        client.SendPacket(lm::NewPacket("noop"), &reply, nullptr, 10000, "noop");
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = static_cast<double>(kFrameBytes);
}
BENCHMARK(BM_PacketRoundTrip)->UseRealTime()->MinTime(3.0);

// A stream socket may return fewer bytes than asked, so recv is repeated until the whole frame is
// in; 0 (peer closed) or -1 (error) returns false, which is what ends the echo thread.
bool ReadFull(int fd, char* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n <= 0) {
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connected pair of loopback TCP sockets with TCP_NODELAY, like the packet connection's.
std::pair<int, int> SocketPair() {
    const auto [a, b] = lm::LoopbackPair();
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {a, b};
}

void BM_PlainPingPong(benchmark::State& state) {
    const auto [a, b] = SocketPair();
    // The echo thread sends back each full frame it reads and stops at the first failed read.
    std::thread echo([fd = b] {
        std::vector<char> buffer(kFrameBytes);
        while (ReadFull(fd, buffer.data(), buffer.size())) {
            ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        }
    });
    std::vector<char> buffer(kFrameBytes, 'p');
    for (auto _ : state) {
        ::send(a, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        // The echo overwrites the outgoing buffer; its content does not matter, only the byte
        // count.
        ReadFull(a, buffer.data(), buffer.size());
    }
    ::shutdown(a, SHUT_RDWR);
    // The shutdown of a just above makes the echo thread's blocked recv return 0, so this join can
    // finish.
    echo.join();
    ::close(a);
    ::close(b);
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = static_cast<double>(kFrameBytes);
}
BENCHMARK(BM_PlainPingPong)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
