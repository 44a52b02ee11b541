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
#include <functional>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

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

    std::string StoredPath(const std::string& hash, std::int64_t size) const {
        char hexSize[17];
        std::snprintf(hexSize, sizeof hexSize, "%llX", static_cast<unsigned long long>(size));
        return m_server->StoragePath() + hash.substr(0, 1) + "/" + hash + "-" + hexSize;
    }

    // A content record with its stored file; without bytes the hash is n as 64 hex digits.
    TContent AddContent(int n, bool completed = true, const std::string& bytes = {}) {
        TContent content;
        if (bytes.empty()) {
            char hash[65];
            std::snprintf(hash, sizeof hash, "%064X", n);
            content.hash = hash;
            content.size = 16 + n % 7;
        } else {
            TMemoryStream stream(bytes);
            TSHA256Stream hashing(stream);
            std::vector<std::uint8_t> buffer(bytes.size() + 1);
            while (hashing.Read(buffer.data(), buffer.size()) > 0) {
            }
            content.hash = hashing.DigestText();
            content.size = static_cast<std::int64_t>(bytes.size());
        }
        content.path = StoredPath(content.hash, content.size);
        fs::create_directories(fs::path(content.path).parent_path());
        std::ofstream(content.path) << (bytes.empty() ? std::string(content.size, 'x') : bytes);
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

    // File records whose content record is missing, unfinished, or without its stored file.
    std::vector<std::string> RecordsWithoutContent() {
        std::vector<std::string> broken;
        TResultSet& rows = m_database->Open(
            "SELECT f.filename, h.hash, h.filesize, h.completed FROM projectrevfiles f "
            "LEFT JOIN filehashes h ON h.id=f.hashid WHERE f.hashid IS NOT NULL");
        for (; !rows.Eof(); rows.Next()) {
            if (rows.IsNull("hash") || !rows.AsBoolean("completed") ||
                !fs::exists(StoredPath(rows.AsString("hash"), rows.AsInt64("filesize")))) {
                broken.push_back(rows.AsString("filename"));
            }
        }
        return broken;
    }

    // Rounds of a race, each offering one request (built by `request` for the round and the
    // target revision) on one connection while a "deleterevision" of an empty revision on
    // another starts a purge pass. Ends after every request was handled and a last pass removed
    // every unused content; then no file record may point at a missing content. Returns the
    // number of rounds run (bounded in time too) and sets m_target.
    using TRaceRequest = std::function<std::unique_ptr<TXMLPacket>(int round)>;
    int Race(int rounds, const TRaceRequest& request) {
        const TShowRef show = InsertShow("Race");
        TProtocolClient& racer = Admin();
        TProtocolClient& deleter = Admin();
        m_target = NewRevision(racer, {show.guid, TGUID::New().ToString()});
        const std::string projectId =
            Scalar("SELECT projectid FROM projectrevs WHERE id=$1", {std::to_string(m_target)});
        const auto deleteEmptyRevision = [&](int n) {
            const std::string id = Scalar(
                "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, $3) "
                "RETURNING id",
                {TGUID::New().ToString(), projectId, std::to_string(1000 + n)});
            EXPECT_TRUE(deleter.Send(Request("deleterevision", {{"id", id}})));
        };

        int round = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
            EXPECT_TRUE(racer.Send(request(round)));
            deleteEmptyRevision(round);
            if (round % 50 == 49) {
                Barrier(racer);
                Barrier(deleter);
            }
        }
        Barrier(racer);
        deleteEmptyRevision(rounds);
        Barrier(deleter);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Scalar("SELECT count(*) FROM filehashes WHERE refcount=0 AND completed") ==
                       "0";
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(RecordsWithoutContent(), std::vector<std::string>{});
        return round;
    }

    std::int64_t m_target = 0;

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

