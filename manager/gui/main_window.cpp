/*
 * Builds and runs the manager's main window: the menu, the status bar with its one-second clock,
 * the navigator, the stacked pages, and the server, roles and users pages. Bridge signals drive
 * the state. A login builds the navigator, a disconnect clears every list and may remember the
 * page for a reconnect, and change notices request the shown page's lists again. Requests go
 * through Send, which reports failures and re-evaluates the commands. SendList drops replies that
 * a newer request of the same slot has overtaken. Dialog saves go to the server first, and only an
 * accepted reply updates the kept records and rebuilds their list.
 */
#include "manager/gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/utils.h"
#include "manager/gui/account_dialogs.h"
#include "manager/gui/list_helpers.h"
#include "manager/gui/look.h"
#include "manager/gui/notices.h"

namespace lm {

namespace {

// Indexed by TNodeKind, so entry 1 is kNodeServer and entry 11 is kNodeSyncStatus. Index 0 and the
// category, style and alias kinds (8 to 10) have no navigator page and hold empty text;
// BuildNavigator reads only the kinds it adds.
const char* const kPageNames[] = {"",
                                  "Server",
                                  "User Roles/Groups",
                                  "Users",
                                  "Shows",
                                  "Sync Servers",
                                  "Sync Groups",
                                  "Categories",
                                  "",
                                  "",
                                  "",
                                  "Sync Status"};
// LookIcon indices by the same TNodeKind index: roles use 1, users 2, shows 3, sync servers 6 and
// categories 10, while sync groups and sync status both use 11. Kinds that are not pages read 0.
const int kPageImages[] = {0, 0, 1, 2, 3, 6, 11, 10, 0, 0, 0, 11};

// Replaces the record of the same id, or appends it.
template <typename TRecord>
void Upsert(std::vector<TRecord>& records, const TRecord& record) {
    // Only the first record with the id is replaced, so a vector without duplicate ids stays
    // without them. A new id is appended, which leaves the order of the older records unchanged.
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const TRecord& r) { return r.id == record.id; });
    if (it != records.end()) {
        *it = record;
    } else {
        records.push_back(record);
    }
}

// The object name lets the action be found by name, and the parent owns the action and deletes it
// with itself.
QAction* NewAction(QObject* parent, const QString& text, const QString& name) {
    auto* action = new QAction(text, parent);
    action->setObjectName(name);
    return action;
}

}  // namespace

// The build order matters. BuildPages creates m_splitter before RestorePlacement restores its
// state, and every page with its actions must exist before the first UpdateCommands, which touches
// the actions and lists of all pages. The config is loaded first so the connect dialog can offer
// its hosts and saved login.
TfrmMain::TfrmMain(bool openConnectDialog, QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmMain");
    setWindowTitle("Lumora Project Server Manager v" + ToQString(VersionText()));
    setWindowIcon(QIcon(":/lmPSManager.svg"));
    m_config.Load();
    // The bridge is parented to the window, but the destructor deletes it explicitly before the
    // window's children go.
    m_bridge = new TConnectionBridge(this);

    BuildMenu();
    BuildPages();
    BuildStatusBar();
    RestorePlacement();

    connect(m_bridge, &TConnectionBridge::Status, this, &TfrmMain::SetStatus);
    connect(m_bridge, &TConnectionBridge::ServerInfoArrived, this, &TfrmMain::FillServerPage);
    connect(m_bridge, &TConnectionBridge::LoggedInWith, this, &TfrmMain::OnLoggedIn);
    // A refused login zeroes the rights, so Can grants nothing and no right-based command comes
    // on.
    connect(m_bridge, &TConnectionBridge::LoginRefused, this, [this](const QString& message) {
        m_rights = 0;
        Warn(this, message);
        UpdateCommands();
    });
    // A failed connect reopens the connect dialog so the host or credentials can be corrected.
    connect(m_bridge, &TConnectionBridge::ConnectFailed, this, [this](const QString& text) {
        Warn(this, text);
        ShowConnectDialog();
    });
    connect(m_bridge, &TConnectionBridge::Disconnected, this, &TfrmMain::OnDisconnected);
    connect(m_bridge, &TConnectionBridge::Changed, this, &TfrmMain::OnChanged);
    // The glyph shows image 11 only while the bridge is busy. Commands are re-evaluated because
    // the idle test in UpdateCommands depends on this state.
    connect(m_bridge, &TConnectionBridge::BusyChanged, this, [this](bool busy) {
        pnlGlyph->setPixmap(busy ? LookIcon(11).pixmap(16, 16) : QPixmap());
        pnlGlyph->setToolTip(busy ? "Waiting for the server..." : QString());
        UpdateCommands();
    });
    UpdateCommands();
    // A zero-delay timer defers the dialog until the event loop runs, which is after construction
    // has finished.
    if (openConnectDialog) QTimer::singleShot(0, this, &TfrmMain::ShowConnectDialog);
}

