// Runs the real lmMonitor as a child process for the agent tests: its standard output and
// error go to files in a temporary folder, which the test reads with bounded waits.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/test_wait.h"

extern char** environ;

namespace lm::test {

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback port that was free a moment ago (for a monitor that is started later).
inline std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class TMonitorProcess {
public:
    // Starts lmMonitor on port (0: any free port) with the extra options.
    explicit TMonitorProcess(std::uint16_t port, std::vector<std::string> options = {}) {
        char pattern[] = "/tmp/lm_monitor_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        m_dir = pattern;
        std::vector<std::string> arguments{LM_MONITOR_EXE, "--port", std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        WaitUntil([this] { return !Output().empty() && Output().back() == '\n'; });
        std::istringstream first(Output());
        std::string word;
        while (first >> word && word != "port") {
        }
        int listening = 0;
        first >> listening;
        m_port = static_cast<std::uint16_t>(listening);
    }
    ~TMonitorProcess() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TMonitorProcess(const TMonitorProcess&) = delete;
    TMonitorProcess& operator=(const TMonitorProcess&) = delete;

    // The port it listens on; 0 when it did not start.
    std::uint16_t Port() const { return m_port; }

    // SIGTERM, then waits (bounded; SIGKILL after 20 s). The exit status, -1 when killed.
    int Stop() {
        if (m_pid <= 0) {
            return m_exitStatus;
        }
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const bool ended = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_exitStatus = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return m_exitStatus;
    }

    std::string Output() const { return ReadWholeFile(OutPath()); }
    std::string Errors() const { return ReadWholeFile(ErrPath()); }

    // The complete message lines printed after the listening line.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Output());
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (in.eof()) {
                break;  // not yet complete
            }
            if (!first) {
                lines.push_back(line);
            }
            first = false;
        }
        return lines;
    }

    bool WaitForLine(const std::string& line) const {
        return WaitUntil([&] {
            for (const auto& printed : Lines()) {
                if (printed == line) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::string OutPath() const { return m_dir + "/stdout.txt"; }
    std::string ErrPath() const { return m_dir + "/stderr.txt"; }

    std::string m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    int m_exitStatus = -1;
};

}  // namespace lm::test
