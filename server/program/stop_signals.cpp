/*
 * Blocks SIGINT and SIGTERM so that sigwait can take them synchronously on the main thread instead
 * of through a handler, and ignores SIGPIPE.
 */
#include "server/program/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace lm {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void PrepareProcessSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

}  // namespace lm