TEST_F(PurgeTest, DeletingAShowRemovesTheContentsOnlyItsRevisionsUsed) {
    const TShowRef dropped = InsertShow("Dropped");
    const TShowRef kept = InsertShow("Kept");
    TProtocolClient& admin = Admin();
    const std::int64_t droppedRevision =
        NewRevision(admin, {dropped.guid, TGUID::New().ToString()});
    const std::int64_t keptRevision = NewRevision(admin, {kept.guid, TGUID::New().ToString()});

    const TContent only = AddContent(11);
    const TContent shared = AddContent(12);
    Use(only, droppedRevision, "only.png");
    Use(shared, droppedRevision, "shared.png");
    Use(shared, keptRevision, "shared.png");

    auto reply = admin.Request(Request("deleteshow", {{"id", std::to_string(dropped.id)}}), "");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type(), "success");
    ASSERT_TRUE(m_server->WaitForLine(DeletedLine(only))) << m_server->LogText();

    EXPECT_FALSE(fs::exists(only.path));
    EXPECT_FALSE(HasRecord(only));
    EXPECT_TRUE(fs::exists(shared.path));
    EXPECT_TRUE(HasRecord(shared));
    EXPECT_FALSE(m_server->HasLine(DeletedLine(shared)));
    EXPECT_EQ(Scalar("SELECT refcount FROM filehashes WHERE id=$1", {shared.id}), "1");
}

// Each round offers a new unused content to a "regfile" on one connection while a
// "deleterevision" on another starts a purge pass. Whichever comes first, a file record may
// only point at a content whose record and stored file both exist.
TEST_F(PurgeTest, RegFileRacingAPurgeNeverPointsAtAMissingContent) {
    std::vector<TContent> contents;
    Race(300, [&](int round) {
        contents.push_back(AddContent(100 + round));
        auto request = NewPacket("regfile");
        TXMLUnicode& d = request->Document();
        d.AddInt64("projectrevid", m_target);
        d.AddValue("hashid", contents.back().id);
        d.AddInteger("type", 3);
        d.AddValue("name", "f" + std::to_string(round));
        d.AddValue("path", "P/");
        d.AddInt64("size", contents.back().size);
        return request;
    });
    int registered = 0;
    for (const TContent& content : contents) {
        const bool record = HasRecord(content);
        registered += record ? 1 : 0;
        EXPECT_EQ(fs::exists(content.path), record) << content.hash;
        if (record) {
            EXPECT_EQ(Scalar("SELECT refcount FROM filehashes WHERE id=$1", {content.id}), "1")
                << content.hash;
        } else {
            EXPECT_TRUE(m_server->WaitForLine(DeletedLine(content))) << content.hash;
        }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles WHERE projectrevid=$1",
                     {std::to_string(m_target)}),
              std::to_string(registered));
}

// The same race with an upload of the very bytes a pass is about to remove: the upload either
// comes first and keeps the content, or comes after and stores it afresh.
TEST_F(PurgeTest, UploadRacingAPurgeOfTheSameBytesKeepsItsContent) {
    std::vector<std::unique_ptr<TMemoryStream>> streams;
    const int rounds = Race(200, [&](int round) {
        const std::string bytes = "the bytes of round " + std::to_string(round);
        AddContent(0, true, bytes);
        streams.push_back(std::make_unique<TMemoryStream>(bytes));
        auto request = NewPacket("rxfile");
        TXMLUnicode& d = request->Document();
        d.AddInt64("projectrevid", m_target);
        d.AddValue("name", "u" + std::to_string(round));
        d.AddInteger("type", 3);
        d.AddValue("path", "P/");
        d.AddInt64("size", static_cast<std::int64_t>(bytes.size()));
        d.AddValue("smallhash", "s" + std::to_string(round));
        d.AddInt64("resumepos", 0);
        request->SetStream(streams.back().get());
        return request;
    });
    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles WHERE projectrevid=$1",
                     {std::to_string(m_target)}),
              std::to_string(rounds));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
