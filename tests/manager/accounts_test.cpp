// The manager's window against the real server: logins, the navigator by rights, roles and
// users made in the dialogs, refusals, a stalled and a killed server, other clients' changes.
#include <signal.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <QTimer>

#include "manager/core/digest.h"
#include "manager/gui/account_dialogs.h"
#include "manager_fixture.h"

#ifdef LM_LMPS_EXE

namespace lm::test {
namespace {

using AccountsTest = ManagerTest;

// A failed login leaves no rights and an empty navigator, while the host is still remembered.
// Logins as a show-creation-only user and then as admin show that the navigator is built from the
// account's rights.
TEST_F(AccountsTest, WrongPasswordShowsTheServersTextAndRightsChooseTheNavigator) {
    window->ShowConnectDialog();
    auto* login = Dialog<TfrmLogin>();
    ASSERT_NE(login, nullptr);
    Screenshot(login, "dialog-connect");
    login->hostBox->setCurrentText(Host());
    Type(login->userBox, "Admin");
    Type(login->passwordBox, "not the password");
    ASSERT_TRUE(Confirm(login));
    // WaitWarning polls the warnings that the fixture's notice hook records; on failure, every
    // recorded warning is printed.
    ASSERT_TRUE(WaitWarning("Invalid password for login.")) << warnings.join("; ").toStdString();
    EXPECT_EQ(window->Rights(), 0u);
    EXPECT_EQ(window->mainTree->topLevelItemCount(), 0);
    // The host went to the front of the history, trimmed; the password was not saved.
    TConfig config;
    // Load reads from the temporary settings folder that the fixture set through
    // LM_MANAGER_CONFIG_DIR, so this is what the failed login wrote.
    config.Load();
    EXPECT_EQ(config.hosts.first(), Host());
    EXPECT_TRUE(config.passwordDigest.isEmpty());

    // The only role of this user grants show creation, so the navigator holds Server and Shows,
    // and the new-user command stays disabled.
    AddUser("shows-only", {AddRole(kRightShowCreation)});
    LogIn("shows-only", ToQString(kUserDigest));
    EXPECT_EQ(window->NavigatorTexts(), QStringList({"Server", "Shows"}));
    EXPECT_FALSE(window->actionNewUser->isEnabled());

    LogInAdmin();
    EXPECT_EQ(window->NavigatorTexts(),
              QStringList({"Server", "User Roles/Groups", "Users", "Shows", "Sync Servers",
                           "Sync Groups", "Sync Status"}));
    // The Server page shows the server's whole GUID, read-only.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->lblUniqueId->text().isEmpty(); }, kWaitMs));
    // A GUID written out is 32 hex digits and 4 hyphens, 36 characters; anything shorter would
    // mean it was cut.
    EXPECT_EQ(window->lblUniqueId->text().size(), 36);
    EXPECT_TRUE(window->editServerName->isReadOnly());
    Screenshot(window.get(), "page-server");
}

// Creates a role and a user through the real dialogs and checks them in the database and through a
// second protocol client. It then checks edits without a password, a mismatched verification and a
// delete that is first declined.
TEST_F(AccountsTest, RoleAndUserMadeInTheDialogsReachTheServerAndTheUserLogsIn) {
    LogInAdmin();
    Open(kNodeRoles, "RolesTree");
    ASSERT_TRUE(Trigger(window->actionNewRole));
    auto* roleDialog = Dialog<TfrmEditUserRole>();
    ASSERT_NE(roleDialog, nullptr);
    EXPECT_FALSE(roleDialog->OkButton()->isEnabled());  // no name yet
    // The query below looks for 'Editors', so the spaces around the typed name must be trimmed on
    // save.
    Type(roleDialog->nameBox, "  Editors ");
    roleDialog->chkWrite->setChecked(true);
    roleDialog->chkShows->setChecked(true);
    Screenshot(roleDialog, "dialog-role");
    ASSERT_TRUE(Confirm(roleDialog));
    const std::string roleId = Scalar("SELECT id FROM roles WHERE name='Editors'");
    ASSERT_FALSE(roleId.empty());
    // Three booleans cast to text and joined give one string to compare: write and shows on, admin
    // off.
    EXPECT_EQ(
        Scalar("SELECT write::text || shows::text || admin::text FROM roles WHERE id=$1", {roleId}),
        "truetruefalse");
    // The new role's row in the window's list shows that the list was refreshed from the server
    // after the save.
    EXPECT_NE(FindRow(window->rolesTree, std::stoll(roleId)), nullptr);
    Screenshot(window.get(), "page-roles");

    Open(kNodeUsers, "UsersTree");
    ASSERT_TRUE(Trigger(window->actionNewUser));
    auto* userDialog = Dialog<TfrmEditUser>();
    ASSERT_NE(userDialog, nullptr);
    Type(userDialog->loginBox, "zoe");
    Type(userDialog->nameBox, "Zoe Miller");
    EXPECT_FALSE(userDialog->OkButton()->isEnabled());  // a new user needs a password
    Type(userDialog->passwordBox, "pa55word");
    Type(userDialog->verificationBox, "pa55word");
    Screenshot(userDialog, "dialog-user");
    // Tab 1 holds the role picker; only Editors is selected before assigning, so exactly one role
    // moves to the right-hand list.
    userDialog->tabs->setCurrentIndex(1);
    for (int i = 0; i < userDialog->picker->left->count(); ++i) {
        QListWidgetItem* item = userDialog->picker->left->item(i);
        item->setSelected(item->text() == "Editors");
    }
    QTest::mouseClick(userDialog->picker->assignButton, Qt::LeftButton);
    ASSERT_EQ(userDialog->picker->right->count(), 1);
    Screenshot(userDialog, "dialog-user-roles");
    ASSERT_TRUE(Confirm(userDialog));

    // An independent client sees the user with the role, and the user can log in.
    TProtocolClient& admin = Admin();
    // Admin() is a protocol client separate from the window, so what it reads comes from the
    // server and not from the window's cache.
    auto users = admin.Request(NewPacket("getusers"), "userlist");
    ASSERT_NE(users, nullptr);
    const TXMLElement* zoe = nullptr;
    for (const TXMLElement* user : Elements(*users, "user")) {
        if (ValueOf(user, "login") == "zoe") zoe = user;
    }
    ASSERT_NE(zoe, nullptr);
    EXPECT_EQ(ValueOf(zoe->FindChild("roles"), "id"), roleId);
    // The digest is computed the same way the manager does it, so a successful login shows the
    // password was stored as that digest.
    const std::string digest = ToStd(ManagerPasswordDigest("pa55word"));
    EXPECT_EQ(ChildOf(*NewClient().Login("zoe", digest), "success"), "1");

    // Editing without a password keeps the stored one.
    ASSERT_TRUE(SelectRow(window->usersTree, std::stoll(ValueOf(zoe, "id"))));
    ASSERT_TRUE(Trigger(window->actionEditUser));
    auto* edit = Dialog<TfrmEditUser>();
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->passwordBox->text().isEmpty());
    Type(edit->phoneBox, "555-0101");
    ASSERT_TRUE(Confirm(edit));
    EXPECT_EQ(Scalar("SELECT phone FROM users WHERE login='zoe'"), "555-0101");
    // The second login with the same digest proves the stored password survived an edit with an
    // empty password box.
    EXPECT_EQ(ChildOf(*NewClient().Login("zoe", digest), "success"), "1");
    Screenshot(window.get(), "page-users");

