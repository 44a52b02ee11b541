#include "server/request_args.h"

#include <charconv>

#include "foundation/xml_entities.h"
#include "foundation/xml_unicode.h"

namespace lm {

std::optional<std::int64_t> ParseDecimal(std::string_view text,
                                         std::optional<std::int64_t> whenEmpty) {
    text = TrimWhite(text);
    if (text.empty()) return whenEmpty;
    // from_chars takes a leading '-' but not '+'.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> DecimalAttribute(const TXMLUnicode& request, std::string_view name,
                                             std::optional<std::int64_t> whenEmpty) {
    return ParseDecimal(request.Attribute(name).Value(), whenEmpty);
}

std::optional<std::int64_t> DecimalChild(const TXMLUnicode& request, std::string_view name,
                                         std::optional<std::int64_t> whenEmpty) {
    return ParseDecimal(request.ChildText(name).Text(), whenEmpty);
}

std::int64_t RequiredDecimal(std::optional<std::int64_t> value, std::string_view name,
                             std::string_view text) {
    if (!value) {
        throw std::invalid_argument("Invalid " + std::string(name) + ": " + std::string(text));
    }
    return *value;
}

std::optional<TGUID> GUIDAttribute(const TXMLUnicode& request, std::string_view name) {
    return ParseGUID(TrimWhite(request.Attribute(name).Value()));
}

std::optional<TGUID> GUIDChild(const TXMLUnicode& request, std::string_view name) {
    return ParseGUID(TrimWhite(request.ChildText(name).Text()));
}

}  // namespace lm
