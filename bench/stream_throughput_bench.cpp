// bench-libs: messaging
// A 1 GiB trailing stream over loopback (sent by SendPacket, read by the handler with
// ReadStreamData in 64 KiB pieces) beside a plain socket copy of 1 GiB in 64 KiB writes.
//   build/<dir>/bench/stream_throughput_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "messaging/xml_client.h"
#include "messaging/xml_server.h"

namespace {

// 1 GiB, 2^30 bytes, is sent once per iteration by each benchmark.
constexpr std::int64_t kBytes = 1LL << 30;
// 64 KiB, the read size of the server handler and the write and read size of the plain copy.
constexpr std::size_t kChunk = 65536;

// A stream of kBytes whose reads cost nothing beyond the bookkeeping: the transport is measured.
class TNullStream final : public lm::TStream {
public:
    std::size_t Read(void*, std::size_t count) override {
        // Reads are clamped to what is left of kBytes, and the buffer is never touched. For
        // example, at position kBytes - 1000 a 65536-byte read returns 1000 and the next one
        // returns 0.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, kBytes - m_position));
        m_position += static_cast<std::int64_t>(n);
        return n;
    }
    // Writes are refused by returning 0; the stream is only read from.
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Size() const override { return kBytes; }
    std::int64_t Position() const override { return m_position; }
    void Seek(std::int64_t position) override { m_position = position; }

private:
    std::int64_t m_position = 0;
};

void BM_PacketStream1GiB(benchmark::State& state) {
    lm::TXMLServer server;
    // The handler stores its byte count here and the benchmark loop reads it after SendPacket
    // returns, so it is atomic.
    std::atomic<std::int64_t> received{0};
    server.SetOnRequest(
        [&](lm::TXMLClient& c, lm::TXMLPacket& p, std::unique_ptr<lm::TXMLPacket>& reply) {
            std::vector<char> buffer(kChunk);
            std::int64_t total = 0;
            // The handler reads until StreamSize bytes have arrived or ReadStreamData returns 0 or
            // less; a short total is stored anyway, so the check after SendPacket fails the run.
            while (total < p.StreamSize()) {
                const std::int64_t n = c.ReadStreamData(buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                total += n;
            }
            received = total;
            reply = lm::NewPacket("success");
        });
    server.Start(0);
    lm::TXMLClient client;
    if (!client.Connect("127.0.0.1", server.Port())) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        // A new stream each iteration starts at position 0, so every send carries the full kBytes.
        TNullStream data;
        auto packet = lm::NewPacket("rxfile");
        packet->SetStream(&data);
        std::unique_ptr<lm::TXMLPacket> reply;
        client.SendPacket(std::move(packet), &reply, nullptr, 600000, "success");
        // A missing reply and a short byte count both end the run, so the reported throughput only
        // counts complete transfers.
        if (!reply || received != kBytes) {
            state.SkipWithError("stream incomplete");
            break;
        }
    }
    // Three iterations count as 3 GiB processed.
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PacketStream1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainSocketCopy1GiB(benchmark::State& state) {
    const auto [a, b] = lm::LoopbackPair();
    // Send and receive buffers are set on both ends before any data moves.
    int size = 65536;  // the same buffers as the packet connection
    for (int fd : {a, b}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    for (auto _ : state) {
        // A reader thread per iteration drains up to kBytes and then exits, so the join below
        // returns once the copy is complete or the socket fails.
        std::thread reader([fd = b] {
            std::vector<char> buffer(kChunk);
            std::int64_t total = 0;
            while (total < kBytes) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    break;
                }
                total += n;
            }
        });
        std::vector<char> buffer(kChunk);
        for (std::int64_t sent = 0; sent < kBytes;) {
            // send may accept fewer than 65536 bytes, so sent advances by what was actually
            // written.
            const ssize_t n = ::send(a, buffer.data(), buffer.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += n;
        }
        reader.join();
    }
    ::close(a);
    ::close(b);
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainSocketCopy1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
