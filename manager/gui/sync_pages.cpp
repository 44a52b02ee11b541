// The Sync Servers, Sync Groups and Sync Status pages of TfrmMain.
#include <QAction>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/gui/list_helpers.h"
#include "manager/gui/look.h"
#include "manager/gui/main_window.h"
#include "manager/gui/notices.h"
#include "manager/gui/record_dialogs.h"

namespace lm {

namespace {

// Sets or clears italics on every column of the row by changing each column's own font. The server
// lists use it to mark servers whose enabled flag is false.
void Italic(QTreeWidgetItem* row, bool on) {
    for (int c = 0; c < row->columnCount(); ++c) {
        QFont font = row->font(c);
        font.setItalic(on);
        row->setFont(c, font);
    }
}

// Builds a popup menu parented to the given widget, so the widget owns it. A separator goes
// between each pair of actions, never before the first one. Three actions give action, separator,
// action, separator, action.
QMenu* Menu(QWidget* parent, std::initializer_list<QAction*> actions) {
    auto* menu = new QMenu(parent);
    bool first = true;
    for (QAction* action : actions) {
        if (!first) menu->addSeparator();
        menu->addAction(action);
        first = false;
    }
    return menu;
}

}  // namespace

// Builds the server list page and adds it to the pnlMain stack, then wires the list and the New,
// Edit and Delete actions. Which actions are enabled is decided elsewhere: selection changes go
// through UpdateCommands.
void TfrmMain::BuildSyncServersPage() {
    tsSyncServers = new QWidget;
    tsSyncServers->setObjectName("tsSyncServers");
    auto* layout = new QVBoxLayout(tsSyncServers);
    // Zero margins let the list fill the whole page.
    layout->setContentsMargins(0, 0, 0, 0);
    // The widths pair with the headers in order, so there is one width for each of the six
    // columns.
    serverTree =
        MakeList("ServerTree", {"#", "Server Name", "Host", "Port", "Login", "Description"},
                 {40, 160, 160, 60, 100, 276});
    layout->addWidget(serverTree);
    pnlMain->addWidget(tsSyncServers);
    actionNewSyncServer = new QAction("New...", this);
    actionEditSyncServer = new QAction("Edit...", this);
    actionDeleteSyncServer = new QAction("Delete...", this);
    menuSyncServers =
        Menu(this, {actionNewSyncServer, actionEditSyncServer, actionDeleteSyncServer});
    // The request point is in viewport coordinates, so it is mapped from the viewport, not the
    // tree, to place the menu under the cursor.
    connect(serverTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        menuSyncServers->popup(serverTree->viewport()->mapToGlobal(at));
    });
    connect(serverTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateCommands);
    // A double-click goes through the Edit action's enabled state, so it obeys the same rights,
    // busy and selection rules as the menu.
    connect(serverTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditSyncServer->isEnabled()) EditSyncServer(false);
    });
    // New and Edit share one editor; the flag decides whether a selected server is looked up and
    // how the saved id is chosen.
    connect(actionNewSyncServer, &QAction::triggered, this, [this] { EditSyncServer(true); });
    connect(actionEditSyncServer, &QAction::triggered, this, [this] { EditSyncServer(false); });
    connect(actionDeleteSyncServer, &QAction::triggered, this, &TfrmMain::DeleteSyncServer);
}

