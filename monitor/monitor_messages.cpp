/*
 * Builds each message's packet through NewPacket; a status adds one element named by the status
 * that holds its value, and Clone copies the whole message.
 */
#include "monitor/monitor_messages.h"

namespace lm {

std::unique_ptr<TXMLPacket> TMonitorAlert::BuildPacket() const {
    return NewPacket("alert", m_name);
}

std::unique_ptr<TMonitorMsgBase> TMonitorAlert::Clone() const {
    return std::make_unique<TMonitorAlert>(*this);
}

std::unique_ptr<TXMLPacket> TMonitorStatus::BuildPacket() const {
    auto packet = NewPacket("status");
    packet->Document().AddValue(m_name, m_value);
    return packet;
}

std::unique_ptr<TMonitorMsgBase> TMonitorStatus::Clone() const {
    return std::make_unique<TMonitorStatus>(*this);
}

}  // namespace lm
