/*
 * Implements the named threads. TBaseThread owns a std::thread that records its own id, names
 * itself and runs Execute. TSignalThread and TTimerThread each loop in Execute on one mutex and
 * condition variable, waking on flags that their public methods set under the lock before
 * notifying. Handlers are copied under the lock and called with it released, so a handler may call
 * Signal or SetInterval on its own thread without deadlock.
 */
#include "foundation/threads.h"

#include <pthread.h>

#include <chrono>

namespace lm {

void SetCurrentThreadName(std::string_view name) {
    // E.g. a 20-byte name is cut to 15. If byte 15 is a continuation byte, the cut moves back to
    // the lead byte of that character, so the name stays valid UTF-8.
    constexpr size_t kMaxBytes = 15;
    if (name.size() > kMaxBytes) {
        size_t cut = kMaxBytes;
        // Do not split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    // Copied because pthread_setname_np needs a NUL-terminated string, and the view need not end
    // in one.
    const std::string text(name);
    ::pthread_setname_np(::pthread_self(), text.c_str());
}

// TBaseThread

TBaseThread::TBaseThread(std::string name) : m_name(std::move(name)) {}

TBaseThread::~TBaseThread() {
    // Joining here ensures the std::thread is not destroyed while joinable, which would call
    // std::terminate.
    Join();
}

void TBaseThread::Start() {
    std::lock_guard lock(m_startLock);
    // The lock together with the joinable test keeps concurrent callers from launching two
    // threads.
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] {
        // Stored first, so that Join called from Execute or from a handler sees its own id and
        // returns.
        m_threadId = std::this_thread::get_id();
        SetCurrentThreadName(m_name);
        Execute();
    });
}

void TBaseThread::Join() {
    // Checked before the lock: the owner may hold it while it joins this very thread.
    if (m_threadId.load() == std::this_thread::get_id()) return;
    std::lock_guard lock(m_startLock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// TSignalThread

TSignalThread::TSignalThread(std::string name, THandler handler, bool startNow)
    : TBaseThread(std::move(name)), m_handler(std::move(handler)) {
    if (startNow) Start();
}

TSignalThread::~TSignalThread() {
    Stop();
    Join();
}

void TSignalThread::SetHandler(THandler handler) {
    std::lock_guard lock(m_lock);
    m_handler = std::move(handler);
}

void TSignalThread::Signal() {
    {
        std::lock_guard lock(m_lock);
        // The flag is set under the lock before notifying, so a signal given while the handler
        // runs is seen by the next wait predicate and not lost.
        if (m_stopping) return;
        m_signaled = true;
    }
    m_wake.notify_one();
}

void TSignalThread::Stop() {
    {
        std::lock_guard lock(m_lock);
        // Only the first caller notifies and joins; a second caller returns at once, even while
        // the first is still waiting.
        if (m_stopping) return;
        m_stopping = true;
    }
    m_wake.notify_one();
    Join();
}

bool TSignalThread::IsStopping() const {
    std::lock_guard lock(m_lock);
    return m_stopping;
}

bool TSignalThread::IsBusy() const {
    std::lock_guard lock(m_lock);
    return m_busy;
}

void TSignalThread::Execute() {
    Started();
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        // The predicate guards against spurious wake-ups and against a signal given before the
        // wait began.
        m_wake.wait(lock, [this] { return m_signaled || m_stopping; });
        m_signaled = false;
        // A signal that arrives with no handler is consumed and dropped.
        if (m_stopping || !m_handler) continue;
        // A copy is called so that SetHandler can replace m_handler while the old handler runs;
        // m_busy brackets the unlocked call.
        THandler handler = m_handler;
        m_busy = true;
        lock.unlock();
        try {
            handler(*this);
        } catch (...) {
            // A failing run must not end the thread.
        }
        lock.lock();
        m_busy = false;
    }
    // Unlocked before Finished, so an override can call IsBusy or IsStopping, which lock the
    // non-recursive m_lock.
    lock.unlock();
    Finished();
}

// TTimerThread

TTimerThread::TTimerThread(std::string name) : TBaseThread(std::move(name)) {}

TTimerThread::~TTimerThread() {
    Terminate();
}

void TTimerThread::SetHandler(THandler handler) {
    std::lock_guard lock(m_lock);
    m_handler = std::move(handler);
}

void TTimerThread::SetInterval(std::int64_t ms, bool fireNow) {
    {
        std::lock_guard lock(m_lock);
        // Negative intervals become 0, which parks the thread. fireNow is only set here and never
        // cleared here, so a pending fire-now survives a later call without it.
        m_interval = ms > 0 ? ms : 0;
        if (fireNow) m_fireNow = true;
        m_woken = true;
    }
    m_wake.notify_one();
}

void TTimerThread::StopTimer() {
    SetInterval(0, false);
}

std::int64_t TTimerThread::Interval() const {
    std::lock_guard lock(m_lock);
    return m_interval;
}

void TTimerThread::Terminate() {
    {
        std::lock_guard lock(m_lock);
        // Calling twice is harmless: the flag stays set, and Join does nothing once the thread has
        // been joined.
        m_terminated = true;
    }
    m_wake.notify_one();
    Join();
}

void TTimerThread::CallHandler() {
    THandler handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_handler;
    }
    if (!handler) return;
    try {
        handler();
    } catch (...) {
        // A failing tick must not end the timer.
    }
}

void TTimerThread::Execute() {
    std::unique_lock lock(m_lock);
    while (!m_terminated) {
        if (m_fireNow) {
            // Cleared before the call so that a fire-now asked for during the call is kept.
            m_fireNow = false;
            lock.unlock();
            CallHandler();
            lock.lock();
            continue;
        }
        const auto woken = [this] { return m_woken || m_terminated; };
        // With no interval the thread waits with no timeout until SetInterval, StopTimer or
        // Terminate wakes it.
        if (m_interval <= 0) {
            m_wake.wait(lock, woken);
            m_woken = false;
            continue;
        }
        // wait_for returns true when woken and false on timeout. E.g. with interval 1000, a
        // SetInterval at 600 ms returns true, and the loop starts a full new 1000 ms period with
        // no call made.
        const bool wakeUp = m_wake.wait_for(lock, std::chrono::milliseconds(m_interval), woken);
        m_woken = false;
        if (wakeUp) continue;  // a wake-up restarts the period
        lock.unlock();
        CallHandler();
        lock.lock();
    }
}

}  // namespace lm
