// lmps's way to the server, against the real one: --version needs no server; a connection that
// cannot be made says why (refused, timed out after --connect-timeout); a refused login leaves
// the server's log line without the password, and an unknown login is answered no sooner than
// a wrong password.
#include "lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/login_proof.h"

namespace lm::test {
namespace {

// A loopback listener that accepts nothing and whose queue is full, so that a further
// connection attempt is never answered (the kernel drops its SYN).
class TFullListener final {
public:
    TFullListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        // A backlog of 0 still queues one connection; two more make sure the queue is full.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(fd);
        }
    }
    ~TFullListener() {
        for (const int fd : m_fillers) ::close(fd);
        ::close(m_listener);
    }
    TFullListener(const TFullListener&) = delete;
    TFullListener& operator=(const TFullListener&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

using Clock = std::chrono::steady_clock;

TEST_F(LmpsTest, VersionNeedsNoServerAndConnectionFailuresSayWhy) {
    const TRunResult version = Run({"--version"}, "");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out.rfind("lmps v", 0), 0u) << version.out;

    const std::uint16_t nobody = FreeLoopbackPort();
    const TRunResult refused = Run({"--host", "127.0.0.1:" + std::to_string(nobody), "shows"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:" + std::to_string(nobody) +
                               ": connection refused"),
              std::string::npos)
        << refused.err;

    TFullListener full;
    ASSERT_GT(full.Port(), 0);
    const auto start = Clock::now();
    const TRunResult silent = Run(
        {"--host", "127.0.0.1:" + std::to_string(full.Port()), "--connect-timeout", "1", "shows"});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(silent.code, 1);
    EXPECT_NE(silent.err.find(": timed out after 1 s"), std::string::npos) << silent.err;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(LmpsTest, RefusedLoginsAreLoggedWithoutTheSecretAndTakeEquallyLong) {
    const auto timed = [&](const std::string& user, const std::string& password) {
        const auto start = Clock::now();
        const TRunResult result = Run({"shows"}, password, user);
        EXPECT_EQ(result.code, 3) << user << ": " << result.err;
        return Clock::now() - start;
    };
    const auto wrongPassword = timed("ann", "Tr0ub4dor&3");
    const auto unknownLogin = timed("nobody", "Tr0ub4dor&3");
    EXPECT_GE(unknownLogin, std::chrono::milliseconds(1900));
    EXPECT_GE(wrongPassword, std::chrono::milliseconds(1900));

    EXPECT_TRUE(m_server->WaitForLine("Failed login \"ann\" from 127.0.0.1: wrong password"))
        << m_server->LogText();
    EXPECT_TRUE(m_server->WaitForLine("Failed login \"nobody\" from 127.0.0.1: no such login"))
        << m_server->LogText();
    const std::string log = m_server->LogText();
    EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(log.find(PasswordDigest("Tr0ub4dor&3")), std::string::npos);
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
