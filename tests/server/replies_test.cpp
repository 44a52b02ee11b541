/*
 * Checks that each reply builder yields the packet type, subtype and exact XML text clients
 * receive: the XML declaration, CRLF line breaks and escaped text. Each case pairs a freshly built
 * packet with its expected type, subtype and serialised document. The loop checks all three for
 * every case and tags any mismatch with the case name, so a failure points at the builder that
 * changed.
 */
#include "server/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace lm {
namespace {

// Serialises the packet's whole document to text; the expected strings show this output starts
// with the XML declaration and its own CRLF.
std::string Xml(TXMLPacket& packet) {
    return packet.Document().XmlText();
}

TEST(Replies, ShapesAsSentOnTheWire) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    struct TCase {
        const char* name;
        std::unique_ptr<TXMLPacket> packet;
        std::string type;
        std::string subtype;
        std::string xml;
    };
    // The error case carries its message in the subtype with an empty type, and a message reply
    // with empty text still writes an empty message element.
    TCase cases[] = {
        {"success", SuccessReply(), "success", "", head + "<packet type=\"success\"/>"},
        {"success with result", SuccessReply(-42), "success", "",
         head + "<packet type=\"success\">\r\n<result>-42</result>\r\n</packet>"},
        {"msg without message", MsgReply(true, "", "login"), "msg", "login",
         head + "<packet type=\"msg\" subtype=\"login\">\r\n<success>1</success>\r\n<message/>\r\n"
                "</packet>"},
        {"msg with message", MsgReply(false, "a & b"), "msg", "",
         head + "<packet type=\"msg\">\r\n<success>0</success>\r\n<message>a &amp; b</message>\r\n"
                "</packet>"},
        {"list", ListReply("shows"), "shows", "", head + "<packet type=\"shows\"/>"},
        {"error", ErrorReply("Failed deleting user ID: 1"), "", "Failed deleting user ID: 1",
         head + "<packet type=\"\" subtype=\"Failed deleting user ID: 1\"/>"},
    };
    for (TCase& c : cases) {
        EXPECT_EQ(c.packet->Type(), c.type) << c.name;
        EXPECT_EQ(c.packet->Subtype(), c.subtype) << c.name;
        EXPECT_EQ(Xml(*c.packet), c.xml) << c.name;
    }
}

}  // namespace
}  // namespace lm
