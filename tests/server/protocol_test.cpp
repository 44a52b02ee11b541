// The server's greeting, login and dispatch, spoken over loopback with the real lmProjectServer.
#include "server_fixture.h"

#ifdef LM_SERVER_EXE

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/guid.h"
#include "foundation/utils.h"

namespace lm::test {
namespace {

// The (name, text) children of a packet's root, in order.
std::vector<std::pair<std::string, std::string>> Children(TXMLPacket& packet) {
    std::vector<std::pair<std::string, std::string>> children;
    // Root's children are walked with NextSibling, so the result keeps document order, which the
    // greeting test compares as is.
    const TXMLElement* root = packet.Document().Root();
    for (const TXMLElement* child = root->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        children.emplace_back(std::string(child->Name()), std::string(child->Text().Text()));
    }
    return children;
}

TEST_F(ServerTest, GreetsEveryConnectionWithServerInformationAndItsOwnChallenge) {
    // The expected values: every serverinfo column in column order, uuid columns braced.
    std::vector<std::pair<std::string, std::string>> expected;
    // The expected greeting comes from the database: SELECT * gives the columns in table order,
    // and the guid column is reparsed with ParseUuid and printed with ToString so it matches the
    // braced form the server sends.
    TResultSet& row = m_database->Open("SELECT * FROM serverinfo LIMIT 1");
    ASSERT_FALSE(row.Eof());
    for (int column = 0; column < row.FieldCount(); ++column) {
        std::string text = row.AsString(column);
        if (row.FieldName(column) == "guid") text = ParseUuid(text)->ToString();
        expected.emplace_back(row.FieldName(column), text);
    }
    // After the serverinfo columns the greeting carries the program version and protocol version
    // 2; uid and batch follow and are checked separately below.
    expected.emplace_back("version", VersionText("v"));
    expected.emplace_back("protocolversion", "2");

    TProtocolClient& first = NewClient();
    TProtocolClient& second = NewClient();
    for (TProtocolClient* client : {&first, &second}) {
        ASSERT_NE(client->ServerInfo(), nullptr);
        auto children = Children(*client->ServerInfo());
        // Two more children than expected: the per-connection uid and the batch offer, both at the
        // end. Each is checked and popped, so what remains must equal expected exactly.
        ASSERT_EQ(children.size(), expected.size() + 2);
        // Last the offer of the batch commands (its attributes are checked with them).
        EXPECT_EQ(children.back().first, "batch");
        children.pop_back();
        EXPECT_EQ(children.back().first, "uid");
        const auto uid = ParseGUID(children.back().second);
        ASSERT_TRUE(uid) << children.back().second;
        EXPECT_EQ(uid->ToString(), children.back().second);  // braced upper-case form
        children.pop_back();
        EXPECT_EQ(children, expected);
    }
    // Each connection gets its own challenge, so two connections must not share one.
    EXPECT_NE(first.Challenge(), second.Challenge());
    EXPECT_TRUE(m_server->WaitForLine("Client connected: 127.0.0.1"));
}

TEST_F(ServerTest, LoginAnswersEachCase) {
    const std::int64_t readWrite = AddRole(kRightDeploy | kRightPublish);
    const std::int64_t shows = AddRole(kRightShowCreation);
    const std::int64_t styles = AddRole(kRightStyleCreation);
    AddUser("rwuser", {readWrite});
    AddUser("twouser", {shows, styles});
    AddUser("noroles", {});
    AddUser("gone", {readWrite}, true);
    AddUser("Ärger", {});
    // The admin role's mask is computed in SQL from six boolean columns weighted 1, 2, 4, 8, 16
    // and 32; a role with all six set gives "63". The admin case expects this text in its roles
    // child.
    TResultSet& admin = m_database->Open(
        "SELECT (CASE WHEN admin THEN 1 ELSE 0 END) + (CASE WHEN read THEN 2 ELSE 0 END) + "
        "(CASE WHEN write THEN 4 ELSE 0 END) + (CASE WHEN shows THEN 8 ELSE 0 END) + "
        "(CASE WHEN styles THEN 16 ELSE 0 END) + (CASE WHEN sync THEN 32 ELSE 0 END) "
        "FROM roles WHERE id=1");
    const std::string adminMask = admin.AsString(0);
    ASSERT_FALSE(adminMask.empty());

    const std::string missing = "This account does not have the required ";
    struct TCase {
        std::string login;
        std::string digest;
        std::optional<std::int32_t> roles;  // nothing: the child is left out
        std::string success, subtype, message;
        std::optional<std::string> mask;  // nothing: no `roles` child
    };
    // Each case asks for a roles mask against the user's own: rwuser holds 6, so 6 succeeds, 7
    // adds bit 1 and fails on admin rights, 48 adds 16 and 32 and fails on style creation, and
    // leaving roles out fails like asking for admin. twouser's two roles combine to 8 + 16 = 24.
    // Unknown, removed and non-ASCII-mismatched logins get no roles child at all.
    const TCase cases[] = {
        {"rwuser", kUserDigest, 6, "1", "login", "", "6"},
        {"rwuser", kUserDigest, 7, "0", "", missing + "admin rights.", "6"},
        {"rwuser", kUserDigest, 48, "0", "", missing + "style creation rights.", "6"},
        {"rwuser", kUserDigest, std::nullopt, "0", "", missing + "admin rights.", "6"},
        {"RwUsEr", kUserDigest, 6, "1", "login", "", "6"},
        {"twouser", kUserDigest, 24, "1", "login", "", "24"},
        {"noroles", kUserDigest, 0, "1", "login", "", "0"},
        {"noroles", kUserDigest, 2, "0", "", missing + "deploy rights.", "0"},
        {"ÄRGER", kUserDigest, 0, "1", "login", "", "0"},
        // Only ASCII letters fold: a different non-ASCII letter is a different name.
        {"äRGER", kUserDigest, 0, "0", "", "Project Server login does not exist.", std::nullopt},
        {kAdminLogin, kAdminDigest, 63, "1", "login", "", adminMask},
        {"nobody", kUserDigest, 0, "0", "", "Project Server login does not exist.", std::nullopt},
        {"gone", kUserDigest, 0, "0", "", "Project Server login does not exist.", std::nullopt},
    };
    for (const TCase& c : cases) {
        // The cases share the same expectation lines, so the trace labels each failure with its
        // login and requested roles.
        SCOPED_TRACE(c.login + " roles " + (c.roles ? std::to_string(*c.roles) : "missing"));
        TProtocolClient& client = NewClient();
        // A fresh connection per case keeps one case's login from carrying over to the next.
        auto reply = client.Request(client.LoginRequest(c.login, c.digest, c.roles), "msg");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Subtype(), c.subtype);
        EXPECT_EQ(ChildOf(*reply, "success"), c.success);
        EXPECT_EQ(ChildOf(*reply, "message"), c.message);
        // SelectRoot returns the cursor to the root, so HasChild looks among the root's children.
        reply->Document().SelectRoot();
        EXPECT_EQ(reply->Document().HasChild("roles"), c.mask.has_value());
        if (c.mask) {
            EXPECT_EQ(ChildOf(*reply, "roles"), *c.mask);
        }
    }
}

TEST_F(ServerTest, WrongProofIsAnsweredAfterAPauseOnThatConnectionOnly) {
    AddUser("rwuser", {});
    TProtocolClient& guessing = NewClient();
    TProtocolClient& other = NewClient();

    // Timing starts before the wrong proof is sent. The other connection's login must return
    // within 1.5 s, so the pause must not block the server; the refusal itself must take at least
    // 1.9 s and under 8 s.
    const auto start = std::chrono::steady_clock::now();
    guessing.Send(guessing.LoginRequest("rwuser", PasswordDigest("wrong"), 0));
    // Another connection is served meanwhile.
    auto otherReply = other.Login("rwuser", kUserDigest);
    ASSERT_NE(otherReply, nullptr);
    EXPECT_EQ(ChildOf(*otherReply, "success"), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

    auto reply = guessing.Next(TProtocolClient::kLimit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ChildOf(*reply, "success"), "0");
    EXPECT_EQ(ChildOf(*reply, "message"), "Invalid password for login.");
    reply->Document().SelectRoot();
    EXPECT_FALSE(reply->Document().HasChild("roles"));
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
}

TEST_F(ServerTest, ASecondLoginStartsFromNoRights) {
    AddUser("noroles", {});
    TProtocolClient& client = NewClient();
    auto getUsers = [] { return NewPacket("getusers"); };
    auto getRoles = [] { return NewPacket("getroles"); };

    ASSERT_EQ(ChildOf(*client.Login(kAdminLogin, kAdminDigest), "success"), "1");
    client.Send(getUsers());  // admin: accepted
    ASSERT_EQ(ChildOf(*client.Login("noroles", kUserDigest), "success"), "1");
    client.Send(getUsers());  // the admin right is gone
    // A failed login leaves the connection logged out.
    client.Send(client.LoginRequest("noroles", PasswordDigest("wrong"), 0));
    client.Send(getRoles());

    const auto answers = AnswersBeforeSentinel(client);
    std::vector<std::string> messages;
    for (const auto& packet : answers) {
        // A msg packet is reduced to its message text and any other packet to its type, so the
        // userlist and the refusals compare in one list. Replies to the two successful logins were
        // already consumed by Login.
        messages.push_back(packet->Type() == "msg" ? ChildOf(*packet, "message") : packet->Type());
    }
    // The first getusers runs as admin and gets a userlist; after the noroles login the same
    // request is refused, and after the wrong proof getroles finds the connection logged out.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "userlist", "This account does not have the required admin rights.",
                            "Invalid password for login.", "This connection has not logged in."}));
}

