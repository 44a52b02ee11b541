// Synchronisation between two real lmProjectServer processes, each with its own database and
// storage folder, on loopback, with content uploaded by lmps and a TCP relay between the pushing
// server A and its peer B that can cut or slow the connection. After each scenario the peer
// equals the origin by GUID, its stored files hash to their names, its reference counts are
// exact, nothing is duplicated and the origin's queue is empty.
#include "server/catalogue_fixture.h"

#if defined(LM_SERVER_EXE) && defined(LM_LMPS_EXE)

#include <openssl/evp.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "database/connection_manager.h"
#include "messaging/xml_server.h"
#include "sync/tcp_relay.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;

// The same digest is stored as the password of B's "sync" account and sent as the password of A's
// peer record, so A's runs can log in to B; the log check at the end of the back-off test relies
// on it never being written out.
const std::string kPeerDigest = PasswordDigest("peer password");
constexpr std::int64_t kMiB = 1024 * 1024;

// One running server and a direct database connection to its own database; tests read and change
// the catalogue through this connection, not through the server.
struct TSide {
    std::unique_ptr<TServerProcess> server;
    std::unique_ptr<TConnection> database;

    // Returns the first column of the first row, or an empty string when the query gives no row,
    // so callers compare counts and ids as text such as "0" or "2".
    std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
        TResultSet& row = database->Open(sql, params);
        return row.Eof() ? std::string() : row.AsString(0);
    }
};

// Reads the file in 1 MiB pieces; the last read is short and sets the fail state, but gcount still
// holds the bytes it got, so they are hashed before the loop ends. The digest is written as
// upper-case hexadecimal, two digits per byte, which gives 64 characters for SHA-256.
std::string FileSha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// Each test gets two fresh servers A and B. A reaches B only through m_relay, whose port is the
// one A's peer record holds, so tests can count, slow or cut A's pushes.
class TwoServersTest : public ::testing::Test {
protected:
    // B is started with m_peerSettings, which a derived fixture fills before calling this SetUp.
    // The relay needs B's port and A's peer record needs the relay's port, so B's server, the
    // relay and then the peer record come in that order.
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        for (TSide* side : {&m_a, &m_b}) {
            TServerOptions options;
            options.withMonitor = false;
            if (side == &m_b) options.extraSettings = m_peerSettings;
            side->server = std::make_unique<TServerProcess>(options);
            ASSERT_TRUE(side->server->Started()) << side->server->LogText();
            Reconnect(*side);
        }
        // B: the account A's runs log in with. A: the uploading account.
        AddAccount(m_b, "sync", kPeerDigest, kRightSync);
        AddAccount(m_a, "ann", PasswordDigest("secret"), kRightPublish | kRightShowCreation);
        m_relay = std::make_unique<TTcpRelay>(m_b.server->Port());
        m_work = m_a.server->Folder() + "work/";
        fs::create_directories(m_work);