// Builds the group page: the group list sits above a horizontal splitter that holds the selected
// group's shows and servers. Selecting a group runs GroupFocused, which refills the two lower
// lists. Selecting in either lower list only refreshes which actions are enabled.
void TfrmMain::BuildSyncGroupsPage() {
    tsSyncGroups = new QWidget;
    tsSyncGroups->setObjectName("tsSyncGroups");
    auto* layout = new QVBoxLayout(tsSyncGroups);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* vertical = new QSplitter(Qt::Vertical);
    vertical->setHandleWidth(3);
    syncGroupsTree =
        MakeList("SyncGroupsTree", {"#", "Sync Group Name", "Description"}, {30, 240, 300});
    vertical->addWidget(syncGroupsTree);
    auto* lower = new QSplitter(Qt::Horizontal);
    lower->setHandleWidth(3);
    syncedShowsTree = MakeList("SyncedShowsTree",
                               {"#", "Synchronized Shows", "Season", "Air Date", "Description"},
                               {30, 150, 60, 80, 141});
    syncSvrTree =
        MakeList("SyncSvrTree", {"#", "Server Name", "Host", "Port", "Login", "Description"},
                 {30, 100, 110, 50, 70, 100});
    lower->addWidget(syncedShowsTree);
    lower->addWidget(syncSvrTree);
    vertical->addWidget(lower);
    // These are the starting heights in pixels of the group list and of the lower pair.
    vertical->setSizes({200, 450});
    layout->addWidget(vertical);
    pnlMain->addWidget(tsSyncGroups);

    actionNewSyncGroup = new QAction("New...", this);
    actionEditSyncGroup = new QAction("Edit...", this);
    actionDeleteSyncGroup = new QAction("Delete...", this);
    actionAddSyncServer = new QAction("Add...", this);
    actionRemoveSyncServer = new QAction("Remove...", this);
    actionRemoveFromSyncGroup = new QAction("Remove from Sync Group...", this);
    // Each list gets its own menu: group editing on the top list, adding and removing servers on
    // the server list, and removing a show on the show list.
    menuSyncGroups = Menu(this, {actionNewSyncGroup, actionEditSyncGroup, actionDeleteSyncGroup});
    menuGroupServers = Menu(this, {actionAddSyncServer, actionRemoveSyncServer});
    menuGroupShows = Menu(this, {actionRemoveFromSyncGroup});
    connect(syncGroupsTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        menuSyncGroups->popup(syncGroupsTree->viewport()->mapToGlobal(at));
    });
    connect(syncSvrTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        menuGroupServers->popup(syncSvrTree->viewport()->mapToGlobal(at));
    });
    // Unlike the other two lists, the show menu appears only over a row. A click on empty space
    // shows nothing, because its single action needs a selected show.
    connect(syncedShowsTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (syncedShowsTree->itemAt(at))
            menuGroupShows->popup(syncedShowsTree->viewport()->mapToGlobal(at));
    });
    // Only the group list triggers a reload; GroupFocused compares the selection with
    // m_currentGroupId, so reselecting the same group sends no requests.
    connect(syncGroupsTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::GroupFocused);
    connect(syncGroupsTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditSyncGroup->isEnabled()) EditSyncGroup(false);
    });
    connect(syncSvrTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateGroupCommands);
    connect(syncedShowsTree, &QTreeWidget::itemSelectionChanged, this,
            &TfrmMain::UpdateGroupCommands);
    connect(actionNewSyncGroup, &QAction::triggered, this, [this] { EditSyncGroup(true); });
    connect(actionEditSyncGroup, &QAction::triggered, this, [this] { EditSyncGroup(false); });
    connect(actionDeleteSyncGroup, &QAction::triggered, this, &TfrmMain::DeleteSyncGroup);
    connect(actionAddSyncServer, &QAction::triggered, this, &TfrmMain::AddServerToGroup);
    connect(actionRemoveSyncServer, &QAction::triggered, this, &TfrmMain::RemoveServerFromGroup);
    connect(actionRemoveFromSyncGroup, &QAction::triggered, this, &TfrmMain::RemoveShowFromGroup);
}

// Builds the status page: the list takes the stretch and the note label below it keeps its natural
// height. A 5-second timer refreshes the list while its conditions hold.
void TfrmMain::BuildSyncStatusPage() {
    tsSyncStatus = new QWidget;
    tsSyncStatus->setObjectName("tsSyncStatus");
    auto* layout = new QVBoxLayout(tsSyncStatus);
    layout->setContentsMargins(0, 0, 0, 0);
    syncStatusTree = MakeList("SyncStatusTree",
                              {"#", "Server", "State", "Queued Shows", "Last Run", "Last Transfer",
                               "Last Result"},
                              {30, 140, 210, 95, 140, 110, 200});
    syncStatusNote = new QLabel;
    syncStatusNote->setObjectName("syncStatusNote");
    syncStatusNote->setWordWrap(true);
    layout->addWidget(syncStatusTree, 1);
    layout->addWidget(syncStatusNote);
    pnlMain->addWidget(tsSyncStatus);
    // Refreshed live while the page is shown.
    auto* timer = new QTimer(this);
    // The Busy check skips a tick instead of queuing a request behind another one, so refreshes
    // never pile up.
    connect(timer, &QTimer::timeout, this, [this] {
        // Only while the server answers it: a server without the command is not asked again
        // until the page is opened again.
        if (m_pageKind == kNodeSyncStatus && m_loggedIn && m_syncStatusAnswered &&
            !m_bridge->Busy()) {
            RequestSyncStatus();
        }
    });
    // The 5000 ms interval matches the "every 5 seconds" text that RequestSyncStatus writes into
    // the note.
    timer->start(5000);
}

