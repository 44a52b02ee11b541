/*
 * Parses and checks the values of a request. ParseDecimal underlies the two decimal readers, and
 * the GUID readers trim the text before ParseGUID. RequestTextProblem walks every element and
 * attribute through ValueProblem, which applies the length limit before IsXmlText. RequiredDecimal
 * turns a value that did not read into std::invalid_argument for the dispatcher.
 */
#include "server/request_args.h"

#include <charconv>

#include "foundation/xml_entities.h"
#include "foundation/xml_node.h"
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
    // An out-of-range value sets an error, and trailing text such as the "abc" of "12abc" leaves
    // end short of the text's end; both give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool IsXmlText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
        if (byte == 0xEF && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            // Masking with 0xFE lets the third byte match both BE and BF, and the i + 2 bound
            // keeps the look-ahead inside the text.
            return false;
        }
    }
    return true;
}

namespace {

std::optional<std::string> ValueProblem(std::string_view owner, std::string_view value) {
    // The length is checked first, so an overlong value is reported as overlong even when it also
    // holds a bad character.
    if (value.size() > kMaxRequestValueBytes) {
        return "value of " + std::string(owner) + " is longer than " +
               std::to_string(kMaxRequestValueBytes) + " bytes";
    }
    if (!IsXmlText(value)) {
        return "value of " + std::string(owner) + " holds a character XML cannot carry";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RequestTextProblem(const TXMLUnicode& request) {
    const TXMLElement* root = request.Root();
    const TXMLElement* element = root;
    while (element != nullptr) {
        // An element's text is checked before its attributes, and the first problem found ends the
        // walk.
        if (auto problem = ValueProblem(element->Name(), element->Text().Text())) return problem;
        for (const TXMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
            if (auto problem = ValueProblem(a->Name(), a->Value())) return problem;
        }
        // Depth first: the first child, else the next sibling of the nearest ancestor that has one.
        if (element->FirstChild() != nullptr) {
            element = element->FirstChild();
            continue;
        }
        // Example: a childless last child climbs to its parent, and further up while each ancestor
        // is the last of its siblings. Reaching the root ends the walk, so the root's own siblings
        // are never visited.
        while (element != nullptr && element != root && element->NextSibling() == nullptr) {
            element = element->Parent();
        }
        element = element == nullptr || element == root ? nullptr : element->NextSibling();
    }
    return std::nullopt;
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
