// The administration commands over the protocol with the real lmProjectServer: accounts and
// roles with the protection of the built-in ones, shows and their access lists, styles and
// categories, the change notifications of each kind and the queue of changed shows.
#include "catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <filesystem>
#include <set>
#include <tuple>

#include "foundation/xml_unicode.h"
#include "messaging/test_wait.h"

namespace lm::test {
namespace {

using TChildren = std::vector<std::pair<std::string, std::string>>;

// Gives the text of a freshly made TGUID on each call; the tests use it for the guid column of the
// rows they insert and as a GUID the server has never stored.
std::string NewGUID() {
    return TGUID::New().ToString();
}

// A request with child values and, when listName is given, an element of `id` children.
std::unique_ptr<TXMLPacket> Command(std::string_view type, const TChildren& children,
                                    std::string_view subtype = {}, std::string_view listName = {},
                                    const std::vector<std::string>& ids = {}) {
    // Children are added in the given order at the packet's current element. When a list is
    // wanted, its element is opened, one `id` child is added per entry, and SelectParent moves
    // back up. An empty ids vector with a listName still produces an empty list element, which
    // servers can treat differently from no element at all; the access-list test relies on that
    // difference.
    auto request = NewPacket(type, subtype);
    TXMLUnicode& document = request->Document();
    for (const auto& [name, value] : children) document.AddValue(name, value);
    if (!listName.empty()) {
        document.AddElement(listName);
        for (const std::string& id : ids) document.AddValue("id", id);
        document.SelectParent();
    }
    return request;
}

// Helpers over CatalogueTest for driving the administration commands and for reading back what
// they left in the database.
class AdminTest : public CatalogueTest {
protected:
    // Sends and returns the next packet, whatever its type.
    std::unique_ptr<TXMLPacket> Ask(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        // The empty expected type accepts a reply of any kind, including error replies whose type
        // is empty. A missing reply is recorded as a failure but still returned as null, so
        // callers check it before using it.
        auto reply = client.Request(std::move(request), "");
        EXPECT_NE(reply, nullptr);
        return reply;
    }

    // The `result` of a success reply; -1 when the reply is anything else.
    std::int64_t Result(TProtocolClient& client, std::unique_ptr<TXMLPacket> request) {
        auto reply = Ask(client, std::move(request));
        // For example, a success reply whose result child is 7 gives 7, and an error reply gives
        // -1. Creating tests then assert that the id is greater than 0 or 1, so a -1 fails them.
        if (!reply || reply->Type() != "success") return -1;
        return std::stoll(ChildOf(*reply, "result"));
    }

    // The given query becomes a subquery with its one column named x, and the values come back as
    // a comma-joined list in ascending order. Roles 3 and 5 give "3,5". Coalesce turns the NULL
    // that string_agg yields over no rows into an empty string.
    std::string Ids(const std::string& sql, std::int64_t key) {
        return Scalar(
            "SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM (" + sql + ") AS q(x)",
            {std::to_string(key)});
    }

    // Polls for up to ten seconds rather than checking once, so a log line written after the reply
    // has reached the test is still found.
    bool WaitForLogStart(const std::string& prefix) {
        return WaitUntil([&] { return !LinesStartingWith(prefix).empty(); },
                         std::chrono::seconds(10));
    }

    // Puts the show into a sync group with one peer server; the peer's id.
    std::string SyncToPeer(std::int64_t showId) {
        // The four inserts must run in this order, because the group link needs the ids of the new
        // server and group, and the show's entry needs the group.
        const std::string peer = Scalar(
            "INSERT INTO syncservers (name, host, port, login, password) "
            "VALUES ('peer', '127.0.0.1', 1, 'sync', 'x') RETURNING id");
        const std::string group = Scalar(
            "INSERT INTO syncgroups (guid, name) VALUES ($1, 'g') RETURNING id", {NewGUID()});
        m_database->Execute("INSERT INTO syncgroupsvrlist (groupid, serverid) VALUES ($1, $2)",
                            {group, peer});
        m_database->Execute("INSERT INTO showsynclist (showid, groupid) VALUES ($1, $2)",
                            {std::to_string(showId), group});
        return peer;
    }