    // A mismatched verification keeps the dialog open on the User tab.
    ASSERT_TRUE(SelectRow(window->usersTree, std::stoll(ValueOf(zoe, "id"))));
    ASSERT_TRUE(Trigger(window->actionEditUser));
    auto* mismatch = Dialog<TfrmEditUser>();
    ASSERT_NE(mismatch, nullptr);
    Type(mismatch->verificationBox, "typo");
    // Switching to tab 1 before pressing OK lets the check below show that the dialog returns to
    // the User tab, where the mismatch is.
    mismatch->tabs->setCurrentIndex(1);
    QTest::mouseClick(mismatch->OkButton(), Qt::LeftButton);
    EXPECT_TRUE(warnings.contains("The given password does not match the verification."));
    EXPECT_TRUE(mismatch->isVisible());
    EXPECT_EQ(mismatch->tabs->currentIndex(), 0);
    mismatch->reject();

    // Deleting asks first, naming the user.
    ASSERT_TRUE(SelectRow(window->usersTree, std::stoll(ValueOf(zoe, "id"))));
    // The fixture's question hook returns answer, so false declines the confirmation; the deleted
    // flag must still be false afterwards.
    answer = false;
    ASSERT_TRUE(Trigger(window->actionDeleteUser));
    EXPECT_TRUE(questions.last().contains("\"zoe\""));
    EXPECT_EQ(Scalar("SELECT deleted::text FROM users WHERE login='zoe'"), "false");
    answer = true;
    ASSERT_TRUE(Trigger(window->actionDeleteUser));
    // Deletion sets the deleted flag rather than removing the row, and the reply arrives
    // asynchronously, hence the polling.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Scalar("SELECT deleted::text FROM users WHERE login='zoe'") == "true"; },
        kWaitMs));
}

