// How the server process is told to stop: SIGINT or SIGTERM (systemd's stop request).
//
// PrepareProcessSignals must run on the main thread before any other thread exists: it blocks
// SIGINT and SIGTERM, and every thread created later inherits the mask, so the signals stay
// pending until WaitForStopSignal takes one on the main thread. SIGPIPE is ignored: a peer
// that vanishes shows up as a failed send, not as the end of the process.
#pragma once

namespace lm {

void PrepareProcessSignals();

// Blocks until SIGINT or SIGTERM arrives; returns the signal's number.
int WaitForStopSignal();

}  // namespace lm
