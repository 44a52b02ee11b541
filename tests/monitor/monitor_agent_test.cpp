// The agent against a real lmMonitor process on loopback.
#include "monitor/monitor_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "foundation/utils.h"
#include "messaging/ds_socket.h"
#include "messaging/log_capture.h"
#include "monitor_process.h"

namespace lm {
namespace {

using test::TMonitorProcess;
using test::WaitUntil;

class MonitorAgentTest : public ::testing::Test {
protected:
    // Gives each test an empty settings folder. setenv with overwrite 1 replaces any LM_CONFIG_DIR
    // already set, and the monitors the test spawns inherit it.
    void SetUp() override {
        // No settings file of the machine may interfere (the child inherits the folder).
        char pattern[] = "/tmp/lm_monitor_conf_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_configDir = pattern;
        ::setenv("LM_CONFIG_DIR", m_configDir.c_str(), 1);
    }
    // Removal errors go into ec instead of being thrown, so a failed cleanup cannot fail the test.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_configDir, ec);
    }

    // An agent for the monitor on port, reconnecting quickly.
    static std::unique_ptr<TMonitorAgent> NewAgent(std::uint16_t port,
                                                   std::int64_t heartbeatMs = 60000) {
        // Options are passed as "NAME:value" strings. The default heartbeat of 60000 keeps
        // heartbeat lines out of what most tests count; some tests ask for 200.
        auto agent = std::make_unique<TMonitorAgent>(
            std::vector<std::string>{"MONITORPORT:" + std::to_string(port),
                                     "MONITORHEARTBEAT:" + std::to_string(heartbeatMs)});
        agent->SetReconnectDelay(200);
        return agent;
    }

    // The printed lines of one status or alert name: {label, value}.
    static std::vector<std::pair<std::string, std::string>> LinesOf(const TMonitorProcess& monitor,
                                                                    const std::string& name) {
        // Lines read "label name value". For "app(12) lmAppStatus 2", first is 7 and second is 19,
        // so the name is the 11 characters in between and the pair is {"app(12)", "2"}. A line
        // with no second space gives an empty value.
        std::vector<std::pair<std::string, std::string>> found;
        for (const std::string& line : monitor.Lines()) {
            const auto first = line.find(' ');
            if (first == std::string::npos) {
                continue;
            }
            const auto second = line.find(' ', first + 1);
            if (line.substr(first + 1, second - first - 1) == name) {
                found.emplace_back(line.substr(0, first),
                                   second == std::string::npos ? "" : line.substr(second + 1));
            }
        }
        return found;
    }

    // Polls until at least count lines of that name have been printed.
    static bool WaitForName(const TMonitorProcess& monitor, const std::string& name,
                            std::size_t count = 1) {
        return WaitUntil([&] { return LinesOf(monitor, name).size() >= count; });
    }

    // Collects the second field of every complete line in printed order, which the tests use to
    // check send order.
    static std::vector<std::string> StatusNamesInOrder(const TMonitorProcess& monitor) {
        std::vector<std::string> names;
        for (const std::string& line : monitor.Lines()) {
            const auto first = line.find(' ');
            names.push_back(line.substr(first + 1, line.find(' ', first + 1) - first - 1));
        }
        return names;
    }

