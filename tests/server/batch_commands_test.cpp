// The batch commands over the protocol against the real lmProjectServer: many files registered
// ("regfiles") or uploaded ("rxfiles") in one request, each file with its own outcome.
#include "server_fixture.h"

#ifdef LM_SERVER_EXE

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/guid.h"
#include "foundation/sha256_stream.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;

// A stream of the given bytes that gives nothing from `cut` on: the sending client then closes
// the connection in the middle of the trailing stream.
class TCutStream final : public TStream {
public:
    TCutStream(std::string bytes, std::size_t cut) : m_bytes(std::move(bytes)), m_cut(cut) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_cut - std::min(m_cut, m_position));
        std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    std::int64_t Position() const override { return static_cast<std::int64_t>(m_position); }
    void Seek(std::int64_t position) override { m_position = static_cast<std::size_t>(position); }

private:
    std::string m_bytes;
    std::size_t m_cut;
    std::size_t m_position = 0;
};

// One file of a batch request.
struct TBatchEntry {
    std::string name;
    std::string content;  // "rxfiles": the bytes sent; both: the digest's source
    std::string path = "scenes/";
    int type = 2;
    std::string hash = {};      // empty: the digest of content
    std::string revision = {};  // empty: the fixture's revision by GUID
};

class BatchCommandsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        m_revisionGuid = TGUID::New().ToString();
        const std::string show =
            Value("INSERT INTO shows (guid, name) VALUES ($1, 'Batch') RETURNING id",
                  {TGUID::New().ToString()});
        const std::string project =
            Value("INSERT INTO projects (guid, showid, name) VALUES ($1, $2, 'P') RETURNING id",
                  {TGUID::New().ToString(), show});
        m_revisionId = Value(
            "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 1) RETURNING id",
            {m_revisionGuid, project});
        m_client = &NewClient();
        auto reply = m_client->Login(kAdminLogin, kAdminDigest, kRightAdmin);
        ASSERT_TRUE(reply && ChildOf(*reply, "success") == "1");
    }

    std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
        TResultSet& rows = m_database->Open(sql, params);
        return rows.Eof() ? std::string("<none>") : rows.AsString(0);
    }

    std::unique_ptr<TXMLPacket> Batch(const std::string& type,
                                      const std::vector<TBatchEntry>& entries) {
        auto request = NewPacket(type);
        TXMLUnicode& d = request->Document();
        for (const TBatchEntry& entry : entries) {
            d.AddElement("file");
            if (entry.revision.empty() || entry.revision.front() == '{') {
                d.AddValue("projectrevguid",
                           entry.revision.empty() ? m_revisionGuid : entry.revision);
            } else {
                d.AddValue("projectrevid", entry.revision);
            }
            d.AddValue("name", entry.name);
            d.AddInteger("type", entry.type);
            d.AddValue("path", entry.path);
            d.AddInt64("size", static_cast<std::int64_t>(entry.content.size()));
            d.AddValue("hash", entry.hash.empty() ? Sha256Text(entry.content) : entry.hash);
            d.AddValue("smallhash", "s" + std::to_string(entry.content.size()));
            d.AddInt64("creationdate", 111);
            d.AddInt64("modifieddate", 222);
            d.AddInteger("fileattr", 32);
            d.SelectParent();
        }
        return request;
    }

    // Sends "rxfiles" with the entries' bytes one after another; the reply, or null.
    std::unique_ptr<TXMLPacket> Upload(TProtocolClient& client,
                                       const std::vector<TBatchEntry>& entries) {
        std::string bytes;
        for (const TBatchEntry& entry : entries) bytes += entry.content;
        TMemoryStream stream(bytes);
        auto request = Batch("rxfiles", entries);
        request->SetStream(&stream);
        return client.Request(std::move(request), "rxfiles");
    }

    // The reply's outcome per file: "ok" or its message, in request order.
    static std::vector<std::string> Outcomes(TXMLPacket& reply) {
        std::vector<std::string> outcomes;
        TXMLUnicode& r = reply.Document();
        r.SelectRoot();
        while (r.SelectNext("file")) {
            outcomes.push_back(r.Attribute("success").AsString() == "1"
                                   ? "ok"
                                   : r.Attribute("message").AsString());
        }
        return outcomes;
    }

    bool InStep(TProtocolClient& client) {
        return client.Request(NewPacket("smallcomparefiles"), "compresult") != nullptr;
    }

    std::size_t StoredFileCount() {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_server->StoragePath())) {
            count += entry.is_regular_file() && entry.path().parent_path().filename() != "temp";
        }
        return count;
    }

    std::string m_revisionGuid;
    std::string m_revisionId;
    TProtocolClient* m_client = nullptr;
};