    // How many pushes of the show to the peer are queued.
    std::string Queued(std::int64_t showId, const std::string& peer) {
        // The count comes back as text, so callers compare it with "0" or "1".
        return Scalar("SELECT count(*) FROM changedshows WHERE showid=$1 AND serverid=$2",
                      {std::to_string(showId), peer});
    }

    // The table name is pasted into the SQL, so this works only for tables with guid, name and
    // showid columns. The new row's id is returned as text.
    std::string NewRecord(const char* table, std::int64_t showId, const std::string& name) {
        return Scalar(std::string("INSERT INTO ") + table +
                          " (guid, name, showid) VALUES ($1, $2, $3) RETURNING id",
                      {NewGUID(), name, std::to_string(showId)});
    }
};

// Covers an account's whole life through the protocol: creation with roles, updates with and
// without a password or roles element, listing, and the soft delete.
TEST_F(AdminTest, UsersAreCreatedUpdatedWithTheirPasswordKeptAndDeletedSoftly) {
    const std::int64_t editors = AddRole(kRightPublish);
    const std::int64_t viewers = AddRole(kRightDeploy);
    TProtocolClient& admin = Admin();
    const TChildren zed{{"id", "0"},           {"name", "Zed"},
                        {"login", "zed"},      {"description", "new"},
                        {"department", "gfx"}, {"email", "z@example.org"},
                        {"phone", "123"},      {"password", kUserDigest}};
    // Id "0" asks for a new account, and the reply's result is its id. It must be above 1 because
    // the built-in administrator holds id 1.
    const std::int64_t id =
        Result(admin, Command("updateuser", zed, {}, "roles", {std::to_string(editors)}));
    ASSERT_GT(id, 1);
    // The new account can log in with the digest sent at creation.
    LoggedIn("zed", kUserDigest);
    const std::string key = std::to_string(id);

    // An update without a password keeps the stored digest; a roles element replaces the roles.
    EXPECT_EQ(
        Result(admin, Command("updateuser", {{"id", key}, {"name", "Zed Two"}, {"login", "zed"}},
                              {}, "roles", {std::to_string(editors), std::to_string(viewers)})),
        id);
    // The update carried no password child, yet the digest stored at creation is unchanged.
    EXPECT_EQ(Scalar("SELECT password FROM users WHERE id=$1", {key}), kUserDigest);
    EXPECT_EQ(Scalar("SELECT name FROM users WHERE id=$1", {key}), "Zed Two");
    // Without a roles element the roles stay.
    EXPECT_EQ(Result(admin, Command("updateuser", {{"id", key}, {"name", "Zed Two"}})), id);
    // The expected text puts editors first, which matches Ids' ascending order only if editors
    // received the lower id by being added first.
    const std::string both = std::to_string(editors) + "," + std::to_string(viewers);
    EXPECT_EQ(Ids("SELECT roleid FROM userroles WHERE userid=$1", id), both);

    auto list = Ask(admin, NewPacket("getusers"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Type(), "userlist");
    // The listed names start with the built-in account.
    EXPECT_EQ(Column(*list, "user", "name"),
              (std::vector<std::string>{"Administrator", "Zed Two"}));
    const TXMLElement* user = Elements(*list, "user")[1];
    // The listed children come in this fixed order; the password is not among them.
    EXPECT_EQ(ChildNames(user),
              (std::vector<std::string>{"id", "name", "login", "description", "department", "email",
                                        "phone", "roles"}));
    // The roles element holds one `id` child per role, here the two roles set by the first update.
    EXPECT_EQ(ChildNames(user->FindChild("roles")), (std::vector<std::string>{"id", "id"}));

    // Deleting marks the account; it leaves the list but stays in the table.
    auto deleted = Ask(admin, NewPacket("deleteuser", key));
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->Type(), "success");
    EXPECT_EQ(ChildNames(deleted->Document().Root()), std::vector<std::string>{});
    list = Ask(admin, NewPacket("getusers"));
    EXPECT_EQ(Column(*list, "user", "name"), std::vector<std::string>{"Administrator"});
    // "t" is how PostgreSQL renders true as text, so the row is still present but marked deleted.
    EXPECT_EQ(Scalar("SELECT deleted FROM users WHERE id=$1", {key}), "t");
}

// Checks that the built-in administrator account and role cannot be deleted, and that the
// account's role list cannot be changed.
TEST_F(AdminTest, BuiltInUserAndRoleCannotBeDeletedNorUserOnesRolesChanged) {
    TProtocolClient& admin = Admin();
    // Id 1 in every spelling, and ids that are not plain numbers, all fail. The error reply has an
    // empty type and echoes the raw subtype in its message. The users count checked later shows
    // that none of these strings deleted or dropped anything.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"deleteuser", "1", "Failed deleting user ID: 1"},
        {"deleteuser", "+1", "Failed deleting user ID: +1"},
        {"deleteuser", " 1 ", "Failed deleting user ID:  1 "},
        {"deleteuser", "", "Failed deleting user ID: "},
        {"deleteuser", "2; DROP TABLE users", "Failed deleting user ID: 2; DROP TABLE users"},
        {"deleteuserrole", "1", "Failed deleting user role ID: 1"},
        {"deleteuserrole", "01", "Failed deleting user role ID: 01"},
        {"deleteuserrole", "abc", "Failed deleting user role ID: abc"},
    };
    // Each case sends a bare packet with the id as subtype. The command, subtype and message are
    // streamed into every failure message so the failing case is named.
    for (const auto& [command, subtype, message] : cases) {
        auto reply = Ask(admin, NewPacket(command, subtype));
        ASSERT_NE(reply, nullptr) << command << " " << subtype;
        EXPECT_EQ(reply->Type(), "") << command << " " << subtype;
        EXPECT_EQ(reply->Subtype(), message) << command << " " << subtype;
    }

