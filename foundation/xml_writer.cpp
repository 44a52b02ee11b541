#include "foundation/xml_writer.h"

#include "foundation/xml_entities.h"
#include "foundation/xml_node.h"

namespace lm {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

// Writes the start of an element; true when its children follow (the element stays open).
bool WriteOpening(std::string& out, const TXMLElement& e) {
    if (e.IsCDATA()) {
        e.WriteLeafEnd(out);
        return false;
    }
    out += '<';
    out += e.Name();
    for (const TXMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
        out += ' ';
        out += a->Name();
        out += "=\"";
        AppendEscaped(out, a->Value());
        out += '"';
    }
    if (!e.HasChildren()) {
        if (!e.WriteLeafEnd(out)) out += "/>";
        return false;
    }
    out += '>';
    if (e.Text().Empty()) out += kLineBreak;
    return true;
}

void WriteClosing(std::string& out, const TXMLElement& e) {
    if (e.Text().Empty()) out += kLineBreak;
    e.WriteTextContent(out);
    out += "</";
    out += e.Name();
    out += '>';
}

}  // namespace

void AppendElementTree(std::string& out, const TXMLElement& root) {
    const TXMLElement* e = &root;
    for (;;) {
        if (WriteOpening(out, *e)) {
            e = e->FirstChild();
            continue;
        }
        // e is complete: close the ancestors that it ends, then go on with the next sibling.
        while (e != &root && e->NextSibling() == nullptr) {
            e = e->Parent();
            WriteClosing(out, *e);
        }
        if (e == &root) return;
        if (e->Parent()->Text().Empty()) out += kLineBreak;
        e = e->NextSibling();
    }
}

}  // namespace lm
