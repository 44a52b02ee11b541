/*
 * Hands blocks from the caller to a worker thread one at a time through fields guarded by one
 * mutex and condition variable. Submit waits for m_pending to clear and then fills it, Run writes
 * the block and clears it, and Finish waits for the same clearing. Only the first failure is kept.
 * The destructor sets m_stopping, yet a block already handed over is still written.
 */
#include "foundation/background_writer.h"

#include <cerrno>

namespace lm {

TBackgroundWriter::TBackgroundWriter(TStream& target)
    : m_target(target), m_thread([this] { Run(); }) {}

TBackgroundWriter::~TBackgroundWriter() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

bool TBackgroundWriter::Submit(const void* data, std::size_t count) {
    std::unique_lock guard(m_lock);
    // Blocks while the worker still holds the previous block, so at most one block is ever in
    // hand.
    m_changed.wait(guard, [this] { return !m_pending; });
    if (m_failed) return false;
    m_data = data;
    m_count = count;
    m_pending = true;
    guard.unlock();
    m_changed.notify_all();
    return true;
}

int TBackgroundWriter::Error() {
    std::lock_guard guard(m_lock);
    return m_error;
}

bool TBackgroundWriter::Finish() {
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [this] { return !m_pending; });
    return !m_failed;
}

void TBackgroundWriter::Run() {
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_pending || m_stopping; });
        // Returns only when nothing is pending, so a stop request never drops a block that was
        // already taken.
        if (!m_pending) return;
        const void* data = m_data;
        const std::size_t count = m_count;
        // The write runs without the lock, so Error can still take the lock while it runs.
        guard.unlock();
        // errno is cleared first so that a short write which sets none is reported as EIO below.
        errno = 0;
        const bool whole = m_target.Write(data, count) == count;
        const int error = errno;
        guard.lock();
        if (!whole && !m_failed) m_error = error != 0 ? error : EIO;
        m_failed = m_failed || !whole;
        m_pending = false;
        m_changed.notify_all();
    }
}

}  // namespace lm