    // The update of account 1 succeeds and returns 1, but the role sent with it is ignored:
    // afterwards the account's only role is still role 1.
    const std::int64_t other = AddRole(kRightPublish);
    EXPECT_EQ(Result(admin, Command("updateuser",
                                    {{"id", "1"}, {"name", "Administrator"}, {"login", "Admin"}},
                                    {}, "roles", {std::to_string(other)})),
              1);
    EXPECT_EQ(Ids("SELECT roleid FROM userroles WHERE userid=$1", 1), "1");
    EXPECT_EQ(Scalar("SELECT deleted FROM users WHERE id=1"), "f");
    EXPECT_EQ(Scalar("SELECT count(*) FROM roles WHERE id=1"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
    // The stored digest was kept: the administrator still logs in.
    Admin();
}

// Covers a role's life through the protocol: creation, listing, an update that changes its rights,
// and deletion together with its user links.
TEST_F(AdminTest, RolesAreCreatedListedUpdatedAndDeleted) {
    TProtocolClient& admin = Admin();
    // Read, write and sync are sent as 1; admin, styles and shows are omitted. That gives the
    // string "110001" assembled below.
    const std::int64_t id = Result(admin, Command("updateuserrole", {{"id", "0"},
                                                                     {"name", "Editors"},
                                                                     {"description", "cut"},
                                                                     {"read", "1"},
                                                                     {"write", "1"},
                                                                     {"sync", "1"}}));
    ASSERT_GT(id, 1);
    // Giving the role a member means the delete at the end must also remove that member's
    // userroles row.
    AddUser("member", {id});

    auto list = Ask(admin, NewPacket("getroles"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Type(), "roles");
    // Roles are listed by ascending id, so the built-in role 1 comes first.
    EXPECT_EQ(Column(*list, "role", "id"), (std::vector<std::string>{"1", std::to_string(id)}));
    const TXMLElement* role = Elements(*list, "role")[1];
    EXPECT_EQ(ChildNames(role),
              (std::vector<std::string>{"id", "name", "read", "write", "admin", "styles", "shows",
                                        "sync", "description"}));
    // Concatenates the six right values in the listed column order, so each right is checked by
    // its position in one string.
    std::string rights;
    for (const char* column : {"read", "write", "admin", "styles", "shows", "sync"}) {
        rights += ValueOf(role, column);
    }
    EXPECT_EQ(rights, "110001");

    // The update sends only a name and admin. The stored result "Chiefsfalsetruefalse" shows that
    // read and sync, left out of the request, become false rather than keeping their old values.
    EXPECT_EQ(
        Result(admin, Command("updateuserrole",
                              {{"id", std::to_string(id)}, {"name", "Chiefs"}, {"admin", "1"}})),
        id);
    EXPECT_EQ(
        Scalar("SELECT name || read || admin || sync FROM roles WHERE id=$1", {std::to_string(id)}),
        "Chiefsfalsetruefalse");

    // The role's id goes in the subtype, as with deleteuser.
    auto deleted = Ask(admin, NewPacket("deleteuserrole", std::to_string(id)));
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->Type(), "success");
    EXPECT_EQ(Scalar("SELECT count(*) FROM roles WHERE id=$1", {std::to_string(id)}), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM userroles WHERE roleid=$1", {std::to_string(id)}), "0");
}

// Covers creating and updating shows, the fields the server fills in itself, and the unique-name
// rule.
TEST_F(AdminTest, ShowsAreCreatedAndUpdatedAndTheirNamesStayUnique) {
    TProtocolClient& admin = Admin();
    const TChildren pilot{{"id", "0"},
                          {"name", "Pilot"},
                          {"client", "Acme"},
                          {"airdate", "05-03-2027 20:15:00"},
                          {"enforceairdate", "1"},
                          {"season", "S1"}};
    const std::int64_t id = Result(admin, Command("updateshow", pilot));
    ASSERT_GT(id, 0);
    const std::string key = std::to_string(id);
    EXPECT_EQ(Scalar("SELECT client || airdate || enforceairdate || season FROM shows WHERE id=$1",
                     {key}),
              "Acme2027-03-05 20:15:00trueS1");
    // On creation the server fills in the creator as the administrator's user guid and gives the
    // show a guid of its own.
    EXPECT_EQ(Scalar("SELECT createdby = (SELECT guid FROM users WHERE id=1) AND guid IS NOT NULL "
                     "FROM shows WHERE id=$1",
                     {key}),
              "t");

    // Sending the same packet again with id 0 tries to create a second show named "Pilot". The
    // reply names the show and the raw id. The log line names the unique_shows_name constraint
    // that refused the insert.
    auto duplicate = Ask(admin, Command("updateshow", pilot));
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(duplicate->Type(), "");
    EXPECT_EQ(duplicate->Subtype(),
              "Failed creating/updating show \"Pilot\" (ID:0) - Show name already exists");
    ASSERT_TRUE(WaitForLogStart("Exception in UpdateShow: "));
    EXPECT_NE(LinesStartingWith("Exception in UpdateShow: ").front().find("unique_shows_name"),
              std::string::npos);

    // An id that is not a number fails with a message that has no reason appended.
    auto invalid = Ask(admin, Command("updateshow", {{"id", "1 OR 1=1"}, {"name", "Other"}}));
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Subtype(), "Failed creating/updating show \"Other\" (ID:1 OR 1=1)");

    // A rename by id returns the same id. Only one show exists afterwards, so neither failed
    // request created a row.
    EXPECT_EQ(Result(admin, Command("updateshow", {{"id", key}, {"name", "Pilot 2"}})), id);
    EXPECT_EQ(Scalar("SELECT string_agg(name, ',') FROM shows"), "Pilot 2");
}

// Covers how updateshowaccess replaces, clears or keeps a show's access list, and its rollback
// when an insert fails.
TEST_F(AdminTest, ShowAccessListIsReplacedOpenedOrLeftAlone) {
    const TShowRef show = InsertShow("Late");
    const std::int64_t first = AddRole(kRightDeploy);
    const std::int64_t second = AddRole(kRightDeploy);
    const std::string key = std::to_string(show.id);
    const std::string both = std::to_string(first) + "," + std::to_string(second);
    const std::string access = "SELECT roleid FROM showaccess WHERE showid=$1";
    TProtocolClient& admin = Admin();

    // The cases run in order, each starting from the state the one before left. Two roles are set
    // first. A request without an accessgroups element keeps both. An empty accessgroups element
    // clears the list.
    const std::tuple<const char*, std::optional<std::vector<std::string>>, std::string> cases[] = {
        {"two roles", std::vector<std::string>{std::to_string(first), std::to_string(second)},
         both},
        {"no element", std::nullopt, both},
        {"empty element", std::vector<std::string>{}, ""},
    };
    for (const auto& [label, ids, expected] : cases) {
        // The optional decides whether the accessgroups element is present at all, not just
        // whether it has ids.
        auto request =
            ids ? Command("updateshowaccess", {{"showid", key}}, {}, "accessgroups", *ids)
                : Command("updateshowaccess", {{"showid", key}});
        EXPECT_EQ(Result(admin, std::move(request)), show.id) << label;
        EXPECT_EQ(Ids(access, show.id), expected) << label;
    }

    // A failing insert rolls the removal back.
    Result(admin, Command("updateshowaccess", {{"showid", key}}, {}, "accessgroups",
                          {std::to_string(first)}));
    // Each failing request lists the second role plus one bad entry: an id with no role, or text
    // that is not a number. Afterwards the list still holds only the first role. So the removal of
    // the old list and the failed inserts are undone together, and the injected DELETE text did
    // not run.
    for (const char* role : {"999999", "1; DELETE FROM showaccess"}) {
        auto failed = Ask(admin, Command("updateshowaccess", {{"showid", key}}, {}, "accessgroups",
                                         {std::to_string(second), role}));
        ASSERT_NE(failed, nullptr);
        // The message carries only the show id, not the role that failed.
        EXPECT_EQ(failed->Subtype(), "Failed updating access for show ID: " + key) << role;
        EXPECT_EQ(Ids(access, show.id), std::to_string(first)) << role;
    }
    EXPECT_TRUE(WaitForLogStart("Exception in UpdateShowAccess: "));
}

// Checks that deleteshow refuses an id that is not a number and, on success, removes the show's
// styles, categories and access rows.
TEST_F(AdminTest, DeletingAShowTakesItsStylesCategoriesAndAccessWithIt) {
    const std::int64_t role = AddRole(kRightDeploy);
    // Passing the role creates a showaccess row for it, so the final sum also covers access rows.
    const TShowRef show = InsertShow("Gone", {role});
    NewRecord("styles", show.id, "Red");
    NewRecord("categories", show.id, "News");
    TProtocolClient& admin = Admin();

    // deleteshow takes its id as a child value, unlike deleteuser, which takes it as the subtype.
    auto invalid = Ask(admin, Request("deleteshow", {{"id", "abc"}}));
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Subtype(), "Failed deleting show ID: abc");

    auto deleted = Ask(admin, Request("deleteshow", {{"id", std::to_string(show.id)}}));
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->Type(), "success");
    // One query adds up all four counts; 0 means the show and everything tied to it are gone.
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM shows) + (SELECT count(*) FROM styles) + "
                     "(SELECT count(*) FROM categories) + (SELECT count(*) FROM showaccess)"),
              "0");
}

