#include "foundation/xml_parser.h"

#include <cstring>

#include "foundation/xml_entities.h"
#include "foundation/xml_scan.h"
#include "foundation/xml_unicode.h"

namespace lm {
namespace {

constexpr std::string_view kCDataStart = "![CDATA[";
constexpr std::string_view kCommentStart = "!--";
constexpr std::string_view kDoctypeStart = "!DOCTYPE";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsPrefixOf(std::string_view head, std::string_view word) {
    return head.size() <= word.size() && word.substr(0, head.size()) == head;
}

// An attribute of a tag read in place: name and value (still to be decoded). Plain pointers,
// so that an array of them costs nothing to set up.
struct TAttributeSpan {
    const char* name;
    const char* nameEnd;
    const char* value;
    const char* valueEnd;
    bool plain;  // the value holds no "&"
};
constexpr int kInPlaceAttributes = 16;  // a tag with more takes the general path

}  // namespace

void TXMLParser::Reset() {
    m_state = TState::kText;
    m_inQuote = false;
    m_prefixActive = false;
    m_declaration = false;
    m_stopped = false;
    m_terminatorIndex = 0;
    m_buffer.clear();
}

void TXMLParser::Feed(TXMLUnicode& doc, const char* data, std::size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end && !m_stopped) {
        switch (m_state) {
            case TState::kText:
                p = m_buffer.empty() ? FeedInPlace(doc, p, end) : FeedText(doc, p, end);
                break;
            case TState::kTag:
                p = FeedTag(doc, p, end);
                break;
            case TState::kCData:
            case TState::kComment:
                p = FeedSection(doc, p, end);
                break;
        }
    }
}

// Outside a tag, after a run cut off by the end of an earlier piece: the rest of the run up to
// "<" joins the buffer, and the whole run becomes text of the cursor element (text before the
// root has no cursor and is dropped).
const char* TXMLParser::FeedText(TXMLUnicode& doc, const char* p, const char* end) {
    const char* lt = FindChar(p, end, '<');
    m_buffer.append(p, lt);
    if (lt == end) return end;
    if (TXMLElement* cursor = doc.m_current) AppendDecoded(cursor->Text().Storage(), m_buffer);
    m_buffer.clear();
    BeginTag();
    return lt + 1;
}

void TXMLParser::BeginTag() {
    m_state = TState::kTag;
    m_inQuote = false;
    m_prefixActive = true;
    m_declaration = false;
}

// Outside a tag with nothing buffered: text runs and the ordinary tags that lie whole in this
// piece are handled in one pass where they lie. Whatever is cut off by the end of the piece
// or needs the general rules (comments, CDATA, declarations, processing instructions, odd
// spacing or quoting) goes to FeedText / FeedTag from the point where it starts.
const char* TXMLParser::FeedInPlace(TXMLUnicode& doc, const char* p, const char* end) {
    while (p < end) {
        // One scan finds the end of the run and tells whether it holds a reference at all.
        const char* lt = FindEither(p, end, '<', '&');
        const bool plain = lt == end || *lt == '<';
        if (!plain) lt = FindChar(lt, end, '<');
        if (lt == end) {
            m_buffer.append(p, end);
            return end;
        }
        if (lt != p) {
            if (TXMLElement* cursor = doc.m_current) {
                std::pmr::string& text = cursor->Text().Storage();
                if (plain) {
                    text.append(p, lt);
                } else {
                    AppendDecoded(text, std::string_view(p, size_t(lt - p)));
                }
            }
        }
        const char* next = lt + 1 < end && lt[1] == '/' ? FeedPlainEndTag(doc, lt + 2, end)
                                                        : FeedPlainTag(doc, lt + 1, end);
        if (next == nullptr) {
            BeginTag();
            return lt + 1;
        }
        if (m_stopped) return next;
        p = next;
    }
    return p;
}

// An end tag from after its "</", read in one pass when it holds no double quote. Returns the
// position after its ">", or nullptr, with nothing changed, when it cannot be read so.
const char* TXMLParser::FeedPlainEndTag(TXMLUnicode& doc, const char* p, const char* end) {
    const char* gt = FindEither(p, end, '>', '"');
    if (gt == end || *gt == '"') return nullptr;
    if (doc.m_root == nullptr) {
        m_stopped = true;  // an end tag before any element ends the parse
    } else {
        CloseElement(doc);
    }
    return gt + 1;
}

