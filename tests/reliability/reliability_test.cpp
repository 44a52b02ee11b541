// The server under load, faults and hostile clients, with the real lmProjectServer and
// PostgreSQL on loopback: the descriptor limit reached and freed, a burst of connects, many
// clients looping requests against a bounded database pool, memory before login, stalled
// downloads, show access by id, characters XML cannot carry, stored files left without a record,
// a full disk under an upload, a real restart of PostgreSQL under uploads, a stop during activity.
// Every wait is bounded; the whole suite takes about three minutes on two cores.
#include "server/catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "database/private_cluster.h"
#include "foundation/sha256_stream.h"
#include "foundation/streams.h"
#include "messaging/packet_reader.h"
#include "support/load_clients.h"
#include "support/pattern_stream.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string LE32(std::int32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// A /proc/<pid>/status figure in kB ("VmRSS", ...).
long StatusKb(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

std::size_t OpenDescriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// Each client is a descriptor: the test's own soft limit goes as far as the hard one.
void RaiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A plain blocking socket speaking the packet format by hand: it reads only when asked, so it
// can stop reading (a stalled download) or send what no client would.
class TRawClient final {
public:
    ~TRawClient() { Close(); }

    // A small receive buffer (set before connecting, so the window stays small) makes a
    // reader that stops reading show at once.
    explicit TRawClient(int receiveBuffer = 0) : m_receiveBuffer(receiveBuffer) {}

    bool Connect(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool SendBytes(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool Send(std::unique_ptr<TXMLPacket> packet) {
        return SendBytes(load::Frame(std::move(packet)));
    }
    // A frame around an XML document written by hand (bytes no encoder would write).
    bool SendXml(const std::string& xml) {
        const auto size = static_cast<std::int32_t>(xml.size());
        return SendBytes(LE32(8 + size) + LE32(size) + LE32(0) + xml);
    }
    // The next packet (its trailing stream is skipped by the reader); null on time-out or end.
    std::unique_ptr<TXMLPacket> Next() {
        std::unique_ptr<TXMLPacket> packet;
        char buffer[65536];
        while (m_reader.Next(packet) == TPacketReader::TStatus::kNeedMore) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return nullptr;
            m_reader.Append(buffer, static_cast<std::size_t>(n));
        }
        return packet;
    }
    // Connects and reads the greeting; the connection's challenge, empty on failure.
    std::string Greeted(std::uint16_t port) {
        if (!Connect(port)) return {};
        auto info = Next();
        return info && info->Type() == "serverinfo" ? ChildOf(*info, "uid") : std::string();
    }
    // Connects, reads the greeting and logs in; true when the login succeeded.
    bool Login(std::uint16_t port, const std::string& login, const std::string& digest) {
        const std::string challenge = Greeted(port);
        if (challenge.empty()) return false;
        auto request = NewPacket("login");
        request->Document().AddValue("login", login);
        request->Document().AddValue("password", LoginProof(digest, challenge));
        request->Document().AddInteger("roles", 0);
        if (!Send(std::move(request))) return false;
        auto reply = Next();
        return reply && ChildOf(*reply, "success") == "1";
    }
    // True once the server has closed the connection (reads and drops whatever is waiting).
    bool ClosedByPeer() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

private:
    const int m_receiveBuffer;
    int m_fd = -1;
    TPacketReader m_reader;
};

class ReliabilityTest : public CatalogueTest {
protected:
    void AdjustOptions(TServerOptions& options) override {
        options.extraSettings.insert(options.extraSettings.end(), m_settings.begin(),
                                     m_settings.end());
    }

    // The stored file's path in the server's store.
    std::string StoredPath(const std::string& hash, std::int64_t size) const {
        char hexSize[17];
        std::snprintf(hexSize, sizeof hexSize, "%llX", static_cast<unsigned long long>(size));
        return m_server->StoragePath() + hash.substr(0, 1) + "/" + hash + "-" + hexSize;
    }

    // A stored file of `size` bytes named by n, without a record.
    std::string StoreFile(int n, std::int64_t size) {
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064X", n);
        const std::string path = StoredPath(hash, size);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        const std::string block(std::min<std::int64_t>(size, 1 << 20), 'x');
        for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
            out.write(block.data(), std::min<std::int64_t>(left, block.size()));
        }
        return hash;
    }

    // A content of `size` bytes used by a revision of the show; its id.
    std::string AddContent(const TShowRef& show, int n, std::int64_t size) {
        const std::string hash = StoreFile(n, size);
        const std::string content = Scalar(
            "INSERT INTO filehashes (hash, smallhash, filesize, completed) "
            "VALUES ($1, 'small', $2, true) RETURNING id",
            {hash, std::to_string(size)});
        const std::string project =
            Scalar("INSERT INTO projects (guid, showid, name) VALUES ($1, $2, 'P') RETURNING id",
                   {TGUID::New().ToString(), std::to_string(show.id)});
        const std::string revision = Scalar(
            "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 1) RETURNING id",
            {TGUID::New().ToString(), project});
        m_database->Execute(
            "INSERT INTO projectrevfiles (projectrevid, filename, filepath, filesize, hashid) "
            "VALUES ($1, 'scene.lmp', 'P/', $2, $3)",
            {revision, std::to_string(size), content});
        return content;
    }

    std::size_t LinesContaining(const std::string& part) const {
        std::size_t count = 0;
        for (const auto& line : m_server->LogLines()) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> m_settings;
};

TEST_F(ReliabilityTest, ListenerOutlivesTheDescriptorLimit) {
    const pid_t pid = m_server->Pid();
    // A little room above what the server holds now, then many more connections than that.
    const rlim_t room = OpenDescriptors(pid) + 12;
    const rlimit limit{room, room};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<std::unique_ptr<TRawClient>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<TRawClient>());
        ASSERT_TRUE(flood.back()->Connect(m_server->Port()));
    }
    EXPECT_TRUE(WaitUntil([&] { return LinesContaining("Error accepting a connection") > 0; }, 20s))
        << m_server->LogText();
    flood.clear();
    // Once the descriptors are free again, a new client is served.
    TProtocolClient& fresh = NewClient();
    EXPECT_NE(fresh.ServerInfo(), nullptr) << m_server->LogText() << m_server->Errors();
    EXPECT_TRUE(WaitUntil([&] { return LinesContaining("Accepting connections again") > 0; }, 20s));
}

