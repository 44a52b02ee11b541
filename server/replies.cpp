/*
 * Builds the reply packets the command handlers return. Each function makes a new packet through
 * NewPacket, and the success and msg forms then add their children in the order the header lists.
 */
#include "server/replies.h"

namespace lm {

std::unique_ptr<TXMLPacket> SuccessReply() {
    return NewPacket("success");
}

std::unique_ptr<TXMLPacket> SuccessReply(std::int64_t result) {
    auto reply = NewPacket("success");
    reply->Document().AddInt64("result", result);
    return reply;
}

std::unique_ptr<TXMLPacket> MsgReply(bool success, std::string_view message,
                                     std::string_view subtype) {
    auto reply = NewPacket("msg", subtype);
    reply->Document().AddBoolean("success", success);
    reply->Document().AddValue("message", message);
    return reply;
}

std::unique_ptr<TXMLPacket> ListReply(std::string_view type) {
    return NewPacket(type);
}

std::unique_ptr<TXMLPacket> ErrorReply(std::string_view message) {
    // The error text travels as the subtype of a packet whose type is empty.
    return NewPacket("", message);
}

}  // namespace lm
