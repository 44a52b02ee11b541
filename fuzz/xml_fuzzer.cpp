// fuzz-libs: foundation
// Loads arbitrary bytes as an XML document, writes it, loads and writes the result again, and
// checks what must hold for any input: the parser is resumable (the same bytes fed in two
// pieces, or one byte at a time, build the same tree), a deep copy writes the same bytes as its
// source, and nothing crashes on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/xml_unicode.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lm::TXMLUnicode doc;
    doc.LoadFromBuffer(data, size);
    std::string first;
    if (!doc.SaveToString(first)) return 0;

    lm::TXMLUnicode reloaded;
    reloaded.LoadFromString(first);
    std::string second;
    (void)reloaded.SaveToString(second);

    lm::TXMLUnicode copy;
    copy.Assign(&reloaded);
    Check(copy.XmlText() == reloaded.XmlText());

    // The same bytes through the state machine whole and in two pieces.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    lm::TXMLUnicode whole;
    whole.AppendParsed(text);
    lm::TXMLUnicode split;
    split.AppendParsed(text.substr(0, cut));
    split.AppendParsed(text.substr(cut));
    Check(whole.XmlText() == split.XmlText());
    // One byte at a time no tag lies whole in a piece, so every tag takes the general path of
    // the state machine; whole input takes the in-place path where it can. Both must agree.
    lm::TXMLUnicode bytewise;
    for (std::size_t i = 0; i < size; ++i) bytewise.AppendParsed(text.substr(i, 1));
    Check(whole.XmlText() == bytewise.XmlText());

    // Cursor walks over whatever was built.
    if (reloaded.SelectRoot()) {
        reloaded.SelectChild("a", true);
        while (reloaded.SelectNext("b")) {
        }
        reloaded.SelectParent();
        (void)reloaded.ChildText("c").AsInteger(0);
        (void)reloaded.Attribute("d").AsGUID();
    }
    return 0;
}
