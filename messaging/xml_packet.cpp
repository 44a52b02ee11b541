/*
 * Builds protocol packets and writes them to a socket. EncodeFrame turns the document, the owned
 * attachments (each from its current position) and the length of the optional trailing stream into
 * one little-endian frame. WriteTo sends that frame and then the trailing stream's bytes, through
 * sendfile when it can and otherwise through a buffer. The trailing stream is only borrowed, and
 * WriteTo drops the reference on every call. TDoneSignal is a mutex-guarded flag that the packet's
 * destructor sets, so another thread that holds the shared signal can wait for the packet to be
 * freed.
 */
#include "messaging/xml_packet.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "foundation/streams.h"
#include "messaging/ds_socket.h"

namespace lm {

namespace {

// Buffer size of the copy loop in WriteTo, used for streams that cannot go through SendFile.
constexpr std::size_t kStreamChunk = 65536;
// The most bytes asked of a single SendFile call.
constexpr std::int64_t kFileChunk = 4 * 1024 * 1024;

// Appends the value's bytes lowest first, e.g. int32 0x01020304 gives 04 03 02 01 and -1 gives FF
// FF FF FF; shifting the unsigned copy keeps the shifts defined for negative values.
template <typename T>
void PutLE(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(bits & 0xff));
        bits = static_cast<U>(bits >> 8);
    }
}

}  // namespace

// ---- TDoneSignal ----

void TDoneSignal::Set() {
    {
        std::lock_guard guard(m_lock);
        m_set = true;
    }
    // Notifies after the lock is released, so a woken waiter does not block again at once on
    // m_lock.
    m_changed.notify_all();
}

bool TDoneSignal::IsSet() const {
    std::lock_guard guard(m_lock);
    return m_set;
}

bool TDoneSignal::WaitFor(std::int64_t timeoutMs) const {
    std::unique_lock guard(m_lock);
    // The predicate also covers a Set that happened before the wait and any spurious wakeup; at
    // the timeout the flag's current value is returned.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_set; });
}

// ---- TXMLPacket ----

TXMLPacket::~TXMLPacket() {
    // Only a packet whose DoneSignal was requested has a signal to set.
    if (m_done) {
        m_done->Set();
    }
}

void TXMLPacket::AddAttachment(std::unique_ptr<TMemoryStream> stream, std::int64_t position) {
    if (!stream) {
        return;
    }
    // A negative position leaves the stream where it is, and only bytes from that position on are
    // sent.
    if (position >= 0) {
        stream->Seek(position);
    }
    m_attachments.push_back(std::move(stream));
}

TMemoryStream* TXMLPacket::AddImage(const TBitmap& bitmap) {
    const auto jpeg = EncodeJpeg(bitmap, 80);
    if (!jpeg) {
        return nullptr;
    }
    auto stream = std::make_unique<TMemoryStream>(*jpeg);
    TMemoryStream* result = stream.get();
    // Position 0 sends the whole JPEG; the returned pointer stays valid as long as the packet
    // keeps the attachment.
    AddAttachment(std::move(stream), 0);
    return result;
}

std::shared_ptr<TDoneSignal> TXMLPacket::DoneSignal() {
    // Created lazily; the shared_ptr lets waiters keep the signal after the packet itself is gone.
    if (!m_done) {
        m_done = std::make_shared<TDoneSignal>();
    }
    return m_done;
}

void TXMLPacket::Assign(const TXMLPacket& other) {
    m_type = other.m_type;
    m_subtype = other.m_subtype;
    m_hasTrailingStream = other.m_hasTrailingStream;
    m_streamSize = other.m_streamSize;
    // The connection, the progress handler and the done signal are not copied.
    m_document.Assign(&other.m_document);
    m_stream = other.m_stream;
    m_attachments.clear();
    for (const auto& source : other.m_attachments) {
        // Copies the whole contents, then restores the position, so the copy sends the same
        // Remaining() bytes as the source.
        auto copy = std::make_unique<TMemoryStream>(source->View());
        copy->Seek(source->Position());
        m_attachments.push_back(std::move(copy));
    }
}

void TXMLPacket::Clear() {
    m_type.clear();
    m_subtype.clear();
    m_document.Clear();
    m_attachments.clear();
}

