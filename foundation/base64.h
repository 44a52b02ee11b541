// Base64 (RFC 4648, standard alphabet with "=" padding) for binary values carried inside XML
// text, such as the thumbnail images of project files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lm {

// The base64 text of the bytes, padded to a multiple of four characters, without line breaks.
std::string EncodeBase64(std::string_view bytes);

// The bytes of base64 text. White space (blanks, tabs, line breaks) anywhere is ignored, as are
// missing trailing "=" characters. Nothing when any other character is not of the alphabet,
// when "=" is followed by data, or when the length cannot be that of base64 text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace lm
