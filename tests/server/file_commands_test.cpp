// File transfer over the protocol against the real lmProjectServer: comparing files with the
// store, uploads (de-duplicated, resumable, one at a time per temporary file), registration
// and downloads.
#include "server_fixture.h"

#ifdef LM_SERVER_EXE

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guid.h"
#include "foundation/sha256_stream.h"
#include "support/pattern_stream.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;

std::int64_t PeakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

struct TUpload {
    std::string revision;  // "{GUID}" or a decimal id
    std::string name = "scene.lmp";
    std::string path = "C:/Shows/";
    std::int32_t type = 2;
    std::int64_t size = 0;
    std::string smallHash = "abc123";
    std::int64_t resumePos = 0;
};

class FileCommandsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        m_revisionGuid = TGUID::New().ToString();
        TResultSet& show = m_database->Open(
            "INSERT INTO shows (guid, name) VALUES ($1, $2) "
            "RETURNING id",
            {TGUID::New().ToString(), "Evening News"});
        const std::string showId = show.AsString(0);
        TResultSet& project = m_database->Open(
            "INSERT INTO projects (guid, showid, name) VALUES ($1, $2, 'Open') RETURNING id",
            {TGUID::New().ToString(), showId});
        const std::string projectId = project.AsString(0);
        TResultSet& revision = m_database->Open(
            "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 1) RETURNING id",
            {m_revisionGuid, projectId});
        m_revisionId = revision.AsString(0);
        m_client = &LoggedIn();
    }

    TProtocolClient& LoggedIn() {
        TProtocolClient& client = NewClient();
        auto reply = client.Login(kAdminLogin, kAdminDigest, kRightAdmin);
        EXPECT_TRUE(reply && ChildOf(*reply, "success") == "1");
        return client;
    }

    static std::unique_ptr<TXMLPacket> RxFile(const TUpload& upload) {
        auto request = NewPacket("rxfile");
        TXMLUnicode& d = request->Document();
        if (upload.revision.front() == '{') {
            d.AddValue("projectrevguid", upload.revision);
        } else {
            d.AddValue("projectrevid", upload.revision);
        }
        d.AddValue("name", upload.name);
        d.AddInteger("type", upload.type);
        d.AddValue("path", upload.path);
        d.AddInt64("size", upload.size);
        d.AddValue("smallhash", upload.smallHash);
        d.AddInt64("resumepos", upload.resumePos);
        d.AddInt64("creationdate", 111);
        d.AddInt64("modifieddate", 222);
        d.AddInteger("fileattr", 32);
        return request;
    }

    // Sends the upload with the content from its position and waits until it was handled.
    void Upload(TProtocolClient& client, const TUpload& upload, TStream& content) {
        auto request = RxFile(upload);
        request->SetStream(&content);
        ASSERT_TRUE(client.Send(std::move(request)));
        ASSERT_TRUE(InStep(client));
    }

    // Requests of one connection run in order: an answered compare means everything sent
    // before it has been handled, and that the connection is still in step.
    static bool InStep(TProtocolClient& client) {
        return client.Request(NewPacket("smallcomparefiles"), "compresult") != nullptr;
    }

    // "smallcomparefiles" for one file with the dates RxFile sends: the reply's `file` element
    // children as (hashid, resumepos), or nothing when the file is absent.
    std::optional<std::pair<std::string, std::string>> Compare(const TUpload& upload) {
        auto request = NewPacket("smallcomparefiles");
        TXMLUnicode& d = request->Document();
        d.AddElement("file");
        d.AddValue("guid", "{00000000-0000-0000-0000-0000000000AA}");
        d.AddInt64("size", upload.size);
        d.AddValue("smallhash", upload.smallHash);
        d.AddInt64("creationdate", 111);
        d.AddInt64("modifieddate", 222);
        d.SelectParent();
        auto reply = m_client->Request(std::move(request), "compresult");
        if (!reply) {
            ADD_FAILURE() << "no compresult";
            return std::nullopt;
        }
        TXMLUnicode& r = reply->Document();
        r.SelectRoot();
        if (!r.SelectChild("file")) return std::nullopt;
        EXPECT_EQ(r.ChildText("guid").AsString(), "{00000000-0000-0000-0000-0000000000AA}");
        return std::make_pair(
            r.ChildText("hashid").AsString(),
            r.HasChild("resumepos") ? r.ChildText("resumepos").AsString() : std::string("-"));
    }

    // Sends the first `cut` bytes of the pattern content (seed) on a connection of its own,
    // which then closes, and waits until "smallcomparefiles" reports the partial content with
    // `cut` as its resume position; the compare's (hashid, resumepos), or nothing.
    std::optional<std::pair<std::string, std::string>> CutUpload(const TUpload& upload,
                                                                 std::uint32_t seed,
                                                                 std::int64_t cut) {
        {
            TProtocolClient& cutter = LoggedIn();
            TPatternStream content(upload.size, seed, cut);
            auto request = RxFile(upload);
            request->SetStream(&content);
            EXPECT_FALSE(cutter.Send(std::move(request)));
        }
        std::optional<std::pair<std::string, std::string>> partial;
        const bool reported = WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                partial = Compare(upload);
                return partial && partial->second == std::to_string(cut);
            },
            std::chrono::seconds(60));
        if (!reported) return std::nullopt;
        return partial;
    }

    // Downloads a content with "txfile" and returns the digest of the trailing stream and its
    // length; nothing when no reply came.
    std::optional<std::pair<std::string, std::int64_t>> Download(TProtocolClient& client,
                                                                 const std::string& id) {
        auto reply = client.Request(NewPacket("txfile", id), "txfile", std::chrono::seconds(3));
        if (!reply) return std::nullopt;
        TMemoryStream none;
        TSHA256Stream hashing(none);
        std::vector<std::uint8_t> buffer(1 << 16);
        std::int64_t total = 0;
        while (reply->HasTrailingStream() && total < reply->StreamSize()) {
            const std::int64_t n = client.Connection().ReadStreamData(buffer.data(), buffer.size());
            if (n <= 0) break;
            total += n;
            hashing.Write(buffer.data(), static_cast<std::size_t>(n));
            none.Clear();
        }
        return std::make_pair(hashing.DigestText(), total);
    }

    // Waits (bounded) until the log holds `count` lines starting with the prefix: the log is
    // written by its own thread, a little after the request that logs.
    bool LoggedLines(const std::string& prefix, std::size_t count = 1) {
        const bool reached = WaitUntil([&] { return LinesStartingWith(prefix).size() >= count; },
                                       std::chrono::seconds(10));
        return reached && LinesStartingWith(prefix).size() == count;
    }

    std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
        TResultSet& rows = m_database->Open(sql, params);
        return rows.Eof() ? std::string("<none>") : rows.AsString(0);
    }

    std::string m_revisionGuid;
    std::string m_revisionId;
    TProtocolClient* m_client = nullptr;
};