        // A single sync group, "Studios", is created on A and holds peer B; NewSyncedShow later
        // adds each show to this same group.
        TProtocolClient& admin = AdminOf(m_a);
        m_group = Result(admin, Children("updatesyncgroup", {{"id", "0"}, {"name", "Studios"}}));
        m_peerId = AddPeer(admin, "B", m_relay->Port(), kPeerDigest);
    }

    // Protocol clients and the relay go first, so no test connection is still open when the
    // servers stop; each side's database connection is dropped before its server process.
    void TearDown() override {
        m_clients.clear();
        m_relay.reset();
        for (TSide* side : {&m_a, &m_b}) {
            side->database.reset();
            side->server.reset();
        }
    }

    // Called after SetUp and again after a server restart, so the side's database connection is
    // opened afresh.
    void Reconnect(TSide& side) {
        std::string error;
        side.database = TConnectionManager::ConnectDirect(
            AdminParams(*TestServer(), side.server->DatabaseName()), &error);
        ASSERT_TRUE(side.database) << error;
    }

    // Creates a role whose write, shows and sync flags follow the bits of `rights`, a user whose
    // name and login are both `login`, and the link between them. Read is always true.
    static void AddAccount(TSide& side, const std::string& login, const std::string& digest,
                           std::int32_t rights) {
        // Turns one rights bit into the text "true" or "false" for the boolean SQL parameters; for
        // example kRightSync alone gives write=false, shows=false, sync=true.
        const auto on = [rights](std::int32_t bit) { return (rights & bit) != 0 ? "true" : "false"; };
        const std::string role = side.Scalar(
            "INSERT INTO roles (name, read, write, shows, sync) VALUES ($1, true, $2, $3, $4) "
            "RETURNING id",
            {login + "-role", on(kRightPublish), on(kRightShowCreation), on(kRightSync)});
        const std::string user = side.Scalar(
            "INSERT INTO users (name, login, password) VALUES ($1, $1, $2) RETURNING id",
            {login, digest});
        side.database->Execute("INSERT INTO userroles (userid, roleid) VALUES ($1, $2)", {user, role});
    }

    // Each call opens a new admin connection and keeps it in m_clients. The unique_ptr keeps the
    // client's address fixed while the vector grows, so the returned reference stays valid until
    // m_clients is cleared. EXPECT is used because ASSERT cannot return from a function that
    // returns a value.
    TProtocolClient& AdminOf(TSide& side) {
        m_clients.push_back(std::make_unique<TProtocolClient>());
        TProtocolClient& client = *m_clients.back();
        EXPECT_TRUE(client.Connect(side.server->Port()));
        auto reply = client.Login(kAdminLogin, kAdminDigest);
        EXPECT_TRUE(reply && ChildOf(*reply, "success") == "1");
        return client;
    }

    static std::unique_ptr<TXMLPacket> Children(
        std::string_view type, const std::vector<std::pair<std::string, std::string>>& children) {
        auto request = NewPacket(type);
        for (const auto& [name, value] : children) request->Document().AddValue(name, value);
        return request;
    }

    // Gives the reply's "result" child only for a reply of type "success"; any other reply, or
    // none, gives an empty string, so a failed creation shows up later as an empty id.
    static std::string Result(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        auto reply = client.Request(std::move(request), "");
        return reply && reply->Type() == "success" ? ChildOf(*reply, "result") : std::string();
    }

    std::string AddPeer(TProtocolClient& admin, const std::string& name, std::uint16_t port,
                        const std::string& digest) {
        const std::string id = Result(
            admin, Children("updatesyncserver", {{"id", "0"}, {"name", name}, {"host", "127.0.0.1"},
                                                 {"port", std::to_string(port)}, {"login", "sync"},
                                                 {"password", digest}}));
        auto add = NewPacket("svrtosyncgroup");
        add->Document().AddAttribute("groupid", m_group);
        add->Document().AddAttribute("serverid", id);
        admin.Request(std::move(add), "");
        return id;
    }

    // lmps against A as ann; its exit code.
    int Lmps(std::vector<std::string> arguments, std::uint16_t port = 0) {
        // Port 0 means A's own port. The password reaches lmps through its environment. A run that
        // does not end within 240 seconds is killed and counted as exit code -1.
        std::vector<std::string> argv{LM_LMPS_EXE, "--host",
                                      "127.0.0.1:" + std::to_string(port ? port : m_a.server->Port()),
                                      "--user", "ann"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t pid = SpawnWithOutput(argv, {"LMPS_PASSWORD=secret"}, m_work + "out.txt",
                                          m_work + "err.txt");
        const auto code = WaitForExit(pid, std::chrono::seconds(240));
        if (!code) ::kill(pid, SIGKILL);
        EXPECT_EQ(code.value_or(-1), 0) << ReadWholeFile(m_work + "err.txt");
        return code.value_or(-1);
    }

    // The id of the newest category or style of that name.
    static std::string RecordId(TSide& side, const char* table, const std::string& name) {
        // Taking max(id) picks the row inserted last when several rows share the name.
        return side.Scalar(std::string("SELECT max(id) FROM ") + table + " WHERE name=$1", {name});
    }

    // A show on A in the sync group, with two categories and a style.
    std::string NewSyncedShow(TSide& side, const std::string& name) {
        // The show is created through lmps as ann. Its categories and style are then inserted
        // straight into the database, each with a new GUID, so the peer must receive GUIDs it did
        // not make.
        Lmps({"create-show", name});
        const std::string showId = side.Scalar("SELECT id FROM shows WHERE name=$1", {name});
        for (const auto& [table, record] : {std::pair{"categories", "News"}, std::pair{"categories", "Sport"},
                                            std::pair{"styles", "Blue"}}) {
            side.database->Execute(std::string("INSERT INTO ") + table +
                                       " (guid, name, showid) VALUES ($1, $2, $3)",
                                   {TGUID::New().ToString(), record, showId});
        }
        TProtocolClient& admin = AdminOf(side);
        auto add = NewPacket("showtosyncgroup");
        add->Document().AddAttribute("groupid", m_group);
        add->Document().AddAttribute("showid", showId);
        admin.Request(std::move(add), "");
        // The GUID is returned rather than the id, because ids differ between A and B while
        // ShowState and the checks match records by GUID.
        return side.Scalar("SELECT guid FROM shows WHERE id=$1", {showId});
    }

    // A folder of files (name -> size), each with content of its own seed.
    std::string Folder(const std::string& name, const std::vector<std::pair<std::string, std::int64_t>>& files,
                       char seed = 'a') {
        // Contents depend on the seed, the file name's length and the byte position, so the same
        // name, size and seed give the same contents in any folder. The deletion test's two
        // "shared.bin" files, both 2000 bytes with seed 'd', therefore share one stored content.
        const std::string folder = m_work + name + "/";
        fs::create_directories(folder);
        for (const auto& [file, size] : files) {
            std::ofstream out(folder + file, std::ios::binary);
            std::string block(1 << 20, '\0');
            // For example, with seed 'c' and the 5-character name "a.bin", byte 0 is 'c' + 5 = 'h'
            // and byte 1 is 'c' + 36 = 'G'.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + (i * 31 + file.size()) % 97);
            for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
                out.write(block.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
                // After each full MiB the first byte of the block is raised by one, so consecutive
                // MiB of a large file differ. A 1.5 MiB file writes 1 MiB, raises the byte, then
                // writes the remaining 0.5 MiB with no further change.
                if (left >= static_cast<std::int64_t>(block.size())) block[0] = static_cast<char>(block[0] + 1);
            }
        }
        return folder;
    }

    // Waits until A's queue is empty and no run is going.
    bool Settled(std::chrono::seconds limit = std::chrono::seconds(120)) {
        // Both conditions must hold at once: no row left in A's changedshows, and no server
        // reported as "running" in A's sync status. The status is asked through m_statusClient, so
        // StartStatusClient must have been called after A's last start.
        return WaitUntil(
            [&] {
                if (m_a.Scalar("SELECT count(*) FROM changedshows") != "0") return false;
                TProtocolClient& admin = *m_statusClient;
                auto status = admin.Request(NewPacket("getsyncstatus"), "syncstatus");
                return status && status->Document().XmlText().find(">running<") == std::string::npos;
            },
            limit);
    }

    // The state of one show as text, by GUID: show, categories, styles, the newest completed
    // revision of each pair and its files.
    static std::string ShowState(TSide& side, const std::string& show) {
        // The first line holds the show's name, its client, and its categories and styles sorted
        // by GUID. The second line has one entry per (category, style) pair: DISTINCT ON with
        // "pr.id DESC" keeps that pair's newest completed revision, listed with its files (GUID,
        // path, name, size and hash) and the GUID of its project file. Because only GUIDs and
        // names appear, the text from A and B can be compared directly.
        return side.Scalar(
            "SELECT s.name || '|' || coalesce(s.client, '') || '|' || "
            "(SELECT coalesce(string_agg(c.guid || c.name, ',' ORDER BY c.guid), '') FROM categories c WHERE c.showid=s.id) || '|' || "
            "(SELECT coalesce(string_agg(st.guid || st.name, ',' ORDER BY st.guid), '') FROM styles st WHERE st.showid=s.id) "
            "FROM shows s WHERE s.guid=$1", {show}) + "\n" +
            side.Scalar(
            "SELECT coalesce(string_agg(r.prguid || ':' || r.revision || ':' || coalesce(r.cguid::text, '-') || ':' || "
            "coalesce(r.sguid::text, '-') || ':' || (SELECT coalesce(string_agg(prf.guid || prf.filepath || prf.filename || "
            "prf.filesize || fh.hash, ',' ORDER BY prf.guid), '') FROM projectrevfiles prf, filehashes fh "
            "WHERE prf.projectrevid=r.prid AND fh.id=prf.hashid) || ':' || "
            "(SELECT pf.guid FROM projectrevs pr2 LEFT JOIN projectrevfiles pf ON pf.id=pr2.projectfileid WHERE pr2.id=r.prid), "
            "'\n' ORDER BY r.prguid), '') FROM ("
            "SELECT DISTINCT ON (c.guid, st.guid) pr.id prid, pr.guid prguid, pr.revision, c.guid cguid, st.guid sguid "
            "FROM projects p, shows s, projectrevs pr LEFT JOIN categories c ON c.id=pr.categoryid "
            "LEFT JOIN styles st ON st.id=pr.styleid WHERE pr.projectid=p.id AND p.showid=s.id "
            "AND pr.completed AND s.guid=$1 ORDER BY c.guid, st.guid, pr.id DESC) r",
            {show});
    }

    // The peer equals the origin for the show, and its store and catalogue are sound.
    void ExpectInStep(const std::string& show) {
        // Waiting for A to settle first means a state compared early is not mistaken for a
        // failure; A's log is printed when the wait times out.
        ASSERT_TRUE(Settled()) << m_a.server->LogText();
        EXPECT_EQ(ShowState(m_b, show), ShowState(m_a, show));
        ExpectSound(m_b);
    }

    // Four catalogue checks, in order: each content's reference count equals the number of
    // revision files that use it, no completed content appears twice with the same hash and size,
    // no revision GUID appears twice, and no revision holds two files with the same GUID. Then
    // every stored file outside a folder named "temp" must have a name that starts with the
    // 64-digit SHA-256 of its bytes.
    static void ExpectSound(TSide& side) {
        EXPECT_EQ(side.Scalar("SELECT count(*) FROM filehashes fh WHERE refcount <> "
                              "(SELECT count(*) FROM projectrevfiles WHERE hashid=fh.id)"),
                  "0");
        EXPECT_EQ(side.Scalar("SELECT count(*) FROM (SELECT hash, filesize FROM filehashes "
                              "WHERE completed GROUP BY 1, 2 HAVING count(*) > 1) d"),
                  "0");
        EXPECT_EQ(side.Scalar("SELECT count(*) FROM (SELECT guid FROM projectrevs GROUP BY 1 "
                              "HAVING count(*) > 1) d"),
                  "0");
        EXPECT_EQ(side.Scalar("SELECT count(*) FROM (SELECT projectrevid, guid FROM projectrevfiles "
                              "GROUP BY 1, 2 HAVING count(*) > 1) d"),
                  "0");
        for (const auto& entry : fs::recursive_directory_iterator(side.server->StoragePath())) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() == "temp") continue;
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.substr(0, 64), FileSha256(entry.path())) << entry.path();
        }
    }

    // Requests run in order: once this one is answered, those sent before have been handled.
    static void Handled(TProtocolClient& client) {
        // Requests sent by Send get no reply of their own, so this answered request is what shows
        // that the earlier ones were processed.
        EXPECT_NE(client.Request(NewPacket("getsyncgroups"), "syncgroups"), nullptr);
    }

    void StartStatusClient() { m_statusClient = &AdminOf(m_a); }

    // Many small files of distinct contents and a few larger ones, pushed in two revisions
    // that share most contents: the peer ends equal, each content travels once.
    void PushManySmallFiles() {
        // The status client is opened before the first upload because ExpectInStep waits through
        // it.
        StartStatusClient();
        const std::string show = NewSyncedShow(m_a, "Small");
        std::vector<std::pair<std::string, std::int64_t>> large{{"big1.bin", 3 * kMiB / 2},
                                                              {"big2.bin", 300 * 1024}};
        const std::string first = Folder("many", large, 'w');
        // File s<i> holds 500 + 7·i copies of one letter followed by i, so sizes run from 501
        // bytes for s0 to 1545 bytes for s149, and letters repeat every 26 files but the lengths
        // keep every content distinct.
        for (int i = 0; i < 150; ++i) {
            std::ofstream(first + "s" + std::to_string(i) + ".txt") << std::string(500 + i * 7, char('a' + i % 26)) << i;
        }
        std::ofstream(first + "empty.txt");
        // Two files with the same content as s0.txt, and one empty file, check that the peer
        // stores each content once while the revision still lists every file.
        std::ofstream(first + "copy0.txt") << std::string(500, 'a') << 0;  // the content of s0.txt
        std::ofstream(first + "copy1.txt") << std::string(500, 'a') << 0;
        Lmps({"upload", "Small", "P", first, "--category", RecordId(m_a, "categories", "News")});
        ExpectInStep(show);

        // The second revision holds the same files, ten of them changed.
        for (int i = 0; i < 10; ++i) {
            std::ofstream(first + "s" + std::to_string(i) + ".txt") << "changed " << i;
        }
        // The second upload changes only ten small files. Resending the unchanged large files
        // alone would exceed the 256 KiB limit, because big1.bin is 1.5 MiB.
        const std::int64_t before = m_relay->BytesToPeer();
        Lmps({"upload", "Small", "P", first, "--category", RecordId(m_a, "categories", "Sport")});
        ExpectInStep(show);
        EXPECT_LT(m_relay->BytesToPeer() - before, 256 * 1024) << "contents the peer holds were sent";
        // The two revisions are filed under different categories, News and Sport, so both are the
        // newest of their pair and both appear in ShowState.
        EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM projectrevs WHERE completed"), "2");
    }

    // Counts B's log lines that contain the text; one line counts once, however often the text
    // appears in it.
    int PeerLogCount(const std::string& text) const {
        int n = 0;
        for (const auto& line : m_b.server->LogLines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // Read by SetUp only, so a derived fixture must fill it before it calls the base SetUp.
    std::vector<std::string> m_peerSettings;
    TSide m_a, m_b;
    std::unique_ptr<TTcpRelay> m_relay;
    std::vector<std::unique_ptr<TProtocolClient>> m_clients;
    // Points into m_clients; clearing m_clients destroys the client, so tests that clear it call
    // StartStatusClient again before they next wait with Settled.
    TProtocolClient* m_statusClient = nullptr;
    std::string m_work, m_group, m_peerId;
};

TEST_F(TwoServersTest, FirstPushThenAnUnchangedShowSendsNoContent) {
    StartStatusClient();
    const std::string show = NewSyncedShow(m_a, "Evening News");
    // One 200 MiB file makes the first push large enough that the byte checks below can tell a
    // full resend from none.
    const std::string folder = Folder("cut1", {{"empty.txt", 0}, {"big.bin", 200 * kMiB}, {"open.lmp", 3000}});
    Lmps({"upload", "Evening News", "Opening", folder, "--category", RecordId(m_a, "categories", "News"), "--style", RecordId(m_a, "styles", "Blue"),
          "--project-file", "open.lmp"});
    Lmps({"upload", "Evening News", "Opening", Folder("cut2", {{"other.txt", 100}}, 'q'), "--category", RecordId(m_a, "categories", "Sport")});
    ExpectInStep(show);
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM projectrevs WHERE completed"), "2");
    // The relay counts only bytes going towards B, so after the first push this count must be at
    // least the size of big.bin.
    EXPECT_GE(m_relay->BytesToPeer(), 200 * kMiB);

    // Queued again without a change: the run sends no content.
    const std::int64_t before = m_relay->BytesToPeer();
    // Queues every show for peer B again, with no change to its data, so the next run has to find
    // that B already holds everything.
    m_a.database->Execute("INSERT INTO changedshows (showid, serverid) SELECT id, $1 FROM shows", {m_peerId});
    AdminOf(m_a).Request(NewPacket("getsyncgroups"), "");  // any command: the manager looks at once
    ExpectInStep(show);
    // 64 KiB leaves room for commands and replies but not for any content; the smallest file
    // pushed here is 3000 bytes, yet resending big.bin would add 200 MiB.
    EXPECT_LT(m_relay->BytesToPeer() - before, 64 * 1024);
}

// A peer that offers the batch commands gets the small files in batches.
TEST_F(TwoServersTest, SmallFilesTravelInBatches) {
    PushManySmallFiles();
    EXPECT_GE(PeerLogCount("Received batch of "), 1) << m_b.server->LogText();
}

// A peer without the batch commands is served file by file.
class TwoServersOldPeerTest : public TwoServersTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which starts B with these settings.
        m_peerSettings = {"BatchCommands=0"};
        TwoServersTest::SetUp();
    }
};

