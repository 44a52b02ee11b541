// The service manager's notification protocol: one datagram of "NAME=value" lines sent to the
// AF_UNIX socket named by the environment variable NOTIFY_SOCKET (a path, or an abstract name
// written with a leading '@'). Without NOTIFY_SOCKET (not started by systemd) nothing is sent.
#pragma once

#include <string_view>

namespace lm {

// Sends `state` (for example "READY=1"). True when it was sent, false without NOTIFY_SOCKET or
// when sending failed. Never blocks for long: the socket is a datagram socket.
bool NotifyServiceManager(std::string_view state);

}  // namespace lm