TEST_F(FileCommandsTest, UploadStoresEachContentOnceWithOneRecordPerFile) {
    TMemoryStream content("the scene's bytes");
    const std::string digest = DigestOf(content);
    TUpload upload{.revision = m_revisionGuid, .type = 1, .size = content.Size()};
    Upload(*m_client, upload, content);

    const std::string stored = m_server->StoragePath() + digest.substr(0, 1) + "/" + digest + "-11";
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp/"));
    const std::string fileId =
        Value("SELECT id FROM projectrevfiles WHERE projectrevid=$1", {m_revisionId});
    EXPECT_EQ(Value("SELECT projectfileid FROM projectrevs WHERE id=$1", {m_revisionId}), fileId);
    EXPECT_EQ(Value("SELECT hash||' '||completed||' '||refcount||' '||smallhash FROM filehashes"),
              digest + " true 1 abc123");

    // The same file again (name and path in another case): one file record, the stored
    // content kept, the new temporary file dropped, nothing counted twice.
    upload.name = "SCENE.LMP";
    upload.path = "c:/shows/";
    Upload(*m_client, upload, content);
    EXPECT_TRUE(LoggedLines("Storage already contains "));
    EXPECT_EQ(Value("SELECT count(*)||' '||min(id) FROM projectrevfiles"), "1 " + fileId);
    EXPECT_EQ(Value("SELECT count(*)||' '||max(refcount) FROM filehashes"), "1 1");
    EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp/"));

    // Another file of the same content, by revision id: the content counts two files.
    upload = {.revision = m_revisionId, .name = "copy.lmp", .size = content.Size()};
    Upload(*m_client, upload, content);
    EXPECT_EQ(Value("SELECT refcount FROM filehashes"), "2");

    // "regfile" twice for one more file: one record, and the content counts it once.
    const std::string hashId = Value("SELECT id FROM filehashes");
    for (int i = 0; i < 2; ++i) {
        auto request = NewPacket("regfile");
        TXMLUnicode& d = request->Document();
        d.AddValue("projectrevguid", m_revisionGuid);
        d.AddValue("hashid", hashId);
        d.AddInteger("type", 3);
        d.AddValue("name", "x'; DROP TABLE shows; --");
        d.AddValue("path", "P/");
        d.AddInt64("size", content.Size());
        d.AddInt64("creationdate", 5);
        d.AddInt64("modifieddate", 6);
        d.AddInteger("fileattr", 1);
        ASSERT_TRUE(m_client->Send(std::move(request)));
    }
    ASSERT_TRUE(InStep(*m_client));
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles WHERE filename=$1",
                    {"x'; DROP TABLE shows; --"}),
              "1");
    EXPECT_EQ(Value("SELECT refcount FROM filehashes"), "3");
    EXPECT_EQ(Value("SELECT count(*) FROM shows"), "1");

    const auto downloaded = Download(*m_client, hashId);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->first, digest);
    EXPECT_EQ(downloaded->second, content.Size());

    // A content whose stored file has gone: the reply comes without a stream.
    fs::remove(stored);
    const auto missing = Download(*m_client, hashId);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->second, 0);
    EXPECT_TRUE(InStep(*m_client));
}