TfrmMain::~TfrmMain() {
    // The connection's threads end (joined) before anything they might reach goes.
    delete m_bridge;
    m_bridge = nullptr;
    if (!m_config.Save()) {
        // Nothing to show at this point; the error went to standard error.
        qWarning("%s", qPrintable(m_config.ErrorText()));
    }
}

// ---- Frame ----

void TfrmMain::BuildMenu() {
    QMenu* server = menuBar()->addMenu("&Server");
    actionConnect = NewAction(this, "&Connect...", "actionConnect");
    actionDisconnect = NewAction(this, "&Disconnect", "actionDisconnect");
    actionReconnect = NewAction(this, "&Reconnect", "actionReconnect");
    actionReconnect->setShortcut(QKeySequence("Ctrl+R"));
    actionRefresh = NewAction(this, "Re&fresh", "actionRefresh");
    actionRefresh->setShortcut(QKeySequence(Qt::Key_F5));
    actionExit = NewAction(this, "E&xit", "actionExit");
    server->addAction(actionConnect);
    server->addAction(actionDisconnect);
    server->addAction(actionReconnect);
    server->addAction(actionRefresh);
    server->addSeparator();
    server->addAction(actionExit);
    connect(actionConnect, &QAction::triggered, this, &TfrmMain::ShowConnectDialog);
    // A deliberate disconnect clears m_resumeKind, so the next login does not return to the page
    // shown before.
    connect(actionDisconnect, &QAction::triggered, this, [this] {
        m_resumeKind = 0;
        m_bridge->Close();
    });
    // Reconnect reuses the host, user and digest of the last ConnectTo whose host text parsed.
    // UpdateCommands enables it only while logged out with a known host.
    connect(actionReconnect, &QAction::triggered, this,
            [this] { ConnectTo(m_lastHost, m_lastUser, m_lastDigest); });
    connect(actionRefresh, &QAction::triggered, this, &TfrmMain::RefreshPage);
    connect(actionExit, &QAction::triggered, this, [this] {
        SavePlacement();
        close();
    });
}

