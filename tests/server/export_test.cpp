// The catalogue export: file names that stay inside the export folder, the empty document, and
// with the real lmProjectServer (export folder from the ExportFolder setting) the exact file a
// finalised revision writes, including its template data, and the show-wide rewrite after a
// style is renamed.
#include "server/export.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_unicode.h"

namespace lm {
namespace {

// Each case gives (show, category, style) and the expected path. The three names are joined with
// '_' and ".xml" is appended. An empty category leaves two underscores, as in "News__Lower
// Third.xml". Separators, dots of "..", and control characters become '_', so "../x", "a/b" and
// "c\d" give "___x_a_b_c_d.xml". Spaces, non-ASCII letters and a lone dot such as "A.b" are kept.
TEST(ExportNameTest, NamesCannotLeaveTheFolder) {
    const struct {
        const char* show;
        const char* category;
        const char* style;
        const char* file;
    } cases[] = {
        {"News", "", "Lower Third", "/e/News__Lower Third.xml"},
        {"Évening", "A.b", "S", "/e/Évening_A.b_S.xml"},
        {"../x", "a/b", "c\\d", "/e/___x_a_b_c_d.xml"},
        {"..", "...", "\x01\n\x7f", "/e/_____.____.xml"},
    };
    // The show name is streamed so a failure shows which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(ExportFileName("/e/", c.show, c.category, c.style), c.file) << c.show;
    }
}

// With no revision (nullptr), the document is only the XML declaration and an empty projectrev
// root, joined by CRLF.
TEST(ExportNameTest, NoRevisionGivesTheEmptyRoot) {
    TXMLUnicode document;
    BuildExportDocument(document, "News", "A", "S", nullptr);
    EXPECT_EQ(document.XmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<projectrev/>");
}

}  // namespace
}  // namespace lm

#include "catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <filesystem>
#include <set>

namespace lm::test {
namespace {

namespace fs = std::filesystem;

// Points the server's ExportFolder at a subfolder of a fresh temporary directory, so the tests can
// check both what lands in the export folder and that nothing lands beside it.
class ExportTest : public CatalogueTest {
protected:
    void AdjustOptions(TServerOptions& options) override {
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable char array.
        char pattern[] = "/tmp/lm_export_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_outside = std::string(pattern) + "/";
        m_folder = m_outside + "export/";
        options.extraSettings.push_back("ExportFolder=" + m_folder);
    }
    // m_outside can be empty if AdjustOptions never reached the assignment, and the removal is
    // guarded against that. Errors are ignored so that cleanup cannot fail the test.
    void TearDown() override {
        CatalogueTest::TearDown();
        std::error_code ignored;
        if (!m_outside.empty()) fs::remove_all(m_outside, ignored);
    }

    // Inserts a category or style row owned by the show, under a new GUID, and returns the new id
    // as text via RETURNING. The table name is concatenated, so only the fixed names used here are
    // passed.
    std::string AddNamed(const std::string& table, std::int64_t showId, const std::string& name) {
        return Scalar(
            "INSERT INTO " + table + " (guid, name, showid) VALUES ($1, $2, $3) RETURNING id",
            {TGUID::New().ToString(), name, std::to_string(showId)});
    }

