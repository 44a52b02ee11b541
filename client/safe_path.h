// Paths received from the server are never trusted. A file record's folder and name become a
// path relative to the download folder only when they cannot leave it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lm {

// The relative path "<folder>/<name>" (folder segments joined with '/', empty segments
// dropped), or nothing when either part is unsafe: an absolute folder ('/' first or a drive
// letter such as "C:"), a backslash, a control character (below 0x20 or 0x7F), a segment "."
// or "..", an empty name, or a name holding '/'.
std::optional<std::string> SafeRelativePath(std::string_view folder, std::string_view name);

}  // namespace lm