// A revision whose project file's content is already stored gets it by "regfile": the new
// record of type 1 becomes the revision's project file, as an uploaded one would.
TEST_F(FileCommandsTest, RegisteredProjectFileBecomesTheRevisionsProjectFile) {
    TMemoryStream content("a project file");
    Upload(*m_client, {.revision = m_revisionGuid, .size = content.Size()}, content);
    const std::string hashId = Value("SELECT id FROM filehashes");
    for (const char* revisionField : {"projectrevguid", "projectrevid"}) {
        const std::string name = std::string("show-") + revisionField + ".lmp";
        auto request = NewPacket("regfile");
        TXMLUnicode& d = request->Document();
        d.AddValue(revisionField,
                   revisionField == std::string("projectrevid") ? m_revisionId : m_revisionGuid);
        d.AddValue("hashid", hashId);
        d.AddInteger("type", 1);
        d.AddValue("name", name);
        d.AddValue("path", "");
        d.AddInt64("size", content.Size());
        ASSERT_TRUE(m_client->Send(std::move(request)));
        ASSERT_TRUE(InStep(*m_client));
        EXPECT_EQ(Value("SELECT projectfileid FROM projectrevs WHERE id=$1", {m_revisionId}),
                  Value("SELECT id FROM projectrevfiles WHERE filename=$1", {name}))
            << revisionField;
    }
}

