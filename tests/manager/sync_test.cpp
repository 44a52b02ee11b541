// The Sync Servers and Sync Groups pages against the real server.
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QElapsedTimer>
#include <QSpinBox>

#include <filesystem>
#include <fstream>
#include <optional>

#include "database/connection_manager.h"
#include "database/db_test_util.h"
#include "manager/gui/record_dialogs.h"
#include "manager_fixture.h"

#ifdef LM_LMPS_EXE

namespace lm::test {
namespace {

// SyncPagesTest skips each of its tests, and those of fixtures derived from it, when the server
// does not answer getsyncservers.
class SyncPagesTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // Returns early when the base SetUp failed or skipped, so no request is sent to a server
        // that is not up.
        if (HasFatalFailure() || IsSkipped()) return;
        // The sync administration commands come with the sync engine's server side.
        if (Admin().Request(NewPacket("getsyncservers"), "syncservers", std::chrono::seconds(3)) ==
            nullptr) {
            // No reply within three seconds leads to a skip rather than a failure.
            GTEST_SKIP() << "this server does not answer getsyncservers yet";
        }
    }
};

TEST_F(SyncPagesTest, StoredPasswordSurvivesAnEditAndAServerJoinsAGroupOnce) {
    LogInAdmin();
    Open(kNodeSyncServers, "ServerTree");
    ASSERT_TRUE(Trigger(window->actionNewSyncServer));
    auto* server = Dialog<TfrmSyncServer>();
    ASSERT_NE(server, nullptr);
    Type(server->nameBox, "Peer");
    Type(server->hostBox, "peer.example.org");
    Type(server->loginBox, "syncer");
    // The password is typed in plain; only a non-empty stored value is checked, and the edit below
    // must keep that value.
    Type(server->passwordBox, "peer secret");
    Screenshot(server, "dialog-sync-server");
    ASSERT_TRUE(Confirm(server));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !Scalar("SELECT id FROM syncservers WHERE name='Peer'").empty(); }, kWaitMs));
    const std::string serverId = Scalar("SELECT id FROM syncservers WHERE name='Peer'");
    // The stored value is read right after creation, so the edit below can be compared against it.
    const std::string stored = Scalar("SELECT password FROM syncservers WHERE id=$1", {serverId});
    ASSERT_FALSE(stored.empty());

    // The row must appear in serverTree before it can be selected.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return FindRow(window->serverTree, std::stoll(serverId)) != nullptr; }, kWaitMs));
    ASSERT_TRUE(SelectRow(window->serverTree, std::stoll(serverId)));
    ASSERT_TRUE(Trigger(window->actionEditSyncServer));
    auto* edit = Dialog<TfrmSyncServer>();
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->passwordBox->text().trimmed().isEmpty());  // never the stored digest
    // Only the port changes, and the password box stays blank.
    edit->portBox->setValue(9000);
    ASSERT_TRUE(Confirm(edit));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Scalar("SELECT port FROM syncservers WHERE id=$1", {serverId}) == "9000"; },
        kWaitMs));
    // A blank password on edit leaves the stored password exactly as it was.
    EXPECT_EQ(Scalar("SELECT password FROM syncservers WHERE id=$1", {serverId}), stored);
    Screenshot(window.get(), "page-sync-servers");
    Menu(window->menuSyncServers, "menu-sync-servers");

    Open(kNodeSyncGroups, "SyncGroupsTree");
    ASSERT_TRUE(Trigger(window->actionNewSyncGroup));
    auto* group = Dialog<TfrmSyncGroup>();
    ASSERT_NE(group, nullptr);
    // The name starts as "Sync Group". Clearing it disables OK, so a group without a name cannot
    // be confirmed.
    EXPECT_EQ(group->nameBox->text(), "Sync Group");
    group->nameBox->clear();
    EXPECT_FALSE(group->OkButton()->isEnabled());
    Type(group->nameBox, "Europe");
    Screenshot(group, "dialog-sync-group");
    ASSERT_TRUE(Confirm(group));
    // The new group becomes current, and the server additions below go into it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentGroupId() > 0; }, kWaitMs));

    // The same server is added twice. The first add succeeds; the second is refused by the server
    // with a warning while the select dialog stays open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(Trigger(window->actionAddSyncServer));
        auto* select = Dialog<TfrmSelect>();
        ASSERT_NE(select, nullptr);
        // The select dialog must list exactly one server, the one made above.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return select->list->topLevelItemCount() == 1; }, kWaitMs));
        select->list->setCurrentItem(select->list->topLevelItem(0));
        if (attempt == 0) Screenshot(select, "dialog-select-sync-server");
        ASSERT_TRUE(Confirm(select));
        if (attempt == 1) {
            EXPECT_TRUE(WaitWarning("This server is already being synchronized to."));
            EXPECT_TRUE(select->isVisible());
            select->reject();
        }
    }
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->syncSvrTree->topLevelItemCount() == 1; }, kWaitMs));
    // Only one membership row exists despite the two attempts.
    EXPECT_EQ(Scalar("SELECT count(*) FROM syncgroupsvrlist"), "1");
    Screenshot(window.get(), "page-sync-groups");
    Menu(window->menuSyncGroups, "menu-sync-groups");
    Menu(window->menuGroupServers, "menu-group-servers");
    Menu(window->menuGroupShows, "menu-group-shows");
}

