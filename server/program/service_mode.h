// Service mode: the server runs as the systemd service lmProjectSvr (see service_unit.h).
#pragma once

#include <cstdint>

namespace lm {

class TMonitorAgent;
class TPServer;

inline constexpr int kExitStartFailed = 1;

// Starts the server on `port`. When the start fails the service never becomes ready and the
// result is kExitStartFailed (systemd then reports the failure; the reason is in the log).
// Otherwise: status 2 to the monitor, "READY=1" to systemd, then waits for the stop request
// (SIGTERM, or SIGINT when run by hand), tells systemd it is stopping and reports status 3;
// the result is 0. Runs on the main thread after PrepareProcessSignals.
int RunService(TPServer& server, TMonitorAgent& agent, std::uint16_t port);

}  // namespace lm