TEST_F(FileCommandsTest, ComparesReportKnownPartialAndMissingContents) {
    TPatternStream whole(300000, 7);
    const std::string digest = DigestOf(whole);
    TUpload upload{.revision = m_revisionGuid, .size = whole.Size()};
    EXPECT_FALSE(Compare(upload));

    // A cut upload: an incomplete content whose resume position is what arrived.
    const auto partial = CutUpload(upload, 7, 120000);
    ASSERT_TRUE(partial);
    EXPECT_EQ(Value("SELECT completed::text FROM filehashes WHERE id=$1", {partial->first}),
              "false");

    upload.resumePos = 120000;
    whole.Seek(120000);
    Upload(*m_client, upload, whole);
    EXPECT_TRUE(LoggedLines("Resuming file: abc123-000493E0 from 120000"));
    const auto complete = Compare(upload);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->second, "-");
    EXPECT_EQ(Value("SELECT hash FROM filehashes WHERE id=$1", {complete->first}), digest);

    auto request = NewPacket("comprevfiles");
    TXMLUnicode& d = request->Document();
    for (const auto& [id, hash] : {std::pair{"1", digest}, std::pair{"2", std::string(64, 'A')}}) {
        d.AddElement("file");
        d.AddAttribute("id", id);
        d.AddAttribute("hash", hash);
        d.AddAttributeInt64("size", whole.Size());
        d.SelectParent();
    }
    auto reply = m_client->Request(std::move(request), "compresult");
    ASSERT_TRUE(reply);
    TXMLUnicode& r = reply->Document();
    r.SelectRoot();
    ASSERT_TRUE(r.SelectNext("file"));
    EXPECT_EQ(r.Attribute("id").AsString() + r.Attribute("exists").AsString() +
                  r.Attribute("hashid").AsString(),
              "11" + complete->first);
    ASSERT_TRUE(r.SelectNext("file"));
    EXPECT_EQ(r.Attribute("id").AsString() + r.Attribute("exists").AsString(), "20");
    EXPECT_FALSE(r.HasAttribute("hashid"));
    EXPECT_TRUE(LoggedLines("Sync compare found 1 missing items"));
}

// Workstations register the same content at the same moment: every registration is kept and
// counted, none is lost to a deadlock between them.
TEST_F(FileCommandsTest, SimultaneousRegistrationsOfOneContentAllCount) {
    TMemoryStream content("shared by many files");
    Upload(*m_client, {.revision = m_revisionGuid, .size = content.Size()}, content);
    const std::string hashId = Value("SELECT id FROM filehashes");
    constexpr int kClients = 4;
    constexpr int kEach = 60;
    std::vector<TProtocolClient*> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(&LoggedIn());
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
        senders.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                auto request = NewPacket("regfile");
                TXMLUnicode& d = request->Document();
                d.AddValue("projectrevguid", m_revisionGuid);
                d.AddValue("hashid", hashId);
                d.AddInteger("type", 0);
                d.AddValue("name", "copy-" + std::to_string(c) + "-" + std::to_string(i));
                d.AddValue("path", "");
                d.AddInt64("size", content.Size());
                EXPECT_TRUE(clients[static_cast<std::size_t>(c)]->Send(std::move(request)));
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    for (TProtocolClient* client : clients) ASSERT_TRUE(InStep(*client));
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles"), std::to_string(1 + kClients * kEach));
    EXPECT_EQ(Value("SELECT refcount FROM filehashes"), std::to_string(1 + kClients * kEach));
    EXPECT_TRUE(LinesStartingWith("Error in OnXMLPacket").empty());
}

// One comparison request for many files: the answer keeps the request's order, and short hashes
// holding quotes, commas, braces and backslashes are compared as they are.
TEST_F(FileCommandsTest, ComparisonOfManyFilesKeepsOrderAndTakesAnyShortHash) {
    TMemoryStream content("odd short hash");
    const std::string oddHash = "q\"x,{y} 'z";
    Upload(*m_client, {.revision = m_revisionGuid, .size = content.Size(), .smallHash = oddHash},
           content);
    const std::string hashId = Value("SELECT id FROM filehashes");
    auto request = NewPacket("smallcomparefiles");
    TXMLUnicode& d = request->Document();
    const std::vector<std::string> hashes{"a\\", oddHash, "\"", oddHash, "NULL"};
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        d.AddElement("file");
        d.AddValue("guid", "g" + std::to_string(i));
        d.AddInt64("size", content.Size());
        d.AddValue("smallhash", hashes[i]);
        d.AddInt64("creationdate", i == 3 ? 5 : 111);  // the upload's dates are 111, 222
        d.AddInt64("modifieddate", 222);
        d.SelectParent();
    }
    auto reply = m_client->Request(std::move(request), "compresult");
    ASSERT_TRUE(reply);
    std::string answered;
    TXMLUnicode& r = reply->Document();
    r.SelectRoot();
    while (r.SelectNext("file")) {
        answered += r.ChildText("guid").AsString() + "=" + r.ChildText("hashid").AsString() + " ";
    }
    EXPECT_EQ(answered, "g1=" + hashId + " ");
}

