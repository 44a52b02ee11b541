// The sync administration commands and the commands a pushing peer sends, over the protocol with
// the real lmProjectServer: groups, servers and their sealed passwords, members, shows and the
// queue; the peer commands by GUID, kept inside the show they name; the access they need.
#include "catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <filesystem>
#include <fstream>

#include "foundation/xml_unicode.h"
#include "messaging/test_wait.h"

namespace lm::test {
namespace {

using TChildren = std::vector<std::pair<std::string, std::string>>;

// Adds each name/value pair as a child value of the document, in the given order, after the
// packet's type and optional subtype.
std::unique_ptr<TXMLPacket> WithChildren(std::string_view type, const TChildren& children,
                                         std::string_view subtype = {}) {
    auto request = NewPacket(type, subtype);
    for (const auto& [name, value] : children) request->Document().AddValue(name, value);
    return request;
}

class SyncCommandsTest : public CatalogueTest {
protected:
    // Takes the first reply of any type. A missing reply fails the test but is still returned as
    // null, so callers must check it before use.
    std::unique_ptr<TXMLPacket> Ask(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        auto reply = client.Request(std::move(request), "");
        EXPECT_NE(reply, nullptr);
        return reply;
    }
    // Any other reply becomes a text naming its type and subtype, so a failed comparison shows
    // what came instead.
    std::string Result(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        auto reply = Ask(client, std::move(request));
        if (!reply || reply->Type() != "success") return "not success: " + (reply ? reply->Type() + "/" + reply->Subtype() : "none");
        return ChildOf(*reply, "result");
    }
    // The error reply's text (its subtype), or a note that it was something else.
    std::string Error(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        auto reply = Ask(client, std::move(request));
        // Error replies have an empty type. Anything else yields "no error reply", which no
        // expected message equals.
        if (!reply || !reply->Type().empty()) return "no error reply";
        return reply->Subtype();
    }
    TProtocolClient& Peer() {
        // The peer's only right is sync, so these tests also show that sync alone is enough for
        // the peer commands.
        AddUser("peer", {AddRole(kRightSync)});
        return LoggedIn("peer", kUserDigest);
    }
};

// Id 0 creates a row and the result is the new id, which an update of that id echoes back.
TEST_F(SyncCommandsTest, GroupsServersAndMembersRoundTripWithoutEverShowingThePassword) {
    TProtocolClient& admin = Admin();
    const std::string group =
        Result(admin, WithChildren("updatesyncgroup", {{"id", "0"}, {"name", "Studios"}, {"description", "d"}}));
    ASSERT_NE(group, "0");
    EXPECT_EQ(Result(admin, WithChildren("updatesyncgroup", {{"id", group}, {"name", "Studios 2"}})), group);
    // A new group is given a GUID that parses.
    EXPECT_TRUE(ParseGUID(Scalar("SELECT guid FROM syncgroups WHERE id=$1", {group})));

    const std::string digest = PasswordDigest("peer secret");
    const std::string server = Result(
        admin, WithChildren("updatesyncserver", {{"id", "0"}, {"name", "B"}, {"host", "127.0.0.1"},
                                                 {"port", "8282"}, {"login", "sync"},
                                                 {"password", digest}, {"description", "far"}}));
    ASSERT_NE(server, "0");
    // The password is stored sealed: it carries the "sealed:1:" prefix, and the digest text does
    // not appear in it.
    const std::string stored = Scalar("SELECT password FROM syncservers WHERE id=$1", {server});
    EXPECT_EQ(stored.rfind("sealed:1:", 0), 0u) << "stored in the clear";
    EXPECT_EQ(stored.find(digest), std::string::npos);
    EXPECT_EQ(Scalar("SELECT enabled FROM syncservers WHERE id=$1", {server}), "t");
    // An update without a password keeps the stored one.
    EXPECT_EQ(Result(admin, WithChildren("updatesyncserver", {{"id", server}, {"name", "B2"}, {"host", "h"},
                                                               {"port", "1"}, {"enabled", "0"}})),
              server);
    // The stored sealed text is identical, not resealed, and enabled "0" is stored as false.
    EXPECT_EQ(Scalar("SELECT password FROM syncservers WHERE id=$1", {server}), stored);
    EXPECT_EQ(Scalar("SELECT enabled FROM syncservers WHERE id=$1", {server}), "f");
    // A port that is no port is refused (no reply) and changes nothing.
    admin.Send(WithChildren("updatesyncserver", {{"id", server}, {"name", "X"}, {"port", "1; DROP"}}));
    Barrier(admin);
    // The name is still B2, so the whole update was dropped, not only the bad port.
    EXPECT_EQ(Scalar("SELECT name FROM syncservers WHERE id=$1", {server}), "B2");

    // Neither the digest nor its sealed form ever appears in the server list.
    auto servers = Ask(admin, NewPacket("getsyncservers"));
    ASSERT_EQ(Elements(*servers, "server").size(), 1u);
    EXPECT_EQ(servers->Document().XmlText().find(digest), std::string::npos);
    EXPECT_EQ(servers->Document().XmlText().find("sealed:"), std::string::npos);

    auto add = Request("svrtosyncgroup", {{"groupid", group}, {"serverid", server}});
    EXPECT_EQ(Ask(admin, std::move(add))->Type(), "success");
    EXPECT_EQ(Error(admin, Request("svrtosyncgroup", {{"groupid", group}, {"serverid", server}})),
              "This server is already being synchronized to.");
    // Ids that are not positive get no reply at all.
    admin.Send(Request("svrtosyncgroup", {{"groupid", "0"}, {"serverid", server}}));
    // An empty result means no reply of any kind came for the request.
    EXPECT_TRUE(Barrier(admin).empty());

    auto members = Ask(admin, Request("getsyncgroupsvrlist", {{"groupid", group}}));
    ASSERT_EQ(members->Type(), "groupsyncsrvs");
    ASSERT_EQ(Elements(*members, "server").size(), 1u);
    // The member list shows the port from the last accepted update, 1, not the original 8282.
    EXPECT_EQ(ValueOf(Elements(*members, "server")[0], "port"), "1");
    EXPECT_EQ(members->Document().XmlText().find("sealed:"), std::string::npos);

    EXPECT_EQ(Ask(admin, Request("removesvrfromsyncgroup", {{"groupid", group}, {"serverid", server}}))->Type(),
              "success");
    EXPECT_EQ(Scalar("SELECT count(*) FROM syncgroupsvrlist"), "0");
    EXPECT_EQ(Ask(admin, Request("deletesyncserver", {{"id", server}}))->Type(), "success");
    EXPECT_EQ(Ask(admin, NewPacket("deletesyncgroup", group))->Type(), "success");
    // The two counts are joined as text, so "00" means both tables are empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM syncservers") + Scalar("SELECT count(*) FROM syncgroups"), "00");
}

TEST_F(SyncCommandsTest, ShowsOfAGroupAreQueuedForItsServersAndListed) {
    TProtocolClient& admin = Admin();
    const TShowRef show = InsertShow("Evening News");
    // The server points at port 1 on the local host, where no peer listens.
    const std::string group = Result(admin, WithChildren("updatesyncgroup", {{"id", "0"}, {"name", "G"}}));
    // A peer that refuses connections: the queue row stays while the runs fail.
    const std::string server = Result(
        admin, WithChildren("updatesyncserver", {{"id", "0"}, {"name", "B"}, {"host", "127.0.0.1"},
                                                 {"port", "1"}, {"login", "sync"}, {"password", "D"}}));
    Ask(admin, Request("svrtosyncgroup", {{"groupid", group}, {"serverid", server}}));
    EXPECT_EQ(Ask(admin, Request("showtosyncgroup", {{"groupid", group}, {"showid", std::to_string(show.id)}}))->Type(),
              "success");
    EXPECT_EQ(Error(admin, Request("showtosyncgroup", {{"groupid", group}, {"showid", std::to_string(show.id)}})),
              "This show is already being synchronized by the sync group.");
    // Adding the show queues exactly one changedshows row for the pair of show and server.
    EXPECT_EQ(Scalar("SELECT count(*) FROM changedshows WHERE showid=$1 AND serverid=$2",
                     {std::to_string(show.id), server}),
              "1");
    auto shows = Ask(admin, Request("getsyncedshows", {{"groupid", group}}));
    ASSERT_EQ(Elements(*shows, "show").size(), 1u);
    EXPECT_EQ(ValueOf(Elements(*shows, "show")[0], "name"), "Evening News");

    // The refused peer puts the server into back-off; the status shows it and the queued show.
    ASSERT_TRUE(WaitUntil([&] { return !LinesStartingWith("Sync Manager: Failed to connect").empty(); },
                          std::chrono::seconds(20)));
    // After a failed connect, the status reports the server as waiting, with the failure as its
    // last result and one queued show.
    auto status = Ask(admin, NewPacket("getsyncstatus"));
    ASSERT_EQ(status->Type(), "syncstatus");
    const auto servers = Elements(*status, "server");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(ValueOf(servers[0], "state"), "waiting");
    EXPECT_NE(ValueOf(servers[0], "lastresult").find("Failed to connect"), std::string::npos);
    EXPECT_EQ(ValueOf(servers[0], "queued"), "1");
    EXPECT_NE(status->Document().XmlText().find("Evening News"), std::string::npos);

    EXPECT_EQ(Ask(admin, Request("removeshowfromsyncgroup", {{"groupid", group}, {"showid", std::to_string(show.id)}}))->Type(),
              "success");
    // Removing the show from the group empties showsynclist.
    EXPECT_EQ(Scalar("SELECT count(*) FROM showsynclist"), "0");
}

TEST_F(SyncCommandsTest, PeerCommandsCreateAShowItsRecordsAndARevisionByGUID) {
    TProtocolClient& peer = Peer();
    const std::string show = TGUID::New().ToString();
    // For a GUID no show has, each of the four lists is present and empty.
    auto info = Ask(peer, NewPacket("getsyncinfo", show));
    ASSERT_EQ(info->Type(), "syncinfo");
    for (const char* list : {"show", "styles", "categories", "revisions"}) {
        ASSERT_EQ(Elements(*info, list).size(), 1u) << list;
        EXPECT_FALSE(Elements(*info, list)[0]->HasChildren()) << list;
    }

    const TChildren values{{"name", "Pushed"}, {"client", "C"}, {"desc", "D"}, {"season", "2027"}};
    // The same call gives "0" the first time, when no show has the GUID, and "1" once it exists.
    EXPECT_EQ(Result(peer, WithChildren("updateshowguid", values, show)), "0");
    EXPECT_EQ(Result(peer, WithChildren("updateshowguid", values, show)), "1");

    const std::string category = TGUID::New().ToString();
    const std::string style = TGUID::New().ToString();
    // The show GUID is the subtype. Categories and styles are nested lists, each entry naming its
    // record by GUID.
    auto records = NewPacket("synccatstyles", show);
    TXMLUnicode& out = records->Document();
    out.AddElement("categories");
    out.AddElement("category");
    out.AddValue("name", "Sport");
    out.AddValue("guid", category);
    // Two SelectParent calls climb from the category back to the root, so styles becomes a sibling
    // of categories rather than a child.
    out.SelectParent();
    out.SelectParent();
    out.AddElement("styles");
    out.AddElement("style");
    out.AddValue("name", "Blue");
    out.AddValue("guid", style);
    out.SelectParent();
    out.SelectParent();
    EXPECT_EQ(Ask(peer, std::move(records))->Type(), "success");
    // An unknown show GUID gives an error whose text starts with "Show not found, GUID: ".
    EXPECT_EQ(Error(peer, NewPacket("synccatstyles", TGUID::New().ToString())).rfind("Show not found, GUID: ", 0), 0u);

    const std::string project = TGUID::New().ToString();
    const std::string revision = TGUID::New().ToString();
    // The project GUID is the subtype and the owning show is named by its GUID.
    auto reply = Ask(peer, WithChildren("updatecreateproject",
                                        {{"showguid", show}, {"name", "Open"}, {"revisionhigh", "7"}}, project));
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    // revisionhigh keeps the larger value.
    Ask(peer, WithChildren("updatecreateproject", {{"showguid", show}, {"name", "Open"}, {"revisionhigh", "3"}}, project));
    // A lower revisionhigh leaves the stored 7 in place.
    EXPECT_EQ(Scalar("SELECT revisionhigh FROM projects WHERE guid=$1", {project}), "7");

    // The revision names its category and style by the GUIDs sent with synccatstyles for the same
    // show.
    reply = Ask(peer, WithChildren("updatecreateprojectrev",
                                   {{"showguid", show}, {"projectguid", project}, {"categoryguid", category},
                                    {"styleguid", style}, {"revision", "7"}, {"filename", "open.lmp"}},
                                   revision));
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    // A new revision starts incomplete until finalizeprojectrev marks it.
    EXPECT_EQ(Scalar("SELECT completed FROM projectrevs WHERE guid=$1", {revision}), "f");

    peer.Send(WithChildren("finalizeprojectrev", {{"projectrevguid", revision}, {"completed", "1"},
                                                  {"projectfileguid", TGUID::New().ToString()}}));
    // No reply is checked for finalizeprojectrev; Barrier comes before reading the row.
    Barrier(peer);
    EXPECT_EQ(Scalar("SELECT completed FROM projectrevs WHERE guid=$1", {revision}), "t");
    info = Ask(peer, NewPacket("getsyncinfo", show));
    // The completed revision now appears with its own GUID as prguid and its category's GUID as
    // cguid.
    const TXMLElement* revisions = Elements(*info, "revisions")[0];
    ASSERT_EQ(ChildNames(revisions), std::vector<std::string>{"revision"});
    EXPECT_EQ(ValueOf(revisions->FirstChild(), "prguid"), revision);
    EXPECT_EQ(ValueOf(revisions->FirstChild(), "cguid"), category);

    // An empty category GUID files the revision under none.
    auto move = NewPacket("moverevbyguid");
    // The revision is named by a guid attribute, not by a subtype or child value.
    move->Document().AddAttribute("guid", revision);
    move->Document().AddValue("cguid", "");
    move->Document().AddValue("sguid", style);
    peer.Send(std::move(move));
    Barrier(peer);
    // "Under none" is stored as categoryid 0.
    EXPECT_EQ(Scalar("SELECT categoryid FROM projectrevs WHERE guid=$1", {revision}), "0");

    // Deleting by GUID removes the only revision row.
    peer.Send(Request("deleterevbyguid", {{"guid", revision}}));
    Barrier(peer);
    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevs"), "0");
}

// A sync server that is this server itself (the same server GUID) is refused, with a log line.
TEST_F(SyncCommandsTest, ARunAgainstThisServerItselfIsRefused) {
    TProtocolClient& admin = Admin();
    const TShowRef show = InsertShow("Mirror");
    const std::string group = Result(admin, WithChildren("updatesyncgroup", {{"id", "0"}, {"name", "G"}}));
    // The sync server is this server's own port, reached with the administrator's login.
    const std::string server = Result(
        admin, WithChildren("updatesyncserver",
                            {{"id", "0"}, {"name", "Me"}, {"host", "127.0.0.1"},
                             {"port", std::to_string(m_server->Port())}, {"login", kAdminLogin},
                             {"password", kAdminDigest}}));
    Ask(admin, Request("svrtosyncgroup", {{"groupid", group}, {"serverid", server}}));
    Ask(admin, Request("showtosyncgroup", {{"groupid", group}, {"showid", std::to_string(show.id)}}));
    // The refusal is looked for in the log text within a bounded wait of 20 seconds.
    EXPECT_TRUE(WaitUntil(
        [&] { return m_server->LogText().find("refused a sync run against this server itself") != std::string::npos; },
        std::chrono::seconds(20)));
    // The queued row stays, since the refused run does not clear it.
    EXPECT_EQ(Scalar("SELECT count(*) FROM changedshows"), "1");
}

// A peer reaches only the show it names: GUIDs of another show's records are not taken over,
// a content is registered only when it is complete and of the stated size, and the commands
// need the sync right.
TEST_F(SyncCommandsTest, PeerCommandsStayInsideTheShowAndNeedTheSyncRight) {
    // The category and project belong to Mine; the peer then tries to reach them through Theirs.
    const TShowRef mine = InsertShow("Mine");
    const TShowRef theirs = InsertShow("Theirs");
    const std::string category = TGUID::New().ToString();
    m_database->Execute("INSERT INTO categories (guid, name, showid) VALUES ($1, 'Secret', $2)",
                        {category, std::to_string(mine.id)});
    const std::string project = TGUID::New().ToString();
    m_database->Execute("INSERT INTO projects (guid, name, showid) VALUES ($1, 'P', $2)",
                        {project, std::to_string(mine.id)});

    TProtocolClient& peer = Peer();
    auto records = NewPacket("synccatstyles", theirs.guid);
    records->Document().AddElement("categories");
    records->Document().AddElement("category");
    records->Document().AddValue("name", "Stolen");
    records->Document().AddValue("guid", category);
    // The whole request fails, and the category keeps both its name and its show, checked together
    // by joining them.
    EXPECT_EQ(Error(peer, std::move(records)).rfind("Failed updating categories and styles", 0), 0u);
    EXPECT_EQ(Scalar("SELECT name || showid FROM categories WHERE guid=$1", {category}),
              "Secret" + std::to_string(mine.id));

    // Naming Theirs with Mine's project GUID gives success "0", and the project keeps its name.
    auto reply = Ask(peer, WithChildren("updatecreateproject", {{"showguid", theirs.guid}, {"name", "Taken"}}, project));
    EXPECT_EQ(ChildOf(*reply, "success"), "0");
    reply = Ask(peer, WithChildren("updatecreateprojectrev",
                                   {{"showguid", theirs.guid}, {"projectguid", project}}, TGUID::New().ToString()));
    EXPECT_EQ(ChildOf(*reply, "success"), "0");
    EXPECT_EQ(Scalar("SELECT name FROM projects WHERE guid=$1", {project}), "P");

    // A GUID that does not parse gets no reply; a statement never sees it.
    peer.Send(NewPacket("getsyncinfo", "x' OR '1'='1"));
    // The malformed GUID gets no reply at all.
    EXPECT_TRUE(Barrier(peer).empty());

    // A content that is still being uploaded, or of another size, cannot be registered.
    const std::string revision = TGUID::New().ToString();
    // A revision of Mine's project is added directly, so regfile has a target.
    m_database->Execute(
        "INSERT INTO projectrevs (guid, projectid) SELECT $1, id FROM projects WHERE guid=$2",
        {revision, project});
    // Both contents are 10 bytes: "partial" is not completed, "whole" is completed.
    const std::string partial = Scalar(
        "INSERT INTO filehashes (hash, smallhash, filesize, completed) VALUES ('H', 'S', 10, false) "
        "RETURNING id");
    const std::string whole = Scalar(
        "INSERT INTO filehashes (hash, smallhash, filesize, completed) VALUES ('W', 'S', 10, true) "
        "RETURNING id");
    // The partial content is offered at its true size and the whole one at 11, so each fails one
    // of the two conditions.
    for (const auto& [hashId, size] : {std::pair{partial, "10"}, std::pair{whole, "11"}}) {
        peer.Send(WithChildren("regfile", {{"projectrevguid", revision}, {"hashid", hashId}, {"name", "a"},
                                           {"path", "/"}, {"size", size}, {"type", "2"}}));
    }
    Barrier(peer);
    // Neither offer registered a file.
    EXPECT_EQ(Scalar("SELECT count(*) FROM projectrevfiles"), "0");

    // Without the sync right the peer commands are refused.
    AddUser("reader", {AddRole(kRightDeploy)});
    TProtocolClient& reader = LoggedIn("reader", kUserDigest);
    reply = Ask(reader, NewPacket("getsyncinfo", mine.guid));
    // The refusal comes as a msg reply with success "0", not as an error reply.
    EXPECT_EQ(reply->Type(), "msg");
    EXPECT_EQ(ChildOf(*reply, "success"), "0");
}

// Rows written in the clear by an older version are sealed when the server starts; the key
// file is made at the first start, readable by its owner only.
class SyncPasswordSealTest : public SyncCommandsTest {};

TEST_F(SyncPasswordSealTest, ClearPasswordsAreSealedAtStartUnderAPrivateKey) {
    // The row is written straight to the database in the clear, so only the restart can seal it.
    m_database->Execute(
        "INSERT INTO syncservers (name, host, port, login, password) "
        "VALUES ('old', '127.0.0.1', 1, 'sync', 'CLEARDIGEST')");
    m_server->Restart();
    ASSERT_TRUE(m_server->Started()) << m_server->LogText();
    const std::string stored = Scalar("SELECT password FROM syncservers WHERE name='old'");
    EXPECT_EQ(stored.rfind("sealed:1:", 0), 0u);
    // The clear value never reaches the log.
    EXPECT_EQ(m_server->LogText().find("CLEARDIGEST"), std::string::npos);
    const auto key = std::filesystem::path(m_server->ConfigDir()) / "lmProjectServer.key";
    ASSERT_TRUE(std::filesystem::exists(key));
    // The key file is 32 bytes, and its permission bits are only owner read and owner write.
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
