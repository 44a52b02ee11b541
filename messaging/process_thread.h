// TProcessThread: the per-connection thread that handles received packets one after another,
// in arrival order. The reader thread enqueues each packet; for a packet followed by a
// trailing stream it then waits for the stream-done signal, so that the handler (or the
// drain after it) has taken every stream byte before the reader parses the next frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/threads.h"

namespace lm {

class TXMLPacket;

class TProcessThread final : public TBaseThread {
public:
    // Runs `handle` on this thread for each packet; started at once.
    using THandler = std::function<void(TXMLPacket& packet)>;

    explicit TProcessThread(THandler handle);
    // Stop.
    ~TProcessThread() override;

    // The queue owns the packet from now on. Ignored once stopping.
    void Enqueue(std::unique_ptr<TXMLPacket> packet);
    // Waits until the last packet that announced a trailing stream has been handled, the
    // thread stops, or `abandon` (checked at least every 50 ms, under the queue lock) holds,
    // e.g. because the connection has closed and a handler may be waiting for the caller.
    void WaitStreamDone(const std::function<bool()>& abandon);
    // Waits at most timeoutMs for the queue to be handled; true when it was.
    bool Drain(std::int64_t timeoutMs);
    // Frees the queued packets.
    void ClearQueue();
    // Ends the thread after the packet being handled and waits for it.
    void Stop();
    bool IsStopping() const;
    // True when no packet is queued or being handled. Only the thread that enqueues can rely
    // on it staying true until its next Enqueue.
    bool Idle() const;

private:
    void Execute() override;

    const THandler m_handle;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<TXMLPacket>> m_queue;  // guarded by m_lock
    bool m_handling = false;                          // guarded by m_lock
    bool m_streamDone = false;                        // guarded by m_lock
    bool m_stopping = false;                          // guarded by m_lock
};

}  // namespace lm