TEST_F(ReliabilityTest, ThousandSimultaneousConnectsAreAllGreeted) {
    RaiseOwnDescriptorLimit();
    AddUser("burst", {AddRole(kRightDeploy)});
    load::TLoadRun run(m_server->Port(), "burst", "secret", "getshows");
    // Every connect at once: none may be lost in the listen queue or wait for a greeting.
    EXPECT_EQ(run.SetUp(1000, 1000, 120s), 1000u);
    EXPECT_EQ(run.Errors(), 0u);
}

class BoundedPoolTest : public ReliabilityTest {
protected:
    BoundedPoolTest() { m_settings = {"DBMaxConnections=16"}; }
};

TEST_F(BoundedPoolTest, FiveHundredClientsLoopingAreAllAnswered) {
    RaiseOwnDescriptorLimit();
    AddUser("looper", {AddRole(kRightDeploy)});
    InsertShow("Looped");
    load::TLoadRun run(m_server->Port(), "looper", "secret", "getshows");
    ASSERT_EQ(run.SetUp(500), 500u);
    int peak = 0;
    std::atomic<bool> measuring{true};
    // The database connections the server holds, sampled on a connection of the test's own.
    std::thread sampler([&] {
        std::string error;
        auto probe = TConnectionManager::ConnectDirect(
            AdminParams(*TestServer(), m_server->DatabaseName()), &error);
        while (probe && measuring) {
            const int now = std::stoi(probe
                                          ->Open("SELECT count(*) FROM pg_stat_activity "
                                                 "WHERE datname=$1 AND pid<>pg_backend_pid()",
                                                 {m_server->DatabaseName()})
                                          .AsString(0));
            peak = std::max(peak, now);
            std::this_thread::sleep_for(200ms);
        }
    });
    run.Measure(30);
    measuring = false;
    sampler.join();
    EXPECT_EQ(run.LongWaiting(), 0u);
    EXPECT_EQ(run.Errors(), 0u);
    EXPECT_GT(run.Latencies().size(), 500u);
    // Besides the pool (16) only the fixture's own connection counts; a backend whose link
    // was just dropped may still be listed for a moment.
    EXPECT_LE(peak, 16 + 1 + 2);
    EXPECT_EQ(LinesContaining("Error in OnXMLPacket"), 0u);
}