    std::string m_configDir;
};

TEST_F(MonitorAgentTest, RegisterReportsIdentityStatusAndHeartbeatButNoUnchangedValue) {
    test::TLogCapture log;
    // Port 0 lets the monitor pick a free port, which is read back from its first output line.
    TMonitorProcess monitor(0);
    ASSERT_NE(monitor.Port(), 0) << monitor.Errors();
    auto agent = NewAgent(monitor.Port(), 200);
    agent->Register("Lumora Project Server");

    // Each name must appear exactly once and in this order, ending with lmAppStatusEvent, so
    // waiting for that name means all of them have arrived.
    const std::pair<std::string, std::string> identity[] = {
        {"lmAppName", "Lumora Project Server"},
        {"lmAppVersion", VersionText("v")},
        {"lmAppFilename", ModuleFileName()},
        {"lmAppProcessId", std::to_string(::getpid())},
        {"lmAppSupplier", "Norvik Labs"},
        {"lmAppStatus", "1"},
        {"lmAppStatusEvent", "-"},
    };
    ASSERT_TRUE(WaitForName(monitor, "lmAppStatusEvent")) << monitor.Output();
    ASSERT_TRUE(log.WaitFor("Connected to Monitor Service"));
    ASSERT_TRUE(log.WaitFor("Connection with Monitor Service validated"));
    EXPECT_TRUE(agent->IsValidated());
    std::vector<std::string> order;
    for (const auto& [name, value] : identity) {
        const auto lines = LinesOf(monitor, name);
        ASSERT_EQ(lines.size(), 1u) << name << "\n" << monitor.Output();
        EXPECT_EQ(lines[0].second, value) << name;
    }
    const auto names = StatusNamesInOrder(monitor);
    // Checks that each name is printed after the one before it in the array.
    for (std::size_t i = 1; i < std::size(identity); ++i) {
        const auto before = std::find(names.begin(), names.end(), identity[i - 1].first);
        EXPECT_LT(before, std::find(names.begin(), names.end(), identity[i].first))
            << identity[i].first << " before " << identity[i - 1].first;
    }

    // After the login every line carries the application label.
    agent->SetAppStatus(2);
    // Before a login the label is "-", as the protocol mismatch test shows. Once validated, the
    // label is the module file name followed by the process id in parentheses.
    ASSERT_TRUE(monitor.WaitForLine(agent->ApplicationLabel() + " lmAppStatus 2"))
        << monitor.Output();
    EXPECT_EQ(agent->ApplicationLabel(), ModuleFileName() + "(" + std::to_string(::getpid()) + ")");

    // Unchanged values are not sent again; the marker alert shows the queue has been sent.
    agent->SetStatus("lmAppStatus", "2");
    agent->SetStatus("lmAppSupplier", "Norvik Labs");
    agent->Alert("testMarker");
    ASSERT_TRUE(WaitForName(monitor, "testMarker"));
    EXPECT_EQ(LinesOf(monitor, "lmAppStatus").size(), 2u) << monitor.Output();
    EXPECT_EQ(LinesOf(monitor, "lmAppSupplier").size(), 1u) << monitor.Output();

    // Heartbeats come at the configured interval (200 ms, far below the default 5000 ms),
    // in hundredths of a second since the agent was created.
    ASSERT_TRUE(WaitForName(monitor, "lmAppHeartbeat", 3)) << monitor.Output();
    const auto beats = LinesOf(monitor, "lmAppHeartbeat");
    // The values are hundredths of a second, so a 200 ms interval gives about 20 between beats;
    // the bound of 250 leaves room for scheduling delays.
    const long first = std::stol(beats[1].second);
    const long second = std::stol(beats[2].second);
    EXPECT_GT(second, first);
    EXPECT_LT(second - first, 250);
}

TEST_F(MonitorAgentTest, AllStatusesAreResentInTableOrderAfterTheMonitorRestarts) {
    test::TLogCapture log;
    auto first = std::make_unique<TMonitorProcess>(0);
    const std::uint16_t port = first->Port();
    ASSERT_NE(port, 0) << first->Errors();
    auto agent = NewAgent(port);
    agent->Register("Project Server Manager");
    ASSERT_TRUE(log.WaitFor("Connection with Monitor Service validated"));
    agent->SetAppStatus(2);
    ASSERT_TRUE(first->WaitForLine(agent->ApplicationLabel() + " lmAppStatus 2"))
        << first->Output();

    // The first monitor must exit with status 0 on SIGTERM before a second one takes the same
    // port.
    EXPECT_EQ(first->Stop(), 0) << first->Errors();
    ASSERT_TRUE(log.WaitFor("Disconnected from Monitor Service"));
    TMonitorProcess second(port);
    ASSERT_EQ(second.Port(), port) << second.Errors();

    // After reconnecting, the agent resends all six statuses in this order, which is alphabetical,
    // unlike the registration order checked in the first test. lmAppStatus keeps the 2 that was
    // set before the restart.
    const std::vector<std::string> tableOrder = {"lmAppFilename", "lmAppName",     "lmAppProcessId",
                                                 "lmAppStatus",   "lmAppSupplier", "lmAppVersion"};
    // Lines() skips the listening line, so six lines means six statuses.
    ASSERT_TRUE(WaitUntil([&] { return second.Lines().size() >= tableOrder.size(); }))
        << second.Output();
    EXPECT_EQ(StatusNamesInOrder(second), tableOrder) << second.Output();
    EXPECT_EQ(LinesOf(second, "lmAppStatus")[0].second, "2");
    EXPECT_EQ(LinesOf(second, "lmAppName")[0].second, "Project Server Manager");
}

TEST_F(MonitorAgentTest, WrongSecretFailsTheHandshake) {
    test::TLogCapture log;
    // The monitor expects a different secret, so the agent's handshake fails and the monitor
    // prints the refused login, with the agent's label, to its error output.
    TMonitorProcess monitor(0, {"--secret", "not-the-agent-secret"});
    ASSERT_NE(monitor.Port(), 0) << monitor.Errors();
    auto agent = NewAgent(monitor.Port());
    agent->Register("Lumora Project Server");

    ASSERT_TRUE(log.WaitFor("Failed to handshake with Monitor Service"));
    EXPECT_TRUE(WaitUntil([&] {
        return monitor.Errors().find("Login refused: " + agent->ApplicationLabel()) !=
               std::string::npos;
    })) << monitor.Errors();
    EXPECT_FALSE(agent->IsValidated());
}

TEST_F(MonitorAgentTest, ProtocolMismatchIsLoggedAndNoLoginIsSent) {
    test::TLogCapture log;
    // The monitor announces protocol version 2. The agent records the version the monitor
    // reported, logs the mismatch and never sends a login, yet keeps the connection open to send
    // statuses.
    TMonitorProcess monitor(0, {"--protocol-version", "2"});
    ASSERT_NE(monitor.Port(), 0) << monitor.Errors();
    auto agent = NewAgent(monitor.Port(), 200);
    agent->Register("Lumora Project Server");

    ASSERT_TRUE(
        log.WaitFor("Monitoring protocol mismatch for monitor service version: " + VersionText()));
    EXPECT_EQ(agent->MonitorVersion(), VersionText());
    // Statuses still flow over the open connection, unlabelled as nobody logged in.
    ASSERT_TRUE(WaitForName(monitor, "lmAppHeartbeat", 2)) << monitor.Output();
    const auto status = LinesOf(monitor, "lmAppStatus");
    ASSERT_EQ(status.size(), 1u) << monitor.Output();
    // The label is "-" because no login happened, and the value 1 is the status sent at
    // registration.
    EXPECT_EQ(status[0], std::make_pair(std::string("-"), std::string("1")));
    EXPECT_EQ(monitor.Errors().find("Login"), std::string::npos) << monitor.Errors();
    EXPECT_FALSE(agent->IsValidated());
}

TEST_F(MonitorAgentTest, WithoutMonitorAtMostTheNewest4096MessagesAreKept) {
    // Nothing listens on this port yet, so every connect fails and the alerts stay queued.
    const std::uint16_t port = test::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    auto agent = NewAgent(port);
    constexpr int kAlerts = 5000;
    for (int i = 0; i < kAlerts; ++i) {
        agent->Alert("a" + std::to_string(i));
    }
    // Sending 5000 alerts into a queue of kMaxQueued (4096) drops the oldest 904.
    EXPECT_EQ(agent->QueuedCount(), TMonitorAgent::kMaxQueued);
    // Failed reconnects during this time must neither drop nor add queued messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few failed connects
    EXPECT_EQ(agent->QueuedCount(), TMonitorAgent::kMaxQueued);
    EXPECT_FALSE(agent->IsConnected());

    // A monitor that starts later receives exactly the newest 4096, oldest first.
    TMonitorProcess monitor(port);
    ASSERT_EQ(monitor.Port(), port) << monitor.Errors();
    ASSERT_TRUE(WaitForName(monitor, "a" + std::to_string(kAlerts - 1))) << monitor.Errors();
    const auto names = StatusNamesInOrder(monitor);
    ASSERT_EQ(names.size(), TMonitorAgent::kMaxQueued);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With 5000 alerts and 4096 kept, the names run from a904 to a4999: 5000 - 4096 + i.
        ASSERT_EQ(names[i], "a" + std::to_string(kAlerts - TMonitorAgent::kMaxQueued + i));
    }
    // The queue empties once the monitor has received every message.
    EXPECT_TRUE(WaitUntil([&] { return agent->QueuedCount() == 0; }));
}

