// fuzz-libs: messaging
// Feeds arbitrary bytes to the packet receive assembler. The first byte of each step chooses
// how many of the following bytes arrive together, so splits vary with the input; trailing
// streams are consumed partly through ReadStream, the rest is left for Next to drop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "messaging/packet_reader.h"
#include "messaging/xml_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lm::TPacketReader reader;
    reader.SetMaxFrameBytes(1 << 20);
    std::vector<std::uint8_t> sink(4096);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t chunk = 1 + data[at++] % 64;
        const std::size_t n = chunk < size - at ? chunk : size - at;
        reader.Append(data + at, n);
        at += n;
        for (;;) {
            std::unique_ptr<lm::TXMLPacket> packet;
            const auto status = reader.Next(packet);
            if (status != lm::TPacketReader::TStatus::kPacket) {
                if (status == lm::TPacketReader::TStatus::kRefused) {
                    return 0;
                }
                break;
            }
            for (std::size_t i = 0; i < packet->AttachmentCount(); ++i) {
                (void)packet->Attachment(i)->Size();
            }
            if (packet->HasTrailingStream() && (packet->StreamSize() & 1) == 0) {
                reader.ReadStream(sink.data(), sink.size());
            }
            // Re-encoding exercises the written form of whatever was parsed.
            (void)packet->EncodeFrame();
        }
    }
    return 0;
}