TEST_F(ReliabilityTest, AnnouncedFramesCommitNoMemory) {
    const pid_t pid = m_server->Pid();
    // 100 strangers and 10 logged-in clients, connected first, so that what a connection costs
    // anyway (its threads) is in the figure before.
    std::vector<std::unique_ptr<TRawClient>> strangers;
    for (int i = 0; i < 100; ++i) {
        strangers.push_back(std::make_unique<TRawClient>());
        ASSERT_TRUE(!strangers.back()->Greeted(m_server->Port()).empty());
    }
    std::vector<std::unique_ptr<TRawClient>> members;
    for (int i = 0; i < 10; ++i) {
        members.push_back(std::make_unique<TRawClient>());
        ASSERT_TRUE(members.back()->Login(m_server->Port(), kAdminLogin, kAdminDigest));
    }
    std::this_thread::sleep_for(1s);
    const long before = StatusKb(pid, "VmRSS");
    // Headers announcing the largest frame, and a few bytes of it: a stranger's is refused at
    // once (the limit before login is small), a member's waits for the rest without holding
    // its size. Half the strangers announce a frame under the login limit and are kept.
    for (std::size_t i = 0; i < strangers.size(); ++i) {
        const std::int32_t announced = i % 2 == 0 ? 64 * 1024 * 1024 - 1 : 60000;
        ASSERT_TRUE(strangers[i]->SendBytes(LE32(announced) + std::string(100, ' ')));
    }
    for (auto& member : members) {
        ASSERT_TRUE(member->SendBytes(LE32(64 * 1024 * 1024 - 1) + std::string(100, ' ')));
    }
    std::this_thread::sleep_for(2s);
    const long after = StatusKb(pid, "VmRSS");
    EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_TRUE(WaitUntil([&] { return strangers[0]->ClosedByPeer(); }, 10s));
    EXPECT_FALSE(strangers[1]->ClosedByPeer());
    EXPECT_FALSE(members[0]->ClosedByPeer());
    EXPECT_TRUE(
        WaitUntil([&] { return LinesContaining("exceeds the limit of 65536 bytes") >= 50u; }));
}

// A download client that requests a large content and never reads (a small receive window
// makes that show at once).
class StalledDownloadTest : public ReliabilityTest {
protected:
    // The stalled connection goes, its threads and its open stored file with it, long before
    // the default five-minute idle time-out; others are served meanwhile and after.
    void ExpectStalledReaderFreed(const std::string& closedBy) {
        const std::string content = AddContent(InsertShow("Big"), 1, 64 << 20);
        const std::string stored =
            StoredPath(Scalar("SELECT hash FROM filehashes WHERE id=$1", {content}), 64 << 20);
        const pid_t pid = m_server->Pid();
        const long threadsBefore = StatusKb(pid, "Threads");
        const auto holdsStoredFile = [&] {
            std::error_code error;
            for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
                 !error && it != end; it.increment(error)) {
                if (fs::read_symlink(it->path(), error) == stored) return true;
            }
            return false;
        };
        TRawClient stalled(4096);
        ASSERT_TRUE(stalled.Login(m_server->Port(), kAdminLogin, kAdminDigest));
        const std::size_t disconnects = LinesContaining("Client disconnected");
        ASSERT_TRUE(stalled.Send(NewPacket("txfile", content)));
        EXPECT_TRUE(WaitUntil(holdsStoredFile, 10s));
        EXPECT_NE(NewClient().ServerInfo(), nullptr);
        EXPECT_TRUE(
            WaitUntil([&] { return LinesContaining("Client disconnected") > disconnects; }, 30s))
            << m_server->LogText();
        EXPECT_EQ(LinesContaining(closedBy), 1u) << m_server->LogText();
        EXPECT_TRUE(WaitUntil([&] { return !holdsStoredFile(); }, 10s));
        m_clients.clear();
        EXPECT_TRUE(WaitUntil([&] { return StatusKb(pid, "Threads") <= threadsBefore; }, 10s))
            << StatusKb(pid, "Threads") << " threads, " << threadsBefore << " before";
        EXPECT_NE(NewClient().ServerInfo(), nullptr);
    }
};