TEST_F(TwoServersOldPeerTest, SmallFilesTravelOneByOne) {
    PushManySmallFiles();
    EXPECT_EQ(PeerLogCount("Received batch of "), 0);
}

// A cut during a content and a cut before the finalisation leave the peer's revision
// unfinished; the next run completes it, without sending again what had arrived (the cut
// content continues from where it stopped).
TEST_F(TwoServersTest, CutsLeaveTheRevisionUnfinishedAndTheNextRunCompletesIt) {
    StartStatusClient();
    // The first pass cuts 8 MiB after the "rxfile" command is seen, so the cut falls inside the 40
    // MiB content. The second pass cuts before the finalisation command reaches B.
    for (const auto& [pattern, after] : {std::pair{std::string("\"rxfile\""), 8 * kMiB},
                                         std::pair{std::string("\"finalizeprojectrev\""), std::int64_t{0}}}) {
        SCOPED_TRACE(pattern);
        const std::string name = "Show " + std::to_string(after);
        const std::string show = NewSyncedShow(m_a, name);
        // Waiting here first lets the run that the new show started finish, so the cut set next
        // applies to the upload's run and not to that earlier run.
        ASSERT_TRUE(Settled());
        m_relay->CutAt(pattern, after);
        Lmps({"upload", name, "P", Folder("f" + std::to_string(after), {{"a.bin", 40 * kMiB}, {"b.txt", 10}}, 'c'),
              "--category", RecordId(m_a, "categories", "News")});
        ASSERT_TRUE(WaitUntil([&] { return m_relay->Cuts() > 0; }, std::chrono::seconds(60)));
        // The cut must leave no completed revision of this show on B.
        EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM projectrevs pr, projects p, shows s WHERE "
                             "pr.projectid=p.id AND p.showid=s.id AND s.guid=$1 AND pr.completed",
                             {show}),
                  "0");
        const std::int64_t before = m_relay->BytesToPeer();
        ExpectInStep(show);
        if (after > 0) {
            // The content cut in the middle continues where the peer's partial upload ends.
            EXPECT_LT(m_relay->BytesToPeer() - before, 36 * kMiB) << "sent whole again";
            EXPECT_NE(m_a.server->LogText().find("Sync Manager: continuing "),
                      std::string::npos);
        } else {
            EXPECT_LT(m_relay->BytesToPeer() - before, 64 * 1024) << "sent again";
        }
        // A fresh relay starts its cut count at zero, so the next pass's wait on Cuts() waits for
        // its own cut. Every syncservers row is pointed at the new relay's port, because only peer
        // B exists in this test.
        m_relay = std::make_unique<TTcpRelay>(m_b.server->Port());
        m_a.database->Execute("UPDATE syncservers SET port=$1", {std::to_string(m_relay->Port())});
    }
}