// Covers creating, listing, updating and deleting styles and categories, addressing them by GUID
// and by id.
TEST_F(AdminTest, StylesAndCategoriesAreCreatedListedUpdatedAndDeleted) {
    const TShowRef show = InsertShow("Styled");
    const std::string showKey = std::to_string(show.id);
    TProtocolClient& admin = Admin();
    const std::string styleGuid = NewGUID();
    // The client chooses the style's GUID, and the reply's result is the new row's id.
    const std::int64_t style = Result(admin, Command("newstyle", {{"guid", styleGuid},
                                                                  {"name", "Red"},
                                                                  {"aliasid", "4"},
                                                                  {"showid", showKey},
                                                                  {"description", "warm"}}));
    ASSERT_GT(style, 0);
    const std::string categoryGuid = NewGUID();
    const std::int64_t category = Result(
        admin,
        Command("newcategory", {{"guid", categoryGuid}, {"name", "News"}, {"showid", showKey}}));
    ASSERT_GT(category, 0);

    // getstyles takes the show id as its subtype and lists only that show's styles.
    auto list = Ask(admin, NewPacket("getstyles", showKey));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Type(), "styles");
    const auto styles = Elements(*list, "style");
    ASSERT_EQ(styles.size(), 1u);
    EXPECT_EQ(ChildNames(styles[0]),
              (std::vector<std::string>{"id", "guid", "name", "aliasid", "showid", "description"}));
    EXPECT_EQ(ValueOf(styles[0], "guid"), styleGuid);
    EXPECT_EQ(ValueOf(styles[0], "aliasid"), "4");
    EXPECT_EQ(ValueOf(styles[0], "showid"), showKey);

    // Updates answer nothing; by GUID and by id.
    admin.Send(Command("updatestyle", {{"guid", styleGuid}, {"name", "Blue"}, {"aliasid", "9"}}));
    // Send is used instead of a request because these updates send no reply.
    admin.Send(Command("updatecategory", {{"id", std::to_string(category)}, {"name", "Sport"}}));
    // The empty result of Barrier shows that neither update was answered. The database checks
    // after it depend on both updates having been handled by the time Barrier returns.
    EXPECT_TRUE(Barrier(admin).empty());
    EXPECT_EQ(Scalar("SELECT name || aliasid FROM styles"), "Blue9");
    EXPECT_EQ(Scalar("SELECT name FROM categories"), "Sport");

    // An unknown GUID deletes nothing; an id that is not a number is logged and answers nothing.
    admin.Send(Command("deletestyle", {{"guid", NewGUID()}}));
    // The category id is not a number, so nothing is deleted and an error is logged; that log line
    // is checked below.
    admin.Send(Command("deletecategory", {{"id", "1 OR 1=1"}}));
    EXPECT_TRUE(Barrier(admin).empty());
    // Both rows survive: the unknown GUID matched nothing, and the bad id was refused.
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM styles) + (SELECT count(*) FROM categories)"),
              "2");
    EXPECT_TRUE(
        m_server->WaitForLine("Error in OnXMLPacket: deletecategory(Invalid id: 1 OR 1=1)"));

    // The style is deleted by id and the category by GUID, the opposite keys from the updates
    // above. Both kinds of record therefore accept either key.
    admin.Send(Command("deletestyle", {{"id", std::to_string(style)}}));
    admin.Send(Command("deletecategory", {{"guid", categoryGuid}}));
    EXPECT_TRUE(Barrier(admin).empty());
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM styles) + (SELECT count(*) FROM categories)"),
              "0");
}

