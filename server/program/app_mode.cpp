#include "server/program/app_mode.h"

#include "foundation/log_file.h"
#include "monitor/monitor_agent.h"
#include "server/p_server.h"
#include "server/program/stop_signals.h"

namespace lm {

int RunApplication(TPServer& server, TMonitorAgent& agent, std::uint16_t port) {
    Log("Starting application...");
    // The result is deliberately ignored: the log tells what failed and the process waits to
    // be told to quit, like a started one.
    (void)server.Start(port);
    agent.SetAppStatus(2);
    WaitForStopSignal();
    agent.SetAppStatus(3);
    return 0;
}

}  // namespace lm