TEST_F(SyncPagesTest, SwitchingGroupsQuicklyShowsOnlyTheLastGroup) {
    // Inserts a group straight into the database with a fresh GUID and returns the new id as text.
    const auto group = [&](const std::string& name) {
        return Scalar(
            "INSERT INTO syncgroups (name, guid, description) VALUES ($1, $2, '') RETURNING id",
            {name, TGUID::New().ToString()});
    };
    const std::string a = group("A");
    const std::string b = group("B");
    // Only group A gets a show, so any row shown for B would have come from A.
    const TShowRef shown = InsertShow("Only in A");
    m_database->Execute("INSERT INTO showsynclist (groupid, showid) VALUES ($1, $2)",
                        {a, std::to_string(shown.id)});
    LogInAdmin();
    Open(kNodeSyncGroups, "SyncGroupsTree");
    // A and B are selected three times in a row with no waits, so replies for A may arrive after B
    // is already selected.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(a)));
        ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(b)));
    }
    // The wait for an idle bridge plus 200 ms gives any late reply time to land before the checks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Bridge().Busy(); }, kWaitMs));
    QTest::qWait(200);
    EXPECT_EQ(window->CurrentGroupId(), std::stoll(b));
    // B has no shows, so a row here would mean a reply for A filled B's view.
    EXPECT_EQ(window->syncedShowsTree->topLevelItemCount(), 0);

    // Selecting A afterwards does show its one show, so the list is filled per group.
    ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(a)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->syncedShowsTree->topLevelItemCount() == 1; },
                                kWaitMs));
    // Column 1 holds the show name.
    EXPECT_EQ(window->syncedShowsTree->topLevelItem(0)->text(1), "Only in A");
}