// Every action here needs the admin right and an idle bridge. Edit, Delete and Add also need a
// selected row in their list, and the two Remove actions need a selected group plus a selected row
// in the lower list. For example, an admin with group 4 selected and no server row selected gets
// Add enabled and Remove disabled. The server page actions are set here too.
void TfrmMain::UpdateGroupCommands() {
    const bool idle = !m_bridge->Busy();
    const bool admin = Can(kRightAdmin);
    const bool server = SelectedId(serverTree) != 0;
    actionNewSyncServer->setEnabled(admin && idle);
    actionEditSyncServer->setEnabled(admin && idle && server);
    actionDeleteSyncServer->setEnabled(admin && idle && server);
    const bool group = SelectedId(syncGroupsTree) != 0;
    actionNewSyncGroup->setEnabled(admin && idle);
    actionEditSyncGroup->setEnabled(admin && idle && group);
    actionDeleteSyncGroup->setEnabled(admin && idle && group);
    actionAddSyncServer->setEnabled(admin && idle && group);
    actionRemoveSyncServer->setEnabled(admin && idle && group && SelectedId(syncSvrTree) != 0);
    actionRemoveFromSyncGroup->setEnabled(admin && idle && group &&
                                          SelectedId(syncedShowsTree) != 0);
}

// ---- Sync servers ----

void TfrmMain::RequestSyncServers() {
    // Refills the server list from the reply and keeps m_syncServers as the cache that the editor
    // and Delete read from. The row to reselect is the current selection. If nothing is selected,
    // it is the id stored by a recent save. Signals are blocked while the list is cleared and
    // refilled, so selection changes do not fire for each step, and UpdateCommands runs once at
    // the end.
    SendList("syncservers", NewPacket("getsyncservers"), "syncservers",
             [this](const TXMLPacket& reply) {
                 m_syncServers = ReadSyncServers(reply);
                 std::int64_t keep = SelectedId(serverTree);
                 if (keep == 0) keep = m_keepSelection["ServerTree"];
                 serverTree->blockSignals(true);
                 serverTree->clear();
                 for (const TSyncServer& server : m_syncServers) {
                     QTreeWidgetItem* row =
                         AddRow(serverTree, server.id,
                                {server.name, server.host, QString::number(server.port),
                                 server.login, server.description});
                     // Column 3 is Port, after "#", the name and the host.
                     row->setTextAlignment(3, Qt::AlignCenter);
                     Italic(row, !server.enabled);
                 }
                 SelectRow(serverTree, keep);
                 serverTree->blockSignals(false);
                 UpdateCommands();
                 // Announces that the named list has been refilled, for whoever listens to
                 // ListFilled.
                 emit ListFilled("ServerTree");
             });
}

// Finds the selected server in the cache and opens its dialog; New passes no server. The QPointer
// guard lets the save and reply callbacks notice that the dialog is gone. After a successful save,
// the id to reselect is stored: the id from the reply for a new server, or the edited id. The
// selection is then cleared, so RequestSyncServers falls back to that stored id instead of the
// current row.
void TfrmMain::EditSyncServer(bool isNew) {
    const std::int64_t id = isNew ? 0 : SelectedId(serverTree);
    const TSyncServer* found = nullptr;
    for (const TSyncServer& server : m_syncServers) {
        if (server.id == id) found = &server;
    }
    // An edit whose selected id is not in the cache opens nothing.
    if (!isNew && found == nullptr) return;
    auto* dialog = new TfrmSyncServer(this, found);
    QPointer<TfrmSyncServer> guard(dialog);
    OpenDialog(dialog, [this, guard, isNew] {
        if (!guard) return;
        const TSyncServer server = guard->Server();
        auto request = NewPacket("updatesyncserver");
        TXMLUnicode& d = request->Document();
        d.AddInt64("id", server.id);
        d.AddValue("name", ToStd(server.name));
        d.AddValue("host", ToStd(server.host));
        d.AddInteger("port", server.port);
        d.AddValue("login", ToStd(server.login));
        // Empty keeps the password the server has stored.
        d.AddValue("password", ToStd(server.passwordDigest));
        d.AddValue("description", ToStd(server.description));
        // The enabled flag is sent as the text "1" or "0".
        d.AddValue("enabled", server.enabled ? "1" : "0");
        Send(std::move(request), {"success"}, [this, guard, server, isNew](const TReply& reply) {
            const bool ok = Accepted(reply, isNew, "the sync server \"" + server.name + "\"");
            if (ok) {
                m_keepSelection["ServerTree"] = isNew ? reply.result : server.id;
                serverTree->clearSelection();
                RequestSyncServers();
            }
            // SaveDone tells the dialog whether the server accepted the save.
            if (guard) guard->SaveDone(ok);
        });
    });
}

