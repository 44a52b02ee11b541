// TdsSocket: one blocking IPv4 TCP socket and its bookkeeping (last error, both ends,
// connected flag). Low-level: it reports errors through LastError() and its results and never
// logs. Error codes are errno values; a peer that closed the connection is ECONNRESET.
//
// Thread safety: one thread may receive while another sends (the send lock of the connection
// serialises senders). Close may be called from any thread: it shuts both directions down,
// which wakes a thread blocked in WaitReadable, Receive or Send. The descriptor number itself
// stays reserved until the object is destroyed or reopened, so that a thread still using it
// can never reach a newer socket that reused the number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sockaddr_in;

namespace lm {

class TStream;
class TMemoryStream;

class TdsSocket final {
public:
    // Called by SendStream after each chunk read from the stream.
    using TProgressHandler = std::function<void(TStream& stream, std::size_t bytes)>;

    static constexpr int kDefaultBufferSize = 65536;

    TdsSocket() = default;
    ~TdsSocket();
    TdsSocket(const TdsSocket&) = delete;
    TdsSocket& operator=(const TdsSocket&) = delete;

    // Closes any previous handle, clears the error, creates an IPv4 TCP socket; TCP_NODELAY
    // when NoDelay(); buffers of 64 KiB when BufferSize() > 8192, else the kernel's own,
    // which it grows with the traffic.
    bool Open();
    // Binds to LocalAddress()/LocalPort() (0 = all interfaces / any port; SO_REUSEADDR so a
    // restarted server can bind at once), then reads back the actual address and port.
    bool Bind();
    bool Listen();  // backlog SOMAXCONN (the system's maximum)
    // Blocking connect to a host-order IPv4 address; true sets the connected flag. With a
    // non-negative timeoutMs the attempt gives up after that long with the error ETIMEDOUT.
    bool Connect(std::uint32_t address, std::uint16_t port, std::int64_t timeoutMs = -1);
    // Blocking accept; nullptr on failure (error recorded).
    std::unique_ptr<TdsSocket> Accept();

    // One recv: > 0 bytes read; -1 error (recorded); 0 peer closed (error ECONNRESET, closed).
    std::int64_t Receive(void* buffer, std::size_t size);
    // One Receive of up to 65536 bytes appended at the end of the stream.
    std::int64_t ReceiveInto(TMemoryStream& stream);
    // One send call (no SIGPIPE): > 0 bytes sent; -1 error; 0 sets ECONNRESET and closes.
    std::int64_t Send(const void* buffer, std::size_t length);
    // Sends every byte (repeating Send); false when an error was recorded.
    bool SendAll(const void* buffer, std::size_t length);
    // Sends the stream from its position to its end in chunks of BufferSize() (64 KiB when
    // that is 8192 or less).
    bool SendStream(TStream& stream);
    // One sendfile call: up to `length` bytes of the file `fd` from `offset` (advanced), without
    // passing through this process. > 0 bytes sent; 0 at the file's end; -1 error (recorded);
    // -2 when the file cannot be sent this way (nothing sent, no error recorded).
    std::int64_t SendFile(int fd, std::int64_t& offset, std::size_t length);
    // 0 time-out, 1 readable, 2 error. Negative seconds and microseconds: no limit.
    int WaitReadable(int seconds, int microseconds);
    // Shuts both directions down; the connected flag is cleared. Idempotent.
    void Close();
    // Forgets the recorded error (a listening socket after an accept that failed for want of
    // descriptors or memory is still usable).
    void ClearError() { m_lastError = 0; }
    // A send that moves no byte for this long fails with EAGAIN (recorded) and closes the
    // socket; 0 waits forever.
    bool SetSendTimeout(std::int64_t ms);
    // The tick (TickCount) at which the send call in progress began, 0 when none is: a send
    // that has moved no byte for long shows a stalled peer.
    std::int64_t SendingSince() const { return m_sendingSince.load(); }

    // Connected flag set and no error recorded.
    bool IsConnected() const { return m_connected.load() && m_lastError.load() == 0; }
    int LastError() const { return m_lastError.load(); }
    int Handle() const { return m_fd; }

    void SetNoDelay(bool on) { m_noDelay = on; }
    bool NoDelay() const { return m_noDelay; }
    void SetBufferSize(int size) { m_bufferSize = size; }
    int BufferSize() const { return m_bufferSize; }
    void SetProgressHandler(TProgressHandler handler) { m_progress = std::move(handler); }
    void SetLocal(std::uint32_t address, std::uint16_t port) {
        m_localAddress = address;
        m_localPort = port;
    }
    std::uint32_t LocalAddress() const { return m_localAddress; }
    std::uint16_t LocalPort() const { return m_localPort; }
    std::uint32_t RemoteAddress() const { return m_remoteAddress; }
    std::uint16_t RemotePort() const { return m_remotePort; }

    // A dotted IPv4 address directly, else the first IPv4 address of a look-up.
    // {0, host-order address} on success, {error code, 0} on failure.
    static std::pair<int, std::uint32_t> Resolve(std::string_view host);
    // Dotted decimal notation of a host-order address.
    static std::string AddressToString(std::uint32_t address);

private:
    void ApplyOptions();
    void ReleaseHandle();
    void ReadEnds();
    // Connects without blocking for longer than timeoutMs: 0 or the errno of the failure.
    int ConnectWithin(const sockaddr_in& sa, std::int64_t timeoutMs);

    int m_fd = -1;
    std::atomic<int> m_lastError{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_shutDown{false};
    std::atomic<std::int64_t> m_sendingSince{0};
    bool m_noDelay = true;
    int m_bufferSize = kDefaultBufferSize;
    TProgressHandler m_progress;
    std::uint32_t m_localAddress = 0;
    std::uint16_t m_localPort = 0;
    std::uint32_t m_remoteAddress = 0;
    std::uint16_t m_remotePort = 0;
};

}  // namespace lm