// Logs in as a user without the right to list users and sends the request by hand, bypassing the
// disabled commands.
TEST_F(AccountsTest, RefusedRequestCarriesTheServersReason) {
    // The window offers an account only what it may do; a stale or hand-made request is still
    // refused by the server, and its reason (the reply's `message`) is what the user reads.
    AddUser("limited", {AddRole(kRightShowCreation)});
    LogIn("limited", ToQString(kUserDigest));
    TReply seen;
    bool done = false;
    // Send takes the expected reply type and a callback that runs from the event loop, so the test
    // waits on done rather than on the call.
    window->Bridge().Send(NewPacket("getusers"), {"userlist"}, [&](const TReply& reply) {
        seen = reply;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    EXPECT_EQ(seen.status, TReplyStatus::kRefused);
    EXPECT_FALSE(seen.message.isEmpty());
    // The message must be the server's own reason, not the generic kUnknownError the manager falls
    // back to.
    EXPECT_NE(seen.message.toStdString(), kUnknownError);
    // The connection stays in step: the next request is answered normally.
    done = false;
    window->Bridge().Send(NewPacket("getroles"), {"roles"}, [&](const TReply& reply) {
        seen = reply;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    EXPECT_TRUE(seen.ok()) << seen.message.toStdString();
}

// SIGSTOP freezes the server process while its socket stays open, so the save gets neither a reply
// nor a closed connection. The lowered reply timeout lets the "did not answer" warning come within
// the wait limit.
TEST_F(AccountsTest, StalledServerDuringSaveLeavesTheWindowResponsiveAndTheRecordUnchanged) {
    LogInAdmin();
    window->Bridge().Connection().SetReplyTimeout(1500);
    Open(kNodeUsers, "UsersTree");
    ASSERT_TRUE(SelectRow(window->usersTree, 1));
    ASSERT_TRUE(Trigger(window->actionEditUser));
    auto* dialog = Dialog<TfrmEditUser>();
    ASSERT_NE(dialog, nullptr);
    Type(dialog->emailBox, "stalled@example.org");
    ASSERT_EQ(::kill(m_server->Pid(), SIGSTOP), 0);
    QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
    // While the server does not answer, the window's events still run.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QTest::qWait(500);
    // 500 ms at a 50 ms interval allows up to 10 ticks; at least 5 shows the event loop was not
    // blocked by the pending save.
    EXPECT_GE(ticks, 5);
    EXPECT_TRUE(dialog->Saving());
    EXPECT_FALSE(window->actionEditUser->isEnabled());  // busy: no racing command
    // The result is kept in a variable and asserted only after SIGCONT, so the server is resumed
    // even when the warning never comes.
    const bool warned = WaitWarning("did not answer");
    // Scalar reads the database directly, so this holds while the server is still stopped.
    EXPECT_NE(Scalar("SELECT email FROM users WHERE id=1"), "stalled@example.org");
    ::kill(m_server->Pid(), SIGCONT);
    ASSERT_TRUE(warned) << warnings.join("; ").toStdString();
    EXPECT_TRUE(dialog->isVisible());
    // The typed value stays in the still-open dialog so that the save can be tried again.
    EXPECT_EQ(dialog->emailBox->text(), "stalled@example.org");
    // The reset connection cleared the lists; nothing of the failed edit was taken over.
    for (const TUser& user : window->Users()) EXPECT_NE(user.email, "stalled@example.org");
    dialog->reject();
}

// Kills the server while a dialog is open, then restarts it and reconnects; the typed name must
// survive, and the page and selected row must come back.
TEST_F(AccountsTest, KilledServerKeepsTypedValuesAndReconnectReturnsToThePage) {
    AddUser("kept", {});
    LogInAdmin();
    Open(kNodeUsers, "UsersTree");
    const std::int64_t kept = std::stoll(Scalar("SELECT id FROM users WHERE login='kept'"));
    ASSERT_TRUE(SelectRow(window->usersTree, kept));
    ASSERT_TRUE(Trigger(window->actionNewRole));
    auto* dialog = Dialog<TfrmEditUserRole>();
    ASSERT_NE(dialog, nullptr);
    Type(dialog->nameBox, "Typed before the crash");
    // SIGKILL ends the server at once, without any reply; the window warns that the connection was
    // lost and clears its navigator.
    m_server->StopWithSignal(SIGKILL);
    ASSERT_TRUE(WaitWarning("was lost"));
    EXPECT_EQ(window->mainTree->topLevelItemCount(), 0);
    // Confirm succeeds because saving ends, but the dialog stays open with its text, since there
    // is no connection to save through.
    ASSERT_TRUE(Confirm(dialog));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->nameBox->text(), "Typed before the crash");
    EXPECT_TRUE(WaitWarning("Not connected"));
    dialog->reject();

    ASSERT_TRUE(m_server->Restart());
    ASSERT_TRUE(window->actionReconnect->isEnabled());
    // filled is cleared so that WaitFilled waits for a fill after the reconnect, not for one from
    // before the crash.
    filled.clear();
    ASSERT_TRUE(Trigger(window->actionReconnect));
    ASSERT_TRUE(WaitFilled("UsersTree"));
    EXPECT_EQ(window->CurrentPageKind(), kNodeUsers);
    // The selection returns to the same user id as before the crash.
    EXPECT_EQ(SelectedId(window->usersTree), kept);
}

// The change comes from the separate admin client, so the window learns of it only through the
// server; the wait polls the window's user list for the new login.
TEST_F(AccountsTest, AnotherClientsChangeRefreshesTheUsersPage) {
    LogInAdmin();
    Open(kNodeUsers, "UsersTree");
    auto request = NewPacket("updateuser");
    request->Document().AddInt64("id", 0);
    request->Document().AddValue("name", "Other Admin's User");
    request->Document().AddValue("login", "from-elsewhere");
    request->Document().AddValue("password", kUserDigest);
    ASSERT_NE(Admin().Request(std::move(request), "success"), nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const TUser& user : window->Users()) {
                if (user.login == "from-elsewhere") return true;
            }
            return false;
        },
        kWaitMs));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
