// The XML parser: a single-pass state machine over UTF-8 text that builds the tree of a
// TXMLUnicode at the document's cursor. Its state lives between calls, so input may arrive
// in any number of pieces (split anywhere, even inside a tag, a reference or a UTF-8
// sequence) and gives the same tree as when it arrives whole. Malformed markup never throws:
// unmatched end tags close whatever is open, unterminated tags, comments and CDATA sections at
// the end of the input stay unrecorded, and an end tag before any element stops the parse
// until the parser is reset. Only double quotes delimit attribute values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm {

class TXMLUnicode;
class TXMLElement;

class TXMLParser final {
public:
    // Feeds the next piece of text; nodes are added to doc.
    void Feed(TXMLUnicode& doc, const char* data, std::size_t size);
    // Back to the initial state (outside any tag, nothing buffered, not stopped).
    void Reset();
    // True once an end tag arrived before any element; further input is ignored.
    bool Stopped() const { return m_stopped; }
    // Lets a new load run after a stopped one; all other state is kept.
    void ClearStop() { m_stopped = false; }

private:
    enum class TState : std::uint8_t { kText, kTag, kCData, kComment };

    const char* FeedInPlace(TXMLUnicode& doc, const char* p, const char* end);
    const char* FeedPlainEndTag(TXMLUnicode& doc, const char* p, const char* end);
    const char* FeedPlainTag(TXMLUnicode& doc, const char* p, const char* end);
    const char* FeedText(TXMLUnicode& doc, const char* p, const char* end);
    void BeginTag();
    const char* FeedTag(TXMLUnicode& doc, const char* p, const char* end);
    const char* FeedTagPrefix(const char* p, const char* end);
    const char* FeedSection(TXMLUnicode& doc, const char* p, const char* end);
    void EndTag(TXMLUnicode& doc, std::string_view body);
    bool OpenElement(TXMLUnicode& doc, std::string_view body);
    // Appends an attribute with the value raw, references decoded (plain: raw holds no "&").
    void AddAttribute(TXMLUnicode& doc, TXMLElement* element, std::string_view name,
                      std::string_view raw, bool plain);
    void CloseElement(TXMLUnicode& doc);

    TState m_state = TState::kText;
    bool m_inQuote = false;       // inside a double-quoted value of a tag
    bool m_prefixActive = false;  // the tag so far is a prefix of "![CDATA[", "!--" or "!DOCTYPE"
    bool m_declaration = false;   // the tag is a <!DOCTYPE ...> declaration, dropped at its ">"
    bool m_stopped = false;
    int m_terminatorIndex = 0;  // characters of "]]>" or "-->" matched so far
    std::string m_buffer;       // the text run, tag or section gathered across pieces
    std::string m_scratch;      // an attribute value being decoded
};

}  // namespace lm