void TfrmMain::BuildStatusBar() {
    pnlStatus = new QLabel;
    pnlStatus->setObjectName("pnlStatus");
    pnlGlyph = new QLabel;
    pnlGlyph->setObjectName("pnlGlyph");
    pnlGlyph->setFixedWidth(24);
    // The clock's fixed width is the locale's short text for a fixed sample moment plus 16 pixels
    // of padding, never below 117, so the label keeps one width as the time changes.
    pnlClock = new QLabel;
    pnlClock->setObjectName("pnlClock");
    // 117 pixels, or what the locale's date and time need in this font.
    pnlClock->setFixedWidth(std::max(
        117, pnlClock->fontMetrics().horizontalAdvance(QLocale::system().toString(
                 QDateTime(QDate(2026, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat)) +
                 16));
    pnlClock->setAlignment(Qt::AlignCenter);
    statusBar()->addWidget(pnlStatus, 1);
    statusBar()->addPermanentWidget(pnlGlyph);
    statusBar()->addPermanentWidget(pnlClock);
    statusBar()->setContentsMargins(0, 0, 20, 0);
    // The timer is a child of the window. tick runs once right away so the clock shows a time
    // before the first timeout a second later.
    auto* clock = new QTimer(this);
    const auto tick = [this] {
        pnlClock->setText(
            QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
    };
    connect(clock, &QTimer::timeout, this, tick);
    tick();
    clock->start(1000);
}

void TfrmMain::BuildPages() {
    m_splitter = new QSplitter(Qt::Horizontal);
    m_splitter->setObjectName("splitter");
    m_splitter->setHandleWidth(3);
    mainTree = new QTreeWidget;
    mainTree->setObjectName("MainTree");
    mainTree->setHeaderLabels({"Object Browser"});
    pnlMain = new QStackedWidget;
    pnlMain->setObjectName("pnlMain");
    m_splitter->addWidget(mainTree);
    m_splitter->addWidget(pnlMain);
    m_splitter->setStretchFactor(1, 1);
    // The navigator starts at 210 pixels wide and only the page column takes extra width.
    // RestorePlacement may replace both sizes.
    m_splitter->setSizes({210, 958});
    setCentralWidget(m_splitter);
    // Every change of the navigator's current item opens that entry's page. ClearViews blocks this
    // signal while it empties the tree.
    connect(mainTree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { NavigatorFocused(item); });
    // An empty page while nothing is open.
    pnlMain->addWidget(new QWidget);
    // The pages follow the empty index-0 page that ClearViews shows. NavigatorFocused selects
    // pages by widget, so their order here does not affect navigation.
    BuildServerPage();
    BuildRolesPage();
    BuildUsersPage();
    BuildShowsPage();
    BuildSyncServersPage();
    BuildSyncGroupsPage();
    BuildSyncStatusPage();
    // This is a default size; RestorePlacement, which runs next, replaces it with the saved
    // geometry when there is one.
    resize(1168, 731);
}

void TfrmMain::SavePlacement() {
    // Geometry and splitter state are stored under the GUI group, and RestorePlacement reads the
    // same keys.
    QSettings settings("Norvik Labs", "lmPSManager");
    settings.beginGroup("GUI");
    settings.setValue("geometry", saveGeometry());
    settings.setValue("splitter", m_splitter->saveState());
    settings.endGroup();
}

void TfrmMain::RestorePlacement() {
    QSettings settings("Norvik Labs", "lmPSManager");
    settings.beginGroup("GUI");
    // restoreGeometry fails on an empty value, as on the first start. The window then takes the
    // default size, centred on the primary screen's available area.
    if (!restoreGeometry(settings.value("geometry").toByteArray())) {
        resize(1168, 731);
        if (QScreen* screen = QApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    // An empty or unusable state leaves the sizes set in BuildPages.
    m_splitter->restoreState(settings.value("splitter").toByteArray());
    settings.endGroup();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    SavePlacement();
    QMainWindow::closeEvent(event);
}

void TfrmMain::SetStatus(const QString& text) {
    pnlStatus->setText(text);
}

bool TfrmMain::Can(std::uint32_t right) const {
    // After a disconnect this is false for every right because m_loggedIn is cleared. After a
    // refused login it is false for every right because m_rights is zero.
    return m_loggedIn && HasRight(m_rights, right);
}

void TfrmMain::UpdateCommands() {
    // idle is false while the bridge is busy, which disables the role and user change commands so
    // an edit never overlaps a pending request.
    const bool idle = !m_bridge->Busy();
    const bool admin = Can(kRightAdmin);
    // Disconnect is also on while the connection's Pending count is above zero, even before any
    // login.
    actionDisconnect->setEnabled(m_loggedIn || m_bridge->Connection().Pending() > 0);
    actionReconnect->setEnabled(!m_loggedIn && !m_lastHost.isEmpty());
    actionRefresh->setEnabled(m_loggedIn);

    // A SelectedId of 0 means no selection. Roles 0 and 1 are never edited or deleted, and user 1
    // may be edited but never deleted, matching the checks in EditRole, DeleteRole and DeleteUser.
    const std::int64_t role = SelectedId(rolesTree);
    actionNewRole->setEnabled(admin && idle);
    actionEditRole->setEnabled(admin && idle && role != 0 && role != 1);
    actionDeleteRole->setEnabled(admin && idle && role != 0 && role != 1);
    const std::int64_t user = SelectedId(usersTree);
    actionNewUser->setEnabled(admin && idle);
    actionEditUser->setEnabled(admin && idle && user != 0);
    actionDeleteUser->setEnabled(admin && idle && user != 0 && user != 1);
    UpdateShowCommands();
    UpdateGroupCommands();
}

// ---- Connection ----

void TfrmMain::ShowConnectDialog() {
    // Only one login dialog may be open at a time. activeDialog tracks the dialog opened last, and
    // its object name identifies the login dialog.
    if (activeDialog && activeDialog->objectName() == "frmLogin") return;
    auto* dialog = new TfrmLogin(this, m_config.hosts, m_config.userName, m_config.passwordDigest,
                                 m_config.savePassword);
    // No save handler is given; the accepted connection below does the work instead.
    OpenDialog(dialog, {});
    // accepted is emitted while the dialog still exists, so reading from it here is valid. The
    // host and login are stored and saved before connecting; a failed save warns but the
    // connection still starts.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        m_config.AddHost(dialog->Host());
        m_config.userName = dialog->UserName();
        m_config.passwordDigest = dialog->Digest();
        m_config.savePassword = dialog->SavePassword();
        if (!m_config.Save()) Warn(this, m_config.ErrorText());
        ConnectTo(dialog->Host(), dialog->UserName(), dialog->Digest());
    });
}

void TfrmMain::ConnectTo(const QString& hostText, const QString& userName, const QString& digest) {
    // ParseHostPort gives nothing for text that is not a host or host:port with a port from 1 to
    // 65535. In that case nothing is stored and no connection starts, so Reconnect keeps the last
    // good target.
    const auto target = ParseHostPort(hostText);
    if (!target) {
        Warn(this, "\"" + hostText + "\" is not a host, or host:port with a port from 1 to 65535.");
        return;
    }
    m_lastHost = hostText.trimmed();
    m_lastUser = userName;
    m_lastDigest = digest;
    // Rights and login state are reset before Open, so the commands show a logged-out state until
    // LoggedInWith arrives.
    m_rights = 0;
    m_loggedIn = false;
    m_bridge->Open(target->host, target->port, userName, digest);
    UpdateCommands();
}

// BuildNavigator decides its pages from the rights, so they are stored before it runs.
void TfrmMain::OnLoggedIn(std::uint32_t rights) {
    m_rights = rights;
    m_loggedIn = true;
    SetStatus("Logged in to " + m_lastHost + " as " + m_lastUser);
    BuildNavigator();
    UpdateCommands();
}

void TfrmMain::OnDisconnected(bool lost) {
    // Only the unexpected loss of a logged-in session remembers the current page, and
    // BuildNavigator reopens that page after the next login.
    if (m_loggedIn && lost) m_resumeKind = m_pageKind;
    // ClearViews stores the selected ids before it empties the lists, so the lists can select them
    // again after a reconnect.
    ClearViews();
    m_loggedIn = false;
    m_rights = 0;
    UpdateCommands();
    if (lost) {
        SetStatus("The connection to " + m_lastHost +
                  " was lost. Server > Reconnect (Ctrl+R) returns to this page.");
        Warn(this, "The connection to " + m_lastHost + " was lost.");
    }
}

void TfrmMain::OnChanged(const QString& kind, const QString&) {
    // Another administrator (or this one) changed something: refresh the page it concerns.
    if (!m_loggedIn) return;
    // Only the page now shown is refreshed. The users and shows pages reload the roles first so
    // m_roles is current before their lists load, which is why a role change refreshes the roles,
    // users and shows pages alike.
    if ((kind == "user" || kind == "userrole") && m_pageKind == kNodeUsers) {
        RequestRoles([this] { RequestUsers(); });
    } else if (kind == "userrole" && m_pageKind == kNodeRoles) {
        RequestRoles();
    } else if ((kind == "show" || kind == "userrole") && m_pageKind == kNodeShows) {
        RequestRoles([this] { LoadShows(); });
    } else if ((kind == "style" || kind == "category") && m_pageKind == kNodeShows) {
        LoadShows();
    } else if (kind == "revision" && m_pageKind == kNodeShows) {
        if (QTreeWidgetItem* node = catTree->currentItem()) {
            CatTreeFocused(node);
        } else if (CurrentShow() != nullptr) {
            RequestRevisions(0, 0);
        }
    }
}

void TfrmMain::BuildNavigator() {
    ClearViews();
    // The server node is the root and is always added. For example, an account with kRightAdmin
    // gets Roles, Users, Shows, Sync Servers, Sync Groups and Sync Status under it, while any
    // other account gets only Shows.
    auto* root = new QTreeWidgetItem(mainTree, {kPageNames[kNodeServer]});
    root->setData(0, kKindRole, kNodeServer);
    root->setIcon(0, LookIcon(kPageImages[kNodeServer]));
    std::vector<int> kinds;
    if (Can(kRightAdmin)) kinds = {kNodeRoles, kNodeUsers};
    kinds.push_back(kNodeShows);
    if (Can(kRightAdmin)) {
        kinds.push_back(kNodeSyncServers);
        kinds.push_back(kNodeSyncGroups);
        kinds.push_back(kNodeSyncStatus);
    }
    for (int kind : kinds) {
        auto* node = new QTreeWidgetItem(root, {kPageNames[kind]});
        node->setData(0, kKindRole, kind);
        node->setIcon(0, LookIcon(kPageImages[kind]));
    }
    mainTree->expandAll();
    // The resume kind is used once. If this navigator lacks that page, for example after the
    // account lost kRightAdmin, OpenPage returns false and the root is focused, which opens the
    // server page through currentItemChanged.
    const int resume = m_resumeKind;
    m_resumeKind = 0;
    if (resume == 0 || !OpenPage(resume)) mainTree->setCurrentItem(root);
}

void TfrmMain::ClearViews() {
    // Selections are remembered by id so that a reconnect returns to them.
    for (QTreeWidget* list : {rolesTree, usersTree, showsTree, serverTree, syncGroupsTree}) {
        if (const std::int64_t id = SelectedId(list)) m_keepSelection[list->objectName()] = id;
    }
    // The open show is remembered the same way, and a show id of 0 never overwrites an earlier
    // one.
    if (m_currentShowId != 0) m_rememberedShowId = m_currentShowId;
    pnlMain->setCurrentIndex(0);
    m_pageKind = 0;
    // Signals are blocked so that clearing the navigator fires no currentItemChanged and does not
    // re-enter NavigatorFocused.
    mainTree->blockSignals(true);
    mainTree->clear();
    mainTree->blockSignals(false);
    // Each list is cleared with its signals blocked, so no selection handler runs during the
    // clear.
    for (QTreeWidget* list :
         {rolesTree, usersTree, showsTree, catTree, accessTree, projectsTree, serverTree,
          syncGroupsTree, syncedShowsTree, syncSvrTree, syncStatusTree}) {
        list->blockSignals(true);
        list->clear();
        list->blockSignals(false);
    }
    m_roles.clear();
    m_users.clear();
    m_shows.clear();
    m_revisions.clear();
    m_syncServers.clear();
    m_syncGroups.clear();
    m_groupShows.clear();
    m_groupServers.clear();
    m_currentShowId = 0;
    m_currentGroupId = 0;
    // With m_latest empty, a reply still in flight finds its slot at 0, which never equals its
    // number (at least 1), and is dropped. m_requestNumber is not reset, so request numbers never
    // repeat.
    m_latest.clear();
}

QStringList TfrmMain::NavigatorTexts() const {
    QStringList texts;
    // The iterator walks the whole navigator depth-first, root first, collecting the text of each
    // entry.
    for (QTreeWidgetItemIterator it(mainTree); *it; ++it) texts << (*it)->text(0);
    return texts;
}

bool TfrmMain::OpenPage(int kind) {
    for (QTreeWidgetItemIterator it(mainTree); *it; ++it) {
        if ((*it)->data(0, kKindRole).toInt() == kind) {
            // setCurrentItem on the item that is already current emits no currentItemChanged, so
            // the page is opened directly. This also lets OpenPage refresh a page that is already
            // shown.
            if (mainTree->currentItem() == *it) {
                NavigatorFocused(*it);
            } else {
                mainTree->setCurrentItem(*it);
            }
            return true;
        }
    }
    return false;
}

void TfrmMain::NavigatorFocused(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    // m_pageKind is set before any request, so OnChanged and the later replies see the page now
    // shown. An unknown kind changes no page but still updates the commands.
    m_pageKind = item->data(0, kKindRole).toInt();
    switch (m_pageKind) {
        case kNodeServer:
            pnlMain->setCurrentWidget(tsServer);
            FillServerPage();
            break;
        case kNodeRoles:
            pnlMain->setCurrentWidget(tsUserRoles);
            RequestRoles();
            break;
        case kNodeUsers:
            pnlMain->setCurrentWidget(tsUsers);
            // Users and shows wait for the roles reply, so m_roles is current before those lists
            // load.
            RequestRoles([this] { RequestUsers(); });
            break;
        case kNodeShows:
            pnlMain->setCurrentWidget(tsShows);
            RequestRoles([this] { LoadShows(); });
            break;
        case kNodeSyncServers:
            pnlMain->setCurrentWidget(tsSyncServers);
            RequestSyncServers();
            break;
        case kNodeSyncGroups:
            pnlMain->setCurrentWidget(tsSyncGroups);
            // The group selection and its two detail lists are reset before the groups arrive, so
            // no details of an earlier group remain.
            m_currentGroupId = 0;
            syncedShowsTree->clear();
            syncSvrTree->clear();
            UpdateGroupCommands();
            RequestSyncGroups();
            break;
        case kNodeSyncStatus:
            pnlMain->setCurrentWidget(tsSyncStatus);
            RequestSyncStatus();
            break;
        default:
            break;
    }
    UpdateCommands();
}

void TfrmMain::RefreshPage() {
    // Refresh replays the focus of the current navigator entry, which requests its lists again.
    if (!m_loggedIn) return;
    if (QTreeWidgetItem* item = mainTree->currentItem()) NavigatorFocused(item);
}

// ---- Requests ----

void TfrmMain::Send(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
                    std::function<void(const TReply&)> onReply) {
    // For every reply, a failure goes to the status bar unless the cause is a missing connection.
    // The caller's handler then runs, and the commands are re-evaluated because the busy state may
    // have ended.
    m_bridge->Send(std::move(request), std::move(replyTypes),
                   [this, onReply = std::move(onReply)](const TReply& reply) {
                       if (!reply.ok() && reply.status != TReplyStatus::kNotConnected) {
                           SetStatus(reply.message);
                       }
                       if (onReply) onReply(reply);
                       UpdateCommands();
                   });
}

void TfrmMain::SendChange(std::unique_ptr<TXMLPacket> request,
                          std::function<void(std::int64_t result)> onSuccess) {
    // A failure also warns in a box, on top of the status text set by Send. onSuccess receives the
    // reply's result and runs only on success.
    Send(std::move(request), {"success"}, [this, onSuccess](const TReply& reply) {
        if (!reply.ok()) {
            Warn(this, reply.message);
            return;
        }
        if (onSuccess) onSuccess(reply.result);
    });
}

bool TfrmMain::Accepted(const TReply& reply, bool isNew, const QString& what) {
    if (!reply.ok()) {
        Warn(this, reply.message);
        return false;
    }
    // A create must return a positive result, which becomes the new id. For example, a result of 0
    // for a new role warns that the server did not create it.
    if (isNew && reply.result <= 0) {
        Warn(this, "The server did not create " + what + ".");
        return false;
    }
    return true;
}

void TfrmMain::SendList(const QString& slot, std::unique_ptr<TXMLPacket> request,
                        const std::string& replyType,
                        std::function<void(const TXMLPacket&)> apply) {
    // For example, roles are requested as number 5 and again as number 6 before the first reply.
    // When reply 5 arrives, the roles slot holds 6, so reply 5 is dropped and only reply 6 fills
    // the list.
    const std::uint64_t number = ++m_requestNumber;
    m_latest[slot] = number;
    Send(std::move(request), {replyType},
         [this, slot, number, apply, replyType](const TReply& reply) {
             if (m_latest[slot] != number) return;  // a later request of this list is under way
             if (!reply.ok()) {
                 if (reply.status != TReplyStatus::kNotConnected) Warn(this, reply.message);
                 return;
             }
             // A reply of another type, or one without a packet, is ignored without a warning.
             if (reply.packet && reply.packet->Type() == replyType) apply(*reply.packet);
         });
}

void TfrmMain::OpenDialog(TEditDialog* dialog, std::function<void()> save) {
    // The dialog frees itself on close, which also sets activeDialog and any QPointer guards on it
    // to null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (save) dialog->SetSaveHandler(std::move(save));
    activeDialog = dialog;
    // open() shows the dialog window-modal and returns at once, so the window keeps handling
    // replies while the dialog is open.
    dialog->open();
}

// ---- Server page ----

void TfrmMain::BuildServerPage() {
    tsServer = new QWidget;
    tsServer->setObjectName("tsServer");
    auto* layout = new QVBoxLayout(tsServer);
    auto* install = new QGroupBox("Software Install");
    auto* installForm = new QFormLayout(install);
    // Each value becomes a mouse-selectable label in its own row of the install group, identified
    // by its accessible name.
    const auto value = [&](const QString& label, const QString& name) {
        auto* text = new QLabel;
        text->setObjectName("value");
        text->setAccessibleName(name);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        installForm->addRow(label, text);
        return text;
    };
    lblVersion = value("Version:", "version");
    lblUniqueId = value("Unique ID:", "guid");
    lblProtocol = value("Protocol Version:", "protocolversion");
    lblSchema = value("Schema Version:", "schemaversion");
    layout->addWidget(install);
    auto* info = new QGroupBox("Server Info");
    auto* infoForm = new QFormLayout(info);
    editServerName = new QLineEdit;
    editServerName->setObjectName("editServerName");
    editServerLocation = new QLineEdit;
    editServerLocation->setObjectName("editServerLocation");
    memoServerDescription = new QPlainTextEdit;
    memoServerDescription->setObjectName("memoServerDescription");
    // What the server reports about itself; nothing typed here would reach the server.
    for (QLineEdit* edit : {editServerName, editServerLocation}) edit->setReadOnly(true);
    // The description box is read-only for the same reason as the two fields above it.
    memoServerDescription->setReadOnly(true);
    infoForm->addRow("Name:", editServerName);
    infoForm->addRow("Location:", editServerLocation);
    infoForm->addRow("Description:", memoServerDescription);
    layout->addWidget(info);
    layout->addStretch();
    pnlMain->addWidget(tsServer);
}

void TfrmMain::FillServerPage() {
    const TServerInfo& info = m_bridge->serverInfo;
    lblVersion->setText(info.version);
    QString guid = info.guid;
    // Surrounding braces are stripped, so {ABC} becomes ABC. An id that lacks either brace is
    // shown as it is.
    if (guid.startsWith('{') && guid.endsWith('}')) guid = guid.mid(1, guid.size() - 2);
    lblUniqueId->setText(guid);
    lblProtocol->setText(QString::number(info.protocolVersion));
    lblSchema->setText(QString::number(info.schemaVersion));
    editServerName->setText(info.name);
    editServerLocation->setText(info.location);
    memoServerDescription->setPlainText(info.description);
}

// ---- Roles page ----

void TfrmMain::BuildRolesPage() {
    tsUserRoles = new QWidget;
    tsUserRoles->setObjectName("tsUserRoles");
    auto* layout = new QVBoxLayout(tsUserRoles);
    layout->setContentsMargins(0, 0, 0, 0);
    // MakeList takes the header texts and column widths as parallel lists, nine of each here.
    rolesTree = MakeList(
        "RolesTree",
        {"#", "Name", "Deploy", "Publish", "Styles", "Shows", "Sync", "Admin", "Description"},
        {40, 140, 60, 60, 60, 60, 60, 60, 250});
    layout->addWidget(rolesTree);
    pnlMain->addWidget(tsUserRoles);
    actionNewRole = NewAction(this, "New...", "actionNewRole");
    actionEditRole = NewAction(this, "Edit...", "actionEditRole");
    actionDeleteRole = NewAction(this, "Delete...", "actionDeleteRole");
    menuRoles = new QMenu(this);
    menuRoles->addAction(actionNewRole);
    menuRoles->addSeparator();
    menuRoles->addAction(actionEditRole);
    menuRoles->addSeparator();
    menuRoles->addAction(actionDeleteRole);
    // The menu opens at the click point, which arrives in viewport coordinates.
    connect(rolesTree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menuRoles->popup(rolesTree->viewport()->mapToGlobal(at)); });
    connect(actionNewRole, &QAction::triggered, this, [this] { EditRole(true); });
    connect(actionEditRole, &QAction::triggered, this, [this] { EditRole(false); });
    connect(actionDeleteRole, &QAction::triggered, this, &TfrmMain::DeleteRole);
    // A double-click goes through the Edit action's enabled state, so it follows the same rules as
    // the menu.
    connect(rolesTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditRole->isEnabled()) EditRole(false);
    });
    connect(rolesTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateCommands);
}

