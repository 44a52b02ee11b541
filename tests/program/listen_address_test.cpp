// The ListenAddress setting, with the real program: the server listens on that address only,
// on every interface without the setting, and refuses to start on a text that is no address.
// Other machines' addresses are never reached here: 127.0.0.2 stands for "an address of this
// machine other than the one listened on".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/server_process.h"

namespace lm::test {
namespace {

// True when a TCP connect to address:port succeeds.
bool Reachable(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

TEST(ListenAddress, ServerListensOnTheSettingsAddressOnly) {
    LM_REQUIRE_TEST_SERVER();
    struct TCase {
        std::string setting;
        bool onOther;
    };
    for (const TCase& c : {TCase{"ListenAddress=127.0.0.1", false}, TCase{"", true}}) {
        TServerOptions options;
        options.withMonitor = false;
        if (!c.setting.empty()) options.extraSettings = {c.setting};
        TServerProcess server(options);
        ASSERT_TRUE(server.Started()) << server.LogText();
        EXPECT_TRUE(Reachable("127.0.0.1", server.Port())) << c.setting;
        EXPECT_EQ(Reachable("127.0.0.2", server.Port()), c.onOther) << c.setting;
    }

    TServerOptions options;
    options.withMonitor = false;
    options.extraSettings = {"ListenAddress=localhost"};
    TServerProcess server(options);
    EXPECT_FALSE(server.Started());
    EXPECT_TRUE(server.HasLine("Starting file server on TCP port " + std::to_string(server.Port()) +
                               ": Failed (ListenAddress is not an IPv4 address: localhost)"))
        << server.LogText();
}

}  // namespace
}  // namespace lm::test
