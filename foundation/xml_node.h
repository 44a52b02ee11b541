// The nodes of an XML document (TXMLUnicode): elements with an ordered list of attributes and
// one text value, and CDATA nodes. Every node is created and owned by its document and lives
// until the document is cleared or destroyed; callers hold node pointers only while the
// document is unchanged in that respect. All text is UTF-8; the accessors return views that
// stay valid until the text changes. Nodes are not thread-safe; a document and its nodes
// belong to one thread at a time.
//
// Storage: a document keeps its nodes and their strings in one arena (the allocator passed
// to the constructors) and releases it whole, without running the nodes' destructors. So every
// string of a node in a document allocates from that arena.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/date_time.h"
#include "foundation/guid.h"

namespace lm {

class TXMLUnicode;

// Conversions of value texts, shared by texts and attributes. Each returns the default when
// the text does not convert; none of them throws.
namespace xml_value {
// Surrounding white space ignored; decimal with optional sign ("$" marks hexadecimal); when
// that fails, the text is tried as bare hexadecimal digits ("1A" gives 26).
std::int32_t ToInteger(std::string_view text, std::int32_t def);
std::int64_t ToInt64(std::string_view text, std::int64_t def);
// Trimmed, parsed as a signed 64-bit decimal; the low 32 bits. No hexadecimal retry.
std::uint32_t ToUInt32(std::string_view text, std::uint32_t def);
// Empty text gives the default; otherwise true exactly when the text is "1".
bool ToBoolean(std::string_view text, bool def);
// "dd-mm-yyyy hh:nn:ss", a date alone or a time alone.
TDateTime ToDateTime(std::string_view text, const TDateTime& def);
// The braced registry form only; the all-zero GUID when no default is given.
TGUID ToGUID(std::string_view text, const std::optional<TGUID>& def);

// The value texts written by the adders.
std::string FromBoolean(bool value);
// General format with up to 15 significant digits, "." as separator ("0.1", "1E20", "1.5E-7").
std::string FromFloat(double value);
}  // namespace xml_value

using TXMLAllocator = std::pmr::polymorphic_allocator<char>;

// A fixed string of a node (a name or an attribute value). Built from a view and an
// allocator, it copies the text into memory of that allocator's resource and returns it on
// destruction; Stored() instead adopts text that already lives at least as long as the node
// (the document's arena, or a literal) and frees nothing. A copy is a fresh heap copy, as a
// copied std::pmr::string would be.
class TXMLString {
public:
    // Text that already lives at least as long as the node; adopted, never freed.
    struct TStored {
        std::string_view text;
    };

    TXMLString(std::string_view text, TXMLAllocator alloc);
    explicit TXMLString(TStored stored) : m_data(stored.text.data()), m_size(stored.text.size()) {}
    TXMLString(const TXMLString& other) : TXMLString(other.View(), TXMLAllocator()) {}
    TXMLString(TXMLString&& other) noexcept
        : m_data(other.m_data), m_size(other.m_size), m_owner(other.m_owner) {
        other.m_owner = nullptr;
    }
    TXMLString& operator=(const TXMLString&) = delete;
    ~TXMLString() {
        if (m_owner != nullptr) m_owner->deallocate(const_cast<char*>(m_data), m_size, 1);
    }

    std::string_view View() const { return std::string_view(m_data, m_size); }

private:
    const char* m_data;
    std::size_t m_size;
    std::pmr::memory_resource* m_owner = nullptr;  // where m_data returns to, if anywhere
};

// One text value (may be empty).
class TXMLText {
public:
    TXMLText() = default;
    explicit TXMLText(TXMLAllocator alloc) : m_text(alloc) {}
    explicit TXMLText(std::string_view text, TXMLAllocator alloc = {}) : m_text(text, alloc) {}

    std::string_view Text() const { return m_text; }
    bool Empty() const { return m_text.empty(); }
    void SetText(std::string_view text) { m_text.assign(text); }
    void AppendText(std::string_view text) { m_text.append(text); }
    // The stored string, for code that appends to it in place (the parser).
    std::pmr::string& Storage() { return m_text; }

    // The text unchanged if it holds anything other than white space, else the default.
    std::string AsString(std::string_view def = {}) const;
    std::int32_t AsInteger(std::int32_t def = 0) const { return xml_value::ToInteger(m_text, def); }
    std::int64_t AsInt64(std::int64_t def = 0) const { return xml_value::ToInt64(m_text, def); }
    std::uint32_t AsUInt32(std::uint32_t def = 0) const { return xml_value::ToUInt32(m_text, def); }
    TDateTime AsDateTime(const TDateTime& def = {}) const {
        return xml_value::ToDateTime(m_text, def);
    }
    bool AsBoolean(bool def = false) const { return xml_value::ToBoolean(m_text, def); }
    TGUID AsGUID(const std::optional<TGUID>& def = std::nullopt) const {
        return xml_value::ToGUID(m_text, def);
    }

private:
    std::pmr::string m_text;
};

// Base of named nodes. Name comparisons are exact and case-sensitive.
class TXMLNamedObject {
public:
    explicit TXMLNamedObject(TXMLString name) : m_name(std::move(name)) {}
    explicit TXMLNamedObject(TXMLString::TStored name) : m_name(name) {}
    std::string_view Name() const { return m_name.View(); }

private:
    TXMLString m_name;
};

// An attribute: name and value. The attributes of an element form an ordered list;
// duplicate names are allowed.
class TXMLAttribute final : public TXMLNamedObject {
public:
    TXMLAttribute(std::string_view name, std::string_view value, TXMLAllocator alloc = {})
        : TXMLNamedObject(TXMLString(name, alloc)), m_value(value, alloc) {}
    TXMLAttribute(TXMLString::TStored name, TXMLString::TStored value)
        : TXMLNamedObject(name), m_value(value) {}

