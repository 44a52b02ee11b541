// TMonitorService: the monitor side of the agent's conversation. To every connection it sends
// "serverinfo" (version, protocolversion, a fresh uid); it checks the "login" proof against
// the shared secret and answers msg/login with success 1 or 0; it writes one line per
// received status or alert:
//   <label> <status name> <value>
//   <label> <alert name> -
// The label is the appname of an accepted login, "-" before one. Control characters in
// values are written as blanks, so every message is exactly one line.
//
// Only loopback peers are served: a connection from any other address is closed at once.
// Lines are handed to the output writer from the connections' processing threads, one at a
// time (the service serialises them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/xml_server.h"

namespace lm {

struct TMonitorServiceOptions {
    std::string version;          // "version" of serverinfo
    int protocolVersion = 1;      // "protocolversion" of serverinfo
    std::string scrambledSecret;  // see monitor/monitor_handshake.h
};

class TMonitorService final : public TXMLServer {
public:
    using TLineWriter = std::function<void(const std::string& line)>;

    // output receives the status and alert lines, diagnostics the login results.
    TMonitorService(TMonitorServiceOptions options, TLineWriter output, TLineWriter diagnostics);
    ~TMonitorService() override;

protected:
    std::unique_ptr<TXMLPacket> HandleRequest(TXMLClient& connection, TXMLPacket& request) override;

private:
    void Greet(TSocketClient& connection);
    std::unique_ptr<TXMLPacket> HandleLogin(TXMLClient& connection, TXMLPacket& request);
    void Write(const TLineWriter& writer, const std::string& line);

    const TMonitorServiceOptions m_options;
    const TLineWriter m_output;
    const TLineWriter m_diagnostics;
    std::mutex m_writeLock;
};

}  // namespace lm
