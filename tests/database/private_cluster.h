// A PostgreSQL cluster of a test's own (through scripts/pg.sh), for tests that stop or restart
// the database server: doing that to the shared cluster would disturb every other test.
// Needs root (pg.sh runs the cluster as the postgres user). Every step is bounded by pg.sh.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "database/db_test_util.h"

namespace lm::test {

// scripts/pg.sh of this source tree: LM_PG_SCRIPT, else found above the test executable.
inline std::filesystem::path PgScript() {
    namespace fs = std::filesystem;
    if (const char* v = std::getenv("LM_PG_SCRIPT")) return v;
    std::error_code ec;
    for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
         !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "scripts" / "pg.sh")) return dir / "scripts" / "pg.sh";
    }
    return {};
}

// Runs the command through the shell and returns its standard output; exit status in `status`.
inline std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    status = ::pclose(pipe);
    return out;
}

class TPrivateCluster final {
public:
    // Why a cluster of its own cannot be run here; empty when it can.
    static std::string Unavailable() {
        if (PgScript().empty()) return "scripts/pg.sh was not found";
        if (::geteuid() != 0) return "running a cluster of its own needs root";
        return {};
    }

    TPrivateCluster() : m_script(PgScript()) {
        char pattern[] = "/tmp/lm_pg_private_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) m_dir = pattern;
    }
    ~TPrivateCluster() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TPrivateCluster(const TPrivateCluster&) = delete;
    TPrivateCluster& operator=(const TPrivateCluster&) = delete;

    // Starts the cluster; on the first start it chooses a free port, later on the same one.
    bool Start() {
        int status = 0;
        const std::string out = RunCommand(Command("start") + " " + m_port, status);
        std::smatch match;
        if (status != 0 || !std::regex_search(out, match, std::regex("LM_DB_PORT=([0-9]+)"))) {
            return false;
        }
        m_port = match[1];
        return true;
    }
    bool Stop() {
        if (m_dir.empty()) return false;
        int status = 0;
        RunCommand(Command("stop"), status);
        return status == 0;
    }
    // pg_ctl restart -m fast: every session ends, the cluster comes back on the same port.
    bool Restart() {
        int status = 0;
        RunCommand(Command("restart"), status);
        return status == 0;
    }

    int Port() const { return std::atoi(m_port.c_str()); }
    bool Usable() const { return !m_dir.empty() && !m_script.empty(); }
    // The shared test server's account (pg.sh gives the cluster the same password), this port.
    TDatabaseSettings Settings() const {
        TDatabaseSettings settings = TestServer().value_or(TDatabaseSettings{});
        settings.host = "127.0.0.1";
        settings.port = Port();
        return settings;
    }

private:
    std::string Command(const char* verb) const {
        return "'" + m_script.string() + "' " + verb + " '" + m_dir.string() + "' 2>/dev/null";
    }

    std::filesystem::path m_script;
    std::filesystem::path m_dir;
    std::string m_port;
};

}  // namespace lm::test