    std::string_view Value() const { return m_value.View(); }
    // The next attribute of the same element, nullptr after the last.
    const TXMLAttribute* Next() const { return m_next; }

    // The value if non-empty, else the default.
    std::string AsString(std::string_view def = {}) const;
    std::int32_t AsInteger(std::int32_t def = 0) const {
        return xml_value::ToInteger(Value(), def);
    }
    std::int64_t AsInt64(std::int64_t def = 0) const { return xml_value::ToInt64(Value(), def); }
    std::uint32_t AsUInt32(std::uint32_t def = 0) const {
        return xml_value::ToUInt32(Value(), def);
    }
    bool AsBoolean(bool def = false) const { return xml_value::ToBoolean(Value(), def); }
    TGUID AsGUID(const std::optional<TGUID>& def = std::nullopt) const {
        return xml_value::ToGUID(Value(), def);
    }

private:
    friend class TXMLElement;
    TXMLString m_value;
    TXMLAttribute* m_next = nullptr;
};

// An element: name, kind marker, parent, attributes, children and text. Children and
// attributes are linked in document order; the element does not own them (its document does).
class TXMLElement : public TXMLNamedObject {
public:
    // Kind markers set by the value adders; stored only, never written.
    static constexpr std::int32_t kKindText = 0;
    static constexpr std::int32_t kKindNumber = 1;
    static constexpr std::int32_t kKindBoolean = 2;

    // Creates the element and appends it to the parent's children (when there is a parent).
    // The text allocates from alloc.
    TXMLElement(TXMLUnicode* document, TXMLString::TStored name, TXMLElement* parent,
                TXMLAllocator alloc)
        : TXMLNamedObject(name), m_document(document), m_parent(parent), m_text(alloc) {
        if (parent == nullptr) return;
        if (parent->m_lastChild != nullptr) {
            parent->m_lastChild->m_nextSibling = this;
        } else {
            parent->m_firstChild = this;
        }
        parent->m_lastChild = this;
    }
    virtual ~TXMLElement() = default;
    TXMLElement(const TXMLElement&) = delete;
    TXMLElement& operator=(const TXMLElement&) = delete;

    TXMLUnicode* Document() const { return m_document; }
    TXMLElement* Parent() const { return m_parent; }
    TXMLElement* FirstChild() const { return m_firstChild; }
    TXMLElement* NextSibling() const { return m_nextSibling; }
    bool HasChildren() const { return m_firstChild != nullptr; }
    const TXMLAttribute* FirstAttribute() const { return m_firstAttribute; }
    // The first attribute with that name, nullptr when there is none.
    const TXMLAttribute* FindAttribute(std::string_view name) const;
    // The first direct child with that name, nullptr when there is none.
    TXMLElement* FindChild(std::string_view name) const;

    const TXMLText& Text() const { return m_text; }
    TXMLText& Text() { return m_text; }
    std::int32_t Kind() const { return m_kind; }
    void SetKind(std::int32_t kind) { m_kind = kind; }
    virtual bool IsCDATA() const { return false; }

    // Appends an attribute created by the document (the document owns it).
    void AppendAttribute(TXMLAttribute* attribute) {
        if (m_lastAttribute != nullptr) {
            m_lastAttribute->m_next = attribute;
        } else {
            m_firstAttribute = attribute;
        }
        m_lastAttribute = attribute;
    }

    // Writer hooks. WriteTextContent appends the text written after the children and returns
    // false when there is none; WriteLeafEnd appends the end of a childless element
    // (">" + text + "</name>") and returns false when the text is empty (the writer then
    // closes the element with "/>").
    virtual bool WriteTextContent(std::string& out) const;
    virtual bool WriteLeafEnd(std::string& out) const;

private:
    TXMLUnicode* m_document;
    TXMLElement* m_parent;
    TXMLElement* m_firstChild = nullptr;
    TXMLElement* m_lastChild = nullptr;
    TXMLElement* m_nextSibling = nullptr;
    TXMLAttribute* m_firstAttribute = nullptr;
    TXMLAttribute* m_lastAttribute = nullptr;
    std::int32_t m_kind = kKindText;
    TXMLText m_text;
};

// A CDATA section: name "#CDATA", its text is the section's content, written unescaped as
// "<![CDATA[" + text + "]]>". It never has children or attributes.
class TCDATAElement final : public TXMLElement {
public:
    TCDATAElement(TXMLUnicode* document, std::string_view text, TXMLElement* parent,
                  TXMLAllocator alloc);
    bool IsCDATA() const override { return true; }
    bool WriteTextContent(std::string& out) const override;
    bool WriteLeafEnd(std::string& out) const override;
};

}  // namespace lm
