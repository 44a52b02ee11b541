/*
 * Builds a relative path from a folder and name received from the server, rejecting the pair on
 * the first bad character, dot segment or absolute prefix.
 */
#include "client/safe_path.h"

#include <cctype>

namespace lm {

namespace {

// The cast lets bytes of 0x80 and above pass; as plain signed chars they would be negative and
// fail the check.
bool HasForbiddenCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return true;
    }
    return false;
}

bool IsDotSegment(std::string_view segment) {
    return segment == "." || segment == "..";
}

}  // namespace

std::optional<std::string> SafeRelativePath(std::string_view folder, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || IsDotSegment(name) ||
        HasForbiddenCharacter(name) || HasForbiddenCharacter(folder)) {
        return std::nullopt;
    }
    if (!folder.empty() && folder.front() == '/') return std::nullopt;
    // The isalpha argument is cast to unsigned char because a negative char value is undefined for
    // it.
    if (folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
        folder[1] == ':') {
        return std::nullopt;
    }
    std::string path;
    std::size_t start = 0;
    // The loop runs while start <= size so the segment after the last '/' is read. For "a//b", the
    // segments are "a", "" and "b", giving "a/b/". An empty folder yields just the name.
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view segment = folder.substr(start, end - start);
        if (IsDotSegment(segment)) return std::nullopt;
        if (!segment.empty()) {
            path.append(segment);
            path.push_back('/');
        }
        start = end + 1;
    }
    path.append(name);
    return path;
}

}  // namespace lm
