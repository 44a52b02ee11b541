// The Sync Servers and Sync Groups pages against the real server.
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>

#include "manager/gui/record_dialogs.h"
#include "manager_fixture.h"

#ifdef LM_LMPS_EXE

namespace lm::test {
namespace {

class SyncPagesTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The sync administration commands come with the sync engine's server side.
        if (Admin().Request(NewPacket("getsyncservers"), "syncservers", std::chrono::seconds(3)) ==
            nullptr) {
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
    Type(server->passwordBox, "peer secret");
    Screenshot(server, "dialog-sync-server");
    ASSERT_TRUE(Confirm(server));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !Scalar("SELECT id FROM syncservers WHERE name='Peer'").empty(); }, kWaitMs));
    const std::string serverId = Scalar("SELECT id FROM syncservers WHERE name='Peer'");
    const std::string stored = Scalar("SELECT password FROM syncservers WHERE id=$1", {serverId});
    ASSERT_FALSE(stored.empty());

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return FindRow(window->serverTree, std::stoll(serverId)) != nullptr; }, kWaitMs));
    ASSERT_TRUE(SelectRow(window->serverTree, std::stoll(serverId)));
    ASSERT_TRUE(Trigger(window->actionEditSyncServer));
    auto* edit = Dialog<TfrmSyncServer>();
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->passwordBox->text().trimmed().isEmpty());  // never the stored digest
    edit->portBox->setValue(9000);
    ASSERT_TRUE(Confirm(edit));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Scalar("SELECT port FROM syncservers WHERE id=$1", {serverId}) == "9000"; },
        kWaitMs));
    EXPECT_EQ(Scalar("SELECT password FROM syncservers WHERE id=$1", {serverId}), stored);
    Screenshot(window.get(), "page-sync-servers");
    Menu(window->menuSyncServers, "menu-sync-servers");

    Open(kNodeSyncGroups, "SyncGroupsTree");
    ASSERT_TRUE(Trigger(window->actionNewSyncGroup));
    auto* group = Dialog<TfrmSyncGroup>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->nameBox->text(), "Sync Group");
    group->nameBox->clear();
    EXPECT_FALSE(group->OkButton()->isEnabled());
    Type(group->nameBox, "Europe");
    Screenshot(group, "dialog-sync-group");
    ASSERT_TRUE(Confirm(group));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentGroupId() > 0; }, kWaitMs));

    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(Trigger(window->actionAddSyncServer));
        auto* select = Dialog<TfrmSelect>();
        ASSERT_NE(select, nullptr);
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
    EXPECT_EQ(Scalar("SELECT count(*) FROM syncgroupsvrlist"), "1");
    Screenshot(window.get(), "page-sync-groups");
    Menu(window->menuSyncGroups, "menu-sync-groups");
    Menu(window->menuGroupServers, "menu-group-servers");
    Menu(window->menuGroupShows, "menu-group-shows");
}

TEST_F(SyncPagesTest, SwitchingGroupsQuicklyShowsOnlyTheLastGroup) {
    const auto group = [&](const std::string& name) {
        return Scalar(
            "INSERT INTO syncgroups (name, guid, description) VALUES ($1, $2, '') RETURNING id",
            {name, TGUID::New().ToString()});
    };
    const std::string a = group("A");
    const std::string b = group("B");
    const TShowRef shown = InsertShow("Only in A");
    m_database->Execute("INSERT INTO showsynclist (groupid, showid) VALUES ($1, $2)",
                        {a, std::to_string(shown.id)});
    LogInAdmin();
    Open(kNodeSyncGroups, "SyncGroupsTree");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(a)));
        ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(b)));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Bridge().Busy(); }, kWaitMs));
    QTest::qWait(200);
    EXPECT_EQ(window->CurrentGroupId(), std::stoll(b));
    EXPECT_EQ(window->syncedShowsTree->topLevelItemCount(), 0);

    ASSERT_TRUE(SelectRow(window->syncGroupsTree, std::stoll(a)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->syncedShowsTree->topLevelItemCount() == 1; },
                                kWaitMs));
    EXPECT_EQ(window->syncedShowsTree->topLevelItem(0)->text(1), "Only in A");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
