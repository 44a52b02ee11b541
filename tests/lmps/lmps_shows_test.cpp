// lmps's show commands and its answers about things that do not exist, against the real server:
// a show is created with its fields, changed, renamed and deleted; an upload can make its show;
// every command that names a missing show or revision fails with exit code 1 and names it.
#include "lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace lm::test {
namespace {

namespace fs = std::filesystem;

class LmpsShowsTest : public LmpsTest {
protected:
    void SetUp() override {
        LmpsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // May create shows and publish and fetch revisions.
        AddUser("sam", {AddRole(kRightShowCreation | kRightPublish | kRightDeploy)});
    }

    TRunResult Sam(const std::vector<std::string>& arguments) {
        return Run(arguments, "secret", "sam");
    }
};

TEST_F(LmpsShowsTest, ShowIsCreatedWithItsFieldsChangedRenamedAndDeleted) {
    const TRunResult created =
        Sam({"create-show", "Late Sports", "--client", "Northwind TV", "--season", "2027",
             "--description", "Scores at eleven", "--air-date", "2027-03-01 18:30", "--json"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_NE(created.out.find("\"name\": \"Late Sports\""), std::string::npos) << created.out;
    EXPECT_NE(created.out.find("\"lastrev\": null"), std::string::npos) << created.out;
    EXPECT_EQ(Scalar("SELECT client || '|' || season || '|' || description || '|' || "
                     "to_char(airdate, 'YYYY-MM-DD HH24:MI:SS') FROM shows "
                     "WHERE name='Late Sports'"),
              "Northwind TV|2027|Scores at eleven|2027-03-01 18:30:00");

    // Only the named field changes; the others keep their values.
    ASSERT_EQ(Sam({"edit-show", "Late Sports", "--season", "2028"}).code, 0);
    const TRunResult renamed = Sam({"rename-show", "Late Sports", "Late Late Sports"});
    ASSERT_EQ(renamed.code, 0) << renamed.err;
    EXPECT_NE(renamed.out.find("\tLate Late Sports\t"), std::string::npos) << renamed.out;
    EXPECT_EQ(Scalar("SELECT client || '|' || season || '|' || description || '|' || "
                     "to_char(airdate, 'YYYY-MM-DD HH24:MI:SS') FROM shows "
                     "WHERE name='Late Late Sports'"),
              "Northwind TV|2028|Scores at eleven|2027-03-01 18:30:00");

    // A name that is taken is the server's refusal, passed on.
    ASSERT_EQ(Sam({"create-show", "Other"}).code, 0);
    const TRunResult taken = Sam({"rename-show", "Other", "Late Late Sports"});
    EXPECT_EQ(taken.code, 1);
    EXPECT_NE(taken.err.find("Show name already exists"), std::string::npos) << taken.err;

    const TRunResult deleted = Sam({"delete-show", "Late Late Sports"});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows WHERE name='Late Late Sports'"), "0");

    // ann may not create shows; a bad air date is a usage error.
    const TRunResult refused = Run({"create-show", "Not Hers"});
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_EQ(Sam({"create-show", "Bad Date", "--air-date", "01-03-2027"}).code, 2);
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows WHERE name IN ('Not Hers', 'Bad Date')"), "0");
}

TEST_F(LmpsShowsTest, UploadCreatesItsShowAndTheRevisionComesBackWithIsoDates) {
    const fs::path source = m_work + "source/";
    fs::create_directories(source);
    std::ofstream(source / "a.txt") << "first file";

    const TRunResult upload = Sam({"upload", "Morning Show", "Opening", source.string(),
                                   "--create-show", "--client", "Contoso"});
    ASSERT_EQ(upload.code, 0) << upload.err;
    EXPECT_NE(upload.out.find("created show "), std::string::npos) << upload.out;
    EXPECT_EQ(Scalar("SELECT client FROM shows WHERE name='Morning Show'"), "Contoso");

    // The same command again finds the show and makes revision 2 of the project.
    const TRunResult again =
        Sam({"upload", "Morning Show", "Opening", source.string(), "--create-show", "--json"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("\"number\": 2"), std::string::npos) << again.out;
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows WHERE name='Morning Show'"), "1");

    const TRunResult revisions = Sam({"revisions", "Morning Show", "--json"});
    ASSERT_EQ(revisions.code, 0) << revisions.err;
    EXPECT_TRUE(std::regex_search(revisions.out,
                                  std::regex("\"created\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                             "\\d\\dZ\"")))
        << revisions.out;
    const TRunResult shows = Sam({"shows", "Morning", "--json"});
    EXPECT_TRUE(std::regex_search(shows.out, std::regex("\"lastrev\": \"\\d{4}-[^\"]*Z\"")))
        << shows.out;
    // The plain text keeps the server's own form.
    EXPECT_TRUE(std::regex_search(Sam({"shows", "Morning"}).out,
                                  std::regex("\t\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\t")));
}

TEST_F(LmpsShowsTest, MissingShowsAndRevisionsAreErrorsThatNameThem) {
    const std::string target = m_work + "never/";
    const fs::path source = m_work + "source/";
    fs::create_directories(source);
    std::ofstream(source / "a.txt") << "content";
    struct TCase {
        std::vector<std::string> arguments;
        std::string message;
    };
    const TCase cases[] = {
        {{"files", "999"}, "no completed revision 999"},
        {{"download", "999", target}, "no completed revision 999"},
        {{"thumbnail", "999", m_work + "t.jpg"}, "no completed revision 999"},
        {{"files", "{00000000-0000-0000-0000-000000000001}"}, "no completed revision {0000"},
        {{"revisions", "999"}, "no show 999"},
        {{"revisions", "No Such Show"}, "no show named No Such Show"},
        {{"upload", "No Such Show", "P", source.string()}, "no show named No Such Show"},
        {{"rename-show", "No Such Show", "X"}, "no show named No Such Show"},
        {{"delete-show", "999"}, "no show 999"},
    };
    for (const TCase& c : cases) {
        const TRunResult result = Sam(c.arguments);
        EXPECT_EQ(result.code, 1) << c.arguments[0] << " " << c.arguments[1] << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(m_work + "t.jpg"));
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "0");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
