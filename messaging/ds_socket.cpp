/*
 * Wraps one IPv4 TCP socket descriptor. Open creates it; a listener then calls Bind, Listen and
 * Accept, while a client calls Connect. Send and receive calls retry on EINTR and record failures
 * in m_lastError. Close only shuts the connection down, which wakes threads blocked on the socket,
 * while ReleaseHandle closes the descriptor; the destructor does both. m_sendingSince holds a tick
 * stamp while a send is in progress and 0 otherwise.
 */
#include "messaging/ds_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "foundation/streams.h"
#include "messaging/tick_count.h"

namespace lm {

namespace {

// Converts a host-order address and port into network byte order for the system calls.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

// ReceiveInto reads at most 64 KiB per call.
constexpr std::size_t kReceiveChunk = 65536;

}  // namespace

TdsSocket::~TdsSocket() {
    Close();
    ReleaseHandle();
}

// -1 marks "no descriptor", so repeated calls do nothing.
void TdsSocket::ReleaseHandle() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// TCP_NODELAY sends small writes at once instead of coalescing them. When m_bufferSize is above
// 8192, both kernel buffers are set to kDefaultBufferSize.
void TdsSocket::ApplyOptions() {
    if (m_noDelay) {
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (m_bufferSize > 8192) {
        int size = kDefaultBufferSize;
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

// Any previous connection is shut down and its descriptor closed first, and all state flags are
// reset. SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
bool TdsSocket::Open() {
    Close();
    ReleaseHandle();
    m_lastError = 0;
    m_connected = false;
    m_shutDown = false;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_fd < 0) {
        m_lastError = errno;
        return false;
    }
    ApplyOptions();
    return true;
}

// Records the local end that the kernel chose; if the call fails, the old values stay.
void TdsSocket::ReadEnds() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        m_localAddress = ntohl(sa.sin_addr.s_addr);
        m_localPort = ntohs(sa.sin_port);
    }
}

// SO_REUSEADDR lets a listener bind again to a port that still has connections in TIME_WAIT.
// Binding to port 0 lets the kernel pick a port, which ReadEnds then records.
bool TdsSocket::Bind() {
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = MakeAddress(m_localAddress, m_localPort);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        m_lastError = errno;
        return false;
    }
    ReadEnds();
    return true;
}

bool TdsSocket::Listen() {
    if (::listen(m_fd, SOMAXCONN) != 0) {
        m_lastError = errno;
        return false;
    }
    return true;
}

// A timeout of 0 or more uses the bounded non-blocking connect; a negative timeout blocks until
// the kernel gives up.
bool TdsSocket::Connect(std::uint32_t address, std::uint16_t port, std::int64_t timeoutMs) {
    m_remoteAddress = address;
    m_remotePort = port;
    const sockaddr_in sa = MakeAddress(address, port);
    if (timeoutMs >= 0) {
        const int error = ConnectWithin(sa, timeoutMs);
        if (error != 0) {
            m_lastError = error;
            return false;
        }
        ReadEnds();
        m_connected = true;
        return true;
    }
    int rc;
    do {
        rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        m_lastError = errno;
        return false;
    }
    ReadEnds();
    m_connected = true;
    return true;
}

int TdsSocket::ConnectWithin(const sockaddr_in& sa, std::int64_t timeoutMs) {
    // A non-blocking connect whose completion is awaited for at most timeoutMs; the socket is
    // blocking again afterwards, as every other operation expects. A Close from another thread
    // cannot cut the wait short: a socket that is still connecting cannot be shut down.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int error = 0;
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = errno;
        // An interrupted connect goes on in the background, so it is awaited just like one in
        // progress.
        if (error == EINPROGRESS || error == EINTR) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            // If the loop ends because the deadline passed, the result is ETIMEDOUT.
            error = ETIMEDOUT;
            while (true) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) break;
                pollfd waiting{m_fd, POLLOUT, 0};
                const int ready =
                    ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
                if (ready < 0 && errno != EINTR) {
                    error = errno;
                    break;
                }
                if (ready > 0) {
                    socklen_t length = sizeof error;
                    // SO_ERROR holds the outcome of the connect: 0 means connected, otherwise the
                    // errno of the failure.
                    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                        error = errno;
                    }
                    break;
                }
            }
        }
    }
    ::fcntl(m_fd, F_SETFL, flags);
    return error;
}

// Retries when interrupted and when a pending connection was dropped by its peer before being
// accepted. The new socket inherits this socket's options and records both ends.
std::unique_ptr<TdsSocket> TdsSocket::Accept() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    do {
        fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) {
        m_lastError = errno;
        return nullptr;
    }
    auto socket = std::make_unique<TdsSocket>();
    socket->m_fd = fd;
    socket->m_noDelay = m_noDelay;
    socket->m_bufferSize = m_bufferSize;
    socket->ApplyOptions();
    socket->m_remoteAddress = ntohl(sa.sin_addr.s_addr);
    socket->m_remotePort = ntohs(sa.sin_port);
    socket->ReadEnds();
    socket->m_connected = true;
    return socket;
}

std::int64_t TdsSocket::Receive(void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::recv(m_fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_lastError = errno;
        return -1;
    }
    // A zero return for a non-empty buffer is an orderly close by the peer; it is recorded as
    // ECONNRESET and the socket is shut down. A zero-size request returns 0 and leaves the socket
    // open.
    if (n == 0 && size > 0) {
        m_lastError = ECONNRESET;
        Close();
    }
    return n;
}