// Asks for confirmation using the cached name; an id missing from the cache leaves the name empty.
// After the server confirms, only the row and the cache entry are removed, with no reload.
void TfrmMain::DeleteSyncServer() {
    const std::int64_t id = SelectedId(serverTree);
    if (id == 0) return;
    QString name;
    for (const TSyncServer& server : m_syncServers) {
        if (server.id == id) name = server.name;
    }
    if (!Ask(this, "Delete server \"" + name + "\", are you sure?")) return;
    auto request = NewPacket("deletesyncserver");
    // The id goes as an attribute of the request document.
    request->Document().AddAttributeInt64("id", id);
    SendChange(std::move(request), [this, id](std::int64_t) {
        delete FindRow(serverTree, id);
        std::erase_if(m_syncServers, [id](const TSyncServer& s) { return s.id == id; });
        UpdateCommands();
    });
}

// ---- Sync groups ----

void TfrmMain::RequestSyncGroups() {
    // Refills the group list. It reselects the focused group, or, when there is none, the id
    // stored by the last save. m_currentGroupId is then set to 0 before GroupFocused, so the
    // reselected group counts as new and both lower lists are fetched again. For example, with
    // group 7 focused, row 7 is reselected, m_currentGroupId becomes 0, and GroupFocused sees 7 ≠
    // 0 and reloads.
    SendList("syncgroups", NewPacket("getsyncgroups"), "syncgroups",
             [this](const TXMLPacket& reply) {
                 m_syncGroups = ReadSyncGroups(reply);
                 std::int64_t keep =
                     m_currentGroupId != 0 ? m_currentGroupId : m_keepSelection["SyncGroupsTree"];
                 syncGroupsTree->blockSignals(true);
                 syncGroupsTree->clear();
                 for (const TSyncGroup& group : m_syncGroups) {
                     AddRow(syncGroupsTree, group.id, {group.name, group.description});
                 }
                 SelectRow(syncGroupsTree, keep);
                 syncGroupsTree->blockSignals(false);
                 m_currentGroupId = 0;
                 GroupFocused();
                 emit ListFilled("SyncGroupsTree");
             });
}

// When the selected group differs from m_currentGroupId, records the new id, empties both lower
// lists and, for a non-zero id, sends one request for the group's shows and one for its servers.
// The two replies arrive in any order, and each one enables commands again after filling its list.
void TfrmMain::GroupFocused() {
    const std::int64_t id = SelectedId(syncGroupsTree);
    if (id != m_currentGroupId) {
        m_currentGroupId = id;
        syncedShowsTree->clear();
        syncSvrTree->clear();
        if (id != 0) {
            // Neither reply names its group: only the answer to the latest request is shown.
            auto shows = NewPacket("getsyncedshows");
            shows->Document().AddAttributeInt64("groupid", id);
            SendList(
                "syncedshows", std::move(shows), "syncedshows", [this](const TXMLPacket& reply) {
                    m_groupShows = ReadSyncedShows(reply);
                    syncedShowsTree->clear();
                    for (const TShow& show : m_groupShows) {
                        QTreeWidgetItem* row = AddRow(
                            syncedShowsTree, show.id,
                            {show.name, show.season,
                             show.airDate.isValid() ? QLocale::system().toString(
                                                          show.airDate.date(), QLocale::ShortFormat)
                                                    : QString(),
                             show.description});
                        // Columns 2 and 3 are Season and Air Date.
                        row->setTextAlignment(2, Qt::AlignCenter);
                        row->setTextAlignment(3, Qt::AlignCenter);
                    }
                    UpdateGroupCommands();
                    emit ListFilled("SyncedShowsTree");
                });
            auto servers = NewPacket("getsyncgroupsvrlist");
            servers->Document().AddAttributeInt64("groupid", id);
            SendList("groupsyncsrvs", std::move(servers), "groupsyncsrvs",
                     [this](const TXMLPacket& reply) {
                         m_groupServers = ReadSyncServers(reply);
                         syncSvrTree->clear();
                         for (const TSyncServer& server : m_groupServers) {
                             QTreeWidgetItem* row =
                                 AddRow(syncSvrTree, server.id,
                                        {server.name, server.host, QString::number(server.port),
                                         server.login, server.description});
                             // Disabled servers are shown in italics here as well.
                             Italic(row, !server.enabled);
                         }
                         UpdateGroupCommands();
                         emit ListFilled("SyncSvrTree");
                     });
        }
    }
    // Runs even when the group is unchanged, so the lower lists' selections still update the
    // actions.
    UpdateGroupCommands();
}

