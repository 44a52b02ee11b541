// The real lmProjectServer process: its start log, the monitor statuses, the stop signal, the
// single-instance lock, service mode under a service manager, and INSTALL/UNINSTALL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "support/server_process.h"

namespace lm::test {
namespace {

using namespace std::chrono_literals;

// The values of one status as lmMonitor printed them, in order of arrival.
std::vector<std::string> StatusValues(const TMonitorProcess& monitor, const std::string& name) {
    // Each monitor line is read as a label, a status name and the rest of the line as value, with
    // leading spaces dropped; values of the asked name are kept in arrival order.
    std::vector<std::string> values;
    for (const auto& line : monitor.Lines()) {
        std::istringstream words(line);
        std::string label, status, value;
        words >> label >> status;
        std::getline(words >> std::ws, value);
        if (status == name) values.push_back(value);
    }
    return values;
}

// A datagram socket standing in for systemd's notification socket.
class TNotifySocket final {
public:
    // Binds a Unix datagram socket at path, cut to fit sun_path with room for its terminating NUL;
    // a failed bind fails the test but the object is still built.
    explicit TNotifySocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Closes only the descriptor; the socket file stays, so each test unlinks its path itself.
    ~TNotifySocket() { ::close(m_fd); }

    // The next message within the limit, or "" when none came.
    std::string Receive(std::chrono::milliseconds limit) {
        pollfd p{m_fd, POLLIN, 0};
        // Anything but one ready descriptor, whether a time-out or a poll error, gives the empty
        // answer.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        char buffer[512];
        // One datagram per call; a message longer than the buffer is cut, as recv does for
        // datagrams.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Passed in the server's environment so that its notifications reach this socket.
    std::string Environment() const { return "NOTIFY_SOCKET=" + m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

// True when a TCP connect to the loopback port succeeds.
bool Listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The index of the first line equal to text at or after `from`, or lines.size().
std::size_t FindLine(const std::vector<std::string>& lines, const std::string& text,
                     std::size_t from = 0) {
    // from is clamped to the size, so a start past the end yields lines.size() and never an
    // iterator out of range.
    return static_cast<std::size_t>(
        std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                  lines.end(), text) -
        lines.begin());
}

TEST(Program, StartsLogsReportsToTheMonitorAndStopsOnSigterm) {
    LM_REQUIRE_TEST_SERVER();
    TServerProcess server;
    ASSERT_TRUE(server.Started()) << server.LogText() << server.Errors();

    // The start lines, in order.
    const auto lines = server.LogLines();
    // Each line is searched from the previous match on, so the lines must come in this order, with
    // other lines allowed between them; the list starts with an empty line.
    std::size_t at = 0;
    for (const std::string& expected : std::vector<std::string>{
             std::string(), "Lumora Project Server " + VersionText("v"),
             std::string("Starting application..."), std::string("Starting server..."),
             "Starting file store at \"" + server.StoragePath() + "\": Success.",
             "Starting file server on TCP port " + std::to_string(server.Port()) + ": Success.",
             std::string("Starting sync manager: Success.")}) {
        at = FindLine(lines, expected, at);
        ASSERT_LT(at, lines.size()) << "missing or out of order: \"" << expected << "\"\n"
                                    << server.LogText();
    }
    // Application mode never logs the service start.
    EXPECT_EQ(FindLine(lines, "Starting service..."), lines.size());

    // The port from FILESERVERPORT: is the one that listens.
    EXPECT_TRUE(Listens(server.Port()));

    TMonitorProcess& monitor = *server.Monitor();
    // Two lmAppStatus values must arrive before the stop; after SIGTERM a third completes the
    // sequence 1, 2, 3, and lmAppName is sent exactly once.
    ASSERT_TRUE(WaitUntil([&] { return StatusValues(monitor, "lmAppStatus").size() >= 2; }))
        << monitor.Output();
    EXPECT_EQ(StatusValues(monitor, "lmAppName"),
              std::vector<std::string>{"Lumora Project Server"});

    // SIGTERM ends the process with exit code 0.
    EXPECT_EQ(server.StopWithSignal(SIGTERM), 0) << server.Errors();
    EXPECT_TRUE(WaitUntil([&] { return StatusValues(monitor, "lmAppStatus").size() >= 3; }));
    EXPECT_EQ(StatusValues(monitor, "lmAppStatus"), (std::vector<std::string>{"1", "2", "3"}))
        << monitor.Output();
    ASSERT_FALSE(server.LogLines().empty());
    EXPECT_EQ(server.LogLines().back(), "Shutting down...") << server.LogText();
}

TEST(Program, SecondInstanceIsRefusedInEveryMode) {
    TServerOptions first;
    first.withMonitor = false;
    TServerProcess running(first);
    ASSERT_TRUE(running.WaitForLine("Starting application...")) << running.LogText();

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool toStandardError;
    } cases[] = {
        {"application", {"-NOSERVICE"}, true},
        {"service", {}, false},
        {"install", {"-INSTALL"}, false},
        {"uninstall", {"/uninstall"}, false},
    };
    for (const auto& c : cases) {
        TServerOptions second;
        second.withMonitor = false;
        second.waitForStart = false;
        // The second process shares the first's runtime folder, and LM_SYSTEMD_UNIT_DIR points
        // into the first's folder so that an install there would be seen.
        second.runtimeDir = running.RuntimeDir();
        second.arguments = c.arguments;
        second.extraEnvironment = {"LM_SYSTEMD_UNIT_DIR=" + running.Folder()};
        TServerProcess refused(second);
        // Every mode exits with 0 and only application mode prints the refusal on standard error.
        // None logs a start or a shutdown, and no unit file is written.
        EXPECT_EQ(refused.WaitForEnd(), 0) << c.name;
        const bool told =
            refused.Errors().find("Another Project Server instance is already running.") !=
            std::string::npos;
        EXPECT_EQ(told, c.toStandardError) << c.name << ": " << refused.Errors();
        EXPECT_FALSE(refused.HasLine("Starting application...")) << c.name;
        EXPECT_FALSE(refused.HasLine("Starting service...")) << c.name;
        EXPECT_FALSE(refused.HasLine("Shutting down...")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(running.Folder() + "lmProjectSvr.service")) << c.name;
    }
    // The first instance keeps running through all refusals and then stops cleanly on SIGINT.
    EXPECT_FALSE(running.HasExited());
    EXPECT_EQ(running.StopWithSignal(SIGINT), 0);
    EXPECT_EQ(running.LogLines().back(), "Shutting down...");
}

TEST(Program, ServiceIsReadyOnlyAfterItsStartAndStopsOnSigterm) {
    LM_REQUIRE_TEST_SERVER();
    // The pid and a random number keep the socket path apart from other runs.
    const std::string socketPath =
        "/tmp/lm_notify_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
    TNotifySocket notify(socketPath);
    TServerOptions options;
    options.applicationMode = false;
    options.extraEnvironment = {notify.Environment()};
    TServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.LogText() << server.Errors();
    EXPECT_TRUE(server.HasLine("Starting service..."));
    EXPECT_FALSE(server.HasLine("Starting application..."));
    // The service announces READY=1 on the notify socket; SIGTERM later brings STOPPING=1, and the
    // monitor sees the same statuses 1, 2, 3 as in application mode.
    EXPECT_EQ(notify.Receive(20s), "READY=1");

    EXPECT_EQ(server.StopWithSignal(SIGTERM), 0) << server.Errors();
    EXPECT_EQ(notify.Receive(5s), "STOPPING=1");
    EXPECT_EQ(StatusValues(*server.Monitor(), "lmAppStatus"),
              (std::vector<std::string>{"1", "2", "3"}))
        << server.Monitor()->Output();
    EXPECT_EQ(server.LogLines().back(), "Shutting down...");
    ::unlink(socketPath.c_str());
}

TEST(Program, FailedStartWithoutStorageFolder) {
    LM_REQUIRE_TEST_SERVER();
    // Both modes run without a storage folder; the socket name ends in 0 or 1, so the two rounds
    // never share it.
    for (const bool applicationMode : {true, false}) {
        SCOPED_TRACE(applicationMode ? "application mode" : "service mode");
        const std::string socketPath =
            "/tmp/lm_notify_" + std::to_string(::getpid()) + "_" + std::to_string(applicationMode);
        TNotifySocket notify(socketPath);
        TServerOptions options;
        options.withStorage = false;
        options.applicationMode = applicationMode;
        options.extraEnvironment = {notify.Environment()};
        TServerProcess server(options);
        EXPECT_FALSE(server.Started());
        const auto lines = server.LogLines();
        // A failed store start is a line beginning with the store's prefix and holding ": Failed",
        // whatever path and reason it names.
        const bool storeFailed = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
            return line.rfind("Starting file store at ", 0) == 0 &&
                   line.find(": Failed") != std::string::npos;
        });
        EXPECT_TRUE(storeFailed) << server.LogText();
        EXPECT_FALSE(server.HasLine("Starting file server on TCP port " +
                                    std::to_string(server.Port()) + ": Success."));
        if (applicationMode) {
            // Only the log tells: the process stays up and reports itself running.
            EXPECT_FALSE(server.HasExited());
            EXPECT_TRUE(WaitUntil(
                [&] { return StatusValues(*server.Monitor(), "lmAppStatus").size() >= 2; }));
            EXPECT_EQ(server.StopWithSignal(SIGTERM), 0);
        } else {
            // Service mode ends with exit code 1, has sent no READY (Receive(0ms) only checks what
            // already arrived) and never reported status 2.
            EXPECT_EQ(server.WaitForEnd(), 1);
            EXPECT_EQ(notify.Receive(0ms), "");
            const auto statuses = StatusValues(*server.Monitor(), "lmAppStatus");
            EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "2"), 0);
        }
        // Both modes still end their log with the shutdown line.
        EXPECT_EQ(server.LogLines().back(), "Shutting down...");
        ::unlink(socketPath.c_str());
    }
}

