/*
 * Runs the sender thread of each connection and the TPClient members behind its outgoing queue and
 * login state. Queue appends under m_queueLock and wakes the TTXThread. The thread waits for a
 * wake-up or kWaitMs, then takes packets one at a time through TakeQueued and sends each. A failed
 * send leaves the remaining packets queued for the next round. The frame limit follows the login:
 * ReaderStarted records the connection's limit and caps it at kLoginFrameBytes, SetUser restores
 * it, and ClearLogin caps it again.
 */
#include "server/p_client.h"

#include <algorithm>
#include <chrono>

namespace lm {

TTXThread::TTXThread(TPClient& connection) : TBaseThread("TXThread"), m_connection(connection) {
    Start();
}

TTXThread::~TTXThread() {
    Stop();
}

void TTXThread::Wake() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_woken = true;
    m_wake.notify_one();
}

void TTXThread::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_wake.notify_one();
    }
    // Join runs outside the lock, because Execute must take m_lock to see m_stopping.
    Join();
}

void TTXThread::Execute() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                            [this] { return m_woken || m_stopping; });
            // Cleared under the lock before draining: a Wake during the drain sets it again, so
            // the next wait returns at once and its packet is not left waiting the full kWaitMs.
            m_woken = false;
            if (m_stopping) return;
        }
        while (auto packet = m_connection.TakeQueued()) {
            if (!m_connection.SendPacket(std::move(packet))) break;
            // Checked between sends, so Stop waits for at most the send in progress, not the whole
            // queue.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping) return;
        }
    }
}

TPClient::TPClient() : m_sender(std::make_unique<TTXThread>(*this)) {
    SetIdleTimeout(kIdleTimeoutMs);
}

TPClient::~TPClient() {
    // The reader and processing threads may still call our overrides: end them first.
    Shutdown();
    m_sender->Stop();
}

void TPClient::ReaderStarted() {
    TXMLClient::ReaderStarted();
    m_loggedInFrameBytes = MaxFrameBytes();
    SetMaxFrameBytes(std::min(kLoginFrameBytes, m_loggedInFrameBytes));
    if (m_greeting) m_greeting(*this);
}

void TPClient::Queue(std::unique_ptr<TXMLPacket> packet) {
    if (!packet) return;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(std::move(packet));
    }
    m_sender->Wake();
}

std::unique_ptr<TXMLPacket> TPClient::TakeQueued() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queue.empty()) return nullptr;
    auto packet = std::move(m_queue.front());
    m_queue.pop_front();
    return packet;
}

void TPClient::SetUser(std::int64_t id, std::string name, const TGUID& guid) {
    m_userId = id;
    m_userName = std::move(name);
    m_userGUID = guid;
    // Zero means the reader has not started, so the limit was never lowered and is left alone.
    if (m_loggedInFrameBytes > 0) SetMaxFrameBytes(m_loggedInFrameBytes);
}

void TPClient::ClearLogin() {
    m_userId = 0;
    m_userName.clear();
    m_userGUID = TGUID{};
    m_peerServerGUID = TGUID{};
    m_rights = TRightsFlags{};
    if (m_loggedInFrameBytes > 0)
        SetMaxFrameBytes(std::min(kLoginFrameBytes, m_loggedInFrameBytes));
}

}  // namespace lm