// Works like EditSyncServer. Setting m_currentGroupId to 0 after a save matters: RequestSyncGroups
// prefers that id, and without the reset the old group would be reselected instead of the saved
// one.
void TfrmMain::EditSyncGroup(bool isNew) {
    const std::int64_t id = isNew ? 0 : SelectedId(syncGroupsTree);
    const TSyncGroup* found = nullptr;
    for (const TSyncGroup& group : m_syncGroups) {
        if (group.id == id) found = &group;
    }
    if (!isNew && found == nullptr) return;
    auto* dialog = new TfrmSyncGroup(this, found);
    QPointer<TfrmSyncGroup> guard(dialog);
    OpenDialog(dialog, [this, guard, isNew] {
        if (!guard) return;
        const TSyncGroup group = guard->Group();
        auto request = NewPacket("updatesyncgroup");
        request->Document().AddInt64("id", group.id);
        request->Document().AddValue("name", ToStd(group.name));
        request->Document().AddValue("description", ToStd(group.description));
        Send(std::move(request), {"success"}, [this, guard, group, isNew](const TReply& reply) {
            const bool ok = Accepted(reply, isNew, "the sync group \"" + group.name + "\"");
            if (ok) {
                m_keepSelection["SyncGroupsTree"] = isNew ? reply.result : group.id;
                m_currentGroupId = 0;
                syncGroupsTree->clearSelection();
                RequestSyncGroups();
            }
            if (guard) guard->SaveDone(ok);
        });
    });
}

// The group id goes as the request's second argument, not as an attribute. After the server
// confirms, the row and cache entry are removed, and GroupFocused compares the selection left
// behind with m_currentGroupId to clear or reload the lower lists.
void TfrmMain::DeleteSyncGroup() {
    const std::int64_t id = SelectedId(syncGroupsTree);
    if (id == 0) return;
    QString name;
    for (const TSyncGroup& group : m_syncGroups) {
        if (group.id == id) name = group.name;
    }
    if (!Ask(this, "Delete group \"" + name + "\", are you sure?")) return;
    SendChange(NewPacket("deletesyncgroup", std::to_string(id)), [this, id](std::int64_t) {
        delete FindRow(syncGroupsTree, id);
        std::erase_if(m_syncGroups, [id](const TSyncGroup& g) { return g.id == id; });
        GroupFocused();
    });
}

// Fetches the full server list afresh rather than using the cache, then lets the user pick one. A
// failed fetch shows the reply's message, and no dialog opens.
void TfrmMain::AddServerToGroup() {
    const std::int64_t groupId = SelectedId(syncGroupsTree);
    if (groupId == 0) return;
    Send(NewPacket("getsyncservers"), {"syncservers"}, [this, groupId](const TReply& reply) {
        if (!reply.ok() || !reply.packet) {
            Warn(this, reply.message);
            return;
        }
        auto* dialog = TfrmSelect::ForServers(this, ReadSyncServers(*reply.packet));
        QPointer<TfrmSelect> guard(dialog);
        OpenDialog(dialog, [this, guard, groupId] {
            // Closing the dialog with no selection sends nothing.
            if (!guard || guard->list->selectedItems().isEmpty()) return;
            const std::int64_t serverId =
                guard->list->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
            auto request = NewPacket("svrtosyncgroup");
            request->Document().AddAttributeInt64("groupid", groupId);
            request->Document().AddAttributeInt64("serverid", serverId);
            Send(std::move(request), {"success"}, [this, guard, groupId](const TReply& added) {
                if (!added.ok()) Warn(this, added.message);
                // The lower lists reload only if the same group is still focused; resetting
                // m_currentGroupId forces GroupFocused to fetch them again.
                if (added.ok() && m_currentGroupId == groupId) {
                    m_currentGroupId = 0;
                    GroupFocused();
                }
                if (guard) guard->SaveDone(added.ok());
            });
        });
    });
}