// A tag body from p, read in one pass when it is a start or empty-element tag of the plain
// form
//   name ( blanks* attrname="value" )* blanks* [/]
// (names free of blanks, control characters and " / = > ?). That form gives the same element
// and attributes under the general rules. Returns the position after its ">", or nullptr,
// with nothing changed, for any other tag or one not complete in [p, end).
const char* TXMLParser::FeedPlainTag(TXMLUnicode& doc, const char* p, const char* end) {
    if (p == end || *p == '!') return nullptr;
    const char* s = FindNameStop(p, end);
    if (s == p || s == end) return nullptr;
    const std::string_view name(p, size_t(s - p));
    TAttributeSpan attributes[kInPlaceAttributes];
    int count = 0;
    if (*s == ' ') {
        for (;;) {
            while (s < end && static_cast<unsigned char>(*s) <= ' ') ++s;
            if (s == end) return nullptr;
            if (*s == '>' || *s == '/') break;
            const char* attrName = s;
            s = FindNameStop(s, end);
            if (s == attrName || end - s < 2 || s[0] != '=' || s[1] != '"') return nullptr;
            if (count == kInPlaceAttributes) return nullptr;
            const char* close = FindEither(s + 2, end, '"', '&');
            const bool plain = close == end || *close == '"';
            if (!plain) close = FindChar(close, end, '"');
            if (close == end) return nullptr;
            attributes[count++] = {attrName, s, s + 2, close, plain};
            s = close + 1;
        }
    }
    const bool empty = *s == '/';
    if (empty) {
        if (end - s < 2 || s[1] != '>') return nullptr;
        ++s;
    } else if (*s != '>') {
        return nullptr;
    }
    TXMLElement* element = doc.NewElement(name, {});
    doc.m_current = element;
    ++doc.m_depth;
    for (int i = 0; i < count; ++i) {
        const TAttributeSpan& a = attributes[i];
        const std::string_view attrName(a.name, size_t(a.nameEnd - a.name));
        AddAttribute(doc, element, attrName,
                     std::string_view(a.value, size_t(a.valueEnd - a.value)), a.plain);
    }
    if (empty) CloseElement(doc);
    return s + 1;
}

// The first characters of a tag, one at a time, while they may still start a CDATA section,
// a comment or a DOCTYPE declaration.
const char* TXMLParser::FeedTagPrefix(const char* p, const char* end) {
    if (m_buffer.empty() && p < end && *p != '!') {
        m_prefixActive = false;  // an ordinary tag: its body can still be handled in place
        return p;
    }
    while (p < end && m_prefixActive) {
        const char c = *p;
        if (c == '>') return p;  // the tag ends: FeedTag handles it
        ++p;
        m_buffer += c;
        if (c == '"') m_inQuote = true;
        if (m_buffer == kCDataStart || m_buffer == kCommentStart) {
            m_state = m_buffer == kCDataStart ? TState::kCData : TState::kComment;
            m_buffer.clear();
            m_prefixActive = false;
            m_terminatorIndex = 0;
            return p;
        }
        if (m_buffer == kDoctypeStart) {
            m_buffer.clear();
            m_declaration = true;
            m_prefixActive = false;
        } else if (!IsPrefixOf(m_buffer, kCDataStart) && !IsPrefixOf(m_buffer, kCommentStart) &&
                   !IsPrefixOf(m_buffer, kDoctypeStart)) {
            m_prefixActive = false;
        }
        if (m_inQuote) m_prefixActive = false;
    }
    return p;
}

// Inside a tag: gathers the body up to the ">" outside double quotes. A body that lies whole
// inside this piece is handled in place; otherwise it is gathered in the buffer.
const char* TXMLParser::FeedTag(TXMLUnicode& doc, const char* p, const char* end) {
    if (m_prefixActive) {
        if (m_buffer.empty() && *p != '!') {
            m_prefixActive = false;  // an ordinary tag: its body can still be handled in place
        } else {
            p = FeedTagPrefix(p, end);
            if (m_state != TState::kTag || p == end) return p;
        }
    }
    const char* s = p;
    bool inQuote = m_inQuote;
    for (;;) {
        if (inQuote) {
            s = FindChar(s, end, '"');
            if (s == end) break;
            ++s;
            inQuote = false;
        }
        s = FindEither(s, end, '>', '"');
        if (s == end || *s == '>') break;
        inQuote = true;
        ++s;
    }
    if (s == end) {
        m_buffer.append(p, end);
        m_inQuote = inQuote;
        return end;
    }
    m_state = TState::kText;
    m_inQuote = false;
    if (m_buffer.empty()) {
        EndTag(doc, std::string_view(p, size_t(s - p)));
    } else {
        m_buffer.append(p, s);
        EndTag(doc, m_buffer);
    }
    m_buffer.clear();
    return s + 1;
}

