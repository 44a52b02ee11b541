// Runs the real lmProjectServer as a child process for the end-to-end tests.
//
// Each TServerProcess gets a temporary folder of its own with
//   config/lmProjectServer.conf  DBHost, DBPort, DBUser, DBPassword from the LM_DB_* variables
//                                (scripts/pg.sh start prints them), LogPath and RuntimeDir below
//   logs/                        the server's log files
//   run/                         its lock folder (RuntimeDir; may be shared on purpose)
//   storage/                     the storage folder given with STORAGEPATH:
//   stdout.txt, stderr.txt       the process's standard output and error
// a free loopback port, a database of its own (lmtest_<random>, dropped at the end) and,
// unless switched off, a real lmMonitor on a port of its own. The server is started with
//   -NOSERVICE STORAGEPATH:<storage> FILESERVERPORT:<port> DBNAME:<db> MONITORPORT:<port>
// and LM_CONFIG_DIR pointing at config/. The constructor waits (bounded) until the log shows
// the start result: "Starting sync manager: Success.", a failed start step, or the process's
// end. The destructor sends SIGTERM, kills what is left after a bounded wait, stops the
// monitor and drops the database.
//
// Tests that need a started server call LM_REQUIRE_TEST_SERVER() (database/db_test_util.h)
// first. Without LM_DB_PORT the server is pointed at a loopback port where nothing listens, so
// its database step fails; that is enough for tests of the program around the server (switches,
// the single-instance lock, the service unit). Every wait is bounded. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/db_test_util.h"
#include "messaging/test_wait.h"
#include "monitor/monitor_process.h"

