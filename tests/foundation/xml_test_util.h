// A compact, canonical rendering of an XML tree for table-driven tests:
//   name[attr=value,...]"text"(child child ...)   CDATA nodes as #CDATA"text"
// Texts and values are shown raw; whitespace-only texts can be left out.
#pragma once

#include <string>

#include "foundation/xml_unicode.h"

namespace lm::test {

inline bool IsWhitespaceOnly(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) > ' ') return false;
    return true;
}

inline void DumpElement(std::string& out, const TXMLElement& e, bool skipBlankText) {
    out += e.Name();
    if (e.FirstAttribute() != nullptr) {
        out += '[';
        for (const TXMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
            if (a != e.FirstAttribute()) out += ',';
            out.append(a->Name()).append("=").append(a->Value());
        }
        out += ']';
    }
    const std::string_view text = e.Text().Text();
    if (!text.empty() && !(skipBlankText && IsWhitespaceOnly(text)))
        out.append("\"").append(text).append("\"");
    if (e.HasChildren()) {
        out += '(';
        for (const TXMLElement* c = e.FirstChild(); c != nullptr; c = c->NextSibling()) {
            if (c != e.FirstChild()) out += ' ';
            DumpElement(out, *c, skipBlankText);
        }
        out += ')';
    }
}

inline std::string Dump(const TXMLUnicode& doc, bool skipBlankText = false) {
    std::string out;
    if (doc.Root() != nullptr) DumpElement(out, *doc.Root(), skipBlankText);
    return out;
}

inline std::string Parsed(std::string_view xml) {
    TXMLUnicode doc;
    doc.LoadFromString(xml);
    return Dump(doc);
}

}  // namespace lm::test
