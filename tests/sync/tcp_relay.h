// A TCP relay on loopback between a pushing server and its peer, for the sync tests: it forwards
// both ways, counts the bytes sent towards the peer, and can
//   - cut the connection (both sides) once the bytes towards the peer contain a pattern,
//   - slow the traffic towards the peer (a pause per chunk),
//   - refuse new connections (accept and close them at once).
// Every wait is bounded; the destructor closes everything and joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lm::test {

class TTcpRelay final {
public:
    explicit TTcpRelay(std::uint16_t target) : m_target(target) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~TTcpRelay() {
        m_stop = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        ::close(m_listener);
        std::vector<std::thread> pumps;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            pumps.swap(m_pumps);
        }
        for (auto& pump : pumps) pump.join();
        for (int fd : m_sockets) ::close(fd);
    }
    TTcpRelay(const TTcpRelay&) = delete;
    TTcpRelay& operator=(const TTcpRelay&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::int64_t BytesToPeer() const { return m_bytesToPeer.load(); }
    int Cuts() const { return m_cuts.load(); }
    // Cuts the next connection whose traffic towards the peer shows the pattern, once, when
    // `after` more bytes have passed since (0: before the pattern is forwarded).
    void CutAt(std::string pattern, std::int64_t after = 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cutPattern = std::move(pattern);
        m_cutAfter = after;
    }
    void SetPausePerChunk(std::chrono::milliseconds pause) { m_pauseMs = pause.count(); }
    void SetRefusing(bool on) { m_refusing = on; }
    void SetTarget(std::uint16_t target) { m_target = target; }

private:
    void AcceptLoop() {
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (m_refusing) {
                ::close(client);
                continue;
            }
            const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_target.load());
            if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(peer);
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_sockets.push_back(client);
            m_sockets.push_back(peer);
            m_pumps.emplace_back([this, client, peer] { Pump(client, peer, true); });
            m_pumps.emplace_back([this, client, peer] { Pump(peer, client, false); });
        }
    }

    void Pump(int from, int to, bool towardsPeer) {
        std::vector<char> buffer(65536);
        std::string tail;
        std::int64_t cutIn = -1;  // bytes left before a cut that has been armed
        while (!m_stop) {
            pollfd ready{from, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 100);
            if (polled == 0) continue;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (towardsPeer) {
                if (cutIn >= 0) {
                    cutIn -= n;
                    if (cutIn < 0) {
                        ++m_cuts;
                        break;
                    }
                }
                std::string pattern;
                std::int64_t after = 0;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    pattern = m_cutPattern;
                    after = m_cutAfter;
                }
                if (!pattern.empty() && cutIn < 0) {
                    const std::string seen = tail + std::string(buffer.data(), static_cast<std::size_t>(n));
                    if (seen.find(pattern) != std::string::npos) {
                        {
                            std::lock_guard<std::mutex> guard(m_lock);
                            m_cutPattern.clear();
                        }
                        if (after == 0) {
                            ++m_cuts;
                            break;
                        }
                        cutIn = after;
                    }
                    tail = seen.substr(seen.size() > pattern.size() ? seen.size() - pattern.size() : 0);
                }
                if (m_pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs.load()));
                m_bytesToPeer += n;
            }
            if (!SendAll(to, buffer.data(), static_cast<std::size_t>(n))) break;
        }
        // Either side ending (or a cut) ends both.
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    static bool SendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::atomic<std::uint16_t> m_target;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_refusing{false};
    std::atomic<std::int64_t> m_pauseMs{0};
    std::atomic<std::int64_t> m_bytesToPeer{0};
    std::atomic<int> m_cuts{0};
    std::mutex m_lock;
    std::string m_cutPattern;        // guarded by m_lock
    std::int64_t m_cutAfter = 0;     // guarded by m_lock
    std::vector<std::thread> m_pumps;  // guarded by m_lock
    std::vector<int> m_sockets;        // guarded by m_lock
    std::thread m_acceptor;
};

}  // namespace lm::test