void TfrmMain::RequestRoles(std::function<void()> then) {
    // then runs only after a current, successful roles reply has been applied. A dropped or failed
    // reply never runs it.
    SendList("roles", NewPacket("getroles"), "roles", [this, then](const TXMLPacket& reply) {
        m_roles = ReadRoles(reply);
        FillRoles();
        if (then) then();
    });
}

void TfrmMain::FillRoles() {
    // The current selection comes first. When nothing is selected, as after a reconnect, the id
    // remembered by ClearViews is tried.
    std::int64_t keep = SelectedId(rolesTree);
    if (keep == 0) keep = m_keepSelection["RolesTree"];
    // Signals stay blocked during the rebuild, so filling the rows does not trigger
    // UpdateCommands; it runs once at the end.
    rolesTree->blockSignals(true);
    rolesTree->clear();
    for (const TUserRole& role : m_roles) {
        QTreeWidgetItem* row =
            AddRow(rolesTree, role.id, {role.name, "", "", "", "", "", "", role.description});
        // The order matches header columns 2 to 7: Deploy is read, Publish is write, then Styles,
        // Shows, Sync and Admin. Image 4 marks a granted right and image 5 one not granted.
        const bool marks[] = {role.read,  role.write, role.styles,
                              role.shows, role.sync,  role.admin};
        for (int i = 0; i < 6; ++i) {
            row->setIcon(2 + i, LookIcon(marks[i] ? 4 : 5));
            row->setData(2 + i, Qt::AccessibleTextRole, marks[i] ? "yes" : "no");
        }
    }
    SelectRow(rolesTree, keep);
    rolesTree->blockSignals(false);
    UpdateCommands();
    emit ListFilled("RolesTree");
}