// A second real server (own database and storage) as the peer of the fixture's server: the
// status page shows the run that pushes a revision uploaded by lmps.
TEST_F(SyncPagesTest, StatusShowsTheRunOfARealPush) {
    TServerOptions options;
    options.withMonitor = false;
    TServerProcess peer(options);
    ASSERT_TRUE(peer.Started()) << peer.LogText();
    std::string error;
    // A direct connection is opened to the peer's database on the fixture's database server, so
    // its tables can be seeded and checked.
    auto peerDatabase =
        TConnectionManager::ConnectDirect(AdminParams(*TestServer(), peer.DatabaseName()), &error);
    ASSERT_TRUE(peerDatabase) << error;
    // Returns the first column of the first row, or an empty string when there is no row.
    const auto peerScalar = [&](const std::string& sql, const std::vector<std::string>& params) {
        TResultSet& row = peerDatabase->Open(sql, params);
        return row.Eof() ? std::string() : row.AsString(0);
    };
    // The peer's sync user stores this digest, and the same digest is given to the fixture's
    // server as the peer password below.
    const std::string peerDigest = PasswordDigest("peer password");
    // The role has read and sync rights only, without write or shows.
    const std::string role = peerScalar(
        "INSERT INTO roles (name, read, write, shows, sync) VALUES ('sync', true, false, false, "
        "true) RETURNING id",
        {});
    const std::string user = peerScalar(
        "INSERT INTO users (name, login, password) VALUES ('sync', 'sync', $1) RETURNING id",
        {peerDigest});
    peerDatabase->Execute("INSERT INTO userroles (userid, roleid) VALUES ($1, $2)", {user, role});

    const TShowRef show = InsertShow("Evening News");
    TProtocolClient& admin = Admin();
    // Sends a request as admin and returns the "result" child of a "success" reply. Any other
    // reply, or none, gives an empty string.
    const auto result = [&](std::unique_ptr<TXMLPacket> request) {
        auto reply = admin.Request(std::move(request), "");
        return reply && reply->Type() == "success" ? ChildOf(*reply, "result") : std::string();
    };
    // Builds a packet of the given type with one child value per pair, in order.
    const auto children = [](std::string_view type,
                             const std::vector<std::pair<std::string, std::string>>& values) {
        auto request = NewPacket(type);
        for (const auto& [name, value] : values) request->Document().AddValue(name, value);
        return request;
    };
    // The id "0" creates a new group, and result then holds the new group's id.
    const std::string group =
        result(children("updatesyncgroup", {{"id", "0"}, {"name", "Studios"}}));
    ASSERT_FALSE(group.empty());
    const std::string server = result(children(
        "updatesyncserver", {{"id", "0"}, {"name", "Peer B"}, {"host", "127.0.0.1"},
                             {"port", std::to_string(peer.Port())}, {"login", "sync"},
                             {"password", peerDigest}}));
    ASSERT_FALSE(server.empty());
    // The reply is not checked; a missing membership would show up as a missing status row later.
    admin.Request(Request("svrtosyncgroup", {{"groupid", group}, {"serverid", server}}), "");
    // A peer where nothing listens fails its runs; the other is served meanwhile.
    const std::string absent = result(children(
        "updatesyncserver", {{"id", "0"}, {"name", "Peer C"}, {"host", "127.0.0.1"},
                             {"port", std::to_string(FreeLoopbackPort())}, {"login", "sync"},
                             {"password", peerDigest}}));
    ASSERT_FALSE(absent.empty());
    // Peer C joins the same group, so both peers are synced with the same content.
    admin.Request(Request("svrtosyncgroup", {{"groupid", group}, {"serverid", absent}}), "");
    admin.Request(
        Request("showtosyncgroup", {{"groupid", group}, {"showid", std::to_string(show.id)}}), "");

    // sam gets publish only, because the show already exists and the upload below does not pass
    // --create-show.
    AddUser("sam", {AddRole(kRightPublish)});
    const std::string source = m_work + "source/";
    std::filesystem::create_directories(source);
    std::ofstream(source + "a.txt") << "first file";
    // The upload holds two files, a.txt and b.txt, which is why Peer B's row must begin with "2
    // files, ".
    std::ofstream(source + "b.txt") << std::string(3000, 'b');
    const TRunResult upload = Run({"upload", "Evening News", "Opening", source}, "secret", "sam");
    ASSERT_EQ(upload.code, 0) << upload.err;

    LogInAdmin();
    Open(kNodeSyncStatus, "SyncStatusTree");
    // The page refreshes itself while shown; the run that carries the upload (adding the show
    // to the group may have run once before, with nothing to stream) ends within seconds.
    QTreeWidgetItem* row = nullptr;
    // Formats columns 2, 3, 6 and 5 of the current row for failure messages, or gives "no row".
    const auto seen = [&] {
        return row ? (QStringList{row->text(2), row->text(3), row->text(6), row->text(5)})
                         .join(" | ")
                         .toStdString()
                   : std::string("no row");
    };
    // Waits up to 60 seconds for Peer B's row to report a run that carried 2 files and returned to
    // idle.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            row = FindRow(window->syncStatusTree, std::stoll(server));
            return row != nullptr && row->text(5).startsWith("2 files, ") && row->text(2) == "idle";
        },
        60000))
        << seen();
    // Peer B's row is checked: the name in column 1, "0" in column 3, "ok" in column 6, and column
    // 4 not "never".
    EXPECT_EQ(row->text(1), "Peer B");
    EXPECT_EQ(row->text(3), "0") << seen();
    EXPECT_EQ(row->text(6), "ok") << seen();
    EXPECT_NE(row->text(4), "never");
    // Peer C's row must show a retry wait in column 2, a non-empty text other than "ok" in column
    // 6, and nothing transferred.
    QTreeWidgetItem* failing = FindRow(window->syncStatusTree, std::stoll(absent));
    ASSERT_NE(failing, nullptr);
    EXPECT_TRUE(failing->text(2).startsWith("waiting (retry in ")) << failing->text(2).toStdString();
    EXPECT_FALSE(failing->text(6).isEmpty());
    EXPECT_NE(failing->text(6), "ok");
    EXPECT_EQ(failing->text(5), "0 files, 0 B");
    EXPECT_TRUE(window->syncStatusNote->text().startsWith("Refreshed"));
    // What the page says is what the peer holds.
    EXPECT_EQ(peerScalar("SELECT count(*) FROM projectrevs r JOIN projects p ON p.id = r.projectid "
                         "JOIN shows s ON s.id = p.showid "
                         "WHERE s.guid = $1",
                         {show.guid}),
              "1");
    Screenshot(window.get(), "page-sync-status");
}