// The send's own time-out ends it.
class SendTimeoutTest : public StalledDownloadTest {
protected:
    SendTimeoutTest() { m_settings = {"SendTimeoutSeconds=2"}; }
};

TEST_F(SendTimeoutTest, ReaderThatNeverReadsIsFreed) {
    ExpectStalledReaderFreed("Client disconnected");
    EXPECT_EQ(LinesContaining("it has taken no data for"), 0u);
}

// The send's time-out is far away: the idle check closes the busy connection whose send has
// moved nothing for the idle time.
class IdleCheckTest : public StalledDownloadTest {
protected:
    IdleCheckTest() { m_settings = {"SendTimeoutSeconds=600", "IdleTimeoutSeconds=3"}; }
};

TEST_F(IdleCheckTest, BusyConnectionWhoseSendMovesNothingIsFreed) {
    ExpectStalledReaderFreed("it has taken no data for");
}

TEST_F(ReliabilityTest, RestrictedShowIsUnreadableById) {
    const std::int64_t readers = AddRole(kRightDeploy);
    const std::int64_t others = AddRole(kRightDeploy);
    AddUser("reader", {readers});
    const TShowRef closed = InsertShow("Closed", {others});
    const TShowRef open = InsertShow("Open");
    const std::string closedContent = AddContent(closed, 2, 100);
    const std::string openContent = AddContent(open, 3, 100);
    m_database->Execute("INSERT INTO styles (guid, name, showid) VALUES ($1, 'Secret', $2)",
                        {TGUID::New().ToString(), std::to_string(closed.id)});

    TProtocolClient& reader = LoggedIn("reader", kUserDigest);
    EXPECT_EQ(reader.Request(NewPacket("txfile", closedContent), "txfile", 3s), nullptr);
    auto styles = reader.Request(NewPacket("getstyles", std::to_string(closed.id)), "styles");
    ASSERT_NE(styles, nullptr);
    EXPECT_EQ(Elements(*styles, "style").size(), 0u);
    auto allowed = reader.Request(NewPacket("txfile", openContent), "txfile");
    ASSERT_NE(allowed, nullptr);
    EXPECT_EQ(allowed->StreamSize(), 100);

    TProtocolClient& admin = Admin();
    ASSERT_NE(admin.Request(NewPacket("txfile", closedContent), "txfile"), nullptr);
    styles = admin.Request(NewPacket("getstyles", std::to_string(closed.id)), "styles");
    ASSERT_NE(styles, nullptr);
    EXPECT_EQ(Elements(*styles, "style").size(), 1u);
}

