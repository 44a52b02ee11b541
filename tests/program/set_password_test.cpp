// lmProjectServer -SETPASSWORD, the real program: it gives a new catalogue its administrator's
// password before the first start, resets a password while a server runs, refuses what it
// cannot do with exit code 1, and never logs the password or its digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/login_proof.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

namespace lm::test {
namespace {

constexpr const char* kBuiltInDigest = "7C0E5D13B2A9F64E8D21C7B05A3F9E62";

struct TRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs -SETPASSWORD (and the extra arguments) against the server's settings and database, with
// input on its standard input.
TRun SetPassword(const TServerProcess& server, const std::string& input,
                 const std::vector<std::string>& extra = {}) {
    const std::string folder = server.Folder();
    std::ofstream(folder + "password.txt", std::ios::binary) << input;
    std::vector<std::string> arguments{LM_SERVER_EXE, "-SETPASSWORD",
                                       "DBNAME:" + server.DatabaseName()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const pid_t pid =
        SpawnWithOutput(arguments, {"LM_CONFIG_DIR=" + server.ConfigDir()}, folder + "set.out",
                        folder + "set.err", folder + "password.txt");
    TRun run;
    if (pid <= 0) return run;
    run.code = WaitForExit(pid, std::chrono::seconds(60)).value_or(-1);
    run.out = ReadWholeFile(folder + "set.out");
    run.err = ReadWholeFile(folder + "set.err");
    return run;
}

// The success child of a login with the password's digest.
std::string LoginResult(const TServerProcess& server, const std::string& login,
                        const std::string& digest) {
    TProtocolClient client;
    if (!client.Connect(server.Port())) return "no connection";
    auto reply = client.Login(login, digest, 0);
    return reply ? ChildOf(*reply, "success") : "no reply";
}

TEST(SetPassword, NewCatalogueGetsThePasswordBeforeItsFirstStartAndARunningServerTakesResets) {
    LM_REQUIRE_TEST_SERVER();
    TServerOptions options;
    options.withMonitor = false;
    options.extraArguments = {"-SETPASSWORD"};
    options.input = "first Pässword\n";
    options.waitForStart = false;
    TServerProcess server(options);
    // The catalogue does not exist yet: it is created, and nothing listens.
    ASSERT_EQ(server.WaitForEnd(std::chrono::seconds(60)), 0) << server.Errors();
    EXPECT_EQ(server.Output(), "Password of Admin set.\n");

    ASSERT_TRUE(server.Restart({"-SETPASSWORD"})) << server.LogText();
    EXPECT_EQ(LoginResult(server, "Admin", PasswordDigest("first Pässword")), "1");
    EXPECT_EQ(LoginResult(server, "Admin", kBuiltInDigest), "0");

    // Reset while the server runs: the next login takes the new password. The login matches
    // in any letter case, as a login does.
    const TRun reset = SetPassword(server, "second\r\n", {"LOGIN:aDMIN"});
    ASSERT_EQ(reset.code, 0) << reset.err;
    EXPECT_EQ(LoginResult(server, "Admin", PasswordDigest("second")), "1");
    EXPECT_EQ(LoginResult(server, "Admin", PasswordDigest("first Pässword")), "0");

    struct TCase {
        std::string input;
        std::vector<std::string> extra;
        std::string reason;
    };
    const TCase refused[] = {
        {"third\n", {"LOGIN:nobody"}, "no account with the login nobody"},
        {"\n", {}, "the new password is empty"},
        {"", {}, "no password on standard input"},
    };
    for (const TCase& c : refused) {
        const TRun run = SetPassword(server, c.input, c.extra);
        EXPECT_EQ(run.code, 1) << c.reason;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    EXPECT_EQ(LoginResult(server, "Admin", PasswordDigest("second")), "1");

    const std::string log = server.LogText();
    for (const std::string& secret : {std::string("Pässword"), std::string("second"),
                                      PasswordDigest("second"), PasswordDigest("first Pässword")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace lm::test
