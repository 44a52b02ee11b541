// A small RGB bitmap and its JPEG encoding (libjpeg-turbo), used for image attachments such
// as thumbnails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lm {

// Pixels row by row from the top, three bytes (red, green, blue) each.
struct TBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool IsValid() const {
        return width > 0 && height > 0 &&
               rgb.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    }
};

// The JPEG bytes of the bitmap at the given quality; nothing when the bitmap is invalid or
// the encoder fails.
std::optional<std::string> EncodeJpeg(const TBitmap& bitmap, int quality = 80);

// Decodes JPEG bytes into an RGB bitmap; nothing when the data is not a decodable JPEG.
std::optional<TBitmap> DecodeJpeg(const void* data, std::size_t size);

}  // namespace lm
