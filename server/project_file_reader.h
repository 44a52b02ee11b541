// TProjectFileReader: the little the server reads of a stored Lumora project file, namely the
// thumbnails of its scenes. A project file is an XML document of the system's own format whose
// root's child elements are the file's items in order; the thumbnail of scene `index` is the
// item at position index + 2 (0-based), whose child `thumbnail` holds a base64-encoded JPEG.
//
// Every failure (a file too large or not XML, a missing item, no thumbnail, text that is not
// base64 or bytes that are not a decodable JPEG) gives no image; nothing is logged or raised.
//
// Thread safety: none; one reader per request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "messaging/jpeg_image.h"

namespace lm {

class TStream;
class TXMLUnicode;
class TXMLElement;

class TProjectFileReader final {
public:
    // A project file larger than this is not read: its thumbnail is not worth holding it whole
    // in memory.
    static constexpr std::int64_t kMaxFileBytes = 256LL * 1024 * 1024;

    TProjectFileReader();
    ~TProjectFileReader();
    TProjectFileReader(const TProjectFileReader&) = delete;
    TProjectFileReader& operator=(const TProjectFileReader&) = delete;

    // Reads the stream from its position to its end as the project file. False when it is
    // larger than kMaxFileBytes, cannot be read whole, or holds no XML root element.
    bool Load(TStream& stream);

    // The item at `position` among the root's child elements (0-based), or null.
    const TXMLElement* Item(std::int32_t position) const;

    // The thumbnail of an item: its child `thumbnail` decoded from base64 and JPEG.
    static std::optional<TBitmap> Thumbnail(const TXMLElement& item);

    // The thumbnail of scene `index` (the item at index + 2) of the loaded file.
    std::optional<TBitmap> SceneThumbnail(std::int32_t index) const;

private:
    std::unique_ptr<TXMLUnicode> m_document;
};

}  // namespace lm
