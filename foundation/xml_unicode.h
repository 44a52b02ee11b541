// TXMLUnicode: an XML document held in memory, with a cursor (the current element). Callers
// build documents with AddElement / AddValue / AddAttribute and read them by moving the
// cursor (SelectChild, SelectNext, SelectParent) and applying the typed getters of
// ChildText(name) and Attribute(name). Every packet, settings file and export file of the
// system passes through it.
//
// Text is UTF-8 everywhere. Input bytes are decoded by the text codecs (encoding detected from
// a byte-order mark, the first bytes or the XML declaration, unless a codec class is set);
// output is UTF-8 unless a codec class is set. The written form is fixed:
//   <?xml version="1.0" encoding="UTF-8"?> CR LF <root ...>
// with CR LF around the children of an element whose own text is empty, nothing else between
// elements, and no newline after the root.
//
// Ownership: the document owns every node it creates; pointers to nodes stay valid until
// Clear or destruction. Thread safety: none; one thread at a time per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/guid.h"
#include "foundation/xml_element_list.h"
#include "foundation/xml_node.h"
#include "foundation/xml_parser.h"

namespace lm {

struct TCodecClass;

class TXMLUnicode final {
public:
    TXMLUnicode();
    ~TXMLUnicode();
    TXMLUnicode(const TXMLUnicode&) = delete;
    TXMLUnicode& operator=(const TXMLUnicode&) = delete;

    // Frees every node and resets cursor, depth, parser state and declaration values.
    // Loading never clears: a load on top of an existing tree appends to it.
    void Clear();
    // Clear, then a deep copy of other through its written form (nothing more when null).
    void Assign(const TXMLUnicode* other);

    // ---- Cursor ----
    TXMLElement* Root() const { return m_root; }
    TXMLElement* Current() const { return m_current; }
    // Levels the cursor may still go up with SelectParent.
    std::int32_t Depth() const { return m_depth; }
    // True once the nesting depth returned to 0 while parsing.
    bool Complete() const { return m_complete; }

    // Cursor := root, depth 0. False when there is no root.
    bool SelectRoot();
    // First child of the cursor with that name (recursive: depth-first pre-order through all
    // descendants). On success the cursor moves there and the depth grows by the levels
    // descended; on failure nothing changes.
    bool SelectChild(std::string_view name, bool recursive = false);
    // Iterates over same-named siblings: when the cursor element has that name, moves to its
    // next sibling of that name; otherwise moves to its first child of that name (one level
    // down). False, and no move, when there is none.
    bool SelectNext(std::string_view name);
    // With depth > 0: cursor := its parent (none above the root), depth - 1. Otherwise nothing.
    void SelectParent();
    // Saves / restores the cursor and depth (PopPosition on an empty stack does nothing).
    void PushPosition();
    void PopPosition();

    bool HasChild(std::string_view name) const;
    bool HasAttribute(std::string_view name) const;
    // The text of the cursor's first direct child with that name, else a shared empty text.
    const TXMLText& ChildText(std::string_view name) const;
    // The cursor's first attribute with that name, else a shared empty attribute.
    const TXMLAttribute& Attribute(std::string_view name) const;

    // ---- Building ----
    // A child of the cursor (in an empty document: the root) that becomes the cursor;
    // depth + 1. Close it with SelectParent.
    TXMLElement* AddElement(std::string_view name, std::string_view text = {});
    // A child of the cursor with that text and kind; the cursor does not move.
    TXMLElement* AddValue(std::string_view name, std::string_view text,
                          std::int32_t kind = TXMLElement::kKindText);
    void AddInteger(std::string_view name, std::int32_t value);
    void AddInt64(std::string_view name, std::int64_t value);
    void AddUInt32(std::string_view name, std::uint32_t value);
    void AddWord(std::string_view name, std::uint16_t value);
    void AddBoolean(std::string_view name, bool value);
    void AddDateTime(std::string_view name, const TDateTime& value);
    void AddFloat(std::string_view name, double value);
    void AddGUID(std::string_view name, const TGUID& value);
    // Appends an attribute to the cursor element (never replaces one); nothing without cursor.
    void AddAttribute(std::string_view name, std::string_view value);
    void AddAttributeBoolean(std::string_view name, bool value);
    void AddAttributeInteger(std::string_view name, std::int32_t value);
    void AddAttributeInt64(std::string_view name, std::int64_t value);
    void AddAttributeGUID(std::string_view name, const TGUID& value);
    // Feeds UTF-8 markup through the parser at the cursor: a stored fragment becomes children
    // of the cursor element. Parser state persists between calls.
    void AppendParsed(std::string_view text);