TEST_F(TwoServersTest, AKilledPeerOrOriginMidRunIsCompletedByTheNextRun) {
    StartStatusClient();
    const std::string show = NewSyncedShow(m_a, "Killed");
    // With a 2 ms pause per chunk the 60 MiB push is still going on when 8 MiB have passed, so B
    // is killed in the middle of a run.
    m_relay->SetPausePerChunk(std::chrono::milliseconds(2));
    Lmps({"upload", "Killed", "P", Folder("k1", {{"a.bin", 60 * kMiB}}, 'k'), "--category", RecordId(m_a, "categories", "News")});
    ASSERT_TRUE(WaitUntil([&] { return m_relay->BytesToPeer() > 8 * kMiB; }, std::chrono::seconds(60)));
    m_b.server->StopWithSignal(SIGKILL);
    ASSERT_TRUE(m_b.server->Restart());
    Reconnect(m_b);
    // The pause is removed before waiting, so completing the push fits within the Settled limit.
    m_relay->SetPausePerChunk(std::chrono::milliseconds(0));
    ExpectInStep(show);

    m_relay->SetPausePerChunk(std::chrono::milliseconds(2));
    const std::int64_t before = m_relay->BytesToPeer();
    Lmps({"upload", "Killed", "P", Folder("k2", {{"b.bin", 60 * kMiB}}, 'm'), "--category", RecordId(m_a, "categories", "Sport")});
    ASSERT_TRUE(WaitUntil([&] { return m_relay->BytesToPeer() > before + 8 * kMiB; }, std::chrono::seconds(60)));
    // These clients are connected to A, which is about to be killed; this also destroys the status
    // client, so a new one is started after A's restart.
    m_clients.clear();
    m_a.server->StopWithSignal(SIGKILL);
    ASSERT_TRUE(m_a.server->Restart());
    Reconnect(m_a);
    m_relay->SetPausePerChunk(std::chrono::milliseconds(0));
    StartStatusClient();
    ExpectInStep(show);
}

