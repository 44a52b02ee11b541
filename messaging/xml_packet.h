// TXMLPacket: one message of the protocol. An XML document whose root element `packet`
// carries the command in `type` (and an optional `subtype`), followed on the wire by binary
// attachments and by at most one trailing raw stream (file contents).
//
// Wire layout (all integers little-endian), see doc/wire-format.md:
//   int32 N (bytes after this field: 8 + X + sum(4 + Li) + 8 when a stream follows)
//   int32 X, int32 C (attachments; -1 = none, but a stream follows)
//   X bytes document, then per attachment int32 Li + Li bytes,
//   int64 S when a stream follows, then S raw bytes (not counted in N).
//
// Ownership: a packet owns its document and attachments; the trailing stream belongs to the
// caller and is only referred to (cleared after each send). Sending through
// TXMLClient::SendPacket(std::unique_ptr<TXMLPacket>) frees the packet whether or not the
// send worked. Thread safety: none; one thread at a time per packet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams.h"
#include "foundation/xml_unicode.h"
#include "messaging/jpeg_image.h"

namespace lm {

class TXMLClient;
class TdsSocket;

// Set when a packet is destroyed; lets the thread that handed a packet over wait for that.
class TDoneSignal final {
public:
    void Set();
    bool IsSet() const;
    // Waits up to timeoutMs; true once set.
    bool WaitFor(std::int64_t timeoutMs) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_set = false;  // guarded by m_lock
};

class TXMLPacket final {
public:
    using TProgressHandler = std::function<void(TStream& stream, std::size_t bytes)>;

    // An empty packet: empty type and document, no attachments.
    TXMLPacket() = default;
    // Sets the done signal, if any.
    ~TXMLPacket();
    TXMLPacket(const TXMLPacket&) = delete;
    TXMLPacket& operator=(const TXMLPacket&) = delete;

    const std::string& Type() const { return m_type; }
    const std::string& Subtype() const { return m_subtype; }
    void SetType(std::string type) { m_type = std::move(type); }
    void SetSubtype(std::string subtype) { m_subtype = std::move(subtype); }
    TXMLUnicode& Document() { return m_document; }
    const TXMLUnicode& Document() const { return m_document; }

    // The connection a received packet arrived on; null for packets built locally.
    TXMLClient* Connection() const { return m_connection; }
    void SetConnection(TXMLClient* connection) { m_connection = connection; }

    // Appends an attachment (owned from now on); position >= 0 positions it first.
    void AddAttachment(std::unique_ptr<TMemoryStream> stream, std::int64_t position = -1);
    // Encodes the bitmap as JPEG (quality 80) into a new attachment at position 0 and returns
    // it; null, and nothing added, when encoding fails.
    TMemoryStream* AddImage(const TBitmap& bitmap);
    std::size_t AttachmentCount() const { return m_attachments.size(); }
    TMemoryStream* Attachment(std::size_t index) const {
        return index < m_attachments.size() ? m_attachments[index].get() : nullptr;
    }

    // The trailing stream (caller-owned), sent from its position to its end.
    void SetStream(TStream* stream) { m_stream = stream; }
    TStream* Stream() const { return m_stream; }
    void SetProgressHandler(TProgressHandler handler) { m_progress = std::move(handler); }
    const TProgressHandler& ProgressHandler() const { return m_progress; }

    // Set on received packets that are followed by a trailing stream of StreamSize() bytes.
    bool HasTrailingStream() const { return m_hasTrailingStream; }
    std::int64_t StreamSize() const { return m_streamSize; }
    void SetTrailingStream(bool has, std::int64_t size) {
        m_hasTrailingStream = has;
        m_streamSize = size;
    }

    // A signal set when this packet is destroyed (created on first call).
    std::shared_ptr<TDoneSignal> DoneSignal();
    bool HasDoneSignal() const { return m_done != nullptr; }

    // Copies type, subtype, trailing-stream flag and size, the document (deep), the stream
    // reference and each attachment (whole, keeping its position).
    void Assign(const TXMLPacket& other);
    // Empties type, subtype and document and frees the attachments.
    void Clear();

    // The frame up to and including the stream length field (everything but the stream
    // data). Adds sc="1" to the root when a stream is set. Nothing when the frame would not
    // fit the 32-bit length fields.
    std::optional<std::string> EncodeFrame();
    // Writes the packet to the socket: the frame, then the stream data in 64 KiB chunks
    // (restoring the stream's position and clearing the reference). bytesOut receives
    // 8 + X + sum(4 + Li). False when a write fails; the rest is then not written.
    bool WriteTo(TdsSocket& socket, std::int64_t* bytesOut = nullptr);

private:
    TXMLClient* m_connection = nullptr;
    std::string m_type;
    std::string m_subtype;
    TXMLUnicode m_document;
    std::vector<std::unique_ptr<TMemoryStream>> m_attachments;
    TStream* m_stream = nullptr;
    TProgressHandler m_progress;
    std::shared_ptr<TDoneSignal> m_done;
    bool m_hasTrailingStream = false;
    std::int64_t m_streamSize = 0;
};

// A new packet with the root `packet`, its `type` and (when non-empty) `subtype`; the cursor
// is on the root.
std::unique_ptr<TXMLPacket> NewPacket(std::string_view type, std::string_view subtype = {});

}  // namespace lm