    // ---- Loading (each appends to the current tree) ----
    // Parses a byte buffer. False only when the declaration names an unknown encoding; a
    // decoding error ends the parse quietly with what was built. Clean UTF-8 is parsed in
    // place, without a copy.
    bool LoadFromBuffer(const void* bytes, std::size_t count);
    bool LoadFromString(std::string_view bytes) {
        return LoadFromBuffer(bytes.data(), bytes.size());
    }
    // False when the file is missing or unreadable, the encoding is unknown, or the text has
    // a decoding error. shareReadOnly is accepted for the callers' sake; Linux does not lock.
    bool LoadFromFile(const std::filesystem::path& path, bool shareReadOnly = true);
    // Reads size bytes (size < 0: the rest of the stream) and parses them. False when the
    // stream fails or the encoding is unknown.
    bool LoadFromStream(std::istream& stream, std::int64_t size = -1);

    // ---- Saving ----
    // The written form in the document's encoding. On failure returns false and sets
    // LastError (for instance a character the chosen encoding lacks).
    bool SaveToString(std::string& out);
    // The written form as UTF-8 regardless of the codec class.
    std::string XmlText() const;
    bool SaveToStream(std::ostream& stream);
    // Creates or overwrites the file.
    bool SaveToFile(const std::filesystem::path& path);
    const std::string& LastError() const { return m_lastError; }

    // ---- Settings ----
    // The encoding used on load (instead of detection) and on save; null: detect / UTF-8.
    void SetCodecClass(const TCodecClass* codecClass) { m_codecClass = codecClass; }
    const TCodecClass* CodecClass() const { return m_codecClass; }
    void SetWriteDeclaration(bool write) { m_writeDeclaration = write; }
    // The declaration values written as <?target version="..." encoding="..."?>.
    void SetDeclaration(std::string target, std::string version, std::string encoding);

    // How many elements (CDATA nodes included) the document holds.
    std::size_t ElementCount() const { return m_nodes.ElementCount(); }

private:
    friend class TXMLParser;

    enum class TParseResult { kOk, kUnknownEncoding, kDecodeError };
    TParseResult Parse(const std::uint8_t* bytes, std::size_t count);
    // The parent for a new element: the cursor, else the root (nullptr in an empty document).
    TXMLElement* InsertionParent() const { return m_current != nullptr ? m_current : m_root; }
    TXMLElement* NewElement(std::string_view name, std::string_view text);
    TXMLAttribute* NewAttribute(TXMLElement* element, std::string_view name,
                                std::string_view value);
    void NewCData(std::string_view text);

    TElementList m_nodes;
    TXMLElement* m_root = nullptr;
    TXMLElement* m_current = nullptr;
    std::int32_t m_depth = 0;
    bool m_complete = false;
    TXMLParser m_parser;
    std::vector<std::pair<TXMLElement*, std::int32_t>> m_positions;
    std::string m_target = "xml";
    std::string m_version = "1.0";
    std::string m_encoding = "UTF-8";
    bool m_writeDeclaration = true;
    const TCodecClass* m_codecClass = nullptr;
    std::string m_lastError;
    mutable std::size_t m_sizeHint = 0;  // expected size of the written form
};

}  // namespace lm
