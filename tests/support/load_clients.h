// Many protocol clients of the project server driven from one thread with epoll, for the load
// benchmark and the reliability tests: each client connects, reads the server information, logs
// in, then sends one request after another (a closed loop: the next request leaves when the
// reply has arrived) for the measured time. Header-only; loopback only.
//
// SetUp connects `count` clients, at most `window` of them being set up at once (the whole count
// connects them in one burst), and returns how many logged in within the set-up limit.
// "errors": connections closed by the server or replies of the wrong type.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/login_proof.h"
#include "messaging/packet_reader.h"
#include "messaging/xml_packet.h"

namespace lm::load {

using Clock = std::chrono::steady_clock;

// Phases in order: Open sets kGreeting straight after connect, so kConnecting is only the default
// before that. The serverinfo packet moves a client to kLoggingIn, and the login reply moves it to
// kReady. Each request moves it to kAwaiting and back. kClosed is final.
enum class TPhase { kConnecting, kGreeting, kLoggingIn, kReady, kAwaiting, kClosed };

struct TLoadClient {
    int fd = -1;
    TPhase phase = TPhase::kConnecting;
    TPacketReader reader;
    std::string out;  // bytes not yet written
    // Time the last request was queued. Latencies and LongWaiting are measured from it.
    Clock::time_point sentAt;
};

// Selects the root first, so the child lookup does not depend on where earlier reads left the
// document cursor.
inline std::string RootChild(TXMLPacket& packet, const char* name) {
    packet.Document().SelectRoot();
    return packet.Document().ChildText(name).AsString();
}

// An encoding failure yields an empty string, so nothing is queued for that packet.
inline std::string Frame(std::unique_ptr<TXMLPacket> packet) {
    return packet->EncodeFrame().value_or(std::string());
}

// The resident and peak sizes (MiB) and the thread count of a process, from /proc.
inline std::string ProcessFigures(int pid) {
    // A missing file leaves all three figures at 0. VmRSS and VmHWM are in kB, hence the division
    // by 1024.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = 0, hwm = 0, threads = 0;
    while (std::getline(status, line)) {
        // The offset skips the prefix; atol skips the spaces after it and stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    }
    char text[128];
    std::snprintf(text, sizeof text, " rss_mb %.1f hwm_mb %.1f threads %ld", rss / 1024.0,
                  hwm / 1024.0, threads);
    return text;
}

class TLoadRun final {
public:
    TLoadRun(std::uint16_t port, std::string login, std::string password, std::string request)
        : m_port(port),
          m_login(std::move(login)),
          m_digest(PasswordDigest(password)),
          m_request(std::move(request)),
          m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
    // Closed clients already have fd -1, so only open sockets are closed here.
    ~TLoadRun() {
        for (auto& client : m_clients) {
            if (client->fd >= 0) ::close(client->fd);
        }
        ::close(m_epoll);
    }

    // Connects and logs in every client, at most `window` being set up at once (by default
    // paced, so that the set-up is not itself a burst test).
    std::size_t SetUp(std::size_t count, std::size_t window = kConnectWindow,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Clients not yet ready, closed ones included, are kept to at most `window`. With
            // count 1000, window 100 and 30 ready, clients are opened until there are 130.
            while (m_clients.size() < count && m_clients.size() < Ready() + window) {
                Open();
            }
            // Otherwise waits up to 50 ms for progress. The result may be below count when the
            // deadline passes.
            if (Ready() == count) break;
            Poll(50);
        }
        return Ready();
    }

    // The closed loop for `seconds`; latencies of every reply that arrived in that time.
    void Measure(int seconds) {
        // Set before the first sends, so each reply's handler sends the next request. Clients that
        // finish logging in during the run join it too.
        m_measuring = true;
        m_start = Clock::now();
        for (auto& client : m_clients) {
            if (client->phase == TPhase::kReady) Send(*client);
        }
        const auto end = m_start + std::chrono::seconds(seconds);
        while (Clock::now() < end) Poll(20);
        // The real duration, which can exceed `seconds` by up to one poll timeout.
        m_elapsed = std::chrono::duration<double>(Clock::now() - m_start).count();
        // Replies arriving after this are not recorded; they only return their client to kReady.
        m_measuring = false;
    }

    std::size_t Ready() const { return m_ready; }
    std::size_t Errors() const { return m_errors; }
    double Elapsed() const { return m_elapsed; }
    std::vector<double>& Latencies() { return m_latenciesMs; }
    std::size_t LongWaiting() const {
        std::size_t n = 0;
        const auto now = Clock::now();
        for (const auto& client : m_clients) {
            // Clients whose request has gone unanswered for over 10 s.
            if (client->phase == TPhase::kAwaiting &&
                now - client->sentAt > std::chrono::seconds(10)) {
                ++n;
            }
        }
        return n;
    }

    static constexpr std::size_t kConnectWindow = 100;  // clients being set up at once

private:
    void Open() {
        auto client = std::make_unique<TLoadClient>();
        // Non-blocking connect returns before the handshake ends; its result is not checked.
        // Failures surface later as send or receive errors.
        client->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The server speaks first, so the client waits for serverinfo at once.
        client->phase = TPhase::kGreeting;
        epoll_event event{};
        // Level-triggered: EPOLLOUT keeps firing while the socket is writable, so Flush runs again
        // until `out` is empty.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        // Points at the heap client; the unique_ptr keeps that address stable when m_clients
        // grows.
        event.data.ptr = client.get();
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, client->fd, &event);
        m_clients.push_back(std::move(client));
    }