TEST_F(ReliabilityTest, CharactersXmlCannotCarryAreRefusedAndNeverSent) {
    using namespace std::string_literals;
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // NUL no longer cuts a login short: "Admin\0x" is refused, not taken for Admin.
    TRawClient client;
    const std::string challenge = client.Greeted(m_server->Port());
    ASSERT_FALSE(challenge.empty());
    ASSERT_TRUE(client.SendXml(declaration + "<packet type=\"login\"><login>Admin\0x</login>"s +
                               "<password>" + LoginProof(kAdminDigest, challenge) +
                               "</password><roles>0</roles></packet>"));
    auto refused = client.Next();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(ChildOf(*refused, "success"), "0");
    EXPECT_NE(ChildOf(*refused, "message").find("character"), std::string::npos);

    // Names with such characters (raw or as references) are refused with a reason.
    TRawClient admin;
    ASSERT_TRUE(admin.Login(m_server->Port(), kAdminLogin, kAdminDigest));
    for (const std::string& name : {"bell&#7;name"s, "nul\0name"s, "us\x1fname"s}) {
        ASSERT_TRUE(admin.SendXml(declaration + "<packet type=\"updateshow\"><id>0</id><name>" +
                                  name + "</name></packet>"));
        auto reply = admin.Next();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(ChildOf(*reply, "success"), "0") << name;
        EXPECT_NE(ChildOf(*reply, "message").find("name"), std::string::npos) << name;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "0");

    // A name stored some other way still reaches clients as well-formed XML.
    InsertShow(
        "tab\tand\x01"
        "control");
    auto shows = Admin().Request(NewPacket("getshows"), "shows");
    ASSERT_NE(shows, nullptr);
    ASSERT_EQ(Elements(*shows, "show").size(), 1u);
    EXPECT_EQ(ValueOf(Elements(*shows, "show")[0], "name"),
              "tab\tand\xEF\xBF\xBD"
              "control");
}

class OrphanTest : public ReliabilityTest {
protected:
    OrphanTest() { m_settings = {"OrphanGraceSeconds=0"}; }

    // A revision of a new project of the show, for uploads; its id.
    std::string NewRevisionRow(const TShowRef& show) {
        const std::string project =
            Scalar("INSERT INTO projects (guid, showid, name) VALUES ($1, $2, 'P') RETURNING id",
                   {TGUID::New().ToString(), std::to_string(show.id)});
        return Scalar(
            "INSERT INTO projectrevs (guid, projectid, revision) VALUES ($1, $2, 1) RETURNING id",
            {TGUID::New().ToString(), project});
    }

    // An upload of the whole content into the revision's folder P/.
    static std::unique_ptr<TXMLPacket> RxFile(const std::string& revision, const std::string& name,
                                              const std::string& smallHash, TStream& content) {
        auto request = NewPacket("rxfile");
        TXMLUnicode& d = request->Document();
        d.AddValue("projectrevid", revision);
        d.AddValue("name", name);
        d.AddInteger("type", 2);
        d.AddValue("path", "P/");
        d.AddInt64("size", content.Size());
        d.AddValue("smallhash", smallHash);
        d.AddInt64("resumepos", 0);
        request->SetStream(&content);
        return request;
    }

    // After a start's purge pass: no stored file without its record, every completed content
    // with its stored file of the recorded size, every file record with its content.
    void ExpectNothingOrphanedOrHalfRecorded(const std::string& when) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& file : fs::recursive_directory_iterator(m_server->StoragePath())) {
                    const std::string name = file.path().filename().string();
                    if (!file.is_regular_file() || name.size() < 66 || name[64] != '-') continue;
                    if (Scalar("SELECT count(*) FROM filehashes WHERE hash=$1",
                               {name.substr(0, 64)}) == "0") {
                        return false;
                    }
                }
                return true;
            },
            20s))
            << when << ": a stored file without its record";
        TResultSet& rows =
            m_database->Open("SELECT hash, filesize FROM filehashes WHERE completed");
        std::vector<std::pair<std::string, std::int64_t>> completed;
        for (; !rows.Eof(); rows.Next()) completed.emplace_back(rows.AsString(0), rows.AsInt64(1));
        for (const auto& [hash, size] : completed) {
            std::error_code error;
            EXPECT_EQ(fs::file_size(StoredPath(hash, size), error),
                      static_cast<std::uintmax_t>(size))
                << when << ": " << hash;
        }
        EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles f WHERE f.hashid IS NOT NULL AND "
                         "NOT EXISTS (SELECT 1 FROM filehashes h WHERE h.id=f.hashid)"),
                  "0")
            << when;
    }
};

