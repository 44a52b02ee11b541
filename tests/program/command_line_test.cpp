// The server's switches and options, and the service unit it writes.
#include "server/program/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "server/program/service_unit.h"

namespace lm {
namespace {

// Brackets each argument so empty ones and spaces stay visible in failure messages.
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += "[" + arg + "]";
    return text;
}

// A switch needs exactly one leading - or / and its full name in any letter case; a bare word, a
// double dash or a longer name leaves the default service mode. Where several switches meet,
// SETPASSWORD outranks NOSERVICE, which outranks INSTALL.
TEST(CommandLine, RunModeFromSwitches) {
    const struct {
        std::vector<std::string> args;
        TRunMode mode;
    } cases[] = {
        {{}, TRunMode::Service},
        {{"-noservice"}, TRunMode::Application},
        {{"/NOSERVICE"}, TRunMode::Application},
        {{"-NoService", "STORAGEPATH:/x"}, TRunMode::Application},
        {{"NOSERVICE"}, TRunMode::Service},
        {{"--NOSERVICE"}, TRunMode::Service},
        {{"-NOSERVICEX"}, TRunMode::Service},
        {{"/install"}, TRunMode::Install},
        {{"-UNINSTALL"}, TRunMode::Uninstall},
        {{"INSTALL"}, TRunMode::Service},
        {{"-INSTALL", "-NOSERVICE"}, TRunMode::Application},
        {{"-NOSERVICE", "/setpassword"}, TRunMode::SetPassword},
        {{"SETPASSWORD"}, TRunMode::Service},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunModeFromArgs(c.args), c.mode) << Joined(c.args);
    }
}

// Without a LOGIN: option the login is Admin; with several the last one counts, and a leading dash
// makes the argument no option at all.
TEST(CommandLine, LoginOfSetPasswordIsTheTextAfterTheLastOption) {
    const struct {
        std::vector<std::string> args;
        std::string login;
    } cases[] = {
        {{}, "Admin"},
        {{"LOGIN:ann"}, "ann"},
        {{"login:ann", "LOGIN:bob"}, "bob"},
        {{"LOGIN:a:b"}, "a:b"},  // a login may hold a colon
        {{"-LOGIN:ann"}, "Admin"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginFromArgs(c.args), c.login) << Joined(c.args);
}

// The default is 8181. A later valid value replaces an earlier one, while an empty, zero,
// non-numeric or out-of-range value is passed over. The option name must start the argument
// exactly.
TEST(CommandLine, FileServerPortKeepsTheLastValidValue) {
    const struct {
        std::vector<std::string> args;
        std::uint16_t port;
    } cases[] = {
        {{}, 8181},
        {{"FILESERVERPORT:9000"}, 9000},
        {{"fileserverport:9001"}, 9001},
        {{"FILESERVERPORT:x"}, 8181},
        {{"FILESERVERPORT:9000", "FILESERVERPORT:abc"}, 9000},
        {{"FILESERVERPORT:9000", "FILESERVERPORT:9100"}, 9100},
        {{"FILESERVERPORT:"}, 8181},
        {{"FILESERVERPORT:70000"}, 8181},  // would be cut to 4464
        {{"FILESERVERPORT:0"}, 8181},
        {{"FILESERVERPORT:a:9002"}, 9002},  // the text after the last colon
        {{"XFILESERVERPORT:9003"}, 8181},
        {{"-FILESERVERPORT:9004"}, 8181},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileServerPortFromArgs(c.args), c.port) << Joined(c.args);
    }
}

// Only recognised switches with a - or / prefix are removed; options, a bare NOSERVICE and unknown
// dashed words stay, in their order.
TEST(CommandLine, NonSwitchArgumentsDropOnlyTheSwitches) {
    EXPECT_EQ(NonSwitchArguments({"-INSTALL", "STORAGEPATH:/s", "/noservice", "NOSERVICE",
                                  "-uninstall", "DBNAME:x", "-other"}),
              (std::vector<std::string>{"STORAGEPATH:/s", "NOSERVICE", "DBNAME:x", "-other"}));
}

// Splits on newlines so each unit line can be compared whole.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The arguments are the executable, its arguments and the config folder. Each expected line is
// looked up anywhere in the unit, so their order is not checked.
TEST(ServiceUnit, TextNamesTheServiceAndItsCommand) {
    const std::string text = ServiceUnitText("/opt/lm/lmProjectServer",
                                             {"STORAGEPATH:/srv/lm", "DBNAME:shows"}, "/etc/lm/");
    const auto lines = Lines(text);
    for (const std::string& expected : std::vector<std::string>{
             "[Unit]", "Description=Lumora Project Server " + VersionText("v"),
             std::string("After=network.target postgresql.service"),
             std::string("Wants=postgresql.service"), std::string("[Service]"),
             std::string("Type=notify"),
             std::string("ExecStart=/opt/lm/lmProjectServer STORAGEPATH:/srv/lm DBNAME:shows"),
             std::string("Environment=LM_LOG_PATH=/var/log/lmProjectServer/"),
             std::string("Environment=LM_CONFIG_DIR=/etc/lm/"), std::string("Restart=on-failure"),
             "LimitNOFILE=" +
                 std::to_string(TPServer::DescriptorsFor(TPServer::kDefaultMaxConnections)),
             std::string("[Install]"), std::string("WantedBy=multi-user.target")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n"
                                                                                << text;
    }
    // An empty config folder leaves out the LM_CONFIG_DIR line altogether.
    EXPECT_EQ(ServiceUnitText("/x", {}, "").find("LM_CONFIG_DIR"), std::string::npos);
    // The descriptor limit follows the connection limit.
    EXPECT_NE(ServiceUnitText("/x", {}, "", 100).find("\nLimitNOFILE=1224\n"), std::string::npos);
}

TEST(ServiceUnit, ArgumentsCannotChangeTheUnit) {
    const std::string text = ServiceUnitText(
        "/opt/lm dir/lmProjectServer",
        {"STORAGEPATH:/srv/two words", "A:%h$HOME", "B:\"q\"\\", "C:x\nExecStartPre=/bin/evil", ""},
        "");
    const auto lines = Lines(text);
    // The expected line shows the escaping: an argument with a space, or an empty one, goes in
    // double quotes; % becomes %% and $ becomes $$; quotes and backslashes get a backslash; a
    // newline is written as \x0a inside quotes.
    const std::string execStart =
        "ExecStart=\"/opt/lm dir/lmProjectServer\" \"STORAGEPATH:/srv/two words\" A:%%h$$HOME "
        "B:\\\"q\\\"\\\\ \"C:x\\x0aExecStartPre=/bin/evil\" \"\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), execStart), lines.end()) << text;
    // The text after the argument's newline must not become a unit line of its own.
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("ExecStartPre", 0), 0u) << text;
    }
}

}  // namespace
}  // namespace lm