TEST_F(ServerTest, UnknownTypesGetNoReplyAndNoLogLine) {
    TProtocolClient& client = NewClient();
    // Unknown names and wrong-case spellings such as LOGIN are sent; the empty answer list shows
    // each was dropped silently, and the later log scan shows none was logged.
    for (const char* type : {"nosuchcommand", "noop", "LOGIN", "getShows"}) {
        client.Send(NewPacket(type));
    }
    EXPECT_TRUE(AnswersBeforeSentinel(client).empty());
    // The connection stays usable.
    auto reply = client.Login(kAdminLogin, kAdminDigest);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    for (const auto& line : m_server->LogLines()) {
        for (const char* type : {"nosuchcommand", "noop", "LOGIN", "getShows"}) {
            EXPECT_EQ(line.find(type), std::string::npos) << line;
        }
    }
}

TEST_F(ServerTest, AFailingHandlerIsLoggedAndAnswersNothing) {
    TProtocolClient& client = NewClient();
    // Renaming the users table makes the login handler fail; it is renamed back only after the
    // error line appears, so the retry below can succeed.
    m_database->Execute("ALTER TABLE users RENAME TO users_away");
    client.Send(client.LoginRequest(kAdminLogin, kAdminDigest, 0));
    ASSERT_TRUE(
        WaitUntil([this] { return !LinesStartingWith("Error in OnXMLPacket: login(").empty(); }));
    m_database->Execute("ALTER TABLE users_away RENAME TO users");
    // No reply came for the failed request, and the connection goes on.
    auto reply = client.Next(std::chrono::milliseconds(200));
    EXPECT_EQ(reply, nullptr);
    reply = client.Login(kAdminLogin, kAdminDigest);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    const auto lines = LinesStartingWith("Error in OnXMLPacket: login(");
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one error line, naming the failing table and ending with the closing parenthesis of
    // "login(".
    EXPECT_NE(lines[0].find("users"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), ')');
}

