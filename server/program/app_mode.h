// Application mode (NOSERVICE): the server runs as a plain foreground process.
#pragma once

#include <cstdint>

namespace lm {

class TMonitorAgent;
class TPServer;

// Logs "Starting application...", starts the server on `port` (a failed start is only in the
// log: the process stays up), reports status 2 to the monitor, waits for SIGINT or SIGTERM and
// reports status 3. Returns the exit code, 0. Runs on the main thread after
// PrepareProcessSignals.
int RunApplication(TPServer& server, TMonitorAgent& agent, std::uint16_t port);

}  // namespace lm
