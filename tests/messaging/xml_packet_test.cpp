// The packet wire format: exact frame layouts, and the receive assembler over arbitrary
// splits, bad lengths and the frame limit.
#include "messaging/xml_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "messaging/packet_reader.h"

namespace lm {
namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Builds the little-endian bytes of a 32-bit field, least significant first. The cast to unsigned
// keeps negative values as two's complement, so LE32(-1) is four 0xff bytes, the attachment count
// that marks a trailing stream.
std::string LE32(std::int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
    }
    return s;
}

// Does the same for the 64-bit stream length, which follows the document when the attachment count
// is -1.
std::string LE64(std::int64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) {
        s[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    }
    return s;
}

std::unique_ptr<TMemoryStream> Bytes(std::string_view text) {
    return std::make_unique<TMemoryStream>(text);
}

// The first field counts every byte after itself: 8 for the document-length and count fields, then
// the XML, then 4 plus the data for each attachment, or 8 for a stream length. With one 10-byte
// attachment that is 8 + xml + 14.
TEST(XMLPacketWire, FrameLayouts) {
    TMemoryStream stream("0123456789abcdef");
    // Positioned at 6 of 16 bytes, the stream announces the 10 bytes that remain, and encoding
    // must leave its position at 6.
    stream.Seek(6);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TXMLPacket>()> build;
        std::string expected;
    };
    // Every encoded document starts with kDeclaration, so each expected frame prepends it to the
    // XML the packet is built from.
    const std::string noopXml = kDeclaration + "<packet type=\"noop\"/>";
    const std::string attachXml = kDeclaration + "<packet type=\"thumb\" subtype=\"s\"/>";
    const std::string streamXml = kDeclaration + "<packet type=\"rxfile\" sc=\"1\"/>";
    const Case cases[] = {
        {"noop", [] { return NewPacket("noop"); },
         LE32(8 + static_cast<std::int32_t>(noopXml.size())) +
             LE32(static_cast<std::int32_t>(noopXml.size())) + LE32(0) + noopXml},
        {"one attachment of 10 bytes",
         [] {
             auto p = NewPacket("thumb", "s");
             p->AddAttachment(Bytes("ABCDEFGHIJ"));
             return p;
         },
         LE32(8 + static_cast<std::int32_t>(attachXml.size()) + 14) +
             LE32(static_cast<std::int32_t>(attachXml.size())) + LE32(1) + attachXml + LE32(10) +
             "ABCDEFGHIJ"},
        {"trailing stream, no attachments",
         [&] {
             auto p = NewPacket("rxfile");
             p->SetStream(&stream);
             return p;
         },
         LE32(8 + static_cast<std::int32_t>(streamXml.size()) + 8) +
             LE32(static_cast<std::int32_t>(streamXml.size())) + LE32(-1) + streamXml + LE64(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = c.build();
        const auto frame = packet->EncodeFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, c.expected);
    }
    EXPECT_EQ(stream.Position(), 6);
}

// An attachment at position 3 contributes only the 7 bytes from there. The frame ends with LE32(7)
// and "3456789", 11 bytes in all, and encoding leaves the position at 3.
TEST(XMLPacketWire, AttachmentIsSentFromItsPositionAndKeepsIt) {
    auto packet = NewPacket("a");
    packet->AddAttachment(Bytes("0123456789"), 3);
    const auto frame = packet->EncodeFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->substr(frame->size() - 11), LE32(7) + "3456789");
    EXPECT_EQ(packet->Attachment(0)->Position(), 3);
}

// Frames of several kinds, each decoded whole and over every kind of split.
class PacketReaderSplits : public ::testing::Test {
protected:
    static std::string Encode(std::unique_ptr<TXMLPacket> packet) { return *packet->EncodeFrame(); }

    // Builds four frames that exercise escaping ("A & B"), an attachment larger than a 4096-byte
    // chunk, an attachment of zero length and a trailing stream. The stream's 12 bytes are
    // appended after the frames by hand, followed by a zero length word that Decode must consume
    // without yielding a packet, since only four packets are expected.
    std::string Wire() {
        auto a = NewPacket("getshows");
        a->Document().AddValue("filter", "A & B");
        auto b = NewPacket("thumb", "big");
        b->AddAttachment(Bytes(std::string(70000, 'x')));
        b->AddAttachment(Bytes(""));
        // Must outlive Encode of c, which reads how many bytes remain in it; the bytes themselves
        // are added to the wire by hand below.
        TMemoryStream data("stream-bytes");
        auto c = NewPacket("rxfile");
        c->SetStream(&data);
        std::string wire = Encode(std::move(a)) + Encode(std::move(b)) + Encode(std::move(c));
        return wire + "stream-bytes" + LE32(0) + Encode(NewPacket("noop"));
    }