TEST_F(OrphanTest, StoredFilesWithoutRecordAreRemovedByThePurge) {
    const std::string kept = AddContent(InsertShow("Kept"), 4, 10);
    const std::string orphan = StoreFile(5, 10);
    const std::string keptHash = Scalar("SELECT hash FROM filehashes WHERE id=$1", {kept});
    // The purge runs when the server starts.
    ASSERT_TRUE(m_server->Restart());
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(StoredPath(orphan, 10)); }, 20s));
    EXPECT_TRUE(fs::exists(StoredPath(keptHash, 10)));
    EXPECT_TRUE(m_server->WaitForLine("deleted orphaned file: " + orphan + " size: 10"));
}

TEST_F(OrphanTest, KillsDuringUploadsLeaveNothingOrphanedOrHalfRecorded) {
    const std::string revision = NewRevisionRow(InsertShow("Killed"));
    std::mt19937 random(20261213);
    for (int round = 0; round < 5; ++round) {
        // Eight uploads of 2 MiB on one connection, the server killed at a random moment.
        {
            TProtocolClient& client = Admin();
            for (int i = 0; i < 8; ++i) {
                const std::string bytes(2 << 20, static_cast<char>('a' + (round * 8 + i) % 26));
                TMemoryStream content(bytes + std::to_string(round * 8 + i));
                client.Send(RxFile(revision, "f" + std::to_string(round * 8 + i) + ".bin",
                                   "k" + std::to_string(round * 8 + i), content));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
            m_server->StopWithSignal(SIGKILL);
            m_clients.clear();
        }
        // The next start's purge pass removes what the kill left behind.
        ASSERT_TRUE(m_server->Restart());
        ExpectNothingOrphanedOrHalfRecorded("round " + std::to_string(round));
    }
}

// The store on a small file system of its own: a tmpfs of 8 MiB mounted over the storage folder
// (root only; skipped where mounting is not permitted).
class DiskFullTest : public OrphanTest {
protected:
    void TearDown() override {
        OrphanTest::TearDown();  // the server has ended before its store goes
        if (m_mounted) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    }
    bool MountSmallStore() {
        m_mountPoint = m_server->StoragePath();
        m_mounted = ::mount("tmpfs", m_mountPoint.c_str(), "tmpfs", 0, "size=8m") == 0;
        if (!m_mounted) m_mountError = std::strerror(errno);
        return m_mounted;
    }

    std::string m_mountPoint;
    std::string m_mountError;
    bool m_mounted = false;
};

TEST_F(DiskFullTest, FullDiskDropsThePartialUploadAndTheContentUploadsOnceSpaceIsFreed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (!MountSmallStore()) GTEST_SKIP() << "mounting a tmpfs failed: " << m_mountError;
    // The server starts on the small store.
    ASSERT_TRUE(m_server->Restart());
    const std::string revision = NewRevisionRow(InsertShow("Full"));
    // 6 MiB of ballast leaves about 2 MiB for an upload of 4 MiB.
    const std::string ballast = m_server->StoragePath() + "ballast";
    {
        std::ofstream out(ballast, std::ios::binary);
        out << std::string(6 << 20, 'b');
        ASSERT_TRUE(out.flush().good());
    }
    std::string bytes(4 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const std::string digest = Sha256Text(bytes);
    const auto upload = [&](const std::string& name) {
        TProtocolClient& client = Admin();
        TMemoryStream content(bytes);
        ASSERT_TRUE(client.Send(RxFile(revision, name, "full01", content)));
        Barrier(client);
    };
    const auto contentOf = [&](const std::string& name) {
        return Scalar(
            "SELECT h.hash || ' ' || h.completed FROM projectrevfiles f "
            "JOIN filehashes h ON h.id=f.hashid WHERE f.filename=$1",
            {name});
    };

    upload("full.bin");
    EXPECT_TRUE(m_server->WaitForLine(
        "Error in RxFile, writing the temporary file of full.bin failed: No space left on "
        "device; the partial upload is dropped"));
    EXPECT_EQ(Scalar("SELECT count(*) FROM filehashes WHERE completed"), "0");
    EXPECT_EQ(contentOf("full.bin"), "");
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(m_server->StoragePath() + "temp", error) || error)
        << "the partial temporary file is kept";

    // Space freed, no restart: the same content arrives whole, with its own digest.
    fs::remove(ballast);
    upload("freed.bin");
    EXPECT_EQ(contentOf("freed.bin"), digest + " true");
    EXPECT_EQ(ReadWholeFile(StoredPath(digest, static_cast<std::int64_t>(bytes.size()))), bytes);
    EXPECT_EQ(Scalar("SELECT count(*) FROM filehashes WHERE hash=$1", {Sha256Text("")}), "0");
}

// The server's database on a PostgreSQL cluster of the test's own, restarted for real
// (pg_ctl restart -m fast: every session ends) while uploads travel.
class DatabaseRestartTest : public OrphanTest {
protected:
    void SetUp() override {
        LM_REQUIRE_TEST_SERVER();
        if (const std::string why = TPrivateCluster::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(m_cluster.Usable());
        ASSERT_TRUE(m_cluster.Start());
        OrphanTest::SetUp();
    }
    void AdjustOptions(TServerOptions& options) override {
        OrphanTest::AdjustOptions(options);
        options.databaseServer = m_cluster.Settings();
    }

    // True while the cluster takes new sessions.
    bool ClusterReachable() const {
        std::string error;
        return TConnectionManager::ConnectDirect(AdminParams(m_cluster.Settings(), "postgres"),
                                                 &error) != nullptr;
    }

    // The digest and completion of the content the revision's file `name` points at.
    std::string RecordedContent(const std::string& name) {
        return Scalar(
            "SELECT h.hash || ' ' || h.completed FROM projectrevfiles f "
            "JOIN filehashes h ON h.id=f.hashid WHERE f.filename=$1",
            {name});
    }

    TPrivateCluster m_cluster;
};

TEST_F(DatabaseRestartTest, UploadIsRecordedOrCleanlyIncompleteAcrossRealRestarts) {
    constexpr std::int64_t kSize = 64 << 20;
    const std::string revision = NewRevisionRow(InsertShow("Restarted"));
    struct TCase {
        const char* name;
        std::int64_t holdAt;
        bool untilDown;
    };
    // While the bytes flow: the restart begins half-way and the rest follows at once. At the
    // end: the last byte goes once the cluster refuses sessions, so the content is stored and
    // its records written while the cluster is down or coming back.
    const TCase cases[] = {{"flowing.bin", kSize / 2, false}, {"end.bin", kSize - 1, true}};
    TProtocolClient& client = Admin();
    std::uint32_t seed = 700;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TPatternStream content(kSize, ++seed);
        const std::string digest = DigestOf(content);
        content.HoldAt(c.holdAt);
        std::thread sender(
            [&] { EXPECT_TRUE(client.Send(RxFile(revision, c.name, c.name, content))); });
        EXPECT_TRUE(WaitUntil([&] { return content.Waiting(); }, 60s));
        std::chrono::steady_clock::duration restartTime{};
        std::thread restart([&] {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(m_cluster.Restart());
            restartTime = std::chrono::steady_clock::now() - start;
        });
        if (c.untilDown) {
            EXPECT_TRUE(WaitUntil([&] { return !ClusterReachable(); }, 30s));
        }
        content.Release();
        sender.join();
        restart.join();

        // The connection stays in step: the request after the upload is answered once the
        // upload was handled (its records retried meanwhile).
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.Request(NewPacket("smallcomparefiles"), "compresult", 60s) != nullptr)
            << m_server->LogText();
        RecordProperty(std::string(c.name) + "HandledAfterMs",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - before)
                                          .count()));
        ASSERT_TRUE(ReconnectDatabase());  // the test's own session ended with the restart
        // The server retries the records for 15 s: a cluster back well within that time
        // costs the upload nothing.
        if (restartTime < 10s) {
            EXPECT_EQ(RecordedContent(c.name), digest + " true") << m_server->LogText();
        }
        if (RecordedContent(c.name) != digest + " true") {
            // Cleanly incomplete: the client's next run of the upload completes it.
            TPatternStream again(kSize, seed);
            ASSERT_TRUE(client.Send(RxFile(revision, c.name, c.name, again)));
            Barrier(client);
        }
        EXPECT_EQ(RecordedContent(c.name), digest + " true") << m_server->LogText();
        TFileStream stored(StoredPath(digest, kSize), TFileStream::TMode::kRead);
        ASSERT_TRUE(stored.IsOpen());
        EXPECT_EQ(DigestOf(stored), digest);
    }
    // The next start's purge pass finds nothing orphaned or half-recorded.
    ASSERT_TRUE(m_server->Restart());
    ExpectNothingOrphanedOrHalfRecorded("after the restarts");
}