TEST_F(FileCommandsTest, StaleAndForeignTemporaryFilesNeverBecomeStoredContent) {
    const std::string temp = m_server->StoragePath() + "temp/abc123-00000064";
    TPatternStream whole(100, 3);
    const std::string digest = DigestOf(whole);

    // A left-over temporary file and an upload from position 0: the new content alone.
    fs::create_directories(m_server->StoragePath() + "temp/");
    std::ofstream(temp) << "left over from an upload that was given up";
    Upload(*m_client, {.revision = m_revisionId, .size = 100}, whole);
    EXPECT_TRUE(LoggedLines("Removing stale tempfile: abc123-00000064"));
    EXPECT_EQ(Value("SELECT hash||' '||completed FROM filehashes"), digest + " true");

    // A resume from a position the server does not hold: the file would not be the announced
    // content, so it is neither stored nor recorded complete.
    TPatternStream other(100, 4);
    other.Seek(40);
    Upload(*m_client, {.revision = m_revisionId, .name = "b", .size = 100, .resumePos = 40}, other);
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes WHERE completed"), "1");
    EXPECT_EQ(Value("SELECT completed::text FROM filehashes f, projectrevfiles p "
                    "WHERE p.hashid=f.id AND p.filename='b'"),
              "false");
    std::size_t storedFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_server->StoragePath())) {
        storedFiles += entry.is_regular_file() && entry.path().parent_path().filename() != "temp";
    }
    EXPECT_EQ(storedFiles, 1u);
}

TEST_F(FileCommandsTest, BadRequestsFailWithoutReplyAndKeepTheConnectionInStep) {
    TMemoryStream content("0123456789");
    struct TCase {
        const char* what;
        TUpload upload;
        const char* logPrefix;
    };
    const TCase cases[] = {
        {"non-numeric revision id", {.revision = "12x", .size = 10}, "Error in RxFile: "},
        {"short hash leaving the temp folder",
         {.revision = m_revisionId, .size = 10, .smallHash = "../escape"},
         "Error in RxFile, unable to create temp file stream for: "},
        {"unknown revision", {.revision = "987654", .size = 10}, "Error in RxFile: "},
    };
    for (const auto& c : cases) {
        const std::size_t before = LinesStartingWith(c.logPrefix).size();
        content.Seek(0);
        Upload(*m_client, c.upload, content);
        EXPECT_TRUE(LoggedLines(c.logPrefix, before + 1)) << c.what;
    }
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes"), "0");
    EXPECT_FALSE(fs::exists(m_server->StoragePath() + "escape-0000000A"));

    EXPECT_FALSE(Download(*m_client, "abc"));
    EXPECT_TRUE(LoggedLines("Error in OnXMLPacket: txfile("));
    EXPECT_FALSE(Download(*m_client, "424242"));
    EXPECT_TRUE(InStep(*m_client));

    // Without the right to upload, the refused upload's stream is still skipped.
    AddUser("viewer", {AddRole(kRightDeploy)});
    TProtocolClient& viewer = NewClient();
    ASSERT_TRUE(viewer.Login("viewer", kUserDigest, 0));
    content.Seek(0);
    auto request = RxFile({.revision = m_revisionId, .size = 10});
    request->SetStream(&content);
    ASSERT_TRUE(viewer.Send(std::move(request)));
    auto reply = viewer.Request(NewPacket("smallcomparefiles"), "msg");
    ASSERT_TRUE(reply);  // the refusal of a request read as such, not of stream bytes
    EXPECT_EQ(ChildOf(*reply, "success"), "0");
    EXPECT_TRUE(LoggedLines("Refused rxfile from "));
}