void TfrmMain::EditRole(bool isNew) {
    // An id of 0 stands for a new role. The search keeps the last role with the id, and found
    // points into m_roles only to fill the dialog.
    const std::int64_t id = isNew ? 0 : SelectedId(rolesTree);
    const TUserRole* found = nullptr;
    for (const TUserRole& role : m_roles) {
        if (role.id == id) found = &role;
    }
    // Role 1 is never opened for editing, and an edit needs the role to be in the list.
    if (!isNew && (found == nullptr || id == 1)) return;
    auto* dialog = new TfrmEditUserRole(this, isNew ? nullptr : found);
    // The guard becomes null if the dialog is deleted, so both the save handler and the later
    // reply check it before touching the dialog.
    QPointer<TfrmEditUserRole> guard(dialog);
    OpenDialog(dialog, [this, guard, isNew] {
        if (!guard) return;
        const TUserRole role = guard->Role();
        auto request = NewPacket("updateuserrole");
        TXMLUnicode& d = request->Document();
        d.AddInt64("id", role.id);
        d.AddValue("name", ToStd(role.name));
        d.AddValue("description", ToStd(role.description));
        d.AddValue("read", role.read ? "1" : "0");
        d.AddValue("write", role.write ? "1" : "0");
        d.AddValue("admin", role.admin ? "1" : "0");
        d.AddValue("styles", role.styles ? "1" : "0");
        d.AddValue("shows", role.shows ? "1" : "0");
        d.AddValue("sync", role.sync ? "1" : "0");
        // The kept record changes only after the server accepts. A new role takes its id from the
        // reply's result, the list is rebuilt and the row selected, and the dialog learns the
        // outcome through SaveDone either way.
        Send(std::move(request), {"success"}, [this, guard, role, isNew](const TReply& reply) {
            const bool ok = Accepted(reply, isNew, "the role \"" + role.name + "\"");
            if (ok) {
                TUserRole stored = role;
                if (isNew) stored.id = reply.result;
                Upsert(m_roles, stored);
                FillRoles();
                SelectRow(rolesTree, stored.id);
            }
            if (guard) guard->SaveDone(ok);
        });
    });
}

