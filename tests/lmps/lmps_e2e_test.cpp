// lmps against the real server: a revision is set up through SQL and the protocol, then the
// program runs as a child process with the password in LMPS_PASSWORD.
#include "lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lm::test {
namespace {

// RevisionWith creates the show and a finalised revision; shows filters by a lowercase fragment of
// the name and prints id, name and GUID separated by tabs, and a filter that matches nothing
// prints nothing.
TEST_F(LmpsTest, ListsShowsRevisionsAndFiles) {
    const std::int64_t revision =
        RevisionWith({{"", "scene.lmp", "scene"}, {"media/", "clip.bin", Content(5000, 'a')}});

    const TRunResult shows = Run({"shows", "evening"});
    EXPECT_EQ(shows.code, 0) << shows.err;
    EXPECT_NE(shows.out.find(std::to_string(m_show.id) + "\tEvening News\t" + m_show.guid),
              std::string::npos)
        << shows.out;
    EXPECT_EQ(Run({"shows", "nothing-like-this"}).out, "");

    const TRunResult revisions = Run({"revisions", "Evening News", "--json"});
    EXPECT_EQ(revisions.code, 0) << revisions.err;
    // JSON output is matched as exact text, so the space after each colon is part of the check.
    EXPECT_NE(revisions.out.find("\"id\": " + std::to_string(revision)), std::string::npos)
        << revisions.out;

    const TRunResult files = Run({"files", std::to_string(revision), "--json"});
    EXPECT_EQ(files.code, 0) << files.err;
    EXPECT_NE(files.out.find("\"path\": \"media/\", \"name\": \"clip.bin\""), std::string::npos)
        << files.out;
    EXPECT_NE(files.out.find("\"size\": 5000"), std::string::npos) << files.out;
}

TEST_F(LmpsTest, DownloadWritesEveryFileByteForByteAndSkipsCorrectOnes) {
    // clip.bin and copy.bin hold the same bytes in different folders, so one stored content has to
    // be written to two paths.
    const std::vector<TStoredFile> stored{{"", "scene.lmp", "<project/>"},
                                          {"media/", "clip.bin", Content(300000, 'x')},
                                          {"media/deep/", "copy.bin", Content(300000, 'x')},
                                          {"", "other.bin", Content(70000, 'q')}};
    const std::int64_t revision = RevisionWith(stored);
    const std::string target = m_work + "out/";

    // out/ does not exist beforehand, so the download has to create it together with media/deep/.
    const TRunResult first = Run({"download", std::to_string(revision), target});
    ASSERT_EQ(first.code, 0) << first.err;
    for (const TStoredFile& file : stored) {
        EXPECT_EQ(ReadWholeFile(target + file.path + file.name), file.content) << file.name;
    }

    // A damaged file is fetched again, correct ones are left alone.
    std::ofstream(target + "other.bin", std::ios::trunc) << "damaged";
    const TRunResult second = Run({"download", std::to_string(revision), target});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(ReadWholeFile(target + "other.bin"), stored[3].content);
    EXPECT_NE(second.out.find("fetched\t" + target + "other.bin"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("present\t" + target + "media/clip.bin"), std::string::npos)
        << second.out;
}

// A large file is written past the page cache in whole blocks; its tail is not a whole block.
TEST_F(LmpsTest, LargeFileArrivesByteForByte) {
    const std::vector<TStoredFile> stored{{"", "clip.bin", Content(64 * 1024 * 1024 + 12345, 'c')}};
    const std::int64_t revision = RevisionWith(stored);
    const std::string target = m_work + "large/";
    const TRunResult result = Run({"download", std::to_string(revision), target});
    ASSERT_EQ(result.code, 0) << result.err;
    // EXPECT_TRUE on the comparison keeps a failure from printing both 64 MiB strings.
    EXPECT_TRUE(ReadWholeFile(target + "clip.bin") == stored[0].content);
}

TEST_F(LmpsTest, ServerPathThatLeavesTheFolderIsRefusedAndNothingIsWritten) {
    const std::int64_t revision =
        RevisionWith({{"", "a.txt", "first"}, {"sub/", "evil.txt", "second"}});
    // Rewrites the stored path so that sub/../../evil.txt would resolve outside the target folder.
    m_database->Execute("UPDATE projectrevfiles SET filepath='sub/../../' WHERE filename=$1",
                        {"evil.txt"});
    const std::string target = m_work + "inside/";

    const TRunResult result = Run({"download", std::to_string(revision), target});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("unsafe path"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(m_work + "evil.txt"));
    // Exit code 1 and no target folder at all show that every path is checked before the first
    // write, not just when the bad record is reached.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LmpsTest, TwoRecordsOfOnePathAreRefusedBeforeAnythingIsWritten) {
    const std::int64_t revision =
        RevisionWith({{"sub/", "a.txt", "first"}, {"sub/", "b.txt", "second"}});
    // Both records now name sub/a.txt; the download must fail with exit code 1 and create no
    // target folder.
    m_database->Execute("UPDATE projectrevfiles SET filename='a.txt' WHERE filename='b.txt'");
    const std::string target = m_work + "twice/";

    const TRunResult result = Run({"download", std::to_string(revision), target});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("same path: sub/a.txt"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LmpsTest, RefusedLoginsAndRightsGiveTheRefusalCode) {
    const std::int64_t revision = RevisionWith({{"", "a.txt", "first"}});
    AddUser("bob", {});  // may log in and list, but not fetch contents
    const std::string target = m_work + "bob/";
    struct TCase {
        std::string user;
        std::string password;
        std::vector<std::string> arguments;
        std::string message;
    };
    // Wrong password, unknown user and a missing right each end with exit code 3, listed as
    // refused in the usage, and an error text naming the cause.
    const TCase cases[] = {
        {"ann", "not-the-password", {"shows"}, "Invalid password"},
        {"nobody", "secret", {"shows"}, "does not exist"},
        {"bob", "secret", {"download", std::to_string(revision), target}, "refused: a.txt"},
    };
    for (const TCase& c : cases) {
        const TRunResult result = Run(c.arguments, c.password, c.user);
        EXPECT_EQ(result.code, 3) << c.user << " " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.user << " " << result.err;
    }
    // The refusal for bob comes before any of a.txt is written.
    EXPECT_FALSE(std::filesystem::exists(target + "a.txt"));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