std::int64_t TdsSocket::ReceiveInto(TMemoryStream& stream) {
    std::vector<std::uint8_t> chunk(kReceiveChunk);
    const std::int64_t n = Receive(chunk.data(), chunk.size());
    if (n > 0) {
        // New data is always appended at the end of the stream, wherever its position was.
        stream.Seek(stream.Size());
        stream.Write(chunk.data(), static_cast<std::size_t>(n));
    }
    return n;
}

std::int64_t TdsSocket::Send(const void* buffer, std::size_t length) {
    ssize_t n;
    m_sendingSince = TickCount();
    do {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        n = ::send(m_fd, buffer, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    m_sendingSince = 0;
    if (n < 0) {
        m_lastError = errno;
        // The send time-out ran out: the peer reads nothing, and the connection ends so that
        // its reader and handler are freed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) Close();
        return -1;
    }
    if (n == 0 && length > 0) {
        m_lastError = ECONNRESET;
        Close();
    }
    return n;
}

std::int64_t TdsSocket::SendFile(int fd, std::int64_t& offset, std::size_t length) {
    off_t position = static_cast<off_t>(offset);
    ssize_t n;
    m_sendingSince = TickCount();
    do {
        n = ::sendfile(m_fd, fd, &position, length);
    } while (n < 0 && errno == EINTR);
    m_sendingSince = 0;
    if (n < 0) {
        // -2 means sendfile cannot be used for this pair of descriptors, with m_lastError
        // untouched, so the caller can send the data through ordinary writes instead.
        if (errno == EINVAL || errno == ENOSYS) return -2;
        m_lastError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) Close();  // the send time-out, as in Send
        return -1;
    }
    // The kernel advanced the position by the bytes sent, and this moves the caller's offset
    // forward too.
    offset = static_cast<std::int64_t>(position);
    return n;
}

// Loops over partial sends. Any error, or a zero-byte send, returns false with the rest unsent.
bool TdsSocket::SendAll(const void* buffer, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (length > 0) {
        const std::int64_t n = Send(bytes, length);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The chunk is m_bufferSize when that is above 8192, otherwise kDefaultBufferSize. m_progress sees
// each chunk's size before it is sent. The loop checks m_lastError, so an error already recorded
// before the call sends nothing and returns false.
bool TdsSocket::SendStream(TStream& stream) {
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(m_bufferSize > 8192 ? m_bufferSize : kDefaultBufferSize));
    while (m_lastError == 0) {
        const std::size_t n = stream.Read(chunk.data(), chunk.size());
        if (n == 0) {
            break;
        }
        if (m_progress) {
            m_progress(stream, n);
        }
        if (!SendAll(chunk.data(), n)) {
            break;
        }
    }
    return m_lastError == 0;
}

// Both values negative waits without limit. Otherwise they are summed into milliseconds: 2 seconds
// and 500000 microseconds give 2500 ms, and under 1000 microseconds rounds down to 0. Returns 0 on
// timeout, 1 when readable and 2 on a poll error.
int TdsSocket::WaitReadable(int seconds, int microseconds) {
    pollfd pfd{m_fd, POLLIN, 0};
    int timeout = -1;
    if (seconds >= 0 || microseconds >= 0) {
        timeout = std::max(seconds, 0) * 1000 + std::max(microseconds, 0) / 1000;
    }
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    if (rc < 0) {
        m_lastError = errno;
        return 2;
    }
    // A hang-up or error is reported as readable: the following Receive records what happened.
    return 1;
}

void TdsSocket::Close() {
    m_connected = false;
    // A socket that is still connecting cannot be shut down yet (ENOTCONN): only a shutdown
    // that took effect makes later calls skip it, so that a Close after the connect still wakes
    // the threads that use the socket.
    if (m_fd >= 0 && !m_shutDown.load() && ::shutdown(m_fd, SHUT_RDWR) == 0) {
        m_shutDown = true;
    }
}

// A value of 0 or less passes a zero timeval, which removes the send time-out. 2500 ms becomes 2
// seconds and 500000 microseconds.
bool TdsSocket::SetSendTimeout(std::int64_t ms) {
    timeval limit{};
    if (ms > 0) {
        limit.tv_sec = static_cast<time_t>(ms / 1000);
        limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    return ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// A dotted IPv4 literal is parsed directly; any other name goes through getaddrinfo, and the first
// IPv4 result is used. The pair holds an error code (from getaddrinfo, not errno) and the address
// in host order, which is 0 on failure.
std::pair<int, std::uint32_t> TdsSocket::Resolve(std::string_view host) {
    const std::string text(host);
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) == 1) {
        return {0, ntohl(addr.s_addr)};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        return {rc != 0 ? rc : EAI_NONAME, 0};
    }
    const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const std::uint32_t address = ntohl(sa->sin_addr.s_addr);
    ::freeaddrinfo(result);
    return {0, address};
}

// Emits the address bytes from the highest to the lowest, so the first dotted number is the top
// byte of the host-order value.
std::string TdsSocket::AddressToString(std::uint32_t address) {
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
           "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace lm
