/*
 * Checks ParseLmpsArgs, which turns a command line into a TArgsResult holding either parsed
 * arguments or an error text, and LmpsUsage, the help text. A table of command lines gives the
 * expected command, host, port, user, operands and JSON flag for accepted lines, and requires an
 * error for refused ones. Further tests read the transfer, show-editing, timeout, version and help
 * options that the table does not cover.
 */
#include "client/lmps_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lm {
namespace {

// One command line and what parsing it must yield; the defaults stand for options the line leaves
// out, so short rows list only what they change.
struct TArgsCase {
    std::vector<std::string> argv;
    bool ok;
    std::string command;
    std::string host = "127.0.0.1";
    int port = kLmpsDefaultPort;
    std::string user = "Admin";
    std::vector<std::string> operands = {};
    bool json = false;
};

// Brackets each argument so empty ones and embedded spaces stay visible in failure messages.
std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += "[" + a + "]";
    return text;
}

TEST(LmpsArgs, TableOfCommandLines) {
    // The host option yields host and port separately, with the brackets taken off an IPv6
    // address; refused rows cover missing or extra operands, options foreign to the command, ports
    // of 0, 70000 or non-digits, an empty host or user, a password given on the command line, jobs
    // of 0 or 33, connect timeouts of 0 or 3601, and a zero or badly suffixed rate.
    const TArgsCase cases[] = {
        {{"shows"}, true, "shows"},
        {{"shows", "news", "sport"}, true, "shows", "127.0.0.1", 8181, "Admin", {"news", "sport"}},
        {{"--host", "db1:9000", "--user", "ann", "files", "12"},
         true,
         "files",
         "db1",
         9000,
         "ann",
         {"12"}},
        {{"--host", "[::1]:9001", "files", "12"}, true, "files", "::1", 9001, "Admin", {"12"}},
        {{"--host", "server", "download", "5", "out", "--json"},
         true,
         "download",
         "server",
         8181,
         "Admin",
         {"5", "out"},
         true},
        {{"revisions", "News", "--category", "2", "--style", "3"},
         true,
         "revisions",
         "127.0.0.1",
         8181,
         "Admin",
         {"News"}},
        // Refused command lines.
        {{}, false, ""},
        {{"fly"}, false, ""},
        {{"files"}, false, ""},
        {{"files", "1", "2"}, false, ""},
        {{"download", "1"}, false, ""},
        {{"revisions"}, false, ""},
        {{"files", "1", "--category", "2"}, false, ""},
        {{"--host"}, false, ""},
        {{"--host", "h:", "shows"}, false, ""},
        {{"--host", "h:0", "shows"}, false, ""},
        {{"--host", "h:70000", "shows"}, false, ""},
        {{"--host", "h:80x", "shows"}, false, ""},
        {{"--host", ":80", "shows"}, false, ""},
        {{"--user", "", "shows"}, false, ""},
        {{"--password", "x", "shows"}, false, ""},
        {{"--password=x", "shows"}, false, ""},
        {{"--verbose", "shows"}, false, ""},
        {{"upload", "News", "Main"}, false, ""},
        {{"thumbnail", "5"}, false, ""},
        {{"upload", "News", "Main", "dir", "--index", "1"}, false, ""},
        {{"thumbnail", "5", "t.jpg", "--project-file", "a"}, false, ""},
        {{"files", "5", "--style", "1"}, false, ""},
        {{"--jobs", "0", "shows"}, false, ""},
        {{"--jobs", "33", "shows"}, false, ""},
        {{"--jobs", "two", "shows"}, false, ""},
        {{"--limit-rate", "0", "shows"}, false, ""},
        {{"--limit-rate", "5X", "shows"}, false, ""},
        {{"thumbnail", "5", "t.jpg", "--index", "-1"}, false, ""},
        {{"upload", "News", "Main", "dir", "--project-file", ""}, false, ""},
        {{"create-show"}, false, ""},
        {{"rename-show", "A"}, false, ""},
        {{"edit-show", "A", "--name", ""}, false, ""},
        {{"shows", "--client", "x"}, false, ""},
        {{"files", "1", "--create-show"}, false, ""},
        {{"delete-show", "A", "--season", "1"}, false, ""},
        {{"--connect-timeout", "0", "shows"}, false, ""},
        {{"--connect-timeout", "3601", "shows"}, false, ""},
    };
    for (const TArgsCase& c : cases) {
        const TArgsResult result = ParseLmpsArgs(c.argv);
        // ASSERT ends the test at the first row with the wrong outcome, so the field checks below
        // never read an empty optional.
        ASSERT_EQ(result.args.has_value(), c.ok) << Joined(c.argv) << " " << result.error;
        if (!c.ok) {
            // A refused line must always carry an error text; its fields are not checked.
            EXPECT_FALSE(result.error.empty()) << Joined(c.argv);
            continue;
        }
        EXPECT_EQ(result.args->command, c.command) << Joined(c.argv);
        EXPECT_EQ(result.args->host, c.host) << Joined(c.argv);
        EXPECT_EQ(result.args->port, c.port) << Joined(c.argv);
        EXPECT_EQ(result.args->user, c.user) << Joined(c.argv);
        EXPECT_EQ(result.args->operands, c.operands) << Joined(c.argv);
        EXPECT_EQ(result.args->json, c.json) << Joined(c.argv);
    }
}