    struct TSeen {
        std::string type, subtype, filter;
        std::vector<std::size_t> attachments;
        // Stays -1 when the packet has no trailing stream, which keeps that case distinct from a
        // stream of size 0.
        std::int64_t stream = -1;
        bool operator==(const TSeen&) const = default;
    };

    // Feeds the wire chunk bytes at a time and, after each append, drains every complete packet
    // before appending more.
    std::vector<TSeen> Decode(const std::string& wire, std::size_t chunk) {
        TPacketReader reader;
        std::vector<TSeen> seen;
        for (std::size_t at = 0; at < wire.size(); at += chunk) {
            reader.Append(wire.data() + at, std::min(chunk, wire.size() - at));
            std::unique_ptr<TXMLPacket> p;
            while (reader.Next(p) == TPacketReader::TStatus::kPacket) {
                TSeen s{
                    p->Type(), p->Subtype(), {}, {}, p->HasTrailingStream() ? p->StreamSize() : -1};
                s.filter = p->Document().ChildText("filter").Text();
                for (std::size_t i = 0; i < p->AttachmentCount(); ++i) {
                    s.attachments.push_back(p->Attachment(i)->View().size());
                }
                seen.push_back(s);
            }
        }
        // Nothing may be left over: the stream bytes and the zero word must have been consumed as
        // well.
        EXPECT_EQ(reader.Buffered(), 0u);
        return seen;
    }
};

TEST_F(PacketReaderSplits, SameFramesWhateverTheSplit) {
    const std::string wire = Wire();
    const std::vector<TSeen> expected = {
        {"getshows", "", "A & B", {}, -1},
        {"thumb", "big", "", {70000, 0}, -1},
        {"rxfile", "", "", {}, 12},
        {"noop", "", "", {}, -1},
    };
    // Splits the wire four ways: all at once, one byte at a time (every split point), 3 bytes
    // (never aligned with the 4-byte fields) and 4096 (which splits the 70000-byte attachment).
    for (const std::size_t chunk :
         {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        EXPECT_EQ(Decode(wire, chunk), expected);
    }
}

TEST(PacketReader, NegativeLengthIsLoggedOnceAndRefusedWhenRepeated) {
    test::TLogCapture log;
    TPacketReader reader;
    const std::string noop = *NewPacket("noop")->EncodeFrame();
    // Each negative length word is skipped, and the noop frame that follows it still decodes.
    const std::string wire = LE32(-5) + noop + LE32(-6) + noop;
    reader.Append(wire.data(), wire.size());
    std::unique_ptr<TXMLPacket> p;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reader.Next(p), TPacketReader::TStatus::kPacket);
        EXPECT_EQ(p->Type(), "noop");
    }
    EXPECT_TRUE(log.WaitFor("Invalid socket size -5 message received."));
    // A peer that keeps sending them is cut off, and the log has one line however many came.
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += LE32(-7);
    reader.Append(flood.data(), flood.size());
    // A thousand more negative words end in a refusal, while the log keeps only the single line
    // written for -5.
    EXPECT_EQ(reader.Next(p), TPacketReader::TStatus::kRefused);
    EXPECT_EQ(log.Count("Invalid socket size"), 1u);
}

TEST(PacketReader, BufferGrowsWithArrivingBytesNotWithTheAnnouncedLength) {
    TPacketReader reader;
    // Announces 64 MiB - 1, which the reader takes as a pending length under its default limit:
    // Next waits for more bytes instead of refusing.
    const std::string header = LE32(64 * 1024 * 1024 - 1);
    reader.Append(header.data(), header.size());
    std::unique_ptr<TXMLPacket> p;
    EXPECT_EQ(reader.Next(p), TPacketReader::TStatus::kNeedMore);
    std::string trickle(1000, ' ');
    for (int i = 0; i < 100; ++i) {
        reader.Append(trickle.data(), trickle.size());
        EXPECT_EQ(reader.Next(p), TPacketReader::TStatus::kNeedMore);
    }
    // After 100000 bytes have arrived the buffer is still under 1 MiB, so its capacity follows the
    // arriving bytes and not the announced size.
    EXPECT_LT(reader.Capacity(), 1024u * 1024u);
}