TEST_F(FileCommandsTest, SecondUploadOfTheSameTemporaryFileIsRefusedWhileTheFirstRuns) {
    TPatternStream first(200000, 1);
    const std::string digest = DigestOf(first);
    first.HoldAt(100000);
    TProtocolClient& other = LoggedIn();
    std::thread sender([&] {
        auto request = RxFile({.revision = m_revisionId, .size = 200000});
        request->SetStream(&first);
        other.Send(std::move(request));
    });
    struct TJoin {
        TPatternStream& stream;
        std::thread& thread;
        ~TJoin() {
            stream.Release();
            if (thread.joinable()) thread.join();
        }
    } joinAtEnd{first, sender};
    // The first upload's client is stalled half-way; the server has created (and, a moment
    // later, locked) the temporary file it receives into.
    const std::string temp = m_server->StoragePath() + "temp/abc123-00030D40";
    ASSERT_TRUE(
        WaitUntil([&] { return first.Waiting() && fs::exists(temp); }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    TPatternStream second(200000, 2);
    Upload(*m_client, {.revision = m_revisionId, .name = "two", .size = 200000}, second);
    EXPECT_TRUE(LoggedLines("Error in RxFile, the same file is being uploaded already: two"));

    first.Release();
    sender.join();
    ASSERT_TRUE(InStep(other));
    EXPECT_EQ(Value("SELECT hash||' '||completed FROM filehashes"), digest + " true");
}

TEST_F(FileCommandsTest, HundredMegabytesResumeAfterACutAndDownloadIdenticallyInFlatMemory) {
    constexpr std::int64_t kSize = 100 * 1000 * 1000;
    TPatternStream whole(kSize, 42);
    const std::string digest = DigestOf(whole);
    TUpload upload{.revision = m_revisionGuid, .size = kSize, .smallHash = "big"};
    const std::int64_t before = PeakMemoryKiB(m_server->Pid());

    const auto partial = CutUpload(upload, 42, kSize / 2);
    ASSERT_TRUE(partial);

    upload.resumePos = std::stoll(partial->second);
    whole.Seek(upload.resumePos);
    Upload(*m_client, upload, whole);
    const auto complete = Compare(upload);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->second, "-");

    const auto downloaded = Download(*m_client, complete->first);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->second, kSize);
    EXPECT_EQ(downloaded->first, digest);
    const std::int64_t after = PeakMemoryKiB(m_server->Pid());
    RecordProperty("VmHWMGrowthKiB", std::to_string(after - before));
    EXPECT_LT(after - before, 40 * 1024) << "VmHWM before " << before << " KiB, after " << after;
}

TEST_F(FileCommandsTest, UploadIsRecordedWhenTheDatabaseConnectionsEndWhileItTravels) {
    TPatternStream content(4 << 20, 11);
    const std::string digest = DigestOf(content);
    content.Seek(0);
    content.HoldAt(2 << 20);
    const TUpload upload{.revision = m_revisionGuid, .size = content.Size(), .smallHash = "dbgone"};
    auto request = RxFile(upload);
    request->SetStream(&content);
    std::thread sender([&] { EXPECT_TRUE(m_client->Send(std::move(request))); });
    ASSERT_TRUE(WaitUntil([&] { return content.Waiting(); }, std::chrono::seconds(20)));
    // Every database connection of the server ends, as in a restart of PostgreSQL.
    m_database->Execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=$1 "
        "AND pid<>pg_backend_pid()",
        {m_server->DatabaseName()});
    content.Release();
    sender.join();
    ASSERT_TRUE(InStep(*m_client));
    // The content has its record and the file record points at it: nothing orphaned.
    EXPECT_EQ(Value("SELECT completed FROM filehashes WHERE hash=$1", {digest}), "t");
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles f JOIN filehashes h ON h.id=f.hashid "
                    "WHERE h.hash=$1",
                    {digest}),
              "1");
    EXPECT_TRUE(
        fs::exists(m_server->StoragePath() + digest.substr(0, 1) + "/" + digest + "-400000"));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