    // Uses the error_code overload, so a folder that does not exist gives an empty set instead of
    // throwing.
    static std::set<std::string> FilesIn(const std::string& folder) {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string m_outside;
    std::string m_folder;
};

TEST_F(ExportTest, FinalisedRevisionsWriteTheirCombinationsFile) {
    const TShowRef show = InsertShow("News");
    const std::string category = AddNamed("categories", show.id, "A");
    const std::string style = AddNamed("styles", show.id, "S");
    TProtocolClient& admin = Admin();
    const std::string projectGuid = TGUID::New().ToString();

    TNewRevision revision(show.guid, projectGuid, "Opener");
    revision.categoryId = category;
    revision.styleId = style;
    revision.airdate = "01-02-2027 03:04:05";
    revision.templateData = "<tpl a=\"1\"><f>x &amp; y</f></tpl>";
    const std::int64_t withTemplate = NewRevision(admin, revision);
    // The same request is reused with the category and template data cleared, so the second
    // revision exports to News__S.xml with no tail.
    revision.categoryId.clear();
    revision.templateData.clear();
    const std::int64_t withoutCategory = NewRevision(admin, revision);
    // Fixes the creation time of every revision so the expected created element is stable. The
    // file shows it day-first: 2026-03-04 becomes 04-03-2026.
    m_database->Execute("UPDATE projectrevs SET created='2026-03-04 05:06:07'");
    Finalize(admin, show.guid, withTemplate);
    Finalize(admin, show.guid, withoutCategory);
    EXPECT_TRUE(Barrier(admin).empty());

    EXPECT_EQ(FilesIn(m_folder), (std::set<std::string>{"News_A_S.xml", "News__S.xml"}));
    // Only the export subfolder exists in the parent, so no file was written outside it.
    EXPECT_EQ(FilesIn(m_outside), std::set<std::string>{"export"});
    // Fetches id, guid, revision number and project guid as one '|'-joined string, to be split
    // below.
    const auto values = [&](std::int64_t id) {
        return Scalar(
            "SELECT r.id || '|' || r.guid || '|' || r.revision || '|' || "
            "p.guid "
            "FROM projectrevs r, projects p WHERE p.id=r.projectid AND r.id=$1",
            {std::to_string(id)});
    };
    const auto expected = [&](std::int64_t id, const std::string& categoryName,
                              const std::string& tail) {
        std::string v = values(id);
        std::vector<std::string> f;
        // Splits on '|'. For the last field find returns npos, and substr(at, npos - at) takes the
        // rest. For example, "7|g|1|p" gives {"7", "g", "1", "p"}.
        for (std::size_t at = 0;;) {
            const std::size_t bar = v.find('|', at);
            f.push_back(v.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        // In the file, GUIDs appear upper-cased and wrapped in braces.
        const auto upper = [](std::string s) {
            for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return "{" + s + "}";
        };
        // The expected file line by line. The template data follows </revision> as tail, with each
        // of its elements on its own CRLF-separated line.
        const std::vector<std::string> lines{
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
            "<projectrev>",
            "<revision>",
            "<show>News</show>",
            categoryName.empty() ? "<category/>" : "<category>" + categoryName + "</category>",
            "<style>S</style>",
            "<id>" + f[0] + "</id>",
            "<guid>" + upper(f[1]) + "</guid>",
            "<revision>" + f[2] + "</revision>",
            "<author>Ann</author>",
            "<filename>scene.lmp</filename>",
            "<description>first cut</description>",
            "<note/>",
            "<airdate>01-02-2027 03:04:05</airdate>",
            "<created>04-03-2026 05:06:07</created>",
            "<note/>",
            "<totalsize>1234</totalsize>",
            "<totalfiles>2</totalfiles>",
            "<styleid>" + style + "</styleid>",
            "<projectguid>" + upper(f[3]) + "</projectguid>",
            "<projectname>Opener</projectname>",
            "</revision>" + tail,
            "</projectrev>"};
        std::string text;
        // Lines are joined with CRLF, and there is no line break after the last one.
        for (const auto& line : lines) text += (text.empty() ? "" : "\r\n") + line;
        return text;
    };
    EXPECT_EQ(ReadWholeFile(m_folder + "News_A_S.xml"),
              expected(withTemplate, "A", "\r\n<tpl a=\"1\">\r\n<f>x &amp; y</f>\r\n</tpl>"));
    EXPECT_EQ(ReadWholeFile(m_folder + "News__S.xml"), expected(withoutCategory, "", ""));
    EXPECT_TRUE(m_server->WaitForLine("Exporting Revision for News \\ A \\ S"));
}

TEST_F(ExportTest, NamesWithSeparatorsAndControlCharactersStayInsideTheFolder) {
    // Each part has separators, and the style also has a backslash and the control character 0x01.
    // "../x" gives "___x", "a/.." gives "a___", and the style's six characters between 'c' and 'd'
    // each become '_'. That yields "___x_a____c______d.xml".
    const TShowRef show = InsertShow("../x");
    const std::string category = AddNamed("categories", show.id, "a/..");
    const std::string style = AddNamed("styles", show.id, "c\\\x01/../d");
    TProtocolClient& admin = Admin();
    TNewRevision revision(show.guid, TGUID::New().ToString());
    revision.categoryId = category;
    revision.styleId = style;
    Finalize(admin, show.guid, NewRevision(admin, revision));
    EXPECT_TRUE(Barrier(admin).empty());

    EXPECT_EQ(FilesIn(m_folder), std::set<std::string>{"___x_a____c______d.xml"});
    EXPECT_EQ(FilesIn(m_outside), std::set<std::string>{"export"});
}

// Show-wide exports cover every category and style pair; renaming a style takes the files with
// its old name away; the file of a revision without a category is left alone.
TEST_F(ExportTest, StyleChangesRewriteEveryPairOfTheShow) {
    // Three finalised revisions are created: category A with style S, B with T, and no category
    // with S.
    const TShowRef show = InsertShow("Show");
    const std::string a = AddNamed("categories", show.id, "A");
    const std::string b = AddNamed("categories", show.id, "B");
    const std::string s = AddNamed("styles", show.id, "S");
    const std::string t = AddNamed("styles", show.id, "T");
    TProtocolClient& admin = Admin();
    const std::string projectGuid = TGUID::New().ToString();
    const auto revision = [&](const std::string& category, const std::string& style) {
        TNewRevision r(show.guid, projectGuid);
        r.categoryId = category;
        r.styleId = style;
        Finalize(admin, show.guid, NewRevision(admin, r));
    };
    revision(a, s);
    revision(b, t);
    revision("", s);
    const auto updateStyle = [&](const std::string& id, const std::string& name) {
        auto request = NewPacket("updatestyle");
        request->Document().AddValue("id", id);
        request->Document().AddValue("name", name);
        admin.Send(std::move(request));
        Barrier(admin);
    };
    // Updating S without changing its name still rewrites every category and style pair of the
    // show. A_T, which has no revision, gets the empty root, while B_T holds the B/T revision.
    updateStyle(s, "S");
    EXPECT_EQ(FilesIn(m_folder),
              (std::set<std::string>{"Show_A_S.xml", "Show_A_T.xml", "Show_B_S.xml", "Show_B_T.xml",
                                     "Show__S.xml"}));
    const std::string emptyRoot = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<projectrev/>";
    EXPECT_EQ(ReadWholeFile(m_folder + "Show_A_T.xml"), emptyRoot);
    EXPECT_NE(ReadWholeFile(m_folder + "Show_B_T.xml"), emptyRoot);

    // After T is renamed to T2, both *_T files are gone and *_T2 files take their place.
    // Show__S.xml, which has no category, is left as it was.
    updateStyle(t, "T2");
    EXPECT_EQ(FilesIn(m_folder),
              (std::set<std::string>{"Show_A_S.xml", "Show_A_T2.xml", "Show_B_S.xml",
                                     "Show_B_T2.xml", "Show__S.xml"}));
    // The renamed file is parsed to confirm it carries the new style name and still its category
    // B.
    TXMLUnicode renamed;
    ASSERT_TRUE(renamed.LoadFromFile(m_folder + "Show_B_T2.xml"));
    renamed.SelectRoot();
    ASSERT_TRUE(renamed.SelectChild("revision"));
    EXPECT_EQ(renamed.ChildText("style").AsString(), "T2");
    EXPECT_EQ(renamed.ChildText("category").AsString(), "B");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