// A revision finalised while a slowed push of the show goes on is pushed by the next run.
TEST_F(TwoServersTest, ARevisionFinalisedDuringASlowedPushIsNotLost) {
    StartStatusClient();
    const std::string show = NewSyncedShow(m_a, "Busy");
    // A 10 ms pause per chunk keeps the 30 MiB push going while lmps finalises the second revision
    // of the same show.
    m_relay->SetPausePerChunk(std::chrono::milliseconds(10));
    Lmps({"upload", "Busy", "P", Folder("s1", {{"a.bin", 30 * kMiB}}, 's'), "--category", RecordId(m_a, "categories", "News")});
    ASSERT_TRUE(WaitUntil([&] { return m_relay->BytesToPeer() > 2 * kMiB; }, std::chrono::seconds(60)));
    Lmps({"upload", "Busy", "Q", Folder("s2", {{"b.txt", 5000}}, 't'), "--category", RecordId(m_a, "categories", "Sport")});
    m_relay->SetPausePerChunk(std::chrono::milliseconds(0));
    ExpectInStep(show);
    // Both revisions must reach B, the one in the slowed push and the one finalised during it.
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM projectrevs WHERE completed"), "2");
}

// Re-filing a revision moves it on the peer; a category deleted here goes there too.
TEST_F(TwoServersTest, RefilingAndDeletedCategoriesReachThePeer) {
    StartStatusClient();
    const std::string show = NewSyncedShow(m_a, "Refiled");
    Lmps({"upload", "Refiled", "P", Folder("r1", {{"a.txt", 10}}, 'r'), "--category", RecordId(m_a, "categories", "News")});
    ExpectInStep(show);

    // Each change below is sent without waiting for a reply; Handled then shows it was processed
    // before ExpectInStep waits for A to settle.
    TProtocolClient& admin = AdminOf(m_a);
    auto assign = NewPacket("assignrevids");
    // A holds a single revision at this point, so this query names it.
    assign->Document().AddAttribute("revisionid", m_a.Scalar("SELECT id FROM projectrevs"));
    assign->Document().AddAttribute("categoryid",
                                    m_a.Scalar("SELECT id FROM categories WHERE name='Sport'"));
    // A style id of "0" is sent with the new category.
    assign->Document().AddAttribute("styleid", "0");
    admin.Send(std::move(assign));
    Handled(admin);
    ExpectInStep(show);
    EXPECT_EQ(m_b.Scalar("SELECT c.name FROM projectrevs pr JOIN categories c ON c.id=pr.categoryid"), "Sport");

    auto remove = NewPacket("deletecategory");
    remove->Document().AddValue("id", m_a.Scalar("SELECT id FROM categories WHERE name='News'"));
    admin.Send(std::move(remove));
    Handled(admin);
    ExpectInStep(show);
    // A's News category, now empty of revisions, is deleted, and B must lose it too.
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM categories WHERE name='News'"), "0");
}