TEST_F(BatchCommandsTest, ServerAnnouncesTheBatchCommandsAndTheirLimits) {
    TXMLUnicode& info = m_client->ServerInfo()->Document();
    info.SelectRoot();
    ASSERT_TRUE(info.SelectChild("batch"));
    EXPECT_EQ(info.Attribute("commands").AsString(), "regfiles rxfiles copyrevfiles");
    EXPECT_EQ(info.Attribute("maxfiles").AsString(), "1000");
    EXPECT_EQ(info.Attribute("maxbytes").AsString(), std::to_string(64 * 1024 * 1024));
    EXPECT_EQ(info.Attribute("listpage").AsString(), "5000");
}

// New and known contents, a content twice, a file record twice, bytes that are not the
// announced content and an unsafe name in one upload: each file has its own outcome, the bad
// ones fail alone, and a re-upload of the tree registers it with "regfiles".
TEST_F(BatchCommandsTest, UploadStoresEachGoodFileAndRefusesTheBadOnesAlone) {
    ASSERT_TRUE(Upload(*m_client, {{"known.lmp", "known content"}}));
    const std::vector<TBatchEntry> batch = {
        {"a.lmp", "alpha", "scenes/", 1},
        {"known-again.lmp", "known content"},
        {"b.png", "alpha"},                // same content as a.lmp
        {"A.LMP", "alpha", "SCENES/", 1},  // a.lmp again, name and path in caps
        {"forged.png", "forged bytes", "x/", 2, Sha256Text("other bytes")},
        {"../evil", "evil"},
        {"deep.txt", "deep", "a/../../"},
        {"gone.txt", "gone", "p/", 2, "", "987654"},  // unknown revision
        {"empty.txt", ""},
    };
    auto reply = Upload(*m_client, batch);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    const std::vector<std::string> expected = {"ok",
                                               "ok",
                                               "ok",
                                               "ok",
                                               "the content does not match its digest and size",
                                               "unsafe file name or path",
                                               "unsafe file name or path",
                                               "unknown revision",
                                               "ok"};
    EXPECT_EQ(Outcomes(*reply), expected);

    // alpha, known content and the empty file: each stored once, completed, counted per record.
    // The content of the file of an unknown revision is stored but counts no record (the
    // purge removes it).
    EXPECT_EQ(StoredFileCount(), 4u);
    EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp/"));
    EXPECT_EQ(Value("SELECT string_agg(filehashes.filesize||':'||completed||':'||refcount, ' ' "
                    "ORDER BY filesize) FROM filehashes"),
              "0:true:1 4:true:0 5:true:2 13:true:2");
    // a.lmp and A.LMP are one record (the later spelling), which is the project file.
    EXPECT_EQ(Value("SELECT string_agg(filename, ' ' ORDER BY filename) FROM projectrevfiles"),
              "A.LMP b.png empty.txt known-again.lmp known.lmp");
    EXPECT_EQ(Value("SELECT projectfileid FROM projectrevs WHERE id=$1", {m_revisionId}),
              Value("SELECT id FROM projectrevfiles WHERE filename='A.LMP'"));

    // The same tree registered again: nothing new, every record updated in place.
    auto request = Batch("regfiles", {{"A.LMP", "alpha", "SCENES/", 1},
                                      {"b.png", "alpha"},
                                      {"new-name.png", "known content"},
                                      {"never-uploaded", "no such content"},
                                      {"bad-hash", "x", "p/", 2, "12AB"},
                                      {"by-id", "alpha", "p/", 2, "", m_revisionId}});
    auto registered = m_client->Request(std::move(request), "regfiles");
    ASSERT_TRUE(registered);
    const std::vector<std::string> registeredExpected = {
        "ok", "ok", "ok", "the store holds no such content", "'12AB' is not a SHA-256 digest",
        "ok"};
    EXPECT_EQ(Outcomes(*registered), registeredExpected);
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles"), "7");
    EXPECT_EQ(Value("SELECT string_agg(refcount::text, ' ' ORDER BY filesize) FROM filehashes"),
              "1 0 3 3");
}

// One file of a "copyrevfiles" request.
struct TCopyEntry {
    std::string name;
    std::int64_t size;
    int type = 2;
    std::string guid = TGUID::New().ToString();
    std::string path = "scenes/";
};