    void Poll(int timeoutMs) {
        epoll_event events[256];
        // At most 256 events per call. Level triggering reports the rest on the next call.
        const int n = ::epoll_wait(m_epoll, events, 256, timeoutMs);
        for (int i = 0; i < n; ++i) {
            auto& client = *static_cast<TLoadClient*>(events[i].data.ptr);
            // A client closed earlier may still have an event in this batch; its fd is gone.
            if (client.phase == TPhase::kClosed) continue;
            if (events[i].events & EPOLLOUT) Flush(client);
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Receive(client);
        }
    }

    void Close(TLoadClient& client) {
        // Only kReady and kAwaiting clients were counted in m_ready. Every close counts as an
        // error, including those caused by send failures.
        if (client.phase == TPhase::kReady || client.phase == TPhase::kAwaiting) --m_ready;
        client.phase = TPhase::kClosed;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
        client.fd = -1;
        ++m_errors;
    }

    void Queue(TLoadClient& client, std::string bytes) {
        client.out += bytes;
        // Sends what it can now. The rest waits for EPOLLOUT.
        Flush(client);
    }

    void Flush(TLoadClient& client) {
        while (!client.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE ending
            // the test process.
            const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                // A socket not writable yet, or whose connect is still pending, keeps its bytes
                // for a later writable event.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) return;
                Close(client);
                return;
            }
            client.out.erase(0, static_cast<std::size_t>(n));
        }
    }

    void Send(TLoadClient& client) {
        // Phase and time are set before queueing. If Queue closes the client, Close then sees
        // kAwaiting and decrements m_ready.
        client.phase = TPhase::kAwaiting;
        client.sentAt = Clock::now();
        Queue(client, Frame(NewPacket(m_request)));
    }

    void Receive(TLoadClient& client) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            // A zero read means the server closed the connection, which counts as an error like
            // any other failure.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                Close(client);
                return;
            }
            // EAGAIN: the socket is drained.
            if (n < 0) break;
            client.reader.Append(buffer, static_cast<std::size_t>(n));
        }
        std::unique_ptr<TXMLPacket> packet;
        for (;;) {
            const auto status = client.reader.Next(packet);
            if (status == TPacketReader::TStatus::kRefused) {
                Close(client);
                return;
            }
            // Any other status means no complete packet yet; the bytes stay in the reader for the
            // next event.
            if (status != TPacketReader::TStatus::kPacket) return;
            Handle(client, *packet);
            // Handle may have closed the client through a failed send; its fd is no longer valid.
            if (client.phase == TPhase::kClosed) return;
        }
    }

    void Handle(TLoadClient& client, TXMLPacket& packet) {
        switch (client.phase) {
            case TPhase::kGreeting: {
                // Packets of other types before serverinfo are ignored.
                if (packet.Type() != "serverinfo") return;
                auto login = NewPacket("login");
                login->Document().AddValue("login", m_login);
                login->Document().AddValue("password",
                                           LoginProof(m_digest, RootChild(packet, "uid")));
                login->Document().AddInteger("roles", 0);
                client.phase = TPhase::kLoggingIn;
                Queue(client, Frame(std::move(login)));
                return;
            }
            case TPhase::kLoggingIn:
                if (packet.Type() != "msg") return;
                if (RootChild(packet, "success") != "1") {
                    std::fprintf(stderr, "load clients: login refused\n");
                    // A refused login ends the whole test process, not just this client.
                    std::exit(1);
                }
                client.phase = TPhase::kReady;
                ++m_ready;
                if (m_measuring) Send(client);
                return;
            case TPhase::kAwaiting:
                // Notifications and noops are not replies. Any other packet type counts as the
                // reply.
                if (packet.Type() == "notify" || packet.Type() == "noop") return;
                if (m_measuring) {
                    // Milliseconds from queueing the request to handling its reply.
                    m_latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - client.sentAt)
                            .count());
                    Send(client);
                } else {
                    // Outside a measurement the client rests in kReady, so a later Measure sends
                    // to it again.
                    client.phase = TPhase::kReady;
                }
                return;
            default:
                return;
        }
    }

    const std::uint16_t m_port;
    const std::string m_login;
    const std::string m_digest;
    const std::string m_request;
    const int m_epoll;
    std::vector<std::unique_ptr<TLoadClient>> m_clients;
    // Counts clients in kReady or kAwaiting.
    std::size_t m_ready = 0;
    std::size_t m_errors = 0;
    bool m_measuring = false;
    Clock::time_point m_start;
    double m_elapsed = 0;
    std::vector<double> m_latenciesMs;
};

}  // namespace lm::load
