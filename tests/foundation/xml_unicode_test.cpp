/*
 * Tests TXMLUnicode as a builder, writer and reader around a cursor element. AddElement appends a
 * child and moves the cursor into it, while AddValue and AddAttribute act on the cursor element
 * without moving it. XmlText and the SaveTo methods always serialise from the root through the
 * chosen codec class. The LoadFrom methods parse bytes back into a tree. SelectChild, SelectNext,
 * SelectParent and a position stack move the cursor, and the typed getters on TXMLText and
 * TXMLAttribute convert stored text or fall back to the caller's default.
 */
#include "foundation/xml_unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text_codecs.h"
#include "foundation/xml_test_util.h"

namespace lm {
namespace {

using test::Dump;

TEST(XmlWriter, WritesTheFixedLayout) {
    TXMLUnicode doc;
    doc.AddElement("packet");
    doc.AddAttribute("type", "login");
    doc.AddValue("user", "a&b");
    // Each child of a text-less element goes on its own line after CRLF. No CRLF follows the
    // closing root tag.
    EXPECT_EQ(doc.XmlText(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<packet "
              "type=\"login\">\r\n<user>a&amp;b</user>\r\n"
              "</packet>");

    TXMLUnicode nested;
    nested.AddElement("r");
    nested.AddElement("a");
    nested.AddValue("b", "");
    nested.SelectParent();
    nested.AddElement("c", "text");  // children and text: the text after the last child
    nested.AddValue("d", "1");
    // With the cursor on "c", the CDATA becomes a child of c and is written raw, without escaping.
    nested.AppendParsed("<![CDATA[x<&>]]>");
    nested.SelectParent();
    nested.AddAttribute("k", "&<>\"'");
    // A second attribute with the same name is appended, not replaced, and both are written.
    nested.AddAttribute("k", "2");
    nested.SetWriteDeclaration(false);
    // Because "c" has text, its children are written inline with no CRLFs. The empty value "b" is
    // written as a self-closing tag.
    EXPECT_EQ(nested.XmlText(),
              "<r k=\"&amp;&lt;&gt;&quot;&apos;\" k=\"2\">\r\n<a>\r\n<b/>\r\n</a>\r\n"
              "<c><d>1</d><![CDATA[x<&>]]>text</c>\r\n</r>");
    // The cursor is back on r. Attribute returns the first "k", stored unescaped.
    EXPECT_EQ(nested.Attribute("k").AsString(), "&<>\"'");
    nested.SelectRoot();
    nested.SelectChild("c");
    // Moving the cursor does not change XmlText, which always starts from the root.
    EXPECT_EQ(nested.XmlText(),
              "<r k=\"&amp;&lt;&gt;&quot;&apos;\" k=\"2\">\r\n<a>\r\n<b/>\r\n</a>\r\n"
              "<c><d>1</d><![CDATA[x<&>]]>text</c>\r\n</r>");

    TXMLUnicode escaped;
    escaped.AddElement("e", "&<>\"'\r\né");
    escaped.AddAttribute("k", "&<>\"'");
    escaped.SetWriteDeclaration(false);
    // Text escapes both quote kinds as well. CR, LF and non-ASCII characters are kept as they are.
    EXPECT_EQ(escaped.XmlText(),
              "<e k=\"&amp;&lt;&gt;&quot;&apos;\">&amp;&lt;&gt;&quot;&apos;\r\né</e>");

    // Characters XML 1.0 cannot carry become U+FFFD; tab, line feed and carriage return stay.
    TXMLUnicode controls;
    using namespace std::string_literals;
    // The literal is split so that a following letter is not read as part of a hex escape, for
    // example "\x01" followed by "b". The s suffix keeps the embedded NUL.
    controls.AddElement("e",
                        "a\x01"
                        "b\0"
                        "c\td\x1f"
                        "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"s);
    controls.AddAttribute("k", "x\x0by"s);
    controls.SetWriteDeclaration(false);
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(controls.XmlText(),
              "<e k=\"x" + r + "y\">a" + r + "b" + r + "c\td" + r + r + r + r + "</e>");

    TXMLUnicode empty;
    // An empty document still writes the declaration line and nothing after it.
    EXPECT_EQ(empty.XmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
}

TEST(XmlWriter, RoundTripKeepsNamesValuesAndTexts) {
    TXMLUnicode doc;
    doc.AddElement("export");
    doc.AddAttribute("名😀", "v \"1\" & <2> 😀");
    doc.AddValue("text", "a&b<c>d\"e'f\tg\r\nh 😀");
    doc.AddValue("refs", "&amp; &#65; &nope; &;");
    doc.AddElement("list");
    for (int i = 0; i < 3; ++i) doc.AddInteger("item", i);
    doc.AppendParsed("<![CDATA[raw <x> &amp;]]>");
    std::string bytes;
    ASSERT_TRUE(doc.SaveToString(bytes));

    TXMLUnicode back;
    ASSERT_TRUE(back.LoadFromString(bytes));
    // Reloading turns the writer's CRLF layout into whitespace-only texts, so the first comparison
    // skips them.
    EXPECT_EQ(Dump(back, true), Dump(doc, true));
    std::string again;
    ASSERT_TRUE(back.SaveToString(again));
    TXMLUnicode third;
    ASSERT_TRUE(third.LoadFromString(again));
    // The second save and reload must reproduce the tree exactly, layout texts included.
    EXPECT_EQ(Dump(third), Dump(back));
}

TEST(XmlWriter, EncodesThroughTheChosenCodec) {
    TXMLUnicode doc;
    doc.AddElement("a", "é");
    doc.SetWriteDeclaration(false);
    doc.SetCodecClass(&UTF16LECodecClass());
    std::string bytes;
    ASSERT_TRUE(doc.SaveToString(bytes));
    // Each unit becomes two little-endian bytes, and no byte order mark is written: 8 units give
    // 16 bytes.
    EXPECT_EQ(bytes, std::string("<\0a\0>\0\xE9\0<\0/\0a\0>\0", 16));

    doc.SetCodecClass(CodecClassForName("ISO-8859-1"));
    doc.Root()->Text().SetText("Ā");
    // The character is outside ISO-8859-1, so saving fails. LastError names the code point in hex
    // with a $ prefix.
    EXPECT_FALSE(doc.SaveToString(bytes));
    EXPECT_EQ(doc.LastError(), "Unicode code point $100 has no equivalent in ISO-8859-1");
}

TEST(XmlDocument, FilesAndStreams) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("xml_doc_test_" + std::to_string(::getpid()) + ".xml");
    TXMLUnicode doc;
    doc.AddElement("settings");
    doc.AddValue("StoragePath", "/srv/store/");
    ASSERT_TRUE(doc.SaveToFile(path));

    TXMLUnicode loaded;
    ASSERT_TRUE(loaded.LoadFromFile(path, true));
    EXPECT_EQ(loaded.ChildText("StoragePath").AsString(), "/srv/store/");
    std::filesystem::remove(path);
    // Loading a file that no longer exists returns false.
    EXPECT_FALSE(TXMLUnicode().LoadFromFile(path, true));

    // A file with a decoding error keeps what was built but reports failure.
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("<a><b/>\xFF</a>", f);
        std::fclose(f);
    }
    TXMLUnicode broken;
    // The load returns false on the decoding error but keeps the elements parsed before it. The
    // text after the bad byte is lost.
    EXPECT_FALSE(broken.LoadFromFile(path, false));
    EXPECT_EQ(Dump(broken), "a(b)");
    std::filesystem::remove(path);

    std::istringstream in("<a>1</a><tail>");
    TXMLUnicode fromStream;
    // Only the given count is read: 8 bytes cover "<a>1</a>" and leave "<tail>" unparsed. Asking
    // for 100 bytes from a 4-byte stream fails instead.
    ASSERT_TRUE(fromStream.LoadFromStream(in, 8));
    EXPECT_EQ(Dump(fromStream), "a\"1\"");
    std::istringstream shortStream("<a/>");
    EXPECT_FALSE(TXMLUnicode().LoadFromStream(shortStream, 100));

    std::ostringstream out;
    ASSERT_TRUE(doc.SaveToStream(out));
    // SaveToStream writes the same bytes that XmlText returns.
    EXPECT_EQ(out.str(), doc.XmlText());
    std::ostringstream failing;
    failing.setstate(std::ios::badbit);
    EXPECT_FALSE(doc.SaveToStream(failing));
    // A stream already in a bad state makes SaveToStream fail with this message.
    EXPECT_EQ(doc.LastError(), "Cannot write to file, disk full?");
}

// <r><a><x>1</x><file>f0</file></a><x>2</x><file>f1</file><y/><file>f2</file></r>
TXMLUnicode& SampleTree(TXMLUnicode& doc) {
    doc.LoadFromString(
        "<r><a><x>1</x><file>f0</file></a><x>2</x><file>f1</file><y/><file>f2</file></r>");
    return doc;
}

TEST(XmlCursor, SelectChildSearchesChildrenOrAllDescendants) {
    TXMLUnicode doc;
    SampleTree(doc);
    ASSERT_EQ(doc.Current(), doc.Root());
    // Without the second argument, only direct children are searched, so "x" finds the "2" and not
    // the "1" nested under a.
    EXPECT_TRUE(doc.SelectChild("x"));
    EXPECT_EQ(doc.Current()->Text().Text(), "2");
    doc.SelectParent();
    EXPECT_EQ(doc.Current(), doc.Root());
    EXPECT_TRUE(doc.SelectChild("x", true));  // depth-first pre-order
    EXPECT_EQ(doc.Current()->Text().Text(), "1");
    doc.SelectParent();
    // Two SelectParent calls are needed because the deep search moved the cursor through a into x.
    doc.SelectParent();
    EXPECT_EQ(doc.Current(), doc.Root());
    EXPECT_FALSE(doc.SelectChild("nope", true));
    // A failed search leaves the cursor where it was.
    EXPECT_EQ(doc.Current(), doc.Root());
    EXPECT_EQ(doc.Depth(), 0);
    doc.SelectParent();  // at depth 0 nothing happens
    EXPECT_EQ(doc.Current(), doc.Root());
}

TEST(XmlCursor, SelectNextVisitsSameNamedSiblings) {
    TXMLUnicode doc;
    SampleTree(doc);
    std::vector<std::string> seen;
    while (doc.SelectNext("file")) seen.emplace_back(doc.Current()->Text().Text());
    EXPECT_EQ(seen, (std::vector<std::string>{"f1", "f2"}));
    doc.SelectParent();
    EXPECT_EQ(doc.Current(), doc.Root());

    // Positions are restored in reverse order of pushing.
    doc.PushPosition();
    ASSERT_TRUE(doc.SelectChild("a"));
    doc.PushPosition();
    ASSERT_TRUE(doc.SelectChild("x"));
    doc.PopPosition();
    EXPECT_EQ(doc.Current()->Name(), "a");
    doc.PopPosition();
    EXPECT_EQ(doc.Current(), doc.Root());
    doc.PopPosition();  // empty stack: no effect
    EXPECT_EQ(doc.Current(), doc.Root());
    EXPECT_TRUE(doc.HasChild("y"));
    // The name must match in full: "file0" is not found, although "file" children exist.
    EXPECT_FALSE(doc.HasChild("file0"));
}

TEST(XmlCursor, LookupsThatFindNothingGiveDefaults) {
    TXMLUnicode doc;
    // With no root, SelectRoot fails, and the lookups return empty values whose getters give the
    // default.
    EXPECT_FALSE(doc.SelectRoot());
    EXPECT_EQ(doc.ChildText("x").AsInteger(7), 7);
    EXPECT_EQ(doc.Attribute("x").AsString("d"), "d");
    doc.AddElement("packet");
    doc.AddAttribute("type", "noop");
    EXPECT_TRUE(doc.HasAttribute("type"));
    EXPECT_FALSE(doc.HasAttribute("subtype"));
    EXPECT_TRUE(doc.ChildText("missing").AsBoolean(true));
    EXPECT_EQ(doc.Attribute("missing").AsInteger(-1), -1);
}

TEST(XmlBuilding, TypedAddersWriteTheValueTexts) {
    TXMLUnicode doc;
    doc.AddElement("v");
    // These are the extreme values of each width, written as plain decimals.
    doc.AddInteger("i", -2147483647 - 1);
    doc.AddInt64("l", -9223372036854775807LL - 1);
    doc.AddUInt32("u", 4294967295u);
    doc.AddWord("w", 65535);
    doc.AddBoolean("t", true);
    doc.AddBoolean("f", false);
    // The date is written day-month-year with seconds; the 500 milliseconds are dropped.
    doc.AddDateTime("d", TDateTime{2021, 3, 5, 14, 7, 9, 500});
    const TGUID guid = *ParseGUID("{0123ABCD-45EF-6789-ABCD-EF0123456789}");
    doc.AddGUID("g", guid);
    // The expected output has at most 15 significant digits (1/3 gives 0.333333333333333).
    // Exponents use an uppercase E with no plus sign or padding, as in 1E20 and 1.5E-7.
    for (double x : {0.1, 1e20, 1.5e-7, 123.456, 1.0 / 3, -2.0}) doc.AddFloat("x", x);
    doc.AddAttributeBoolean("ab", true);
    doc.AddAttributeInteger("ai", -3);
    doc.AddAttributeInt64("al", 1LL << 40);
    doc.AddAttributeGUID("ag", guid);
    EXPECT_EQ(
        Dump(doc),
        "v[ab=1,ai=-3,al=1099511627776,ag={0123ABCD-45EF-6789-ABCD-EF0123456789}]("
        "i\"-2147483648\" l\"-9223372036854775808\" u\"4294967295\" w\"65535\" t\"1\" f\"0\" "
        "d\"05-03-2021 14:07:09\" g\"{0123ABCD-45EF-6789-ABCD-EF0123456789}\" x\"0.1\" x\"1E20\" "
        "x\"1.5E-7\" x\"123.456\" x\"0.333333333333333\" x\"-2\")");
    std::vector<int> kinds;
    for (const TXMLElement* e = doc.Root()->FirstChild(); e != nullptr; e = e->NextSibling())
        kinds.push_back(e->Kind());
    // Integer, width and float adders give kind 1, booleans give 2, and the date and GUID adders
    // give 0.
    EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 1, 2, 2, 0, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(doc.ChildText("g").AsGUID(), guid);
    EXPECT_EQ(doc.Attribute("ag").AsGUID(), guid);
}

TEST(XmlBuilding, AppendParsedSplicesAFragmentAtTheCursor) {
    TXMLUnicode doc;
    doc.AddElement("export");
    doc.AddElement("show");
    // The fragment is split across two calls and parsing resumes between them. After the closing
    // tag the cursor is back on "show", not inside template.
    doc.AppendParsed("<template id=\"7\"><a>1</a>");
    doc.AppendParsed("<b/></template>");
    EXPECT_EQ(doc.Current()->Name(), "show");
    doc.AddValue("after", "x");
    doc.SelectParent();
    doc.AddValue("sibling", "y");
    EXPECT_EQ(Dump(doc), "export(show(template[id=7](a\"1\" b) after\"x\") sibling\"y\")");
}

TEST(XmlDocument, ClearAndAssign) {
    TXMLUnicode doc;
    // Neither the cleared document nor the copy keeps this declaration: Clear resets it, and
    // Assign does not take it.
    doc.SetDeclaration("xml", "1.1", "ISO-8859-1");
    doc.AddElement("r");
    doc.AddAttribute("k", "v");
    doc.AddValue("n", "5", TXMLElement::kKindNumber);
    doc.AppendParsed("<![CDATA[c]]>");
    TXMLUnicode copy;
    copy.AddElement("old");
    // Assign replaces copy's existing tree ("old" disappears) and puts its cursor on the new root.
    copy.Assign(&doc);
    doc.Clear();
    EXPECT_EQ(doc.Root(), nullptr);
    EXPECT_EQ(doc.XmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    EXPECT_EQ(copy.XmlText(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r "
              "k=\"v\">\r\n<n>5</n>\r\n<![CDATA[c]]>\r\n</r>");
    // The explicit kind passed to AddValue survives Assign.
    EXPECT_EQ(copy.Root()->FirstChild()->Kind(), TXMLElement::kKindNumber);
    EXPECT_EQ(copy.Current(), copy.Root());
}

struct TGetterCase {
    const char* text;
    const char* asString;    // AsString("d")
    std::int32_t asInteger;  // AsInteger(-99)
    std::int64_t asInt64;    // AsInt64(-99)
    std::uint32_t asUInt32;  // AsUInt32(99)
    bool asBooleanDefTrue;   // AsBoolean(true)
};

TEST(XmlValues, TypedGettersConvertOrGiveTheDefault) {
    const std::vector<TGetterCase> cases = {
        {"", "d", -99, -99, 99, true},
        {"   ", "d", -99, -99, 99, false},
        {" 12 ", " 12 ", 12, 12, 12, false},
        {"-5", "-5", -5, -5, 4294967291u, false},
        {"1A", "1A", 26, 26, 99, false},
        {"$1F", "$1F", 31, 31, 99, false},
        {"-$10", "-$10", -16, -16, 99, false},
        {"x", "x", -99, -99, 99, false},
        {"1 2", "1 2", -99, -99, 99, false},
        {"1", "1", 1, 1, 1, true},
        {"true", "true", -99, -99, 99, false},
        {"FFFFFFFF", "FFFFFFFF", -1, 0xFFFFFFFFLL, 99, false},
        {"2147483648", "2147483648", -99, 2147483648LL, 2147483648u, false},
        {"4294967297", "4294967297", -99, 4294967297LL, 1, false},
        {"9223372036854775807", "9223372036854775807", -99, 9223372036854775807LL, 0xFFFFFFFFu,
         false},
        {"9223372036854775808", "9223372036854775808", -99, -99, 99, false},
    };
    // Texts: whitespace-only text gives the default for AsString, but " 12 " keeps its spaces.
    // Numbers are trimmed and read as hex without a prefix ("1A" is 26) or with "$". AsUInt32
    // wraps "-5" to 4294967291 and keeps the low 32 bits of large decimals: 4294967297 is 2^32+1,
    // giving 1. AsBoolean is true only for "1", and only empty text gives its default.
    for (const TGetterCase& c : cases) {
        const TXMLText t{std::string(c.text)};
        EXPECT_EQ(t.AsString("d"), c.asString) << '"' << c.text << '"';
        EXPECT_EQ(t.AsInteger(-99), c.asInteger) << '"' << c.text << '"';
        EXPECT_EQ(t.AsInt64(-99), c.asInt64) << '"' << c.text << '"';
        EXPECT_EQ(t.AsUInt32(99), c.asUInt32) << '"' << c.text << '"';
        EXPECT_EQ(t.AsBoolean(true), c.asBooleanDefTrue) << '"' << c.text << '"';
    }
    const TXMLAttribute blank("k", " ");
    EXPECT_EQ(blank.AsString("d"), " ");  // attributes: only an empty value gives the default
    EXPECT_EQ(TXMLAttribute("k", "").AsString("d"), "d");

    const TDateTime def{2000, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(TXMLText("05-03-2021 14:07:09").AsDateTime(def),
              (TDateTime{2021, 3, 5, 14, 7, 9, 0}));
    EXPECT_EQ(TXMLText("05-03-2021").AsDateTime(def), (TDateTime{2021, 3, 5, 0, 0, 0, 0}));
    // A time alone gets the date 30 Dec 1899.
    EXPECT_EQ(TXMLText("14:07").AsDateTime(def), (TDateTime{1899, 12, 30, 14, 7, 0, 0}));
    // Year-first order is not accepted, so the default comes back.
    EXPECT_EQ(TXMLText("2021-03-05").AsDateTime(def), def);

    const TGUID g = *ParseGUID("{0123ABCD-45EF-6789-ABCD-EF0123456789}");
    // Hex digits are matched regardless of case.
    EXPECT_EQ(TXMLText("{0123abcd-45ef-6789-abcd-ef0123456789}").AsGUID(), g);
    // Braces are optional.
    EXPECT_EQ(TXMLText("0123ABCD-45EF-6789-ABCD-EF0123456789").AsGUID(g), g);
    // Unparsable text gives a null GUID.
    EXPECT_TRUE(TXMLText("bad").AsGUID().IsNull());
}

}  // namespace
}  // namespace lm