// SIGTERM while several clients upload, list shows and are told of changes: the server ends
// cleanly and in bounded time, and the next start's purge finds nothing half-recorded.
TEST_F(OrphanTest, StopDuringActivityEndsCleanlyAndLeavesNothingHalfRecorded) {
    const TShowRef show = InsertShow("Busy");
    const std::string revision = NewRevisionRow(show);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // Each client is used by its own thread only; a request unanswered ends that thread.
    const auto busy = [&](std::function<std::unique_ptr<TXMLPacket>(TProtocolClient&, int)> next,
                          std::string_view replyType) {
        TProtocolClient& client = Admin();
        threads.emplace_back([&client, &answered, next, replyType] {
            for (int i = 0; i < 100000; ++i) {
                if (!client.Request(next(client, i), replyType, 3s)) return;
                ++answered;
            }
        });
    };
    for (int uploader = 0; uploader < 2; ++uploader) {
        // Each upload is followed by a request that answers once the upload was handled.
        busy(
            [&, uploader](TProtocolClient& client, int i) {
                const std::string name = "u" + std::to_string(uploader) + "-" + std::to_string(i);
                TMemoryStream content(std::string(1 << 20, static_cast<char>('a' + i % 26)) + name);
                client.Send(RxFile(revision, name + ".bin", name, content));
                return NewPacket("getshows", "no-show-is-named-like-this");
            },
            "shows");
    }
    for (int reader = 0; reader < 2; ++reader) {
        busy([](TProtocolClient&, int) { return NewPacket("getshows"); }, "shows");
    }
    TProtocolClient& watcher = Admin();
    watcher.Send(NewPacket("monitorevents"));
    busy(
        [&](TProtocolClient&, int i) {
            auto request = NewPacket("updateshow");
            request->Document().AddValue("id", std::to_string(show.id));
            request->Document().AddValue("name", "Busy " + std::to_string(i));
            return request;
        },
        "");
    // Stopped once every kind of request is under way: uploads recorded, shows listed.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return answered >= 20 &&
                   std::stoi(Scalar("SELECT count(*) FROM filehashes WHERE completed")) >= 2;
        },
        20s));
    ASSERT_NE(watcher.Next(5s), nullptr);

    const auto stopping = std::chrono::steady_clock::now();
    const std::optional<int> exitCode = m_server->StopWithSignal(SIGTERM, 20s);
    const auto stopTime = std::chrono::steady_clock::now() - stopping;
    for (auto& thread : threads) thread.join();
    m_clients.clear();
    EXPECT_EQ(exitCode, std::optional<int>(0)) << m_server->Errors();
    EXPECT_LT(stopTime, 15s);
    EXPECT_EQ(m_server->Errors().find("Sanitizer"), std::string::npos) << m_server->Errors();

    ASSERT_TRUE(m_server->Restart());
    ExpectNothingOrphanedOrHalfRecorded("after the stop");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
