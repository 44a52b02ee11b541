/*
 * Tests two worker threads: a signal-driven thread that runs its handler once for any signals that
 * arrived since it last began a run, and a timer thread that calls its handler after each
 * interval. The tests poll with WaitFor instead of relying on fixed sleeps. They check that
 * handler exceptions leave the threads running, that Stop and Terminate may be called twice, and
 * that a timer handler can terminate its own timer while its owner terminates it from another
 * thread.
 */
#include "foundation/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls until pred holds or the limit passes; returns pred's last value.
template <class Pred>
bool WaitFor(Pred pred, milliseconds limit = milliseconds(3000)) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        // Checks once more after the deadline, so a condition that comes true right at the limit
        // still counts.
        if (Clock::now() > end) return pred();
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

TEST(SignalThreadTest, SignalsDuringARunCollapseIntoOneMoreRun) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    TSignalThread thread("SignalTest", [&](TSignalThread&) {
        ++runs;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
    });
    thread.Signal();
    // The handler stays busy until release is set, so the next three signals all arrive during the
    // first run.
    ASSERT_TRUE(WaitFor([&] { return thread.IsBusy(); }));
    thread.Signal();
    thread.Signal();
    thread.Signal();
    release = true;
    ASSERT_TRUE(WaitFor([&] { return runs == 2 && !thread.IsBusy(); }));
    std::this_thread::sleep_for(milliseconds(50));
    // The three signals gave exactly one more run, and 50 ms later there is still no third.
    EXPECT_EQ(runs, 2);
}

class CountingThread final : public TSignalThread {
public:
    explicit CountingThread(std::string name) : TSignalThread(std::move(name), {}, false) {
        // Starting in this constructor and stopping in the destructor means the thread runs only
        // while the CountingThread overrides of Started and Finished exist.
        Start();
    }
    ~CountingThread() override { Stop(); }
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

protected:
    void Started() override { ++started; }
    void Finished() override { ++finished; }
};

TEST(SignalThreadTest, SurvivesHandlerExceptionsStopsOnceAndNamesItsThread) {
    std::atomic<int> runs{0};
    std::string name;
    CountingThread thread("MonitorAgentSenderThread");
    thread.SetHandler([&](TSignalThread&) {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
        // The first run throws; the second Signal still produces a run, which shows the thread
        // survived the exception.
        if (++runs == 1) throw std::runtime_error("first run fails");
    });
    thread.Signal();
    ASSERT_TRUE(WaitFor([&] { return runs == 1 && !thread.IsBusy(); }));
    thread.Signal();
    ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
    EXPECT_EQ(name, "MonitorAgentSen");  // the kernel keeps 15 bytes

    thread.Stop();
    thread.Stop();
    thread.Signal();  // ignored once stopping
    EXPECT_TRUE(thread.IsStopping());
    // A second Stop and a late Signal add no start, finish or run.
    EXPECT_EQ(thread.started, 1);
    EXPECT_EQ(thread.finished, 1);
    EXPECT_EQ(runs, 2);
}

TEST(TimerThreadTest, SetIntervalRestartsThePeriod) {
    std::vector<Clock::duration> fired;
    std::mutex lock;
    const auto start = Clock::now();
    TTimerThread timer;
    timer.SetHandler([&] {
        std::lock_guard guard(lock);
        fired.push_back(Clock::now() - start);
    });
    timer.Start();
    timer.SetInterval(200);
    std::this_thread::sleep_for(milliseconds(120));
    // Setting the interval again at about 120 ms restarts the countdown, so the first call lands
    // near 320 ms; the 315 ms bound leaves a little slack.
    timer.SetInterval(200);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(lock);
        return !fired.empty();
    }));
    timer.Terminate();
    // Without the restart the first call would come at about 200 ms.
    EXPECT_GE(fired.front(), milliseconds(315));
    EXPECT_LT(fired.front(), milliseconds(2000));
}

TEST(TimerThreadTest, FireNowStopTimerAndFailingHandlers) {
    std::atomic<int> calls{0};
    TTimerThread timer("TickTest");
    timer.SetHandler([&] {
        ++calls;
        throw std::runtime_error("every tick fails");
    });
    timer.Start();

    timer.SetInterval(0, true);  // one call at once, then stopped
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(calls, 1);

    timer.SetInterval(10);
    ASSERT_TRUE(WaitFor([&] { return calls >= 4; }));
    timer.StopTimer();
    // StopTimer sets the interval to 0.
    EXPECT_EQ(timer.Interval(), 0);
    std::this_thread::sleep_for(milliseconds(20));  // a call already under way may finish
    const int stoppedAt = calls;
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_EQ(calls, stoppedAt);

    // A negative interval is stored as 0.
    timer.SetInterval(-5);
    EXPECT_EQ(timer.Interval(), 0);
    timer.Terminate();
    timer.Terminate();
}

TEST(TimerThreadTest, HandlerMayTerminateItsOwnTimerWhileTheOwnerTerminatesIt) {
    auto timer = std::make_unique<TTimerThread>("SelfStop");
    std::atomic<bool> inHandler{false};
    std::atomic<bool> done{false};
    timer->SetHandler([&] {
        inHandler = true;
        // The handler waits long enough for the owner thread's Terminate to be already waiting,
        // then terminates the timer from inside its own call.
        std::this_thread::sleep_for(milliseconds(100));  // the owner is waiting for us by now
        timer->Terminate();
    });
    timer->Start();
    timer->SetInterval(0, true);
    ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }));
    std::thread owner([&] {
        timer->Terminate();
        done = true;
    });
    const bool inTime = WaitFor([&] { return done.load(); }, milliseconds(5000));
    EXPECT_TRUE(inTime) << "the timer thread and its owner wait for each other";
    if (inTime) {
        owner.join();
    } else {
        // Both threads are stuck for good: leave them, so that the remaining tests can run.
        owner.detach();
        (void)timer.release();
    }
}

}  // namespace
}  // namespace lm