// A command the server does not know (the batch commands switched off stand in for an older
// server) comes back as unsupported at once, and the connection goes on; a known one is
// answered as usual and the marker after it leaves the connection in step.
class UnknownCommandTest : public SyncPagesTest {
protected:
    void AdjustOptions(TServerOptions& options) override {
        // BatchCommands=0 is added to the server settings, turning the batch commands off.
        options.extraSettings.push_back("BatchCommands=0");
    }

    // Sends the packet through the window's bridge, using SendIfKnown or Send, and keeps the reply
    // in answer. A default TReply is returned when none arrives in time.
    TReply Ask(const char* type, std::vector<std::string> replyTypes, bool ifKnown) {
        std::optional<TReply> answer;
        const auto keep = [&](const TReply& reply) { answer = reply; };
        if (ifKnown) {
            window->Bridge().SendIfKnown(NewPacket(type), std::move(replyTypes), keep);
        } else {
            window->Bridge().Send(NewPacket(type), std::move(replyTypes), keep);
        }
        // The failure message names the command that got no reply.
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWaitMs)) << type;
        return answer.value_or(TReply{});
    }
};

TEST_F(UnknownCommandTest, IsReportedUnsupportedWithoutResettingTheConnection) {
    LogInAdmin();
    // The spy counts Disconnected emissions, and none may occur during the test.
    QSignalSpy lost(&window->Bridge(), &TConnectionBridge::Disconnected);
    QElapsedTimer clock;
    clock.start();
    // "rxfiles" goes through SendIfKnown and must come back as kUnsupported in under 5000 ms.
    const TReply unknown = Ask("rxfiles", {"rxfiles"}, true);
    EXPECT_EQ(unknown.status, TReplyStatus::kUnsupported) << unknown.message.toStdString();
    EXPECT_LT(clock.elapsed(), 5000);
    // A known command sent the same way is answered normally after the unsupported one.
    const TReply known = Ask("getsyncstatus", {"syncstatus"}, true);
    EXPECT_TRUE(known.ok()) << known.message.toStdString();
    // Each reply still pairs with its own request.
    EXPECT_TRUE(Ask("getsyncgroups", {"syncgroups"}, false).ok());
    EXPECT_TRUE(Ask("getsyncservers", {"syncservers"}, false).ok());
    EXPECT_EQ(lost.count(), 0);
    EXPECT_TRUE(window->Bridge().LoggedIn());
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
