// The written form of an element tree. Without recursion, so any depth is safe.
#pragma once

#include <string>

namespace lm {

class TXMLElement;

// Appends the element and everything below it:
// - "<" + name, then for each attribute: " " + name + "=\"" + escaped value + "\"";
// - with children: ">", each child preceded by CR LF when the element's own text is empty,
//   CR LF after the last child in that case, the escaped text, "</" + name + ">";
// - without children: ">" + escaped text + "</" + name + ">", or "/>" when the text is empty.
// A CDATA node is written as "<![CDATA[" + text + "]]>", unescaped.
void AppendElementTree(std::string& out, const TXMLElement& root);

}  // namespace lm