void TfrmMain::DeleteRole() {
    const std::int64_t id = SelectedId(rolesTree);
    // Roles 0 and 1 are refused, as in UpdateCommands. A role missing from m_roles shows an empty
    // name in the question.
    if (id == 0 || id == 1) return;
    QString name;
    for (const TUserRole& role : m_roles) {
        if (role.id == id) name = role.name;
    }
    if (!Ask(this, "Are you sure you want to delete the user role \"" + name + "\"?")) return;
    // The role leaves m_roles only after the server's success reply.
    SendChange(NewPacket("deleteuserrole", std::to_string(id)), [this, id](std::int64_t) {
        std::erase_if(m_roles, [id](const TUserRole& r) { return r.id == id; });
        FillRoles();
    });
}

// ---- Users page ----

void TfrmMain::BuildUsersPage() {
    tsUsers = new QWidget;
    tsUsers->setObjectName("tsUsers");
    auto* layout = new QVBoxLayout(tsUsers);
    layout->setContentsMargins(0, 0, 0, 0);
    usersTree =
        MakeList("UsersTree", {"#", "Login", "Name", "Department", "Email", "Phone", "Description"},
                 {40, 100, 140, 150, 160, 100, 150});
    layout->addWidget(usersTree);
    pnlMain->addWidget(tsUsers);
    actionNewUser = NewAction(this, "New...", "actionNewUser");
    actionEditUser = NewAction(this, "Edit...", "actionEditUser");
    actionDeleteUser = NewAction(this, "Delete...", "actionDeleteUser");
    menuUsers = new QMenu(this);
    menuUsers->addAction(actionNewUser);
    menuUsers->addSeparator();
    menuUsers->addAction(actionEditUser);
    menuUsers->addSeparator();
    menuUsers->addAction(actionDeleteUser);
    connect(usersTree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menuUsers->popup(usersTree->viewport()->mapToGlobal(at)); });
    connect(actionNewUser, &QAction::triggered, this, [this] { EditUser(true); });
    connect(actionEditUser, &QAction::triggered, this, [this] { EditUser(false); });
    connect(actionDeleteUser, &QAction::triggered, this, &TfrmMain::DeleteUser);
    connect(usersTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditUser->isEnabled()) EditUser(false);
    });
    connect(usersTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateCommands);
}