TEST(PacketReader, RefusesBrokenOrOversizedFrames) {
    const std::string xml = kDeclaration + "<packet type=\"x\"/>";
    const auto x = static_cast<std::int32_t>(xml.size());
    struct Case {
        const char* name;
        std::string wire;
    };
    // Each case fails one check, with the limit set to 1024 and x the XML size: 4096 is over the
    // limit; 4 is shorter than the 8 header bytes; the document claims x+1 of x bytes; the count
    // is below -1; an attachment claims 3 bytes where only 2 remain (frame 8 + x + 6 leaves 4 + 2
    // after the XML); a -1 count leaves no room for the 8-byte length; and the stream length is
    // negative.
    const Case cases[] = {
        {"over the limit", LE32(4096)},
        {"shorter than the header", LE32(4) + LE32(0)},
        {"document longer than the frame", LE32(8 + x) + LE32(x + 1) + LE32(0) + xml},
        {"attachment count below -1", LE32(8 + x) + LE32(x) + LE32(-2) + xml},
        {"attachment past the end", LE32(8 + x + 6) + LE32(x) + LE32(1) + xml + LE32(3) + "ab"},
        {"stream announced without its length", LE32(8 + x) + LE32(x) + LE32(-1) + xml},
        {"negative stream length", LE32(16 + x) + LE32(x) + LE32(-1) + xml + LE64(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPacketReader reader;
        reader.SetMaxFrameBytes(1024);
        reader.Append(c.wire.data(), c.wire.size());
        std::unique_ptr<TXMLPacket> p;
        EXPECT_EQ(reader.Next(p), TPacketReader::TStatus::kRefused);
        EXPECT_FALSE(reader.Error().empty());
        EXPECT_LT(reader.Capacity(), 1024u);  // nothing of the announced size was allocated
    }
}

// The 2000 padding bytes push the frame past 1024 but keep it under the default, so only the
// reader whose limit was lowered refuses it. Lowering that limit leaves the other reader at the
// default.
TEST(PacketReader, EachReaderKeepsItsOwnFrameLimit) {
    const std::string xml = "<?xml version=\"1.0\"?><packet type=\"t\"/>";
    const std::string body = xml + std::string(2000, ' ');
    const std::string wire = LE32(static_cast<std::int32_t>(8 + body.size())) +
                             LE32(static_cast<std::int32_t>(body.size())) + LE32(0) + body;
    TPacketReader small;
    small.SetMaxFrameBytes(1024);
    TPacketReader ordinary;
    for (TPacketReader* reader : {&small, &ordinary}) {
        reader->Append(wire.data(), wire.size());
    }
    std::unique_ptr<TXMLPacket> p;
    EXPECT_EQ(small.Next(p), TPacketReader::TStatus::kRefused);
    EXPECT_EQ(ordinary.Next(p), TPacketReader::TStatus::kPacket);
    EXPECT_EQ(ordinary.MaxFrameBytes(), TPacketReader::kDefaultMaxFrameBytes);
}

// The source is destroyed before the checks, so the document, the attachment's content and its
// position must all live in the copy. The stream is compared by address: the copy points at the
// same stream object.
TEST(XMLPacket, AssignCopiesEverything) {
    TMemoryStream data("abc");
    auto source = NewPacket("reply", "sub");
    source->Document().AddValue("result", "42");
    source->AddAttachment(Bytes("0123456789"), 4);
    source->SetStream(&data);
    source->SetTrailingStream(true, 3);
    TXMLPacket copy;
    copy.Assign(*source);
    source.reset();
    EXPECT_EQ(copy.Type(), "reply");
    EXPECT_EQ(copy.Subtype(), "sub");
    ASSERT_TRUE(copy.Document().SelectRoot());
    EXPECT_EQ(copy.Document().ChildText("result").AsInteger(), 42);
    ASSERT_EQ(copy.AttachmentCount(), 1u);
    EXPECT_EQ(copy.Attachment(0)->View(), "0123456789");
    EXPECT_EQ(copy.Attachment(0)->Position(), 4);
    EXPECT_EQ(copy.Stream(), &data);
    EXPECT_TRUE(copy.HasTrailingStream());
}

TEST(XMLPacket, AddImageEncodesJpeg) {
    // Describes a 16 by 8 bitmap with 3 bytes per pixel.
    TBitmap bitmap{16, 8, std::vector<std::uint8_t>(16 * 8 * 3, 200)};
    auto packet = NewPacket("thumbnail");
    TMemoryStream* image = packet->AddImage(bitmap);
    ASSERT_NE(image, nullptr);
    // Position 0 means the whole image is sent when the frame is encoded.
    EXPECT_EQ(image->Position(), 0);
    // The JPEG format opens with these two marker bytes.
    EXPECT_EQ(image->View().substr(0, 2), "\xFF\xD8");
    const auto decoded = DecodeJpeg(image->Data(), image->View().size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 16);
    EXPECT_EQ(decoded->height, 8);

    // A bitmap without pixel data gives nullptr and adds no attachment, so the count stays at 1.
    EXPECT_EQ(packet->AddImage(TBitmap{4, 4, {}}), nullptr);
    EXPECT_EQ(packet->AttachmentCount(), 1u);
    EXPECT_FALSE(DecodeJpeg("not a jpeg", 10).has_value());
}

}  // namespace
}  // namespace lm