namespace lm::test {

struct TServerOptions {
    // Start an lmMonitor and point the server at it; otherwise MONITORPORT: names a free port
    // where nothing listens.
    bool withMonitor = true;
    // Pass STORAGEPATH:<storage folder> (the folder is created either way).
    bool withStorage = true;
    // Pass -NOSERVICE (application mode); false runs the service mode path.
    bool applicationMode = true;
    // Wait in the constructor for the start result.
    bool waitForStart = true;
    // The database server; nothing: the shared test server (LM_DB_*).
    std::optional<TDatabaseSettings> databaseServer;
    // Lock folder; empty: run/ inside the temporary folder.
    std::string runtimeDir;
    // Replaces the generated arguments entirely when not empty.
    std::optional<std::vector<std::string>> arguments;
    // Appended to the generated arguments.
    std::vector<std::string> extraArguments;
    // More "Name=value" lines for lmProjectServer.conf.
    std::vector<std::string> extraSettings;
    // More "NAME=value" environment entries for the server process.
    std::vector<std::string> extraEnvironment;
    // The text the server reads on its standard input (/dev/null when not set).
    std::optional<std::string> input;
    // How long the constructor waits for the start result.
    std::chrono::milliseconds startLimit = std::chrono::seconds(60);
};

// The text of one log line without its time stamp ("dd-mm-yy hh:nn:ss.zzz: ").
inline std::string LogLineText(const std::string& line) {
    constexpr std::size_t kStamp = 21;
    if (line.size() >= kStamp + 2 && line[kStamp] == ':' && line[kStamp + 1] == ' ') {
        return line.substr(kStamp + 2);
    }
    return line;
}

// Splits text into lines at "\n" (a preceding "\r" is dropped); an unfinished last line is
// left out.
inline std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Spawns a program with its standard input from a file and its standard output and error in
// files; the process id, or -1.
inline pid_t SpawnWithOutput(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extraEnvironment,
                             const std::string& outPath, const std::string& errPath,
                             const std::string& inPath = "/dev/null") {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The child's environment: ours, with the extra entries replacing same-named ones.
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(environment.begin(), environment.end(),
                        [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
        if (!replaced) environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (bounded) for a child to end: its exit code, 128 + signal when a signal ended it, or
// nothing when it still runs after `limit`.
inline std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

class TServerProcess final {
public:
    explicit TServerProcess(TServerOptions options = {}) : m_options(std::move(options)) {
        char pattern[] = "/tmp/lm_server_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_dir = std::string(pattern) + "/";
        m_runtimeDir = m_options.runtimeDir.empty() ? m_dir + "run/" : m_options.runtimeDir;
        for (const auto& folder : {ConfigDir(), LogDir(), m_runtimeDir, StoragePath()}) {
            std::filesystem::create_directories(folder);
        }
        if (m_options.databaseServer) {
            m_database.emplace(*m_options.databaseServer);
        } else if (TestServer()) {
            m_database.emplace();
        }
        WriteSettings();

        if (m_options.withMonitor) {
            m_monitor = std::make_unique<TMonitorProcess>(0);
            m_monitorPort = m_monitor->Port();
        } else {
            m_monitorPort = FreeLoopbackPort();
        }
        m_port = FreeLoopbackPort();

        std::vector<std::string> arguments{LM_SERVER_EXE};
        if (m_options.arguments) {
            arguments.insert(arguments.end(), m_options.arguments->begin(),
                             m_options.arguments->end());
        } else {
            if (m_options.applicationMode) arguments.push_back("-NOSERVICE");
            if (m_options.withStorage) arguments.push_back("STORAGEPATH:" + StoragePath());
            arguments.push_back("FILESERVERPORT:" + std::to_string(m_port));
            if (m_database) arguments.push_back("DBNAME:" + DatabaseName());
            arguments.push_back("MONITORPORT:" + std::to_string(m_monitorPort));
        }
        arguments.insert(arguments.end(), m_options.extraArguments.begin(),
                         m_options.extraArguments.end());
        // The first of two same-named entries wins, so the extra ones come first.
        std::vector<std::string> environment = m_options.extraEnvironment;
        environment.push_back("LM_CONFIG_DIR=" + ConfigDir());
        m_arguments = arguments;
        m_environment = environment;
        std::string input = "/dev/null";
        if (m_options.input) {
            input = m_dir + "stdin.txt";
            std::ofstream(input, std::ios::binary) << *m_options.input;
        }
        m_pid = SpawnWithOutput(arguments, environment, m_dir + "stdout.txt", m_dir + "stderr.txt",
                                input);
        if (m_options.waitForStart) WaitForStartResult(m_options.startLimit);
    }

    // Stops the server with SIGTERM (unless it has ended) and starts it again with the same
    // arguments except those in `without`, and the same settings, database, storage and port;
    // waits (bounded) for the new start's result. True when it started. The log lines of both
    // runs stay; only the new run's success counts.
    bool Restart(const std::vector<std::string>& without = {}) {
        StopWithSignal(SIGTERM);
        m_exitCode.reset();
        const std::size_t before = LogLines().size();
        std::erase_if(m_arguments, [&](const std::string& argument) {
            return std::find(without.begin(), without.end(), argument) != without.end();
        });
        m_pid =
            SpawnWithOutput(m_arguments, m_environment, m_dir + "stdout.txt", m_dir + "stderr.txt");
        WaitUntil(
            [&] {
                const auto lines = LogLines();
                for (std::size_t i = before; i < lines.size(); ++i) {
                    if (lines[i].rfind("Starting sync manager: ", 0) == 0) return true;
                }
                return HasExited();
            },
            m_options.startLimit);
        const auto lines = LogLines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i] == "Starting sync manager: Success.") return true;
        }
        return false;
    }

    ~TServerProcess() {
        if (m_pid > 0 && !m_exitCode) {
            ::kill(m_pid, SIGTERM);
            if (!WaitForExit(m_pid, std::chrono::seconds(20))) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        m_monitor.reset();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    // Waits (bounded) until the log shows the start result or the process ended; true when
    // "Starting sync manager: Success." was logged.
    bool WaitForStartResult(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        WaitUntil(
            [this] {
                for (const auto& line : LogLines()) {
                    if (line.rfind("Starting sync manager: ", 0) == 0) return true;
                    // Verifying a database that does not exist yet fails on every first start.
                    if (line.find(": Failed") != std::string::npos &&
                        line.rfind("Verifying database structure", 0) != 0) {
                        return true;
                    }
                }
                return HasExited();
            },
            limit);
        return Started();
    }

    // True when the whole start sequence succeeded.
    bool Started() const { return HasLine("Starting sync manager: Success."); }

    // Sends the signal and waits (bounded) for the end: the exit code (128 + signal when a
    // signal ended it), or nothing when the process still runs (it is then killed).
    std::optional<int> StopWithSignal(int signal = SIGTERM,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (m_pid <= 0) return std::nullopt;
        if (m_exitCode) return m_exitCode;
        ::kill(m_pid, signal);
        m_exitCode = WaitForExit(m_pid, limit);
        if (!m_exitCode) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        return m_exitCode;
    }

    // Waits (bounded) for the process to end by itself: its exit code, or nothing.
    std::optional<int> WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (m_pid > 0 && !m_exitCode) m_exitCode = WaitForExit(m_pid, limit);
        return m_exitCode;
    }

    // True once the process has ended (reaps it).
    bool HasExited() {
        if (m_pid <= 0) return true;
        if (!m_exitCode) m_exitCode = WaitForExit(m_pid, std::chrono::milliseconds(0));
        return m_exitCode.has_value();
    }

    // The text of every log file in the log folder, oldest file first.
    std::string LogText() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(LogDir(), ec)) {
            if (entry.path().extension() == ".log") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            std::error_code e;
            return std::filesystem::last_write_time(a, e) < std::filesystem::last_write_time(b, e);
        });
        std::string text;
        for (const auto& file : files) text += ReadWholeFile(file.string());
        return text;
    }
    // The complete log lines without their time stamps, in order.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines = CompleteLines(LogText());
        for (auto& line : lines) line = LogLineText(line);
        return lines;
    }
    bool HasLine(const std::string& text) const {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Waits (bounded) until a log line equals text.
    bool WaitForLine(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return WaitUntil([&] { return HasLine(text); }, limit);
    }

    std::string Output() const { return ReadWholeFile(m_dir + "stdout.txt"); }
    std::string Errors() const { return ReadWholeFile(m_dir + "stderr.txt"); }

    std::uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    // The monitor, or nullptr when the server runs without one.
    TMonitorProcess* Monitor() const { return m_monitor.get(); }
    std::uint16_t MonitorPort() const { return m_monitorPort; }
    // The test database's name; empty without a test server.
    std::string DatabaseName() const {
        return m_database ? m_database->Settings().databaseName : std::string();
    }

    // Folders, each ending with '/'.
    const std::string& Folder() const { return m_dir; }
    std::string ConfigDir() const { return m_dir + "config/"; }
    std::string LogDir() const { return m_dir + "logs/"; }
    std::string StoragePath() const { return m_dir + "storage/"; }
    const std::string& RuntimeDir() const { return m_runtimeDir; }

private:
    void WriteSettings() const {
        TDatabaseSettings db;
        if (m_database) {
            db = m_database->Settings();
        } else {
            db.port = FreeLoopbackPort();
        }
        std::ofstream out(ConfigDir() + "lmProjectServer.conf");
        out << "DBHost=" << db.host << "\n"
            << "DBPort=" << db.port << "\n"
            << "DBUser=" << db.user << "\n"
            << "DBPassword=" << db.password << "\n"
            << "LogPath=" << LogDir() << "\n"
            << "RuntimeDir=" << m_runtimeDir << "\n";
        for (const auto& line : m_options.extraSettings) out << line << "\n";
    }

    const TServerOptions m_options;
    std::string m_dir;
    std::string m_runtimeDir;
    // Declared before the processes: dropped after the server has ended.
    std::optional<TScratchDatabase> m_database;
    std::unique_ptr<TMonitorProcess> m_monitor;
    std::uint16_t m_monitorPort = 0;
    std::uint16_t m_port = 0;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
};

}  // namespace lm::test