// Inside a CDATA section or a comment: looks for "]]>" or "-->". A character that breaks a
// partial match puts the matched characters and itself into the content and is not tried as
// the start of a new match.
const char* TXMLParser::FeedSection(TXMLUnicode& doc, const char* p, const char* end) {
    const bool cdata = m_state == TState::kCData;
    const std::string_view terminator = cdata ? "]]>" : "-->";
    while (p < end) {
        if (m_terminatorIndex == 0) {
            const char* q =
                static_cast<const char*>(std::memchr(p, terminator[0], size_t(end - p)));
            if (q == nullptr) {
                if (cdata) m_buffer.append(p, end);
                return end;
            }
            if (cdata) m_buffer.append(p, q);
            p = q;
        }
        const char c = *p++;
        if (c == terminator[size_t(m_terminatorIndex)]) {
            if (++m_terminatorIndex < 3) continue;
            m_terminatorIndex = 0;
            m_state = TState::kText;
            if (cdata) doc.NewCData(m_buffer);
            m_buffer.clear();
            return p;
        }
        if (cdata) {
            m_buffer.append(terminator.substr(0, size_t(m_terminatorIndex)));
            m_buffer += c;
        }
        m_terminatorIndex = 0;
    }
    return p;
}

void TXMLParser::EndTag(TXMLUnicode& doc, std::string_view body) {
    if (body.empty()) return;
    if (m_declaration) {
        m_declaration = false;
        return;
    }
    size_t first = 0;
    while (first < body.size() && IsBlank(body[first])) ++first;
    size_t last = body.size();
    while (last > first && IsBlank(body[last - 1])) --last;
    const char f = first < body.size() ? body[first] : '\0';
    const char l = last > first ? body[last - 1] : '\0';
    if (f == '/') {
        if (doc.m_root == nullptr) {
            m_stopped = true;  // an end tag before any element ends the parse
            return;
        }
        CloseElement(doc);
    } else if (l == '/') {
        if (OpenElement(doc, body.substr(0, body.rfind('/')))) CloseElement(doc);
    } else if (l != '?') {
        OpenElement(doc, body);
    }
}

// A start tag: the name runs to the first space, attributes follow. A tag without a name
// (such as "< >") creates nothing.
bool TXMLParser::OpenElement(TXMLUnicode& doc, std::string_view body) {
    while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
    const char* const bodyEnd = body.data() + body.size();
    const char* const spaceAt = FindChar(body.data(), bodyEnd, ' ');
    const std::string_view name(body.data(), size_t(spaceAt - body.data()));
    if (name.empty()) return false;
    TXMLElement* element = doc.NewElement(name, {});
    doc.m_current = element;
    ++doc.m_depth;
    if (spaceAt == bodyEnd) return true;

    // Attributes: each chunk runs to the second double quote of what remains (a chunk whose
    // second quote lies within its first three characters ends the list); its name is before
    // the first "=", its value between the next two double quotes. An "=" only inside the
    // quotes leaves no value: the chunk is skipped, as is one with an empty name.
    const std::string_view rest = TrimWhite(std::string_view(spaceAt, size_t(bodyEnd - spaceAt)));
    const char* s = rest.data();
    const char* const e = s + rest.size();
    while (s < e) {
        const char* open = FindEither(s, e, '"', '=');
        const char* const eq = open < e && *open == '=' ? open : nullptr;
        if (eq != nullptr) open = FindChar(eq, e, '"');
        if (open == e) break;
        const char* close = FindChar(open + 1, e, '"');
        if (close == e || close - s < 3) break;
        const char* chunk = s;
        s = close + 1;
        if (eq == nullptr) continue;
        const std::string_view attrName = TrimWhite(std::string_view(chunk, size_t(eq - chunk)));
        if (attrName.empty()) continue;
        const std::string_view raw(open + 1, size_t(close - open - 1));
        AddAttribute(doc, element, attrName, raw, raw.find('&') == std::string_view::npos);
    }
    return true;
}

void TXMLParser::AddAttribute(TXMLUnicode& doc, TXMLElement* element, std::string_view name,
                              std::string_view raw, bool plain) {
    if (plain) {
        doc.NewAttribute(element, name, raw);
        return;
    }
    m_scratch.clear();
    AppendDecoded(m_scratch, raw);
    doc.NewAttribute(element, name, m_scratch);
}

void TXMLParser::CloseElement(TXMLUnicode& doc) {
    --doc.m_depth;
    TXMLElement* parent = doc.m_current != nullptr ? doc.m_current->Parent() : nullptr;
    doc.m_current = parent != nullptr ? parent : doc.m_root;
    if (doc.m_depth == 0) doc.m_complete = true;
}

}  // namespace lm
