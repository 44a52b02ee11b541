// Named threads: a base that names its operating-system thread, a worker that runs a handler
// each time it is signalled, and a periodic timer whose period restarts on every change.
// None of them guards the data its handler touches: the handler takes its own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lm {

// Names the calling thread for debuggers and diagnostics (the kernel keeps 15 bytes; longer
// names are cut at a UTF-8 character boundary).
void SetCurrentThreadName(std::string_view name);

// A thread that runs Execute once it is started, under its name. Derived classes that start
// the thread must stop and Join it in their own destructor (Execute belongs to them).
class TBaseThread {
public:
    explicit TBaseThread(std::string name);
    virtual ~TBaseThread();
    TBaseThread(const TBaseThread&) = delete;
    TBaseThread& operator=(const TBaseThread&) = delete;

    // Starts the thread; later calls do nothing.
    void Start();
    bool IsStarted() const { return m_thread.joinable(); }
    const std::string& Name() const { return m_name; }

protected:
    virtual void Execute() = 0;
    // Waits for the thread to end; does nothing when called from the thread itself (also
    // while another thread is waiting for it).
    void Join();

private:
    const std::string m_name;
    std::mutex m_startLock;
    std::thread m_thread;
    // Set by the thread itself first thing, so that it recognises itself without the lock.
    std::atomic<std::thread::id> m_threadId{};
};

// Runs the handler once each time it is signalled (an auto-reset event: signals that arrive
// while the handler runs collapse into one further run). Handler exceptions are swallowed.
class TSignalThread : public TBaseThread {
public:
    using THandler = std::function<void(TSignalThread&)>;

    // Starts the thread at once unless `startNow` is false; a class that overrides Started or
    // Finished passes false and calls Start at the end of its own constructor (and Stop in
    // its destructor).
    explicit TSignalThread(std::string name, THandler handler = {}, bool startNow = true);
    // Calls Stop.
    ~TSignalThread() override;

    void SetHandler(THandler handler);
    // Wakes the thread unless it is stopping.
    void Signal();
    // Marks the thread stopping, wakes it and waits for it to end. Nothing if already stopping.
    void Stop();
    bool IsStopping() const;
    // True while the handler runs.
    bool IsBusy() const;

protected:
    // Run once on the thread before the first wait and after the last run.
    virtual void Started() {}
    virtual void Finished() {}

private:
    void Execute() final;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    THandler m_handler;       // guarded by m_lock
    bool m_signaled = false;  // guarded by m_lock
    bool m_stopping = false;  // guarded by m_lock
    bool m_busy = false;      // guarded by m_lock
};

// Calls the handler every interval milliseconds on its own thread. Created suspended: the owner
// sets the handler and calls Start. Every SetInterval or StopTimer restarts the period.
// Handler exceptions are swallowed.
class TTimerThread : public TBaseThread {
public:
    using THandler = std::function<void()>;

    explicit TTimerThread(std::string name = "TimerThread");
    // Calls Terminate.
    ~TTimerThread() override;

    void SetHandler(THandler handler);
    // Interval := max(ms, 0) (0 = stopped); with fireNow the handler runs once at once.
    // Wakes the thread, which starts a new period.
    void SetInterval(std::int64_t ms, bool fireNow = false);
    // Interval := 0 and wake: no more calls until the next SetInterval.
    void StopTimer();
    std::int64_t Interval() const;
    // Ends the thread and waits for it. Idempotent.
    void Terminate();

private:
    void Execute() final;
    void CallHandler();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    THandler m_handler;           // guarded by m_lock
    std::int64_t m_interval = 0;  // guarded by m_lock
    bool m_fireNow = false;       // guarded by m_lock
    bool m_woken = false;         // guarded by m_lock
    bool m_terminated = false;    // guarded by m_lock
};

}  // namespace lm