void TfrmMain::RequestUsers() {
    SendList("users", NewPacket("getusers"), "userlist", [this](const TXMLPacket& reply) {
        m_users = ReadUsers(reply);
        FillUsers();
    });
}

void TfrmMain::FillUsers() {
    std::int64_t keep = SelectedId(usersTree);
    // As with the roles, the current selection comes first, then the id remembered by ClearViews.
    if (keep == 0) keep = m_keepSelection["UsersTree"];
    usersTree->blockSignals(true);
    usersTree->clear();
    for (const TUser& user : m_users) {
        // The texts after the id follow the header order from Login to Description.
        AddRow(usersTree, user.id,
               {user.login, user.name, user.department, user.email, user.phone, user.description});
    }
    SelectRow(usersTree, keep);
    usersTree->blockSignals(false);
    UpdateCommands();
    emit ListFilled("UsersTree");
}

void TfrmMain::EditUser(bool isNew) {
    const std::int64_t id = isNew ? 0 : SelectedId(usersTree);
    const TUser* found = nullptr;
    for (const TUser& user : m_users) {
        if (user.id == id) found = &user;
    }
    // Any user in the list may be edited, including user 1.
    if (!isNew && found == nullptr) return;
    auto* dialog = new TfrmEditUser(this, isNew ? nullptr : found, m_roles);
    QPointer<TfrmEditUser> guard(dialog);
    OpenDialog(dialog, [this, guard, isNew] {
        if (!guard) return;
        const TUser user = guard->User();
        auto request = NewPacket("updateuser");
        TXMLUnicode& d = request->Document();
        d.AddInt64("id", user.id);
        d.AddValue("name", ToStd(user.name));
        d.AddValue("description", ToStd(user.description));
        d.AddValue("department", ToStd(user.department));
        d.AddValue("email", ToStd(user.email));
        d.AddValue("phone", ToStd(user.phone));
        d.AddValue("login", ToStd(user.login));
        d.AddValue("password", ToStd(user.passwordDigest));
        // User 1's roles are never sent. For any other user the roles element holds one id child
        // per assigned role, and SelectParent returns to the document level.
        if (user.id != 1) {
            d.AddElement("roles");
            for (std::int64_t role : user.roleIds) d.AddInt64("id", role);
            d.SelectParent();
        }
        Send(std::move(request), {"success"}, [this, guard, user, isNew](const TReply& reply) {
            const bool ok = Accepted(reply, isNew, "the user \"" + user.login + "\"");
            if (ok) {
                TUser stored = user;
                stored.passwordDigest.clear();  // sent once, never kept
                if (isNew) stored.id = reply.result;
                Upsert(m_users, stored);
                FillUsers();
                SelectRow(usersTree, stored.id);
            }
            if (guard) guard->SaveDone(ok);
        });
    });
}

void TfrmMain::DeleteUser() {
    const std::int64_t id = SelectedId(usersTree);
    // An empty selection and user 1 are refused, as in UpdateCommands.
    if (id == 0 || id == 1) return;
    QString name;
    for (const TUser& user : m_users) {
        if (user.id == id) name = user.login;
    }
    if (!Ask(this, "Are you sure you want to delete the user \"" + name + "\"?")) return;
    // The user is removed from m_users and the list rebuilt only after the server confirms.
    SendChange(NewPacket("deleteuser", std::to_string(id)), [this, id](std::int64_t) {
        std::erase_if(m_users, [id](const TUser& u) { return u.id == id; });
        FillUsers();
    });
}

}  // namespace lm