// A revision deleted on the origin is deleted on the peer, whether it was the newest of its
// category there or an older one; the peer's own revision, which the origin never had, stays,
// and contents no revision uses any more are purged there. Old records of deletions go.
TEST_F(TwoServersTest, DeletedRevisionsAreDeletedOnThePeerAndNothingElse) {
    StartStatusClient();
    // ann is added on B so lmps can upload the "Own" revision straight to B, which A never
    // receives.
    AddAccount(m_b, "ann", PasswordDigest("secret"), kRightPublish | kRightShowCreation);
    const std::string show = NewSyncedShow(m_a, "Deleting");
    const std::string news = RecordId(m_a, "categories", "News");
    // The shared.bin files in d1 and d2 are identical, so both P revisions use one content; after
    // the deletions it still has a user.
    Lmps({"upload", "Deleting", "P", Folder("d1", {{"a.txt", 1000}, {"shared.bin", 2000}}, 'd'), "--category", news});
    ExpectInStep(show);
    Lmps({"upload", "Deleting", "P", Folder("d2", {{"b.txt", 1500}, {"shared.bin", 2000}}, 'd'), "--category", news});
    Lmps({"upload", "Deleting", "Q", Folder("d3", {{"c.txt", 1200}}, 'f'), "--category", RecordId(m_a, "categories", "Sport")});
    ExpectInStep(show);
    Lmps({"upload", "Deleting", "Own", Folder("d4", {{"own.txt", 900}}, 'g'), "--category",
          RecordId(m_b, "categories", "News"), "--style", RecordId(m_b, "styles", "Blue")},
         m_b.server->Port());
    const std::string own = m_b.Scalar("SELECT pr.guid FROM projectrevs pr JOIN projects p ON p.id=pr.projectid WHERE p.name='Own'");
    ASSERT_FALSE(own.empty());
    // Returns the id of the lowest-numbered (ASC) or highest-numbered (DESC) revision of the named
    // project on A.
    const auto revisionOf = [&](const char* project, const char* order) {
        return m_a.Scalar(std::string("SELECT pr.id FROM projectrevs pr JOIN projects p ON p.id=pr.projectid "
                                      "WHERE p.name=$1 ORDER BY pr.id ") + order + " LIMIT 1", {project});
    };
    // olderOfP is P's first revision, from d1, which the second P upload has superseded on B.
    // onlyOfQ is the newest and only revision of its category there. Deleting both covers each
    // case.
    const std::string olderOfP = revisionOf("P", "ASC");
    const std::string onlyOfQ = revisionOf("Q", "ASC");
    TProtocolClient& admin = AdminOf(m_a);
    for (const std::string& id : {olderOfP, onlyOfQ}) {
        auto remove = NewPacket("deleterevision");
        remove->Document().AddAttribute("id", id);
        admin.Send(std::move(remove));
    }
    Handled(admin);
    // Each deletion leaves one record on A, which the next run uses to delete on B.
    ASSERT_EQ(m_a.Scalar("SELECT count(*) FROM deletedrevisions"), "2");
    ASSERT_TRUE(Settled()) << m_a.server->LogText();

    const auto guids = [](TSide& side) {
        return side.Scalar("SELECT string_agg(guid::text, ',' ORDER BY guid) FROM projectrevs");
    };
    // Leaving B's own revision out, B must hold exactly A's revision GUIDs; own must still be
    // there and completed.
    EXPECT_EQ(m_b.Scalar("SELECT string_agg(guid::text, ',' ORDER BY guid) FROM projectrevs WHERE guid<>$1", {own}),
              guids(m_a));
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM projectrevs WHERE guid=$1 AND completed", {own}), "1");
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM deletedrevisions"), "2") << "kept for B's own peers";
    ExpectSound(m_b);
    // a.txt and c.txt are gone from the peer's store; shared.bin, still used, stays.
    EXPECT_TRUE(WaitUntil([&] { return m_b.Scalar("SELECT count(*) FROM filehashes WHERE refcount=0") == "0"; },
                          std::chrono::seconds(30)));
    // Left in use are b.txt and shared.bin from P's newer revision and own.txt from Own, which
    // gives 3 contents; a.txt and c.txt are no longer used and must be purged from both the table
    // and the store.
    EXPECT_EQ(m_b.Scalar("SELECT count(*) FROM filehashes"), "3");
    std::size_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_b.server->StoragePath())) {
        stored += entry.is_regular_file() && entry.path().parent_path().filename() != "temp";
    }
    EXPECT_EQ(stored, 3u);

    // A record older than DeletedRevisionDays (30) goes at the next start; a newer one stays.
    m_clients.clear();
    // Only the record with the lower GUID is aged to 31 days, so exactly one of the two should
    // remain after the restart.
    m_a.database->Execute("UPDATE deletedrevisions SET deleted=now() - interval '31 days' WHERE guid="
                          "(SELECT guid FROM deletedrevisions ORDER BY guid LIMIT 1)");
    ASSERT_TRUE(m_a.server->Restart());
    Reconnect(m_a);
    EXPECT_TRUE(WaitUntil([&] { return m_a.Scalar("SELECT count(*) FROM deletedrevisions") == "1"; },
                          std::chrono::seconds(30)));
}

