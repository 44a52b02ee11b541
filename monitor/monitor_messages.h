// The messages the agent queues for the monitor: a status (name and value) or an alert (a
// name). Each builds its own packet:
//   status  <packet type="status"><lmAppHeartbeat>1234</lmAppHeartbeat></packet>
//   alert   <packet type="alert" subtype="lmAppStatusEvent"/>
// Status names are element names, so they must be XML names (the lmApp... vocabulary).
// Messages are not changed once queued, so the sender may read them without the agent lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "messaging/xml_packet.h"

namespace lm {

class TMonitorMsgBase {
public:
    virtual ~TMonitorMsgBase() = default;
    // A new packet that carries the message.
    virtual std::unique_ptr<TXMLPacket> BuildPacket() const = 0;
    virtual std::unique_ptr<TMonitorMsgBase> Clone() const = 0;
};

class TMonitorAlert final : public TMonitorMsgBase {
public:
    explicit TMonitorAlert(std::string name) : m_name(std::move(name)) {}

    const std::string& Name() const { return m_name; }
    std::unique_ptr<TXMLPacket> BuildPacket() const override;
    std::unique_ptr<TMonitorMsgBase> Clone() const override;

private:
    std::string m_name;
};

class TMonitorStatus final : public TMonitorMsgBase {
public:
    TMonitorStatus(std::string name, std::string value)
        : m_name(std::move(name)), m_value(std::move(value)) {}

    const std::string& Name() const { return m_name; }
    const std::string& Value() const { return m_value; }
    void SetValue(std::string value) { m_value = std::move(value); }
    std::unique_ptr<TXMLPacket> BuildPacket() const override;
    std::unique_ptr<TMonitorMsgBase> Clone() const override;

private:
    std::string m_name;
    std::string m_value;
};

}  // namespace lm