TEST(LmpsArgs, TransferOptionsReachTheirCommands) {
    const TArgsResult upload =
        ParseLmpsArgs({"--jobs", "8", "upload", "News", "Main", "dir", "--category", "2", "--style",
                       "3", "--project-file", "show.lmp", "--limit-rate", "20M", "-q"});
    ASSERT_TRUE(upload.args) << upload.error;
    EXPECT_EQ(upload.args->jobs, 8);
    EXPECT_EQ(upload.args->category, "2");
    EXPECT_EQ(upload.args->style, "3");
    EXPECT_EQ(upload.args->projectFile, "show.lmp");
    // The M suffix counts in binary units: 20M gives 20 × 1024 × 1024 = 20971520.
    EXPECT_EQ(upload.args->limitRate, 20 * 1024 * 1024);
    // The short -q sets the same quiet flag as --quiet.
    EXPECT_TRUE(upload.args->quiet);

    const TArgsResult thumbnail = ParseLmpsArgs({"thumbnail", "{A}", "t.jpg", "--index", "4"});
    ASSERT_TRUE(thumbnail.args) << thumbnail.error;
    EXPECT_EQ(thumbnail.args->index, 4);
    EXPECT_EQ(thumbnail.args->jobs, kLmpsDefaultJobs);
    // Without the option the rate stays 0, a value the option itself refuses, so 0 can only mean
    // it was not given.
    EXPECT_EQ(thumbnail.args->limitRate, 0);
}

TEST(LmpsArgs, ShowFieldsAndConnectTimeoutReachTheirCommands) {
    const TArgsResult created =
        ParseLmpsArgs({"create-show", "News", "--client", "Contoso", "--season", "", "--air-date",
                       "2027-03-01", "--connect-timeout", "3"});
    ASSERT_TRUE(created.args) << created.error;
    EXPECT_EQ(created.args->operands, std::vector<std::string>{"News"});
    EXPECT_EQ(created.args->client, "Contoso");
    EXPECT_EQ(created.args->season, "");  // given empty: clears the field
    // Left out entirely, description stays an empty optional; this is how an option not given
    // differs from one given as an empty string, like season above.
    EXPECT_FALSE(created.args->description.has_value());
    EXPECT_EQ(created.args->airDate, "2027-03-01");
    EXPECT_EQ(created.args->connectTimeoutSeconds, 3);

    const TArgsResult upload = ParseLmpsArgs(
        {"upload", "News", "Main", "dir", "--create-show", "--description", "Nightly"});
    ASSERT_TRUE(upload.args) << upload.error;
    EXPECT_TRUE(upload.args->createShow);
    EXPECT_EQ(upload.args->description, "Nightly");
    EXPECT_EQ(upload.args->connectTimeoutSeconds, kLmpsDefaultConnectSeconds);

    const TArgsResult edited = ParseLmpsArgs({"edit-show", "7", "--name", "Late News"});
    ASSERT_TRUE(edited.args) << edited.error;
    EXPECT_EQ(edited.args->name, "Late News");

    // --version is accepted even with the unknown command fly, which the table refuses on its own.
    const TArgsResult version = ParseLmpsArgs({"fly", "--version"});
    ASSERT_TRUE(version.args);
    EXPECT_TRUE(version.args->version);
}

TEST(LmpsArgs, HelpWinsAndListsTheExitCodes) {
    // --help likewise wins over the unknown command.
    const TArgsResult result = ParseLmpsArgs({"fly", "--help"});
    ASSERT_TRUE(result.args);
    EXPECT_TRUE(result.args->help);
    const std::string usage = LmpsUsage();
    // The usage text must name every command, the options most easily missed, the password
    // variable and each exit code with its meaning.
    for (const char* text : {"shows",
                             "revisions",
                             "files",
                             "download",
                             "upload",
                             "thumbnail",
                             "create-show",
                             "edit-show",
                             "rename-show",
                             "delete-show",
                             "--create-show",
                             "--air-date",
                             "--connect-timeout",
                             "--version",
                             "--jobs",
                             "--limit-rate",
                             "--quiet",
                             "LMPS_PASSWORD",
                             "0  success",
                             "1  failure",
                             "2  usage",
                             "3  refused"}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace lm