TEST_F(MonitorAgentTest, DestructionDoesNotHangOnAMonitorThatStoppedReading) {
    // A monitor that accepts the connection and then never reads.
    TdsSocket listener;
    listener.SetLocal(0x7f000001, 0);
    ASSERT_TRUE(listener.Open() && listener.Bind() && listener.Listen());
    auto agent = NewAgent(listener.LocalPort());
    agent->Register("stuck");
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return agent->IsConnected(); }));
    // Far more than the socket buffers hold: the sender thread ends up blocked in a send.
    const std::string value(8192, 'v');
    for (int i = 0; i < 1000; ++i) {
        agent->SetStatus("s" + std::to_string(i), value);
    }
    std::size_t before = agent->QueuedCount();
    // Samples the count every 100 ms. exchange returns the previous sample and stores the new one,
    // so the wait ends when two samples match while messages remain, meaning the sender has
    // stopped making progress.
    ASSERT_TRUE(WaitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = agent->QueuedCount();
        return std::exchange(before, now) == now && now > 0;
    }));

    // Runs the destruction on another thread so the test can time it instead of hanging with it.
    auto destroyed = std::async(std::launch::async, [&] { agent.reset(); });
    const bool inTime = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the agent waited for a monitor that does not read";
    peer.reset();  // closing with unread data resets the connection: a blocked send returns
    // Waiting after the peer is closed keeps the lambda's reference to agent valid even when the
    // destruction is slow; the destructor of a std::async future would also wait.
    destroyed.wait();
}

}  // namespace
}  // namespace lm