TEST(Program, InstallWritesTheUnitAndUninstallRemovesIt) {
    const std::string units = "/tmp/lm_units_" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(units);
    const std::string unitPath = units + "lmProjectSvr.service";
    // Each run starts the program with the given switches and unit files directed to the test's
    // folder. It waits for the end, checks the service start and shutdown lines, and returns the
    // exit code with the config folder.
    auto run = [&](std::vector<std::string> arguments) {
        TServerOptions options;
        options.withMonitor = false;
        options.waitForStart = false;
        options.arguments = std::move(arguments);
        options.extraEnvironment = {"LM_SYSTEMD_UNIT_DIR=" + units};
        TServerProcess process(options);
        const auto code = process.WaitForEnd();
        EXPECT_TRUE(process.HasLine("Starting service...")) << process.LogText();
        EXPECT_EQ(process.LogLines().back(), "Shutting down...");
        return std::make_pair(code, process.ConfigDir());
    };

    // The unit must name the canonical executable path, quote the storage path that holds a space,
    // and point LM_CONFIG_DIR at the install run's config folder.
    const auto [installed, configDir] =
        run({"-INSTALL", "STORAGEPATH:/srv/lm store", "DBNAME:shows", "FILESERVERPORT:9000"});
    EXPECT_EQ(installed, 0);
    const std::string unit = ReadWholeFile(unitPath);
    const std::string executable = std::filesystem::canonical(LM_SERVER_EXE).string();
    for (const std::string& expected : std::vector<std::string>{
             "Description=Lumora Project Server " + VersionText("v") + "\n",
             "ExecStart=" + executable +
                 " \"STORAGEPATH:/srv/lm store\" DBNAME:shows FILESERVERPORT:9000\n",
             std::string("Wants=postgresql.service\n"), std::string("Restart=on-failure\n"),
             std::string("Type=notify\n"), "Environment=LM_CONFIG_DIR=" + configDir + "\n"}) {
        EXPECT_NE(unit.find(expected), std::string::npos) << expected << "in:\n" << unit;
    }

    // Uninstall removes the unit file that install wrote and exits with 0.
    EXPECT_EQ(run({"/uninstall"}).first, 0);
    EXPECT_FALSE(std::filesystem::exists(unitPath));
    EXPECT_EQ(run({"-UNINSTALL"}).first, 1);  // nothing left to remove
    std::filesystem::remove_all(units);
}

}  // namespace
}  // namespace lm::test