// A dead peer and a peer refusing the password wait with a growing pause, logged once each,
// while the healthy peer is served.
TEST_F(TwoServersTest, DeadAndRefusingPeersBackOffWhileTheHealthyOneIsServed) {
    StartStatusClient();
    TProtocolClient& admin = AdminOf(m_a);
    // This relay accepts each connection and closes it at once, so the "Dead" peer never sends its
    // server information.
    TTcpRelay dead(m_b.server->Port());
    dead.SetRefusing(true);
    AddPeer(admin, "Dead", dead.Port(), kPeerDigest);
    // "Refusing" reaches B directly but with a password B does not accept.
    AddPeer(admin, "Refusing", m_b.server->Port(), PasswordDigest("wrong"));
    const std::string show = NewSyncedShow(m_a, "Healthy");
    Lmps({"upload", "Healthy", "P", Folder("h1", {{"a.txt", 10}}, 'h'), "--category", RecordId(m_a, "categories", "News")});
    // Only the healthy peer's rows in changedshows are awaited; the other two peers keep theirs
    // while they fail.
    ASSERT_TRUE(WaitUntil([&] { return ShowState(m_b, show) == ShowState(m_a, show) &&
                                       m_a.Scalar("SELECT count(*) FROM changedshows WHERE serverid=$1", {m_peerId}) == "0"; },
                          std::chrono::seconds(60)));
    // Eight seconds allow each failing peer several attempts, so the log counts below check that a
    // repeated failure is logged only once.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (const auto& line : m_a.server->LogLines()) n += line.find(text) != std::string::npos;
        return n;
    };
    // Several failed attempts each, one log line each.
    EXPECT_EQ(count("before its server information came"), 1) << m_a.server->LogText();
    EXPECT_EQ(count("Invalid password for login."), 1) << m_a.server->LogText();
    auto status = admin.Request(NewPacket("getsyncstatus"), "syncstatus");
    ASSERT_NE(status, nullptr);
    const auto states = Column(*status, "server", "state");
    const auto results = Column(*status, "server", "lastresult");
    const auto failures = Column(*status, "server", "failures");
    // Three peers are expected, and index 0 must be the healthy one; a failing peer that is
    // waiting must already have failed at least twice.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0] + results[0], "idleok");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_NE(states[i], "idle") << i;
        EXPECT_NE(results[i], "ok") << i;
        if (states[i] == "waiting") {
            EXPECT_GE(std::stoi(failures[i]), 2) << i;
        }
    }
    // The peer's password digest must never be written to A's log.
    EXPECT_EQ(m_a.server->LogText().find(kPeerDigest), std::string::npos);
}

// Both servers in one group, each editing the show: every edit reaches the other, none comes
// back, and both queues end empty.
TEST_F(TwoServersTest, BothServersEditingOneShowLoseNothingAndEchoNothing) {
    StartStatusClient();
    // A gets a sync account with the same digest so that B's runs can log in to A.
    AddAccount(m_a, "sync", kPeerDigest, kRightSync);
    AddAccount(m_b, "ann", PasswordDigest("secret"), kRightPublish | kRightShowCreation);
    const std::string show = NewSyncedShow(m_a, "Shared");
    Lmps({"upload", "Shared", "P", Folder("e1", {{"a.txt", 10}}, 'e'), "--category", RecordId(m_a, "categories", "News")});
    ExpectInStep(show);
    // B pushes back to A directly, in a group of its own.
    TProtocolClient& adminB = AdminOf(m_b);
    // B pushes to A's own port, not through the relay, so the relay counts only A's pushes to B.
    const std::string groupB = Result(adminB, Children("updatesyncgroup", {{"id", "0"}, {"name", "Back"}}));
    const std::string serverA = Result(
        adminB, Children("updatesyncserver", {{"id", "0"}, {"name", "A"}, {"host", "127.0.0.1"},
                                              {"port", std::to_string(m_a.server->Port())},
                                              {"login", "sync"}, {"password", kPeerDigest}}));
    for (const auto& [type, name, value] : {std::tuple{"svrtosyncgroup", "serverid", serverA},
                                            std::tuple{"showtosyncgroup", "showid",
                                                       m_b.Scalar("SELECT id FROM shows WHERE guid=$1", {show})}}) {
        auto request = NewPacket(type);
        request->Document().AddAttribute("groupid", groupB);
        request->Document().AddAttribute(name, value);
        adminB.Request(std::move(request), "");
    }
    Lmps({"upload", "Shared", "Q", Folder("e2", {{"b.txt", 20}}, 'f'), "--category",
          RecordId(m_b, "categories", "Sport")},
         m_b.server->Port());
    Lmps({"upload", "Shared", "P", Folder("e3", {{"c.txt", 30}}, 'g'), "--category", RecordId(m_a, "categories", "News")});
    // Done when both queues are empty, both states match, and A has three completed revisions: two
    // uploaded on A and one on B.
    ASSERT_TRUE(WaitUntil([&] {
        return m_a.Scalar("SELECT count(*) FROM changedshows") == "0" &&
               m_b.Scalar("SELECT count(*) FROM changedshows") == "0" &&
               ShowState(m_a, show) == ShowState(m_b, show) &&
               m_a.Scalar("SELECT count(*) FROM projectrevs WHERE completed") == "3";
    }, std::chrono::seconds(90))) << ShowState(m_a, show) << "\n---\n" << ShowState(m_b, show);
    // Quiet afterwards: nothing is queued again by the pushes themselves.
    const std::int64_t bytes = m_relay->BytesToPeer();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The two counts are joined as text, so "00" means both queues are empty.
    EXPECT_EQ(m_a.Scalar("SELECT count(*) FROM changedshows") + m_b.Scalar("SELECT count(*) FROM changedshows"), "00");
    // After four quiet seconds, less than 16 KiB may have passed towards B, which rules out a push
    // started again by the pushes themselves.
    EXPECT_LT(m_relay->BytesToPeer() - bytes, 16 * 1024);
    ExpectSound(m_a);
    ExpectSound(m_b);
}