// A finished revision copied into the next one: each file gets a record of its own with the
// source's content; a file whose size or type differs, that the source does not hold, whose name
// is taken or whose GUID does not parse fails alone; a source of another project, an unfinished
// one or a finished target refuses every file.
TEST_F(BatchCommandsTest, CopiesOfAFinishedRevisionsRecordsFailAloneWhereTheyDoNotMatch) {
    ASSERT_TRUE(Upload(*m_client,
                       {{"a.bin", "alpha"}, {"show.lmp", "project", "", 1}, {"b.bin", "bravo"}}));
    const std::string project =
        Value("SELECT projectid FROM projectrevs WHERE id=$1", {m_revisionId});
    const std::string next =
        Value("INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 2) RETURNING id",
              {TGUID::New().ToString(), project});
    const auto copy = [&](const std::string& target, const std::string& source,
                          const std::vector<TCopyEntry>& entries) {
        auto request = NewPacket("copyrevfiles");
        TXMLUnicode& d = request->Document();
        d.AddValue("projectrevid", target);
        d.AddValue("fromrevguid", source);
        for (const TCopyEntry& entry : entries) {
            d.AddElement("file");
            d.AddValue("path", entry.path);
            d.AddValue("name", entry.name);
            d.AddInt64("size", entry.size);
            d.AddInteger("type", entry.type);
            d.AddValue("guid", entry.guid);
            d.SelectParent();
        }
        return m_client->Request(std::move(request), "copyrevfiles");
    };
    // Unfinished, the source is not copied from.
    auto early = copy(next, m_revisionGuid, {{"a.bin", 5}});
    ASSERT_TRUE(early);
    EXPECT_EQ(Outcomes(*early), std::vector<std::string>{
                                    "no such completed revision of the same project to copy from"});
    m_database->Execute("UPDATE projectrevs SET completed=TRUE WHERE id=" + m_revisionId);

    const std::string guid = TGUID::New().ToString();
    auto reply = copy(next, m_revisionGuid,
                      {{"A.BIN", 5, 2, guid},
                       {"show.lmp", 7, 1, TGUID::New().ToString(), ""},
                       {"b.bin", 6},
                       {"b.bin", 5, 1},
                       {"missing.bin", 5},
                       {"c.bin", 5, 2, "not a guid"},
                       {"a.bin", 5}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Outcomes(*reply),
              (std::vector<std::string>{
                  "no such record in the source revision, or the name is taken", "ok",
                  "no such record in the source revision, or the name is taken",
                  "no such record in the source revision, or the name is taken",
                  "no such record in the source revision, or the name is taken",
                  "guid is not a GUID", "ok"}));
    // The last of one name counts: "a.bin" has the record, with the source's name and content.
    EXPECT_EQ(
        Value("SELECT string_agg(p.filepath||p.filename||':'||h.hash||':'||p.filetype, ' ' "
              "ORDER BY p.filename) FROM projectrevfiles p JOIN filehashes h "
              "ON h.id=p.hashid WHERE p.projectrevid=" +
              next),
        "scenes/a.bin:" + Sha256Text("alpha") + ":2 show.lmp:" + Sha256Text("project") + ":1");
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles WHERE guid=$1::uuid", {guid}), "0");
    EXPECT_EQ(Value("SELECT p.filename FROM projectrevs r JOIN projectrevfiles p "
                    "ON p.id=r.projectfileid WHERE r.id=" +
                    next),
              "show.lmp");
    EXPECT_EQ(Value("SELECT string_agg(refcount::text, ' ' ORDER BY filesize, refcount) "
                    "FROM filehashes"),
              "1 2 2");
    // A name the revision holds already is not copied again.
    auto again = copy(next, m_revisionGuid, {{"a.bin", 5}});
    ASSERT_TRUE(again);
    EXPECT_EQ(Outcomes(*again), std::vector<std::string>{
                                    "no such record in the source revision, or the name is taken"});

    // Another project's revision is no source; a finished target takes nothing.
    const std::string otherProject = Value(
        "INSERT INTO projects (guid, showid, name) SELECT $1, showid, 'Q' FROM projects "
        "WHERE id=$2 RETURNING id",
        {TGUID::New().ToString(), project});
    const std::string other =
        Value("INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 1) RETURNING id",
              {TGUID::New().ToString(), otherProject});
    auto foreign = copy(other, m_revisionGuid, {{"b.bin", 5}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(
        Outcomes(*foreign),
        std::vector<std::string>{"no such completed revision of the same project to copy from"});
    m_database->Execute("UPDATE projectrevs SET completed=TRUE WHERE id=" + next);
    auto finished = copy(next, m_revisionGuid, {{"b.bin", 5}});
    ASSERT_TRUE(finished);
    EXPECT_EQ(Outcomes(*finished), std::vector<std::string>{"unknown or finished revision"});
    auto bad = copy("x", m_revisionGuid, {{"b.bin", 5}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(ChildOf(*bad, "success"), "0");
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles WHERE projectrevid=" + other), "0");
    EXPECT_TRUE(InStep(*m_client));
}

TEST_F(BatchCommandsTest, BatchesOverTheLimitsOrOutOfStepAreRefusedWholeAndTheConnectionGoesOn) {
    std::vector<TBatchEntry> many;
    for (int i = 0; i < 1001; ++i) many.push_back({"f" + std::to_string(i), "x"});
    struct TCase {
        const char* what;
        std::vector<TBatchEntry> entries;
        std::string extraBytes;  // sent after the entries' bytes
        std::string message;
    };
    const TCase cases[] = {
        {"too many files", many, "", "A batch holds at most 1000 files; this one 1001."},
        {"too many bytes",
         {{"big", std::string(64 * 1024 * 1024 + 1, 'b')}},
         "",
         "A batch holds at most 67108864 bytes of content; this one 67108865."},
        {"stream longer than the sizes",
         {{"a", "abc"}},
         "zz",
         "The files' sizes add up to 3 bytes, the stream holds 5."},
    };
    for (const TCase& c : cases) {
        std::string bytes;
        for (const TBatchEntry& entry : c.entries) bytes += entry.content;
        bytes += c.extraBytes;
        TMemoryStream stream(bytes);
        auto request = Batch("rxfiles", c.entries);
        request->SetStream(&stream);
        auto reply = m_client->Request(std::move(request), "rxfiles", std::chrono::seconds(60));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(ChildOf(*reply, "success"), "0") << c.what;
        EXPECT_EQ(ChildOf(*reply, "message"), c.message) << c.what;
        EXPECT_TRUE(Outcomes(*reply).empty()) << c.what;
        EXPECT_TRUE(InStep(*m_client)) << c.what;
    }
    auto reply = m_client->Request(Batch("regfiles", many), "regfiles");
    ASSERT_TRUE(reply);
    EXPECT_EQ(ChildOf(*reply, "message"), "A batch holds at most 1000 files; this one 1001.");
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes"), "0");
    EXPECT_EQ(StoredFileCount(), 0u);
}

TEST_F(BatchCommandsTest, CutInTheMiddleKeepsNothingAndTheRerunCompletesIt) {
    const std::vector<TBatchEntry> batch = {
        {"one", "first file"}, {"two", "second file"}, {"three", "third file"}};
    {
        TProtocolClient& cutter = NewClient();
        ASSERT_TRUE(cutter.Login(kAdminLogin, kAdminDigest, kRightAdmin));
        TCutStream stream("first filesecond filethird file", 15);
        auto request = Batch("rxfiles", batch);
        request->SetStream(&stream);
        EXPECT_FALSE(cutter.Send(std::move(request)));
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& line : m_server->LogLines()) {
                if (line.find("Error in RxFiles: the stream ended early") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes"), "0");
    EXPECT_EQ(Value("SELECT count(*) FROM projectrevfiles"), "0");
    EXPECT_EQ(StoredFileCount(), 0u);
    EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp/"));

    auto reply = Upload(*m_client, batch);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Outcomes(*reply), (std::vector<std::string>{"ok", "ok", "ok"}));
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes WHERE completed"), "3");
}

// The batch commands need what the single ones need: a login and the publish or sync right.
TEST_F(BatchCommandsTest, RefusedWithoutLoginOrRightsWithTheStreamSkipped) {
    AddUser("viewer", {AddRole(kRightDeploy)});
    AddUser("syncer", {AddRole(kRightSync)});
    TProtocolClient& anonymous = NewClient();
    TProtocolClient& viewer = NewClient();
    ASSERT_TRUE(viewer.Login("viewer", kUserDigest, 0));
    TProtocolClient& syncer = NewClient();
    ASSERT_TRUE(syncer.Login("syncer", kUserDigest, 0));
    for (TProtocolClient* client : {&anonymous, &viewer}) {
        TMemoryStream stream(std::string("abc"));
        auto request = Batch("rxfiles", {{"a", "abc"}});
        request->SetStream(&stream);
        auto refused = client->Request(std::move(request), "msg");
        ASSERT_TRUE(refused);
        EXPECT_EQ(ChildOf(*refused, "success"), "0");
        auto again = client->Request(Batch("regfiles", {{"a", "abc"}}), "msg");
        ASSERT_TRUE(again);
        EXPECT_EQ(ChildOf(*again, "success"), "0");
    }
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes"), "0");
    auto reply = Upload(syncer, {{"a", "abc"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Outcomes(*reply), std::vector<std::string>{"ok"});
}

// Every content recorded as complete has its exact bytes in the store, and every file in the
// store's folders holds the content its name gives. Failures name the content.
void ExpectStoreConsistent(TConnection& database, const std::string& storage) {
    const auto bytesOf = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    TResultSet& rows =
        database.Open("SELECT hash, filesize FROM filehashes WHERE completed ORDER BY id");
    for (; !rows.Eof(); rows.Next()) {
        const std::string hash = rows.AsString(0);
        char size[24];
        std::snprintf(size, sizeof size, "%llX", static_cast<unsigned long long>(rows.AsInt64(1)));
        const fs::path stored = fs::path(storage) / hash.substr(0, 1) / (hash + "-" + size);
        ASSERT_TRUE(fs::exists(stored)) << "complete without bytes: " << hash;
        EXPECT_EQ(Sha256Text(bytesOf(stored)), hash) << stored;
    }
    for (const auto& entry : fs::recursive_directory_iterator(storage)) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() == "temp") continue;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(Sha256Text(bytesOf(entry.path())), name.substr(0, name.find('-'))) << name;
    }
}

// Whether this machine lets a test throw away the page cache (root with a writable
// /proc/sys/vm/drop_caches), so that what is read after a crash comes from the disk.
bool CanDropPageCache() {
    return ::access("/proc/sys/vm/drop_caches", W_OK) == 0;
}

class BatchCrashTest : public BatchCommandsTest {
protected:
    // A batch of `count` new files of 1 to 8 KiB whose contents depend on the round.
    static std::vector<TBatchEntry> RoundBatch(int round, int count) {
        std::vector<TBatchEntry> batch;
        std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(round + 1);
        for (int i = 0; i < count; ++i) {
            std::string content(1024 + static_cast<std::size_t>((i * 977) % 7168), '\0');
            for (char& c : content) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            batch.push_back({"r" + std::to_string(round) + "-" + std::to_string(i), content});
        }
        return batch;
    }

    // Kills the server with SIGKILL at spread points of one batch upload each round (from
    // before the first byte to after the answer), optionally drops the page cache, starts it
    // again and checks the store against the catalogue. Bounded: `rounds` restarts.
    void KillDuringBatches(int rounds, bool dropPageCache) {
        constexpr int kFiles = 300;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(Upload(*m_client, RoundBatch(0, kFiles)));
        const auto whole = std::chrono::steady_clock::now() - started;
        for (int round = 1; round <= rounds; ++round) {
            TProtocolClient& client = NewClient();
            ASSERT_TRUE(client.Login(kAdminLogin, kAdminDigest, kRightAdmin));
            const auto batch = RoundBatch(round, kFiles);
            std::thread sender([&] { (void)Upload(client, batch); });
            std::this_thread::sleep_for(whole * (round - 1) / (rounds - 1));
            m_server->StopWithSignal(SIGKILL);
            sender.join();
            if (dropPageCache) std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
            ExpectStoreConsistent(*m_database, m_server->StoragePath());
            ASSERT_TRUE(m_server->Restart()) << "round " << round;
            if (HasFailure()) return;
        }
        // The last round once more, whole: the files a crash cut off are stored now.
        m_clients.clear();
        m_client = &NewClient();
        ASSERT_TRUE(m_client->Login(kAdminLogin, kAdminDigest, kRightAdmin));
        auto reply = Upload(*m_client, RoundBatch(rounds, kFiles));
        ASSERT_TRUE(reply);
        EXPECT_EQ(Outcomes(*reply), std::vector<std::string>(kFiles, "ok"));
        ExpectStoreConsistent(*m_database, m_server->StoragePath());
        EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp/"));
    }
};

// About 12 restarts of the server; under a minute on two cores.
TEST_F(BatchCrashTest, KilledAtAnyPointOfABatchNoContentIsCompleteWithoutItsBytes) {
    KillDuringBatches(12, false);
}

// A stand-in for a power loss: the page cache goes after each kill, so the check reads what
// reached the disk. Needs root with a writable /proc/sys/vm/drop_caches (a device-mapper
// flakey target would need the same and /dev/mapper).
TEST_F(BatchCrashTest, KilledAndPageCacheDroppedNoContentIsCompleteWithoutItsBytes) {
    if (!CanDropPageCache()) {
        GTEST_SKIP() << "the page cache cannot be dropped here (/proc/sys/vm/drop_caches is not "
                        "writable, as in an unprivileged container), so no power loss can be "
                        "simulated";
    }
    KillDuringBatches(6, true);
}

class BatchListPageTest : public BatchCommandsTest {
protected:
    void AdjustOptions(TServerOptions& options) override {
        options.extraSettings.push_back("BatchListPage=3");
    }

    // "getrevisionfiles" of the fixture's revision with the given attributes: the file ids
    // and whether the reply says more follow; nothing when no reply came.
    std::optional<std::pair<std::vector<std::string>, bool>> Files(
        const std::vector<std::pair<std::string, std::string>>& attributes) {
        auto request = NewPacket("getrevisionfiles");
        request->Document().AddAttribute("revisionid", m_revisionId);
        for (const auto& [name, value] : attributes) request->Document().AddAttribute(name, value);
        auto reply = m_client->Request(std::move(request), "revisionfiles");
        if (!reply) return std::nullopt;
        std::vector<std::string> ids;
        TXMLUnicode& r = reply->Document();
        r.SelectRoot();
        while (r.SelectNext("file")) ids.push_back(r.ChildText("id").AsString());
        return std::make_pair(ids, ChildOf(*reply, "more") == "1");
    }
};

// A client that asks for pages gets the list in pages of at most the server's length, each
// after the last id it holds, with `more` until the end; one that does not gets it whole.
TEST_F(BatchListPageTest, RevisionFilesComeInPagesThatAddUpToTheWholeList) {
    std::vector<TBatchEntry> entries;
    for (int i = 0; i < 7; ++i)
        entries.push_back({"f" + std::to_string(i), std::string(i + 1, 'x')});
    ASSERT_TRUE(Upload(*m_client, entries));
    const auto whole = Files({});
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->first.size(), 7u);
    EXPECT_FALSE(whole->second);

    std::vector<std::string> paged;
    std::vector<std::size_t> sizes;
    for (std::string after = "0";;) {
        const auto page = Files({{"afterid", after}, {"limit", "100"}});  // the server's 3 count
        ASSERT_TRUE(page);
        sizes.push_back(page->first.size());
        paged.insert(paged.end(), page->first.begin(), page->first.end());
        if (!page->second || page->first.empty() || sizes.size() > 5) break;
        after = page->first.back();
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(paged, whole->first);
    const auto small = Files({{"afterid", whole->first[1]}, {"limit", "2"}});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->first, (std::vector<std::string>{whole->first[2], whole->first[3]}));
    EXPECT_TRUE(small->second);

    // Values that do not read as a page give an empty list.
    for (const auto& attributes : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"limit", "0"}},
             {{"limit", "-1"}},
             {{"limit", "x"}},
             {{"limit", "2"}, {"afterid", "x"}}}) {
        const auto none = Files(attributes);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->first.empty()) << attributes.front().second;
    }
}

class BatchCommandsOffTest : public BatchCommandsTest {
protected:
    void AdjustOptions(TServerOptions& options) override {
        options.extraSettings.push_back("BatchCommands=0");
    }
};

// Switched off, the server neither announces nor answers them, as a server without them.
TEST_F(BatchCommandsOffTest, NotAnnouncedAndUnanswered) {
    TXMLUnicode& info = m_client->ServerInfo()->Document();
    info.SelectRoot();
    EXPECT_FALSE(info.HasChild("batch"));
    TMemoryStream stream(std::string("abc"));
    auto request = Batch("rxfiles", {{"a", "abc"}});
    request->SetStream(&stream);
    EXPECT_FALSE(m_client->Request(std::move(request), "rxfiles", std::chrono::seconds(1)));
    EXPECT_TRUE(InStep(*m_client));
    auto copy = NewPacket("copyrevfiles");
    copy->Document().AddValue("projectrevid", m_revisionId);
    copy->Document().AddValue("fromrevguid", m_revisionGuid);
    EXPECT_FALSE(m_client->Request(std::move(copy), "copyrevfiles", std::chrono::seconds(1)));
    EXPECT_TRUE(InStep(*m_client));
    EXPECT_EQ(Value("SELECT count(*) FROM filehashes"), "0");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
