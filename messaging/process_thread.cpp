/*
 * Handles packets one at a time on its own thread. Every flag and the queue sit under m_lock, and
 * m_changed is notified on each change. Enqueue clears m_streamDone for a packet with a trailing
 * stream, and Execute sets it again once that packet has been handled, which releases
 * WaitStreamDone. Drain and Idle watch the queue together with m_handling, and Stop sets
 * m_stopping, joins the thread, and then frees whatever is left in the queue.
 */
#include "messaging/process_thread.h"

#include <chrono>

#include "messaging/xml_packet.h"

namespace lm {

TProcessThread::TProcessThread(THandler handle)
    : TBaseThread("ProcessThread"), m_handle(std::move(handle)) {
    // The thread starts inside the constructor, after m_handle has been set in the initializer
    // list.
    Start();
}

TProcessThread::~TProcessThread() {
    Stop();
}

void TProcessThread::Enqueue(std::unique_ptr<TXMLPacket> packet) {
    {
        std::lock_guard guard(m_lock);
        if (m_stopping) {
            return;
        }
        if (packet->HasTrailingStream()) {
            // Cleared under the same lock as the push, so a WaitStreamDone that follows cannot see
            // the done flag left by an earlier stream.
            m_streamDone = false;
        }
        m_queue.push_back(std::move(packet));
    }
    m_changed.notify_all();
}

void TProcessThread::WaitStreamDone(const std::function<bool()>& abandon) {
    constexpr std::chrono::milliseconds kAbandonCheck(50);
    std::unique_lock guard(m_lock);
    while (
        !m_changed.wait_for(guard, kAbandonCheck, [this] { return m_streamDone || m_stopping; })) {
        if (abandon()) {
            return;
        }
    }
}

bool TProcessThread::Drain(std::int64_t timeoutMs) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_queue.empty() && !m_handling; });
}

void TProcessThread::ClearQueue() {
    // The packets are destroyed when queued goes out of scope, after the lock has been released.
    std::deque<std::unique_ptr<TXMLPacket>> queued;
    {
        std::lock_guard guard(m_lock);
        queued.swap(m_queue);
    }
}

void TProcessThread::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Joined before ClearQueue, so Execute no longer touches the queue.
    Join();
    ClearQueue();
}

bool TProcessThread::IsStopping() const {
    std::lock_guard guard(m_lock);
    return m_stopping;
}

bool TProcessThread::Idle() const {
    std::lock_guard guard(m_lock);
    return m_queue.empty() && !m_handling;
}

void TProcessThread::Execute() {
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping) {
            break;
        }
        std::unique_ptr<TXMLPacket> packet = std::move(m_queue.front());
        m_queue.pop_front();
        m_handling = true;
        // Unlocked while the handler runs, so Enqueue, Idle and the other calls do not block on
        // it.
        guard.unlock();
        try {
            m_handle(*packet);
        } catch (...) {
        }
        const bool withStream = packet->HasTrailingStream();
        // Freed before m_handling is cleared, so Drain and Idle report idle only once the packet
        // is gone.
        packet.reset();
        guard.lock();
        m_handling = false;
        if (withStream) {
            m_streamDone = true;
        }
        m_changed.notify_all();
    }
    // Wake a reader that may still wait for a stream.
    m_streamDone = true;
    m_changed.notify_all();
}

}  // namespace lm
