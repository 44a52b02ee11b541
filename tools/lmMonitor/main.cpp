// lmMonitor: a small monitor service for this machine. It listens on the loopback interface,
// greets each connecting program, checks its login and prints one line per status or alert
// it reports (see monitor_service.h). doc/monitor.md describes the options.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "foundation/settings_file.h"
#include "foundation/utils.h"
#include "monitor/monitor_handshake.h"
#include "monitor/monitor_settings.h"
#include "monitor_service.h"

namespace {

// kUsage is printed to stderr whenever ParseOptions fails, and main then exits with 2.
constexpr const char* kUsage =
    "usage: lmMonitor [--port N] [--protocol-version N] [--secret TEXT]\n"
    "  --port N              port to listen on (0: any free port); default ServerPort in\n"
    "                        lmMonitor.conf, else 9875\n"
    "  --protocol-version N  protocolversion sent in serverinfo (default 1)\n"
    "  --secret TEXT         shared secret; default MonitorSecret in lmMonitor.conf, else\n"
    "                        the built-in secret\n";

// The default port here is overwritten by ParseOptions from the settings file before any flag is
// read.
struct TOptions {
    std::uint16_t port = lm::kDefaultMonitorPort;
    lm::TMonitorServiceOptions service;
};

// One or two leading dashes are accepted. A bare "port" never matches, and "---port" reduces to
// "-port", which also fails.
bool IsOption(std::string_view argument, std::string_view name) {
    // Both "--name" and "-name".
    if (argument.rfind("--", 0) == 0) {
        argument.remove_prefix(2);
    } else if (argument.rfind('-', 0) == 0) {
        argument.remove_prefix(1);
    } else {
        return false;
    }
    return argument == name;
}

// Defaults come from the settings file first, then each flag and its value are read as a pair. A
// later duplicate flag overrides an earlier one. An unknown flag, a bad value, or a flag with no
// value makes the whole parse fail.
bool ParseOptions(int argc, char** argv, TOptions& options) {
    const lm::TSettingsFile settings =
        lm::TSettingsFile::Load(std::string(lm::kMonitorSettingsName));
    options.port = lm::ServerPortSetting(settings);
    options.service.version = lm::VersionText();
    options.service.protocolVersion = lm::kMonitorProtocolVersion;
    options.service.scrambledSecret = lm::ScrambledMonitorSecret(settings);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Every option takes a value, so a flag in last position, such as a trailing "--port",
        // fails.
        if (i + 1 >= argc) {
            return false;
        }
        const std::string_view value = argv[++i];
        if (IsOption(argument, "port")) {
            // "0" is taken directly as "any free port" without going through ParsePort.
            if (value == "0") {
                options.port = 0;
            } else if (const auto port = lm::ParsePort(value)) {
                options.port = *port;
            } else {
                return false;
            }
        } else if (IsOption(argument, "protocol-version")) {
            try {
                // std::stoi reads leading digits, so "3abc" gives 3. A value with no digits, or
                // one outside int range, throws, and that becomes a usage error.
                options.service.protocolVersion = std::stoi(std::string(value));
            } catch (...) {
                return false;
            }
        } else if (IsOption(argument, "secret") && !value.empty()) {
            options.service.scrambledSecret = lm::ScrambledCopy(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << kUsage;
        return 2;
    }
    // Every thread inherits the blocked set; the main thread takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before Start creates any threads. Otherwise a worker thread could receive
    // SIGINT and end the process without Stop being called.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    lm::TMonitorService service(
        options.service, [](const std::string& line) { std::cout << line << std::endl; },
        [](const std::string& line) { std::cerr << "lmMonitor: " << line << std::endl; });
    // Only loopback connections are accepted, and Greet also refuses any non-127 peer.
    service.SetBindAddress(INADDR_LOOPBACK);
    if (!service.Start(options.port)) {
        std::cerr << "lmMonitor: cannot listen on port " << options.port << ": "
                  << service.LastErrorMessage() << std::endl;
        return 1;
    }
    // With port 0, Port() reports the port the system actually chose.
    std::cout << "lmMonitor listening on port " << service.Port() << " (local programs only)"
              << std::endl;

    int signal = 0;
    // sigwait blocks until SIGINT or SIGTERM arrives. Which of the two arrived is not used.
    sigwait(&stopSignals, &signal);
    service.Stop();
    std::cerr << "lmMonitor: stopped" << std::endl;
    return 0;
}