// Checks that failed newstyle and newcategory requests still reply success, with no result, and
// log an exception.
TEST_F(AdminTest, FailedCreationStillAnswersSuccessWithoutResultAndLogsWhy) {
    const TShowRef show = InsertShow("Styled");
    TProtocolClient& admin = Admin();
    // The four failures are: a show id with no show, a guid that does not parse, an aliasid that
    // is not a number, and a show id with a quote in it. Result would read the missing result
    // child, so these replies are taken with Ask.
    const std::tuple<const char*, TChildren, const char*> cases[] = {
        {"newstyle", {{"guid", NewGUID()}, {"name", "A"}, {"showid", "999999"}}, "NewStyle"},
        {"newstyle", {{"guid", "not a guid"}, {"showid", std::to_string(show.id)}}, "NewStyle"},
        {"newstyle",
         {{"guid", NewGUID()}, {"showid", std::to_string(show.id)}, {"aliasid", "x"}},
         "NewStyle"},
        {"newcategory", {{"guid", NewGUID()}, {"showid", "1'--"}}, "NewCategory"},
    };
    for (const auto& [command, children, logName] : cases) {
        auto reply = Ask(admin, Command(command, children));
        ASSERT_NE(reply, nullptr) << command;
        EXPECT_EQ(reply->Type(), "success") << command;
        EXPECT_EQ(ChildNames(reply->Document().Root()), std::vector<std::string>{}) << command;
        EXPECT_TRUE(WaitForLogStart("Exception in " + std::string(logName) + ": ")) << command;
    }
    // No style or category was created by any of the four requests.
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM styles) + (SELECT count(*) FROM categories)"),
              "0");
}

