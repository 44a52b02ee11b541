/*
 * Holds an element tree with a cursor (m_current plus m_depth) that both readers and writers move.
 * Loading picks a codec, feeds UTF-8 to the TXMLParser member, and the parser adds nodes through
 * NewElement, NewAttribute and NewCData while updating m_current, m_depth and m_complete directly.
 * The Select calls move the cursor, and PushPosition/PopPosition save and restore it in last-in,
 * first-out order. The Add calls build under the cursor, and saving writes an optional declaration
 * plus the tree, re-encoded when a non-UTF-8 codec is set.
 */
#include "foundation/xml_unicode.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <tuple>

#include "foundation/text_codecs.h"
#include "foundation/xml_writer.h"

namespace lm {
namespace {

// Shared empty results let ChildText and Attribute always return a reference; being function-local
// statics, they outlive every document.
const TXMLText& EmptyText() {
    static const TXMLText empty;
    return empty;
}

const TXMLAttribute& EmptyAttribute() {
    static const TXMLAttribute empty(std::string_view{}, std::string_view{});
    return empty;
}

// Only the first 1024 bytes go to DetectEncoding; the own declaration is matched byte for byte,
// including quotes.
constexpr std::size_t kDetectBytes = 1024;
constexpr std::string_view kOwnDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kWriteFailed = "Cannot write to file, disk full?";

}  // namespace

TXMLUnicode::TXMLUnicode() = default;
TXMLUnicode::~TXMLUnicode() = default;

// The parser is reset as well, so a tag or section half read by an earlier load cannot continue
// into the next one; m_sizeHint, m_codecClass, m_writeDeclaration and m_lastError are kept.
void TXMLUnicode::Clear() {
    m_nodes.Clear();
    m_root = nullptr;
    m_current = nullptr;
    m_depth = 0;
    m_complete = false;
    m_parser.Reset();
    m_positions.clear();
    m_target = "xml";
    m_version = "1.0";
    m_encoding = "UTF-8";
}

// A structural deep copy: the same tree, attributes, texts and kinds; the cursor on the root.
void TXMLUnicode::Assign(const TXMLUnicode* other) {
    Clear();
    if (other == nullptr || other == this || other->m_root == nullptr) return;
    const TXMLElement* src = other->m_root;
    TXMLElement* parent = nullptr;
    // Iterative pre-order walk: parent is always the copy of src's parent, and the cursor is set
    // to it before each copy is made. For root A with children B (holding C) and D, the copies are
    // made in the order A, B, C, D.
    for (;;) {
        m_current = parent;
        TXMLElement* copy = nullptr;
        // A CDATA copy carries only its text; name, kind and attributes are copied for ordinary
        // elements alone.
        if (src->IsCDATA()) {
            copy = m_nodes.CreateCData(this, src->Text().Text(), parent);
        } else {
            copy = NewElement(src->Name(), src->Text().Text());
            copy->SetKind(src->Kind());
            for (const TXMLAttribute* a = src->FirstAttribute(); a != nullptr; a = a->Next())
                NewAttribute(copy, a->Name(), a->Value());
        }
        if (src->FirstChild() != nullptr) {
            src = src->FirstChild();
            parent = copy;
            continue;
        }
        // Climbs until an ancestor has a next sibling, moving parent up in step so the pairing
        // holds; reaching the root ends the copy.
        while (src != other->m_root && src->NextSibling() == nullptr) {
            src = src->Parent();
            parent = parent->Parent();
        }
        if (src == other->m_root) break;
        src = src->NextSibling();
    }
    m_current = m_root;
}

// ---- Cursor ----

bool TXMLUnicode::SelectRoot() {
    // Depth 0 marks the root, so SelectParent cannot climb above it afterwards.
    if (m_root == nullptr) return false;
    m_current = m_root;
    m_depth = 0;
    return true;
}

bool TXMLUnicode::SelectChild(std::string_view name, bool recursive) {
    if (m_current == nullptr) return false;
    if (!recursive) {
        TXMLElement* child = m_current->FindChild(name);
        if (child == nullptr) return false;
        m_current = child;
        ++m_depth;
        return true;
    }
    // Depth-first pre-order through the descendants.
    TXMLElement* e = m_current->FirstChild();
    // level is the distance below the starting element, added to m_depth on a match; a grandchild
    // match adds 2.
    std::int32_t level = 1;
    while (e != nullptr) {
        if (e->Name() == name) {
            m_current = e;
            m_depth += level;
            return true;
        }
        if (e->FirstChild() != nullptr) {
            e = e->FirstChild();
            ++level;
            continue;
        }
        // Climbing stops at the starting element, so the search never leaves its subtree.
        while (e != m_current && e->NextSibling() == nullptr) {
            e = e->Parent();
            --level;
        }
        if (e == m_current) break;
        e = e->NextSibling();
    }
    return false;
}

bool TXMLUnicode::SelectNext(std::string_view name) {
    if (m_current == nullptr) return false;
    // When the cursor already bears the name, it steps to the next same-named sibling with the
    // depth unchanged; otherwise it enters the first such child. Repeated calls therefore walk
    // same-named siblings.
    if (m_current->Name() == name) {
        for (TXMLElement* e = m_current->NextSibling(); e != nullptr; e = e->NextSibling()) {
            if (e->Name() == name) {
                m_current = e;
                return true;
            }
        }
        return false;
    }
    return SelectChild(name, false);
}

void TXMLUnicode::SelectParent() {
    // At depth 0 (or below) nothing changes; otherwise one step up, and the cursor becomes null if
    // it was null.
    if (m_depth <= 0) return;
    m_current = m_current != nullptr ? m_current->Parent() : nullptr;
    --m_depth;
}

void TXMLUnicode::PushPosition() {
    m_positions.emplace_back(m_current, m_depth);
}

void TXMLUnicode::PopPosition() {
    // An empty stack leaves the cursor where it is.
    if (m_positions.empty()) return;
    std::tie(m_current, m_depth) = m_positions.back();
    m_positions.pop_back();
}

bool TXMLUnicode::HasChild(std::string_view name) const {
    return m_current != nullptr && m_current->FindChild(name) != nullptr;
}

bool TXMLUnicode::HasAttribute(std::string_view name) const {
    return m_current != nullptr && m_current->FindAttribute(name) != nullptr;
}

const TXMLText& TXMLUnicode::ChildText(std::string_view name) const {
    // No cursor or no such child gives the shared empty text rather than null.
    const TXMLElement* child = m_current != nullptr ? m_current->FindChild(name) : nullptr;
    return child != nullptr ? child->Text() : EmptyText();
}

const TXMLAttribute& TXMLUnicode::Attribute(std::string_view name) const {
    const TXMLAttribute* a = m_current != nullptr ? m_current->FindAttribute(name) : nullptr;
    return a != nullptr ? *a : EmptyAttribute();
}

// ---- Building ----

TXMLElement* TXMLUnicode::NewElement(std::string_view name, std::string_view text) {
    // The first element created becomes the root. The cursor and depth stay put here; AddElement
    // and the parser move them themselves.
    TXMLElement* e = m_nodes.CreateElement(this, name, InsertionParent());
    if (m_root == nullptr) m_root = e;
    // Empty text leaves the new element's text untouched.
    if (!text.empty()) e->Text().SetText(text);
    return e;
}

TXMLAttribute* TXMLUnicode::NewAttribute(TXMLElement* element, std::string_view name,
                                         std::string_view value) {
    TXMLAttribute* attribute = m_nodes.CreateAttribute(name, value);
    element->AppendAttribute(attribute);
    return attribute;
}

void TXMLUnicode::NewCData(std::string_view text) {
    // A section outside any element has nowhere to go and is dropped like text.
    if (TXMLElement* parent = InsertionParent()) m_nodes.CreateCData(this, text, parent);
}

TXMLElement* TXMLUnicode::AddElement(std::string_view name, std::string_view text) {
    // The cursor moves into the new element and the depth rises by one; SelectParent returns to
    // the previous level.
    m_current = NewElement(name, text);
    ++m_depth;
    return m_current;
}

TXMLElement* TXMLUnicode::AddValue(std::string_view name, std::string_view text,
                                   std::int32_t kind) {
    // A leaf with a kind tag; the cursor stays, so further values become siblings.
    TXMLElement* e = NewElement(name, text);
    e->SetKind(kind);
    return e;
}

void TXMLUnicode::AddInteger(std::string_view name, std::int32_t value) {
    AddValue(name, std::to_string(value), TXMLElement::kKindNumber);
}

void TXMLUnicode::AddInt64(std::string_view name, std::int64_t value) {
    AddValue(name, std::to_string(value), TXMLElement::kKindNumber);
}

void TXMLUnicode::AddUInt32(std::string_view name, std::uint32_t value) {
    AddValue(name, std::to_string(value), TXMLElement::kKindNumber);
}

void TXMLUnicode::AddWord(std::string_view name, std::uint16_t value) {
    AddValue(name, std::to_string(value), TXMLElement::kKindNumber);
}

void TXMLUnicode::AddBoolean(std::string_view name, bool value) {
    AddValue(name, xml_value::FromBoolean(value), TXMLElement::kKindBoolean);
}

void TXMLUnicode::AddDateTime(std::string_view name, const TDateTime& value) {
    AddValue(name, FormatDateTime(value), TXMLElement::kKindText);
}

void TXMLUnicode::AddFloat(std::string_view name, double value) {
    AddValue(name, xml_value::FromFloat(value), TXMLElement::kKindNumber);
}

void TXMLUnicode::AddGUID(std::string_view name, const TGUID& value) {
    AddValue(name, value.ToString(), TXMLElement::kKindText);
}

void TXMLUnicode::AddAttribute(std::string_view name, std::string_view value) {
    // Without a cursor the attribute is dropped.
    if (m_current != nullptr) NewAttribute(m_current, name, value);
}

void TXMLUnicode::AddAttributeBoolean(std::string_view name, bool value) {
    AddAttribute(name, xml_value::FromBoolean(value));
}

void TXMLUnicode::AddAttributeInteger(std::string_view name, std::int32_t value) {
    AddAttribute(name, std::to_string(value));
}

void TXMLUnicode::AddAttributeInt64(std::string_view name, std::int64_t value) {
    AddAttribute(name, std::to_string(value));
}

void TXMLUnicode::AddAttributeGUID(std::string_view name, const TGUID& value) {
    AddAttribute(name, value.ToString());
}

void TXMLUnicode::AppendParsed(std::string_view text) {
    // Feeds UTF-8 straight to the parser: no encoding detection and no ClearStop, so the parse
    // continues from where earlier input left it, and a stopped parser ignores this text.
    m_parser.Feed(*this, text.data(), text.size());
}

// ---- Loading ----

TXMLUnicode::TParseResult TXMLUnicode::Parse(const std::uint8_t* bytes, std::size_t count) {
    // ClearStop lets this load run after a stopped one; m_sizeHint keeps the largest input seen,
    // which XmlText uses to reserve output.
    m_parser.ClearStop();
    m_sizeHint = std::max(m_sizeHint, count);
    const TCodecClass* codec = m_codecClass;
    // A codec set on the document overrides detection.
    if (codec == nullptr) {
        // The declaration this system writes on every packet and file settles the encoding at
        // once; anything else goes through the full detection.
        const std::string_view head(reinterpret_cast<const char*>(bytes),
                                    std::min(count, kOwnDeclaration.size()));
        codec = head == kOwnDeclaration ? &UTF8CodecClass()
                                        : DetectEncoding(bytes, std::min(count, kDetectBytes));
    }
    if (codec == nullptr) return TParseResult::kUnknownEncoding;
    // Clean UTF-8 is parsed where it lies; the rest (or any other encoding) is decoded first.
    std::size_t clean = codec == &UTF8CodecClass() ? Utf8CleanPrefix(bytes, count) : 0;
    m_parser.Feed(*this, reinterpret_cast<const char*>(bytes), clean);
    if (clean == count) return TParseResult::kOk;
    const TDecodeResult decoded = DecodeToUtf8(*codec, bytes + clean, count - clean);
    m_parser.Feed(*this, decoded.text.data(), decoded.text.size());
    // Decoded text is fed even on a decode error, so the tree holds what could be read.
    return decoded.ok ? TParseResult::kOk : TParseResult::kDecodeError;
}

bool TXMLUnicode::LoadFromBuffer(const void* bytes, std::size_t count) {
    // Only an unknown encoding fails here; a decode error still counts as loaded, unlike
    // LoadFromFile, which needs kOk.
    return Parse(static_cast<const std::uint8_t*>(bytes), count) != TParseResult::kUnknownEncoding;
}

bool TXMLUnicode::LoadFromFile(const std::filesystem::path& path, bool /*shareReadOnly*/) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return false;
    }
    if (file.bad()) return false;
    return Parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) ==
           TParseResult::kOk;
}