std::optional<std::string> TXMLPacket::EncodeFrame() {
    const bool withStream = m_stream != nullptr;
    if (withStream) {
        m_document.SelectRoot();
        // The check stops repeated encodes of the same packet from adding sc twice.
        if (!m_document.HasAttribute("sc")) {
            m_document.AddAttribute("sc", "1");
        }
    }
    std::string xml;
    if (!m_document.SaveToString(xml)) {
        return std::nullopt;
    }
    // 8 covers the X and C fields. Example: 100 bytes of XML, one attachment with 10 bytes
    // remaining and a stream give 8+100+(4+10)+8 = 130, and the frame is 134 bytes with N.
    std::int64_t length = 8 + static_cast<std::int64_t>(xml.size());
    for (const auto& attachment : m_attachments) {
        length += 4 + attachment->Remaining();
    }
    if (withStream) {
        length += 8;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (length > kMax) {
        return std::nullopt;
    }
    std::string frame;
    frame.reserve(static_cast<std::size_t>(length) + 4);
    PutLE<std::int32_t>(frame, static_cast<std::int32_t>(length));
    PutLE<std::int32_t>(frame, static_cast<std::int32_t>(xml.size()));
    const bool noAttachments = m_attachments.empty();
    PutLE<std::int32_t>(
        frame, withStream && noAttachments ? -1 : static_cast<std::int32_t>(m_attachments.size()));
    frame += xml;
    for (const auto& attachment : m_attachments) {
        const std::int64_t size = attachment->Remaining();
        PutLE<std::int32_t>(frame, static_cast<std::int32_t>(size));
        // Sends from the attachment's position, so the bytes match the Li written just before.
        frame.append(attachment->View().substr(static_cast<std::size_t>(attachment->Position())));
    }
    if (withStream) {
        // S is what remains of the stream at encode time, which is what WriteTo then sends.
        PutLE<std::int64_t>(frame, m_stream->Remaining());
    }
    return frame;
}

bool TXMLPacket::WriteTo(TdsSocket& socket, std::int64_t* bytesOut) {
    TStream* stream = m_stream;
    const auto frame = EncodeFrame();
    // Cleared before the result is checked, so a failed encode also drops the reference.
    m_stream = nullptr;  // the reference is cleared after each send, whatever happens
    if (!frame) {
        return false;
    }
    // Leaves out the 4-byte N and the 8-byte S: for the 134-byte frame above, 134-4-8 = 122.
    if (bytesOut != nullptr) {
        *bytesOut = static_cast<std::int64_t>(frame->size()) - 4 - (stream != nullptr ? 8 : 0);
    }
    if (!socket.SendAll(frame->data(), frame->size())) {
        return false;
    }
    if (stream == nullptr) {
        return true;
    }
    // Remembered so that every exit below can restore the stream's position.
    const std::int64_t start = stream->Position();
    std::int64_t left = stream->Size() - start;
    bool ok = true;
    // A file goes from the page cache to the socket with sendfile, in chunks; one the system
    // cannot send that way goes through the buffer below.
    if (auto* file = dynamic_cast<TFileStream*>(stream); file != nullptr && file->IsOpen()) {
        std::int64_t offset = start;
        while (left > 0) {
            const std::int64_t n = socket.SendFile(
                file->Descriptor(), offset,
                static_cast<std::size_t>(std::min<std::int64_t>(left, kFileChunk)));
            // -2 means the file cannot be sent this way; the buffered loop below takes over.
            if (n == -2) break;
            if (n == 0) {
                socket.Close();  // the file ended before the announced length, as below
                ok = false;
                break;
            }
            if (n < 0) {
                ok = false;
                break;
            }
            if (m_progress) {
                m_progress(*stream, static_cast<std::size_t>(n));
            }
            left -= n;
        }
        // Whether it failed or finished, the position goes back to start and the buffered loop is
        // skipped.
        if (!ok || left == 0) {
            stream->Seek(start);
            return ok;
        }
        stream->Seek(offset);
    }
    std::vector<std::uint8_t> chunk(kStreamChunk);
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(left, kStreamChunk));
        const std::size_t n = stream->Read(chunk.data(), want);
        if (n == 0) {
            // The stream ended before the announced length: the peer can no longer find the
            // next frame, so the connection is closed rather than left out of step.
            socket.Close();
            ok = false;
            break;
        }
        // Progress is reported with the chunk's size before that chunk is sent.
        if (m_progress) {
            m_progress(*stream, n);
        }
        if (!socket.SendAll(chunk.data(), n)) {
            ok = false;
            break;
        }
        left -= static_cast<std::int64_t>(n);
    }
    // Restored on success and on failure alike, so the caller finds the stream where it was.
    stream->Seek(start);
    return ok;
}

std::unique_ptr<TXMLPacket> NewPacket(std::string_view type, std::string_view subtype) {
    auto packet = std::make_unique<TXMLPacket>();
    // The type and subtype are kept both in the fields and as root attributes; an empty subtype
    // adds no attribute.
    packet->SetType(std::string(type));
    packet->SetSubtype(std::string(subtype));
    TXMLUnicode& doc = packet->Document();
    doc.AddElement("packet");
    doc.AddAttribute("type", type);
    if (!subtype.empty()) {
        doc.AddAttribute("subtype", subtype);
    }
    doc.SelectRoot();
    return packet;
}

}  // namespace lm
