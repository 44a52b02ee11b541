// The pool survives a restart of the database server: this test runs a second private
// cluster of its own (through scripts/pg.sh) so that stopping it disturbs no other test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "db_test_util.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;

// scripts/pg.sh of this source tree: LM_PG_SCRIPT, else found above the test executable.
fs::path PgScript() {
    if (const char* v = std::getenv("LM_PG_SCRIPT")) return v;
    std::error_code ec;
    for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
         !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "scripts" / "pg.sh")) return dir / "scripts" / "pg.sh";
    }
    return {};
}

// Runs the command and returns its standard output; exit status in `status`.
std::string Run(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    status = pclose(pipe);
    return out;
}

class PrivateCluster final {
public:
    explicit PrivateCluster(fs::path script) : m_script(std::move(script)) {
        char pattern[] = "/tmp/lm_pg_restart_XXXXXX";
        if (mkdtemp(pattern) != nullptr) m_dir = pattern;
    }
    ~PrivateCluster() {
        int status = 0;
        Run(Command("stop"), status);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Starts the cluster; on the first start it chooses a free port, later on the same one.
    bool Start() {
        int status = 0;
        const std::string out = Run(Command("start") + " " + m_port, status);
        std::smatch match;
        if (status != 0 || !std::regex_search(out, match, std::regex("LM_DB_PORT=([0-9]+)"))) {
            return false;
        }
        m_port = match[1];
        return true;
    }
    bool Stop() {
        int status = 0;
        Run(Command("stop"), status);
        return status == 0;
    }
    int Port() const { return std::atoi(m_port.c_str()); }
    bool Usable() const { return !m_dir.empty(); }

private:
    std::string Command(const char* verb) const {
        return "'" + m_script.string() + "' " + verb + " '" + m_dir.string() + "' 2>/dev/null";
    }

    fs::path m_script;
    fs::path m_dir;
    std::string m_port;
};

TEST(ConnectionRestart, NoConnectionWhileTheServerIsDownAndConnectionsAgainAfterItsStart) {
    LM_REQUIRE_TEST_SERVER();
    const fs::path script = PgScript();
    if (script.empty() || geteuid() != 0) {
        GTEST_SKIP() << "needs scripts/pg.sh and root to run a cluster of its own";
    }
    PrivateCluster cluster(script);
    ASSERT_TRUE(cluster.Usable());
    ASSERT_TRUE(cluster.Start());

    const TDatabaseSettings server = *TestServer();
    TConnectionManager connections;
    connections.AddDefinition("PServer", TConnectParams{"127.0.0.1", cluster.Port(), "postgres",
                                                        server.user, server.password});
    auto SelectOne = [&connections]() {
        auto c = connections.GetConnection();
        return c != nullptr && c->Open("SELECT 1").AsInteger(0) == 1;
    };
    ASSERT_TRUE(SelectOne());  // leaves one physical connection in the pool

    ASSERT_TRUE(cluster.Stop());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(connections.GetConnection(), nullptr);
    EXPECT_EQ(connections.GetConnection(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    ASSERT_TRUE(cluster.Start());
    EXPECT_TRUE(SelectOne());
    EXPECT_TRUE(SelectOne());
}

}  // namespace
}  // namespace lm::test