bool TXMLUnicode::LoadFromStream(std::istream& stream, std::int64_t size) {
    std::string bytes;
    try {
        // A negative size reads to the end of the stream; otherwise exactly size bytes are read
        // and a short read fails.
        if (size < 0) {
            bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
            if (stream.bad()) return false;
        } else {
            bytes.resize(std::size_t(size));
            stream.read(bytes.data(), size);
            if (stream.gcount() != size) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return Parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
           TParseResult::kUnknownEncoding;
}

// ---- Saving ----

void TXMLUnicode::SetDeclaration(std::string target, std::string version, std::string encoding) {
    m_target = std::move(target);
    m_version = std::move(version);
    m_encoding = std::move(encoding);
}

std::string TXMLUnicode::XmlText() const {
    std::string out;
    // Reserves at least 256 bytes, or the last output or input size if larger, then records this
    // output's size for the next call.
    out.reserve(std::max<std::size_t>(256, m_sizeHint));
    if (m_writeDeclaration) {
        out += "<?";
        out += m_target;
        out += " version=\"";
        out += m_version;
        out += "\" encoding=\"";
        out += m_encoding;
        out += "\"?>\r\n";
    }
    if (m_root != nullptr) AppendElementTree(out, *m_root);
    m_sizeHint = out.size();
    return out;
}

bool TXMLUnicode::SaveToString(std::string& out) {
    try {
        // Exceptions from building or encoding the text are kept in m_lastError and reported as
        // false.
        out = XmlText();
        if (m_codecClass != nullptr && m_codecClass != &UTF8CodecClass())
            out = EncodeFromUtf8(*m_codecClass, out);
        return true;
    } catch (const std::exception& e) {
        m_lastError = e.what();
        return false;
    }
}

bool TXMLUnicode::SaveToStream(std::ostream& stream) {
    std::string bytes;
    if (!SaveToString(bytes)) return false;
    try {
        stream.write(bytes.data(), std::streamsize(bytes.size()));
        stream.flush();
    } catch (const std::exception&) {
        // Turning a thrown exception into badbit lets the single stream check below report both
        // kinds of failure alike.
        stream.setstate(std::ios::badbit);
    }
    if (!stream) {
        m_lastError = kWriteFailed;
        return false;
    }
    return true;
}

bool TXMLUnicode::SaveToFile(const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        m_lastError = "Cannot create file \"" + path.string() + "\"";
        return false;
    }
    if (!SaveToStream(file)) return false;
    // Closing flushes the file, so a write failure can first show up here.
    file.close();
    if (!file) {
        m_lastError = kWriteFailed;
        return false;
    }
    return true;
}

}  // namespace lm