// A show name the peer already has for another show is refused there: the run fails, says so
// once, and waits.
TEST_F(TwoServersTest, APeerRefusingTheShowIsLoggedOnce) {
    StartStatusClient();
    // B already has a show named "Taken" with a GUID of its own, so A's show with the same name
    // and a different GUID collides with it there.
    m_b.database->Execute("INSERT INTO shows (guid, name) VALUES ($1, 'Taken')", {TGUID::New().ToString()});
    NewSyncedShow(m_a, "Taken");
    Lmps({"upload", "Taken", "P", Folder("t1", {{"a.txt", 10}}, 'u')});
    std::this_thread::sleep_for(std::chrono::seconds(8));
    int lines = 0;
    for (const auto& line : m_a.server->LogLines()) {
        // Counts only lines that start with this text; rfind at position 0 tests for the prefix.
        lines += line.rfind("Sync Manager: updateshowguid: Failed creating/updating show GUID: ", 0) == 0;
    }
    EXPECT_EQ(lines, 1) << m_a.server->LogText();
    // The failed run leaves the show queued.
    EXPECT_EQ(m_a.Scalar("SELECT count(*) FROM changedshows"), "1");
}

// Stopping the server in the middle of a slowed push ends the run and the server promptly.
TEST_F(TwoServersTest, AStopEndsARunningPushPromptly) {
    StartStatusClient();
    NewSyncedShow(m_a, "Stopped");
    // At 50 ms per chunk the 30 MiB push is still running when the server is asked to stop.
    m_relay->SetPausePerChunk(std::chrono::milliseconds(50));
    Lmps({"upload", "Stopped", "P", Folder("t2", {{"a.bin", 30 * kMiB}}, 'v')});
    ASSERT_TRUE(WaitUntil([&] { return m_relay->BytesToPeer() > kMiB; }, std::chrono::seconds(30)));
    // The test's clients are closed before the stop so that they do not hold connections to A
    // while it ends.
    m_clients.clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(m_a.server->StopWithSignal(SIGTERM), 0);
    // The stop must end with exit code 0 within 15 seconds, despite the slowed push.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// A hostile peer that answers "comprevfiles" with ids it was not sent reads nothing: the run
// ends before any file is registered or sent.
TEST_F(TwoServersTest, AHostilePeerAnsweringWithForeignIdsGetsNothing) {
    StartStatusClient();
    std::mutex lock;
    std::vector<std::string> received;
    TXMLServer hostile;
    hostile.SetListenPort(0);
    hostile.SetOnClientConnected([](TSocketClient& client) {
        auto info = NewPacket("serverinfo");
        info->Document().AddValue("guid", TGUID::New().ToString());
        info->Document().AddValue("uid", "challenge");
        static_cast<TXMLClient&>(client).SendPacket(std::move(info), nullptr);
    });
    hostile.SetOnRequest([&](TXMLClient&, TXMLPacket& request, std::unique_ptr<TXMLPacket>& reply) {
        {
            std::lock_guard<std::mutex> guard(lock);
            received.push_back(request.Type());
        }
        const std::string type = request.Type();
        if (type == "login" || type == "updatecreateproject" || type == "updatecreateprojectrev") {
            reply = NewPacket("msg");
            reply->Document().AddValue("success", "1");
        } else if (type == "getsyncinfo") {
            reply = NewPacket("syncinfo");
        } else if (type == "updateshowguid" || type == "synccatstyles") {
            reply = NewPacket("success");
        } else if (type == "comprevfiles") {
            reply = NewPacket("compresult");
            reply->Document().AddElement("file");
            // Claims that an id 1 exists on this side, and sends it back as if A had asked about
            // it.
            reply->Document().AddAttribute("id", "1");  // the peer's guess, not an id it was sent
            reply->Document().AddAttribute("exists", "1");
            reply->Document().AddAttribute("hashid", "1");
        }
    });
    ASSERT_TRUE(hostile.Start());
    // A's only peer record is pointed at the hostile server, so the next run talks to it instead
    // of B.
    m_a.database->Execute("UPDATE syncservers SET port=$1", {std::to_string(hostile.Port())});
    NewSyncedShow(m_a, "Guarded");
    // After setval, the sequence hands out ids from 1001 onwards, so no id A sends can be 1 and
    // the answer above is surely one A did not send.
    m_a.database->Execute("SELECT setval('projectfiles_id_seq', 1000)");
    Lmps({"upload", "Guarded", "P", Folder("g1", {{"a.txt", 10}}, 'x')});
    EXPECT_TRUE(WaitUntil(
        [&] {
            return m_a.server->LogText().find("Sync Manager: The peer answered comprevfiles with an "
                                              "id it was not sent: 1 ") != std::string::npos;
        },
        std::chrono::seconds(30)));
    // The lock is held while reading because the hostile server's handler may still run on its own
    // threads.
    std::lock_guard<std::mutex> guard(lock);
    // Neither "regfile" nor "rxfile" may have reached the hostile server, since the run must end
    // before any file is registered or sent.
    EXPECT_EQ(std::count(received.begin(), received.end(), "regfile") +
                  std::count(received.begin(), received.end(), "rxfile"),
              0);
}

}  // namespace
}  // namespace lm::test

#endif
