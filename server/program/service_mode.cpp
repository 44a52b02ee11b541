/*
 * Runs service mode, reporting start and stop to both the monitor agent and systemd around a
 * blocking wait for the stop signal.
 */
#include "server/program/service_mode.h"

#include "monitor/monitor_agent.h"
#include "server/p_server.h"
#include "server/program/stop_signals.h"
#include "server/program/systemd_notify.h"

namespace lm {

int RunService(TPServer& server, TMonitorAgent& agent, std::uint16_t port) {
    if (!server.Start(port)) return kExitStartFailed;
    agent.SetAppStatus(2);
    NotifyServiceManager("READY=1");
    WaitForStopSignal();
    NotifyServiceManager("STOPPING=1");
    agent.SetAppStatus(3);
    return 0;
}

}  // namespace lm