// Checks that a connection watching events gets exactly one change per administration command,
// naming the kind of record changed.
TEST_F(AdminTest, AWatchingConnectionGetsAChangeOfEachKind) {
    TProtocolClient& watcher = Admin();
    // The subscription itself gets no reply, as the empty barrier confirms.
    watcher.Send(NewPacket("monitorevents"));
    EXPECT_TRUE(Barrier(watcher).empty());
    // These rows are inserted straight into the database, not through the server. The loop's first
    // expected change is the user step's, so these inserts produced no change notification.
    const TShowRef show = InsertShow("Watched");
    const std::string showKey = std::to_string(show.id);
    const std::string style = NewRecord("styles", show.id, "Red");
    const std::string category = NewRecord("categories", show.id, "News");
    TProtocolClient& admin = Admin();

    // Each step sends one command, and the watcher must get one "change" whose param1 names the
    // kind. deleteuser and deleteuserrole with "2" are expected to target the account and role
    // created in the steps just before, since the built-in ones hold id 1. deleteshow comes last
    // because it removes the style and category the earlier steps use.
    std::pair<std::unique_ptr<TXMLPacket>, const char*> steps[] = {
        {Command("updateuser", {{"name", "New"}, {"login", "new"}}), "user"},
        {NewPacket("deleteuser", "2"), "user"},
        {Command("updateuserrole", {{"name", "Role"}}), "userrole"},
        {NewPacket("deleteuserrole", "2"), "userrole"},
        {Command("updateshow", {{"id", showKey}, {"name", "Watched"}}), "show"},
        {Command("updateshowaccess", {{"showid", showKey}}), "show"},
        {Command("newstyle", {{"guid", NewGUID()}, {"name", "Blue"}, {"showid", showKey}}),
         "style"},
        {Command("updatestyle", {{"id", style}, {"name", "Green"}}), "style"},
        // An unknown GUID deletes nothing but still commits and notifies.
        {Command("deletestyle", {{"guid", NewGUID()}}), "style"},
        {Command("newcategory", {{"guid", NewGUID()}, {"name", "Sport"}, {"showid", showKey}}),
         "category"},
        {Command("updatecategory", {{"id", category}, {"name", "Weather"}}), "category"},
        {Command("deletecategory", {{"id", category}}), "category"},
        {Request("deleteshow", {{"id", showKey}}), "show"},
    };
    for (auto& [request, kind] : steps) {
        // The type is copied before the move so it can still label failures.
        const std::string type = request->Type();
        admin.Send(std::move(request));
        auto change = watcher.Next(TProtocolClient::kLimit);
        ASSERT_NE(change, nullptr) << type;
        EXPECT_EQ(change->Type(), "change") << type;
        EXPECT_EQ(ChildOf(*change, "param1"), kind) << type;
        // param2 is empty for every kind of change.
        EXPECT_EQ(ChildOf(*change, "param2"), "") << type;
    }
    // Nothing more arrives within 300 ms, so no command produced a second change.
    EXPECT_EQ(watcher.Next(std::chrono::milliseconds(300)), nullptr);
}

