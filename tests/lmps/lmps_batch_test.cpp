// lmps uploads small files in batches where the server offers them, and file by file where it
// does not (a server with the batch commands switched off stands for an older one).
#include "client/local_tree.h"
#include "lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace lm::test {
namespace {

namespace fs = std::filesystem;

std::int64_t JsonValue(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const auto at = json.find(key);
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size()));
}

class LmpsBatchTest : public LmpsTest, public ::testing::WithParamInterface<bool> {
protected:
    void AdjustOptions(TServerOptions& options) override {
        // With the batch commands, file lists come in pages of 7 files: the checks after each
        // upload and the listing below read many pages.
        options.extraSettings.push_back(GetParam() ? "BatchListPage=7" : "BatchCommands=0");
    }
};

TEST_P(LmpsBatchTest, TreeOfSmallFilesGoesUpOnceAndIsRegisteredWhenKnown) {
    const bool batches = GetParam();
    m_show = InsertShow("Evening News");
    AddUser("pia", {AddRole(kRightPublish)});
    const fs::path source = m_work + "source/";
    const auto write = [](const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    };
    for (int i = 0; i < 60; ++i) {
        write(source / ("f" + std::to_string(i % 3)) / ("s" + std::to_string(i)),
              Content(static_cast<std::size_t>(1 + i * 131), static_cast<char>(i)));
    }
    for (int i = 0; i < 5; ++i) {  // copies: their contents travel once
        write(source / "copies" / ("c" + std::to_string(i)),
              Content(static_cast<std::size_t>(1 + i * 131), static_cast<char>(i)));
    }
    write(source / "large.bin", Content(300 * 1024, 'L'));  // above the batch size: alone

    for (const int round : {1, 2}) {
        const TRunResult run =
            Run({"upload", "Evening News", "Main", source.string(), "--json"}, "secret", "pia");
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(JsonValue(run.out, "files"), 66) << run.out;
        EXPECT_EQ(JsonValue(run.out, "sent"), round == 1 ? 61 : 0) << run.out;
        EXPECT_EQ(JsonValue(run.out, "registered"), round == 1 ? 5 : 66) << run.out;
        EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles WHERE projectrevid=" +
                         std::to_string(JsonValue(run.out, "revision"))),
                  "66");
        const TRunResult listed =
            Run({"files", std::to_string(JsonValue(run.out, "revision"))}, "secret", "pia");
        ASSERT_EQ(listed.code, 0) << listed.err;
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 66) << listed.out;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM filehashes WHERE completed AND refcount=2"), "56");
    EXPECT_EQ(Scalar("SELECT count(*) FROM filehashes WHERE completed AND refcount=4"), "5");
    EXPECT_EQ(!(batches ? AwaitLinesStartingWith("Received batch of ")
                        : LinesStartingWith("Received batch of "))
                   .empty(),
              batches);
    EXPECT_TRUE(LinesStartingWith("Error in").empty());
}

// A file whose short hash and size match a completed content of other bytes: the match is not
// taken (confirmed by SHA-256 through "comprevfiles", or refused by "regfiles"), and the file
// travels whole.
TEST_P(LmpsBatchTest, ShortHashCoincidenceIsNotRegisteredAndTheFileIsSent) {
    m_show = InsertShow("Evening News");
    AddUser("pia", {AddRole(kRightPublish)});
    const fs::path source = m_work + "source/";
    fs::create_directories(source);
    const std::string content = Content(2000, 'q');
    std::ofstream(source / "scene.lmp", std::ios::binary) << content;
    Scalar(
        "INSERT INTO filehashes (hash, smallhash, filesize, completed) VALUES ($1, $2, $3, true)",
        {std::string(64, 'C'), ShortHash(source / "scene.lmp"), std::to_string(content.size())});

    const TRunResult run =
        Run({"upload", "Evening News", "Main", source.string(), "--json"}, "secret", "pia");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(JsonValue(run.out, "sent"), 1) << run.out;
    EXPECT_EQ(Scalar("SELECT h.hash FROM projectrevfiles f, filehashes h WHERE h.id=f.hashid"),
              Scalar("SELECT hash FROM filehashes WHERE hash<>$1", {std::string(64, 'C')}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM filehashes WHERE hash<>$1 AND completed",
                     {std::string(64, 'C')}),
              "1");
}

INSTANTIATE_TEST_SUITE_P(ServerWithAndWithoutBatches, LmpsBatchTest, ::testing::Bool());

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
