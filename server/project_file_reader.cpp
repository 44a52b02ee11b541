/*
 * Loads a whole project file into an XML document and picks scene thumbnails from it by position
 * among the root's children. Item and SceneThumbnail find nothing until Load has succeeded, and
 * each Load first clears the previous document.
 */
#include "server/project_file_reader.h"

#include <string>

#include "foundation/base64.h"
#include "foundation/streams.h"
#include "foundation/xml_unicode.h"

namespace lm {

TProjectFileReader::TProjectFileReader() : m_document(std::make_unique<TXMLUnicode>()) {}

TProjectFileReader::~TProjectFileReader() = default;

bool TProjectFileReader::Load(TStream& stream) {
    m_document->Clear();
    const std::int64_t size = stream.Remaining();
    // A remaining size of zero or less fails, as does anything above 256 MiB.
    if (size <= 0 || size > kMaxFileBytes) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t got = stream.Read(bytes.data() + done, bytes.size() - done);
        // A read that returns zero before the expected size means the stream ended early, so the
        // load fails.
        if (got == 0) return false;
        done += got;
    }
    m_document->LoadFromString(bytes);
    return m_document->Root() != nullptr;
}

const TXMLElement* TProjectFileReader::Item(std::int32_t position) const {
    const TXMLElement* root = m_document->Root();
    if (root == nullptr || position < 0) return nullptr;
    std::int32_t at = 0;
    for (const TXMLElement* child = root->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        // CDATA children are skipped and do not count as items.
        if (child->IsCDATA()) continue;
        if (at++ == position) return child;
    }
    return nullptr;
}

std::optional<TBitmap> TProjectFileReader::Thumbnail(const TXMLElement& item) {
    const TXMLElement* thumbnail = item.FindChild("thumbnail");
    if (thumbnail == nullptr) return std::nullopt;
    const auto jpeg = DecodeBase64(thumbnail->Text().Text());
    if (!jpeg || jpeg->empty()) return std::nullopt;
    return DecodeJpeg(jpeg->data(), jpeg->size());
}

std::optional<TBitmap> TProjectFileReader::SceneThumbnail(std::int32_t index) const {
    // The upper bound keeps index + 2 from overflowing int32; scene 0 is item 2.
    if (index < 0 || index > INT32_MAX - 2) return std::nullopt;
    const TXMLElement* item = Item(index + 2);
    if (item == nullptr) return std::nullopt;
    return Thumbnail(*item);
}

}  // namespace lm