TEST(ServerFrames, AFrameAboveTheSettingsLimitClosesTheConnection) {
    LM_REQUIRE_TEST_SERVER();
    TServerOptions options;
    // This test runs its own server with MaxFrameBytes=4096; a normal login on the first
    // connection shows the limit leaves ordinary requests working.
    options.withMonitor = false;
    options.extraSettings = {"MaxFrameBytes=4096"};
    TServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.LogText();

    TProtocolClient small;
    ASSERT_TRUE(small.Connect(server.Port()));
    auto reply = small.Login(kAdminLogin, kAdminDigest);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ChildOf(*reply, "success"), "1");

    TProtocolClient large;
    ASSERT_TRUE(large.Connect(server.Port()));
    auto request = large.LoginRequest(kAdminLogin, kAdminDigest, 0);
    // 8000 padding bytes push the login frame far past the 4096-byte limit.
    request->Document().AddValue("padding", std::string(8000, 'p'));
    large.Send(std::move(request));
    // The server closes the connection instead of answering: the client sees the disconnect and
    // receives no packet.
    EXPECT_TRUE(WaitUntil([&] { return !large.Connection().IsConnected(); }));
    EXPECT_EQ(large.Next(std::chrono::milliseconds(100)), nullptr);
    bool logged = false;
    // WaitUntil's result is ignored; logged is checked afterwards so a failure prints the whole
    // log. The line must start with the closing notice for the loopback client and name the limit.
    WaitUntil([&] {
        for (const auto& line : server.LogLines()) {
            logged = logged || (line.rfind("Closing connection from 127.0.0.1: ", 0) == 0 &&
                                line.find("limit of 4096 bytes") != std::string::npos);
        }
        return logged;
    });
    EXPECT_TRUE(logged) << server.LogText();
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
