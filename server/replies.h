// The reply shapes every command handler answers with:
//   success reply  type "success"; optional child `result` (64-bit decimal)
//   msg reply      type "msg" (subtype only where a handler gives one); children `success`
//                  ("1"/"0") and `message` (an empty element when there is none), in this order
//   list reply     a packet whose type names the result; the handler adds its elements
//   error reply    empty type (the root still carries type=""), the error message as subtype,
//                  no children
// Each returns a new packet with the cursor on the root.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "messaging/xml_packet.h"

namespace lm {

std::unique_ptr<TXMLPacket> SuccessReply();
std::unique_ptr<TXMLPacket> SuccessReply(std::int64_t result);
std::unique_ptr<TXMLPacket> MsgReply(bool success, std::string_view message,
                                     std::string_view subtype = {});
std::unique_ptr<TXMLPacket> ListReply(std::string_view type);
std::unique_ptr<TXMLPacket> ErrorReply(std::string_view message);

}  // namespace lm