// Checks which show-related commands queue the show for its sync peer.
TEST_F(AdminTest, ChangesToAShowQueueItForItsPeers) {
    const TShowRef show = InsertShow("Synced");
    const std::string showKey = std::to_string(show.id);
    const std::string peer = SyncToPeer(show.id);
    const std::string style = NewRecord("styles", show.id, "Red");
    const std::string category = NewRecord("categories", show.id, "News");
    TProtocolClient& admin = Admin();

    // updateshowaccess and newstyle leave the queue empty. Updating the show, and updating or
    // deleting its styles and categories, each queue one push.
    std::pair<std::unique_ptr<TXMLPacket>, const char*> cases[] = {
        {Command("updateshow", {{"id", showKey}, {"name", "Synced"}}), "1"},
        {Command("updateshowaccess", {{"showid", showKey}}, {}, "accessgroups"), "0"},
        {Command("newstyle", {{"guid", NewGUID()}, {"name", "Blue"}, {"showid", showKey}}), "0"},
        {Command("updatestyle", {{"id", style}, {"name", "Green"}}), "1"},
        {Command("updatecategory", {{"id", category}, {"name", "Sport"}}), "1"},
        {Command("deletestyle", {{"id", style}}), "1"},
        {Command("deletecategory", {{"id", category}}), "1"},
    };
    for (auto& [request, queued] : cases) {
        const std::string type = request->Type();
        admin.Send(std::move(request));
        // Waits until the command has been handled before the queue is counted.
        Barrier(admin);
        EXPECT_EQ(Queued(show.id, peer), queued) << type;
        // Emptying the queue after each case makes every expected count cover one command only.
        m_database->Execute("DELETE FROM changedshows");
    }
}

