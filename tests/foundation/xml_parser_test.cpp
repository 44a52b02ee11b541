#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/text_codecs.h"
#include "foundation/xml_unicode.h"
#include "foundation/xml_test_util.h"

namespace lm {
namespace {

using test::Dump;
using test::Parsed;

struct TParseCase {
    const char* input;
    const char* tree;
};

// Markup rules: comments, declarations, CDATA, quoting, attributes, end tags, text placement.
TEST(XmlParser, BuildsTheTreeTheMarkupRulesGive) {
    const std::vector<TParseCase> cases = {
        {"<a><!-- note --><b/></a>", "a(b)"},
        {"<!DOCTYPE x><x y=\"1\"/>", "x[y=1]"},
        {"<!DOCTYPE x [<!ENTITY e \"v>\">]><x/>", "x"},
        {"<!DOCTYPE><a/>", "a"},
        {"<?xml version=\"1.0\"?>\r\n<a><?pi x?></a>", "a"},
        {"<a><![CDATA[1 &amp; 2]]></a>", "a(#CDATA\"1 &amp; 2\")"},
        {"<a><![CDATA[<b>]]]>c]]></a>", "a(#CDATA\"<b>]]]>c\")"},
        // A character that breaks a partial "-->" is not tried as the start of a new match.
        {"<a><!-- x --->y--></a>", "a"},
        {"<a><b>1</b>x<b>2</b>y</a>", "a\"xy\"(b\"1\" b\"2\")"},
        {"<a>\r\n<b/>\r\n</a>", "a\"\r\n\r\n\"(b)"},
        {"<a b=\"x>y\"/>", "a[b=x>y]"},
        {"<a b='1'/>", "a"},
        {"<a b=\"1\"c=\"2\"  d = \"3\"   e=\"\" f=/>", "a[b=1,c=2,d=3,e=]"},
        {"<a =\"\" c=\"1\"/>", "a"},
        {"<a x\"y\"=\"1\" z=\"2\"/>", "a[z=2]"},
        {"<a k=\"1\" k=\"2\"/>", "a[k=1,k=2]"},
        {"<a v=\"&lt;&amp;&quot;&apos;\"/>", "a[v=<&\"']"},
        {"<a>&lt;&#65;&#x42;&euro;&nope;&;</a>", "a\"<AB€&nope;&;\""},
        {"<a>&#x1F600;&#128512;&#0;&#xD800;&#x110000;&#X41;&#6x;</a>",
         "a\"😀😀&#0;&#xD800;&#x110000;&#X41;&#6x;\""},
        {"<a>&a&lt;&gt &amp</a>", "a\"&a<&gt &amp\""},
        // Text outside the root is dropped, except a run after its end that another tag follows.
        {"x<a>t</a>y<b/>z", "a\"ty\"(b)"},
        // End tags are not matched by name; one past the root leaves the cursor on the root.
        {"<a><b></c>t</a></a><d/>", "a\"t\"(b d)"},
        // An end tag before any element stops the parse.
        {"</x><a/>", ""},
        {"<a/ >", "a"},
        {"<a/b/>", "a/b"},
        {"<名😀 a😀=\"😀\">ü😀</名😀>", "名😀[a😀=😀]\"ü😀\""},
        // Unterminated constructs at the end leave their text unrecorded.
        {"<a>text<b", "a\"text\""},
        {"<a><!-- x", "a"},
        {"<a><![CDATA[x]]", "a"},
        {"<a b=\"x/>", ""},
        {"<a>tail", "a"},
    };
    for (const TParseCase& c : cases) EXPECT_EQ(Parsed(c.input), c.tree) << c.input;
}

// Garbage and tags without a name never crash and never record a node twice.
TEST(XmlParser, MalformedInputRecordsEveryNodeOnce) {
    const std::vector<TParseCase> cases = {
        {"<a>< ><b/></a>", "a(b)"},
        {"<a><   ></a>", "a"},
        {"<<<>>>", "<<"},
        {"<a><<b>>", "a(<b)"},
        {"<a></></></><b/>", "a(b)"},
        {"<a>\"<b x=\"\"/>", "a\"\"\"(b[x=])"},
        {"<a><!></a>", "a(!)"},
        {"<a><![CDATA></a>", "a(![CDATA)"},
        {"\x01\xFF<\x80 \x81=\"\x82\"/>", ""},
    };
    for (const TParseCase& c : cases) {
        TXMLUnicode doc;
        doc.LoadFromBuffer(c.input, std::strlen(c.input));
        EXPECT_EQ(Dump(doc), c.tree) << c.input;
        // Every element created is in the tree exactly once.
        std::set<const TXMLElement*> seen;
        std::vector<const TXMLElement*> pending;
        if (doc.Root() != nullptr) pending.push_back(doc.Root());
        while (!pending.empty() && seen.size() <= doc.ElementCount()) {
            const TXMLElement* e = pending.back();
            pending.pop_back();
            EXPECT_TRUE(seen.insert(e).second) << c.input;
            for (const TXMLElement* child = e->FirstChild(); child != nullptr;
                 child = child->NextSibling())
                pending.push_back(child);
        }
        EXPECT_EQ(seen.size(), doc.ElementCount()) << c.input;
    }
}

// The machine is resumable: any split of the input gives the same tree as the whole.
TEST(XmlParser, InputSplitAnywhereGivesTheSameTree) {
    const std::vector<std::string> inputs = {
        "<?xml version=\"1.0\"?>\r\n<packet type=\"x&amp;y\"><a b=\"1>2\">t&lt;u&#x1F600;</a>"
        "<!-- c -- > --><![CDATA[d]]]>e]]><!DOCTYPE q><f/></packet>",
        "x<r><s k=\"v\"/>&euro;</r>tail<t/>",
    };
    for (const std::string& input : inputs) {
        TXMLUnicode whole;
        whole.AppendParsed(input);
        const std::string expected = Dump(whole);
        for (size_t cut = 0; cut <= input.size(); ++cut) {
            TXMLUnicode split;
            split.AppendParsed(std::string_view(input).substr(0, cut));
            split.AppendParsed(std::string_view(input).substr(cut));
            EXPECT_EQ(Dump(split), expected) << input << " cut at " << cut;
        }
        TXMLUnicode bytewise;
        for (char c : input) bytewise.AppendParsed(std::string_view(&c, 1));
        EXPECT_EQ(Dump(bytewise), expected) << input;
    }
}

TEST(XmlParser, DeepNestingIsSafeToParseWriteCopyAndFree) {
    constexpr int kDepth = 200000;
    std::string xml;
    for (int i = 0; i < kDepth; ++i) xml += "<a>";
    TXMLUnicode doc;
    ASSERT_TRUE(doc.LoadFromString(xml));
    EXPECT_EQ(doc.ElementCount(), size_t(kDepth));
    TXMLUnicode copy;
    copy.Assign(&doc);
    const std::string text = copy.XmlText();
    EXPECT_EQ(text.size(), doc.XmlText().size());
    EXPECT_TRUE(copy.SelectChild("missing", true) == false);
}

struct TEncodingCase {
    const char* name;
    std::string bytes;
    const char* tree;
};

std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string out;
    for (char16_t u : text) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(XmlParser, DetectsAndDecodesTheInputEncoding) {
    const std::vector<TEncodingCase> cases = {
        {"UTF-16LE with mark", Utf16(u"\uFEFF<a>é😀</a>", false), "a\"é😀\""},
        {"UTF-16BE with mark", Utf16(u"\uFEFF<a>é😀</a>", true), "a\"é😀\""},
        {"UTF-16LE without mark", Utf16(u"<a b=\"ü\"/>", false), "a[b=ü]"},
        {"UTF-16BE without mark", Utf16(u"<a b=\"ü\"/>", true), "a[b=ü]"},
        {"UTF-8 mark dropped", "\xEF\xBB\xBF<a/>", "a"},
        {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
         "a\"é\""},
        {"CESU surrogate pair", "<a n=\"\xED\xA0\xBD\xED\xB8\x80\">\xED\xA0\xBD\xED\xB8\x80</a>",
         "a[n=😀]\"😀\""},
        {"decoding error ends the parse", "<a><b/>x\xFFy<c/></a>", "a(b)"},
    };
    for (const TEncodingCase& c : cases) {
        TXMLUnicode doc;
        EXPECT_TRUE(doc.LoadFromBuffer(c.bytes.data(), c.bytes.size())) << c.name;
        EXPECT_EQ(Dump(doc), c.tree) << c.name;
    }
}

TEST(XmlParser, UnknownEncodingFailsTheLoad) {
    TXMLUnicode doc;
    EXPECT_FALSE(doc.LoadFromString("<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>"));
    EXPECT_EQ(doc.Root(), nullptr);
    // A codec class set on the document overrides the declaration.
    doc.SetCodecClass(&UTF8CodecClass());
    EXPECT_TRUE(doc.LoadFromString("<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>"));
    EXPECT_EQ(Dump(doc), "a");
}

}  // namespace
}  // namespace lm
