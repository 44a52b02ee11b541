// The purge of unused contents with the real lmProjectServer: deleting a revision removes the
// contents nobody uses any more (stored file, record, log line) and keeps shared and
// unfinished ones; a "regfile" racing a purge pass never leaves a file record whose content
// is gone.
#include "catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace lm::test {
namespace {

namespace fs = std::filesystem;

class PurgeTest : public CatalogueTest {
protected:
    struct TContent {
        std::string id;
        std::string hash;
        std::int64_t size = 0;
        std::string path;
    };

    // A content record with its stored file (64 upper-case hex digits as hash).
    TContent AddContent(int n, bool completed = true) {
        TContent content;
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064X", n);
        content.hash = hash;
        content.size = 16 + n % 7;
        char size[17];
        std::snprintf(size, sizeof size, "%llX", static_cast<unsigned long long>(content.size));
        content.path =
            m_server->StoragePath() + content.hash.substr(0, 1) + "/" + content.hash + "-" + size;
        fs::create_directories(fs::path(content.path).parent_path());
        std::ofstream(content.path) << std::string(content.size, 'x');
        content.id = Scalar(
            "INSERT INTO filehashes (hash, smallhash, filesize, completed) "
            "VALUES ($1, 'small', $2, $3) RETURNING id",
            {content.hash, std::to_string(content.size), completed ? "true" : "false"});
        return content;
    }

    void Use(const TContent& content, std::int64_t revisionId, const std::string& name) {
        m_database->Execute(
            "INSERT INTO projectrevfiles (projectrevid, filename, filepath, filesize, hashid) "
            "VALUES ($1, $2, 'P/', $3, $4)",
            {std::to_string(revisionId), name, std::to_string(content.size), content.id});
    }

    bool HasRecord(const TContent& content) {
        return Scalar("SELECT count(*) FROM filehashes WHERE id=$1", {content.id}) == "1";
    }

    static std::string DeletedLine(const TContent& content) {
        return "deleted file: " + content.hash + " size: " + std::to_string(content.size);
    }
};

TEST_F(PurgeTest, DeletingARevisionRemovesOnlyContentsNobodyUses) {
    const TShowRef show = InsertShow("News");
    TProtocolClient& admin = Admin();
    const std::string projectGuid = TGUID::New().ToString();
    const std::int64_t dropped = NewRevision(admin, {show.guid, projectGuid});
    const std::int64_t kept = NewRevision(admin, {show.guid, projectGuid});

    const TContent only = AddContent(1);
    const TContent shared = AddContent(2);
    const TContent unfinished = AddContent(3, false);
    Use(only, dropped, "only.png");
    Use(shared, dropped, "shared.png");
    Use(shared, kept, "shared.png");

    admin.Send(Request("deleterevision", {{"id", std::to_string(dropped)}}));
    ASSERT_TRUE(m_server->WaitForLine(DeletedLine(only))) << m_server->LogText();

    EXPECT_FALSE(fs::exists(only.path));
    EXPECT_FALSE(HasRecord(only));
    for (const TContent& survivor : {shared, unfinished}) {
        EXPECT_TRUE(fs::exists(survivor.path)) << survivor.hash;
        EXPECT_TRUE(HasRecord(survivor)) << survivor.hash;
        EXPECT_FALSE(m_server->HasLine(DeletedLine(survivor))) << survivor.hash;
    }
    EXPECT_EQ(Scalar("SELECT refcount FROM filehashes WHERE id=$1", {shared.id}), "1");
}

// Each round offers a new unused content to a "regfile" on one connection while a
// "deleterevision" on another starts a purge pass. Whichever comes first, a file record may
// only point at a content whose record and stored file both exist.
TEST_F(PurgeTest, RegFileRacingAPurgeNeverPointsAtAMissingContent) {
    const TShowRef show = InsertShow("Race");
    TProtocolClient& registrar = Admin();
    TProtocolClient& deleter = Admin();
    const std::string projectGuid = TGUID::New().ToString();
    const std::int64_t target = NewRevision(registrar, {show.guid, projectGuid});
    const std::string projectId =
        Scalar("SELECT projectid FROM projectrevs WHERE id=$1", {std::to_string(target)});
    const auto dummyRevision = [&](int n) {
        return Scalar(
            "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, $3) RETURNING id",
            {TGUID::New().ToString(), projectId, std::to_string(1000 + n)});
    };

    constexpr int kRounds = 300;
    std::vector<TContent> contents;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        contents.push_back(AddContent(100 + round));
        const std::string dummy = dummyRevision(round);
        auto request = NewPacket("regfile");
        TXMLUnicode& d = request->Document();
        d.AddInt64("projectrevid", target);
        d.AddValue("hashid", contents.back().id);
        d.AddInteger("type", 3);
        d.AddValue("name", "f" + std::to_string(round));
        d.AddValue("path", "P/");
        d.AddInt64("size", contents.back().size);
        ASSERT_TRUE(registrar.Send(std::move(request)));
        ASSERT_TRUE(deleter.Send(Request("deleterevision", {{"id", dummy}})));
        if (round % 50 == 49) {
            Barrier(registrar);
            Barrier(deleter);
        }
    }
    Barrier(registrar);
    // One more pass after every registration: every content still unused is then removed.
    deleter.Send(Request("deleterevision", {{"id", dummyRevision(kRounds)}}));
    Barrier(deleter);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Scalar("SELECT count(*) FROM filehashes WHERE refcount=0 AND completed") == "0";
        },
        std::chrono::seconds(60)));

    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles f LEFT JOIN filehashes h "
                     "ON h.id=f.hashid WHERE f.hashid IS NOT NULL AND h.id IS NULL"),
              "0");
    int registered = 0;
    for (const TContent& content : contents) {
        const bool record = HasRecord(content);
        registered += record ? 1 : 0;
        EXPECT_EQ(fs::exists(content.path), record) << content.hash;
        if (record) {
            EXPECT_EQ(Scalar("SELECT refcount FROM filehashes WHERE id=$1", {content.id}), "1")
                << content.hash;
        } else {
            EXPECT_TRUE(m_server->HasLine(DeletedLine(content))) << content.hash;
        }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles WHERE projectrevid=$1",
                     {std::to_string(target)}),
              std::to_string(registered));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