// Checks that a refused delete rolls back and sends no change notification, yet the show is still
// queued for its peer.
TEST_F(AdminTest, AFailedDeletionRollsBackAndNotifiesNothingButStillQueuesTheShow) {
    const TShowRef show = InsertShow("Guarded");
    const std::string peer = SyncToPeer(show.id);
    const std::string style = NewRecord("styles", show.id, "Red");
    // The trigger raises an error on every delete from styles, so deletestyle fails inside the
    // database with the text "refused by the test". That text then appears in the logged error.
    m_database->Execute(
        "CREATE FUNCTION lm_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$");
    m_database->Execute(
        "CREATE TRIGGER lm_test_refuse BEFORE DELETE ON styles "
        "FOR EACH ROW EXECUTE FUNCTION lm_test_refuse()");
    TProtocolClient& watcher = Admin();
    watcher.Send(NewPacket("monitorevents"));
    EXPECT_TRUE(Barrier(watcher).empty());
    TProtocolClient& admin = Admin();

    // No reply follows, the style row stays, and one queue entry for the peer exists despite the
    // rollback.
    admin.Send(Command("deletestyle", {{"id", style}}));
    EXPECT_TRUE(Barrier(admin).empty());
    EXPECT_EQ(Scalar("SELECT count(*) FROM styles"), "1");
    EXPECT_EQ(Queued(show.id, peer), "1");
    EXPECT_TRUE(m_server->WaitForLine("Error in OnXMLPacket: deletestyle(refused by the test)"));
    // The watcher receives no change notification for the failed delete.
    EXPECT_EQ(watcher.Next(std::chrono::milliseconds(300)), nullptr);
}

// A server that writes export files into a folder of its own.
class AdminExportTest : public AdminTest {
protected:
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. The folder
    // path is passed to the server with a trailing slash as its ExportFolder setting.
    void AdjustOptions(TServerOptions& options) override {
        char pattern[] = "/tmp/lm_admin_export_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
        options.extraSettings.push_back("ExportFolder=" + m_folder);
    }
    // The base teardown runs first, then the folder is removed. The error_code overload reports
    // failures through `ignored` instead of throwing.
    void TearDown() override {
        AdminTest::TearDown();
        std::error_code ignored;
        // m_folder stays empty if AdjustOptions never ran or failed before setting it, and then
        // there is nothing to remove.
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
    }
    // Returns the bare file names directly in the folder, without subfolders. The error_code
    // overload lets an unreadable or missing folder give an empty set instead of an exception.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, ignored)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string m_folder;
};

// Each change takes the files with the old names away before the new ones are written.
TEST_F(AdminExportTest, ExportFilesFollowTheNamesOfShowCategoryAndStyle) {
    // Each export file is named show_category_style.xml, so every rename below replaces the single
    // file under its new name.
    const TShowRef show = InsertShow("Show");
    const std::string showKey = std::to_string(show.id);
    const std::string category = NewRecord("categories", show.id, "A");
    const std::string style = NewRecord("styles", show.id, "S");
    TProtocolClient& admin = Admin();
    using TFiles = std::set<std::string>;

    // The show is renamed twice, then the category, then the style. Deleting the category leaves
    // no file, even though the style still exists.
    std::pair<std::unique_ptr<TXMLPacket>, TFiles> steps[] = {
        {Command("updateshow", {{"id", showKey}, {"name", "Renamed"}}), TFiles{"Renamed_A_S.xml"}},
        {Command("updateshow", {{"id", showKey}, {"name", "Third"}}), TFiles{"Third_A_S.xml"}},
        {Command("updatecategory", {{"id", category}, {"name", "B"}}), TFiles{"Third_B_S.xml"}},
        {Command("updatestyle", {{"id", style}, {"name", "T"}}), TFiles{"Third_B_T.xml"}},
        {Command("deletecategory", {{"id", category}}), TFiles{}},
    };
    for (auto& [request, expected] : steps) {
        const std::string type = request->Type();
        admin.Send(std::move(request));
        // Waits until the update has been handled, since updates send no reply to wait on.
        Barrier(admin);
        EXPECT_EQ(Files(), expected) << type;
    }

    // The category is inserted directly in the database, so no file appears for it. Re-saving the
    // show under the same name writes Third_C_T.xml.
    NewRecord("categories", show.id, "C");
    Result(admin, Command("updateshow", {{"id", showKey}, {"name", "Third"}}));
    EXPECT_EQ(Files(), TFiles{"Third_C_T.xml"});
    // Deleting the show removes its export file.
    Ask(admin, Request("deleteshow", {{"id", showKey}}));
    EXPECT_EQ(Files(), TFiles{});
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