// Both names for the prompt come from column 1 of the selected rows. After the server confirms,
// only that server row is removed; nothing is fetched again.
void TfrmMain::RemoveServerFromGroup() {
    const std::int64_t groupId = SelectedId(syncGroupsTree);
    const std::int64_t serverId = SelectedId(syncSvrTree);
    if (groupId == 0 || serverId == 0) return;
    const QString server = FindRow(syncSvrTree, serverId)->text(1);
    const QString group = FindRow(syncGroupsTree, groupId)->text(1);
    if (!Ask(this,
             "Remove server \"" + server + "\" from sync group \"" + group + "\", are you sure?")) {
        return;
    }
    auto request = NewPacket("removesvrfromsyncgroup");
    request->Document().AddAttributeInt64("serverid", serverId);
    request->Document().AddAttributeInt64("groupid", groupId);
    SendChange(std::move(request), [this, serverId](std::int64_t) {
        delete FindRow(syncSvrTree, serverId);
        UpdateGroupCommands();
    });
}

// Same sequence as removing a server, applied to the selected show of the selected group.
void TfrmMain::RemoveShowFromGroup() {
    const std::int64_t groupId = SelectedId(syncGroupsTree);
    const std::int64_t showId = SelectedId(syncedShowsTree);
    if (groupId == 0 || showId == 0) return;
    const QString show = FindRow(syncedShowsTree, showId)->text(1);
    const QString group = FindRow(syncGroupsTree, groupId)->text(1);
    if (!Ask(this,
             "Remove show \"" + show + "\" from sync group \"" + group + "\", are you sure?")) {
        return;
    }
    auto request = NewPacket("removeshowfromsyncgroup");
    request->Document().AddAttributeInt64("groupid", groupId);
    request->Document().AddAttributeInt64("showid", showId);
    SendChange(std::move(request), [this, showId](std::int64_t) {
        delete FindRow(syncedShowsTree, showId);
        UpdateGroupCommands();
    });
}

// ---- Sync status ----

void TfrmMain::RequestSyncStatus() {
    // "getsyncstatus" reports, per sync server, its state, queued shows, last run and result.
    // An older server skips a command it does not know: asked so that the connection is not
    // reset for it, and not asked again by the timer.
    m_bridge->SendIfKnown(NewPacket("getsyncstatus"), {"syncstatus"}, [this](const TReply& reply) {
        // Only an accepted reply that carries a packet counts as answered. The timer checks this
        // flag, so an unsupported command or any failed reply stops the live refresh until
        // RequestSyncStatus is called again from elsewhere.
        m_syncStatusAnswered = reply.ok() && reply.packet;
        // The list is emptied, so rows from an earlier server do not remain under the note.
        if (reply.status == TReplyStatus::kUnsupported) {
            syncStatusTree->clear();
            syncStatusNote->setText("Sync status is not supported by this server.");
            return;
        }
        if (!m_syncStatusAnswered) {
            syncStatusNote->setText("The server gave no sync status: " + reply.message);
            return;
        }
        // The note records the local time of each successful refresh.
        syncStatusNote->setText("Refreshed " + QLocale::system().toString(QTime::currentTime()) +
                                "; refreshes every 5 seconds while shown.");
        // The selected server row is kept across refreshes by its server id.
        std::int64_t keep = SelectedId(syncStatusTree);
        syncStatusTree->clear();
        for (const TSyncStatus& status : ReadSyncStatus(*reply.packet)) {
            // A server that never ran shows "never" and an empty transfer cell. Otherwise the
            // transfer reads, for example, "1 file, " or "3 files, " followed by the size text.
            QTreeWidgetItem* row =
                AddRow(syncStatusTree, status.serverId,
                       {status.serverName, SyncStateText(status),
                        QString::number(status.queuedShows),
                        status.lastRun.isValid()
                            ? QLocale::system().toString(status.lastRun, QLocale::ShortFormat)
                            : QString("never"),
                        status.lastRun.isValid()
                            ? QString::number(status.lastFiles) +
                                  (status.lastFiles == 1 ? " file, " : " files, ") +
                                  SizeText(status.lastBytes)
                            : QString(),
                        status.lastResult});
            // Column 3 is the queued count, and its tooltip lists the queued show names one per
            // line.
            row->setTextAlignment(3, Qt::AlignCenter);
            row->setToolTip(3, status.queuedShowNames.join("\n"));
            // The last result also goes into a tooltip, so text cut off by the column width can
            // still be read.
            row->setToolTip(6, status.lastResult);
        }
        SelectRow(syncStatusTree, keep);
        emit ListFilled("SyncStatusTree");
    });
}

}  // namespace lm
