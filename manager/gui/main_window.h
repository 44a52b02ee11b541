// TfrmMain: the manager's main window. On the left the navigator lists the pages the account
// may open; on the right the focused entry's page. A status bar carries the status text, a
// busy glyph and a clock. The window reads and writes the server only through its
// TConnectionBridge: every request runs off the window thread, and while an awaited request
// is pending the commands that would race with it are disabled.
//
// Records are kept by value and referred to by id, so a reply that rebuilds a list never
// invalidates what an open dialog edits. Dialogs edit copies; the window replaces its record
// only when the server accepted the change.
//
// Window thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "manager/core/config.h"
#include "manager/core/records.h"
#include "manager/gui/connection_bridge.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QPlainTextEdit;

namespace lm {

class TEditDialog;

// Navigator and categories-tree node kinds.
enum TNodeKind : int {
    kNodeServer = 1,
    kNodeRoles = 2,
    kNodeUsers = 3,
    kNodeShows = 4,
    kNodeSyncServers = 5,
    kNodeSyncGroups = 6,
    kNodeCategories = 7,
    kNodeCategory = 8,
    kNodeStyle = 9,
    kNodeAlias = 10,
    kNodeSyncStatus = 11,
};

class TfrmMain final : public QMainWindow {
    Q_OBJECT
public:
    // openConnectDialog: show the connect dialog as soon as the window runs.
    explicit TfrmMain(bool openConnectDialog = true, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The connect dialog (non-blocking; activeDialog points at it while it is open).
    void ShowConnectDialog();
    // Opens a connection without the dialog (what the dialog's OK does).
    void ConnectTo(const QString& hostText, const QString& userName, const QString& digest);
    // Focuses the navigator entry of that kind; false when the navigator has none.
    bool OpenPage(int kind);
    int CurrentPageKind() const { return m_pageKind; }
    std::uint32_t Rights() const { return m_rights; }
    QStringList NavigatorTexts() const;
    // Refresh (F5): asks again for the lists of the page shown.
    void RefreshPage();
    // The grab of the window, as the screenshots use it.
    TConnectionBridge& Bridge() { return *m_bridge; }
    const std::vector<TUserRole>& Roles() const { return m_roles; }
    const std::vector<TUser>& Users() const { return m_users; }
    const std::vector<TShow>& Shows() const { return m_shows; }
    const TShow* CurrentShow() const;
    std::int64_t CurrentGroupId() const { return m_currentGroupId; }

    // What dropping the selected revisions onto a node of the categories tree does.
    void DropSelectedRevisions(QTreeWidgetItem* target) { DropRevisions(target); }

    // Widgets and commands, named for tests and screenshots.
    QTreeWidget* mainTree = nullptr;
    QStackedWidget* pnlMain = nullptr;
    QLabel* pnlStatus = nullptr;
    QLabel* pnlGlyph = nullptr;
    QLabel* pnlClock = nullptr;
    QWidget *tsServer = nullptr, *tsUserRoles = nullptr, *tsUsers = nullptr, *tsShows = nullptr,
            *tsSyncServers = nullptr, *tsSyncGroups = nullptr, *tsSyncStatus = nullptr;
    QLineEdit *editServerName = nullptr, *editServerLocation = nullptr;
    QPlainTextEdit* memoServerDescription = nullptr;
    QLabel *lblVersion = nullptr, *lblUniqueId = nullptr, *lblProtocol = nullptr,
           *lblSchema = nullptr;
    QTreeWidget *rolesTree = nullptr, *usersTree = nullptr, *showsTree = nullptr,
                *catTree = nullptr, *accessTree = nullptr, *projectsTree = nullptr,
                *serverTree = nullptr, *syncGroupsTree = nullptr, *syncedShowsTree = nullptr,
                *syncSvrTree = nullptr, *syncStatusTree = nullptr;
    QLineEdit* showSearch = nullptr;
    QLabel* syncStatusNote = nullptr;
    QAction *actionConnect = nullptr, *actionDisconnect = nullptr, *actionReconnect = nullptr,
            *actionRefresh = nullptr, *actionExit = nullptr;
    QAction *actionNewRole = nullptr, *actionEditRole = nullptr, *actionDeleteRole = nullptr;
    QAction *actionNewUser = nullptr, *actionEditUser = nullptr, *actionDeleteUser = nullptr;
    QAction *actionNewShow = nullptr, *actionEditShow = nullptr, *actionDeleteShow = nullptr,
            *actionAddShowToSyncGroup = nullptr, *actionRefreshShows = nullptr;
    QAction *actionNewCategory = nullptr, *actionNewStyle = nullptr, *actionNewAlias = nullptr,
            *actionRenameStyle = nullptr, *actionDeleteStyle = nullptr;
    QAction *actionDeleteRevision = nullptr, *actionRevisionDetails = nullptr;
    QAction *actionEditShowAccess = nullptr, *actionRemoveShowAccess = nullptr;
    QAction *actionNewSyncServer = nullptr, *actionEditSyncServer = nullptr,
            *actionDeleteSyncServer = nullptr;
    QAction *actionNewSyncGroup = nullptr, *actionEditSyncGroup = nullptr,
            *actionDeleteSyncGroup = nullptr, *actionAddSyncServer = nullptr,
            *actionRemoveSyncServer = nullptr, *actionRemoveFromSyncGroup = nullptr;
    QMenu *menuShows = nullptr, *menuCatRoot = nullptr, *menuCategory = nullptr,
          *menuStyle = nullptr, *menuAlias = nullptr, *menuRevisions = nullptr,
          *menuAccess = nullptr, *menuRoles = nullptr, *menuUsers = nullptr,
          *menuSyncServers = nullptr, *menuSyncGroups = nullptr, *menuGroupServers = nullptr,
          *menuGroupShows = nullptr;
    // The dialog the window has open, if any.
    QPointer<TEditDialog> activeDialog;

signals:
    // A list was rebuilt from a reply (its object name), for tests that wait for it.
    void ListFilled(const QString& list);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Frame.
    void BuildMenu();
    void BuildStatusBar();
    void BuildPages();
    void BuildServerPage();
    void BuildRolesPage();
    void BuildUsersPage();
    void BuildShowsPage();
    void BuildSyncServersPage();
    void BuildSyncGroupsPage();
    void BuildSyncStatusPage();
    void SavePlacement();
    void RestorePlacement();
    void SetStatus(const QString& text);
    void UpdateCommands();
    void UpdateShowCommands();
    void UpdateGroupCommands();
    bool Can(std::uint32_t right) const;

    // Connection events.
    void OnLoggedIn(std::uint32_t rights);
    void OnDisconnected(bool lost);
    void OnChanged(const QString& kind, const QString& detail);
    void BuildNavigator();
    void ClearViews();
    void NavigatorFocused(QTreeWidgetItem* item);
    void FillServerPage();

    // Requests: replies run on the window thread; a failure shows the server's reason.
    void Send(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
              std::function<void(const TReply&)> onReply);
    // A list request whose reply is applied only when it answers the latest request of that
    // list (slot), so a quick switch from A to B never shows A's rows under B.
    void SendList(const QString& slot, std::unique_ptr<TXMLPacket> request,
                  const std::string& replyType, std::function<void(const TXMLPacket&)> apply);
    // A change awaited for its `success` reply; a refusal shows the server's reason.
    void SendChange(std::unique_ptr<TXMLPacket> request,
                    std::function<void(std::int64_t result)> onSuccess);
    // Whether a dialog's save was accepted (a create needs an id above 0); warns when not.
    bool Accepted(const TReply& reply, bool isNew, const QString& what);
    void OpenDialog(TEditDialog* dialog, std::function<void()> save);

    // Roles and users.
    void RequestRoles(std::function<void()> then = {});
    void RequestUsers();
    void FillRoles();
    void FillUsers();
    void EditRole(bool isNew);
    void DeleteRole();
    void EditUser(bool isNew);
    void DeleteUser();

    // Shows page.
    void LoadShows();
    void FillShows(std::vector<TShow> shows);
    void MakeShowCurrent();
    void BuildCategoriesTree();
    void FillStylesUnder(QTreeWidgetItem* parent);
    void CatTreeFocused(QTreeWidgetItem* item);
    void RequestRevisions(std::int64_t categoryId, std::int64_t styleId);
    void FillRevisions(const TXMLPacket& reply);
    void FillAccess();
    void EditShow(bool isNew);
    void DeleteShow();
    void AddShowToSyncGroup();
    void NewCategory();
    void NewStyle(bool alias);
    void RenameNode(QTreeWidgetItem* item);
    void DeleteStyleOrCategory();
    void DropRevisions(QTreeWidgetItem* target);
    void DeleteRevisions();
    void EditShowAccess();
    void RemoveShowAccess();
    void SendShowAccess(const QList<std::int64_t>& ids);
    void ShowRevisionDetails();
    void RequestThumbnail(QListWidget* list, const TRevision& revision, int index);
    static constexpr int kThumbnailWidth = 160;
    std::pair<std::int64_t, std::int64_t> NodeIds(QTreeWidgetItem* item) const;
    TShow* MutableCurrentShow();

    // Sync pages.
    void RequestSyncServers();
    void EditSyncServer(bool isNew);
    void DeleteSyncServer();
    void RequestSyncGroups();
    void GroupFocused();
    void EditSyncGroup(bool isNew);
    void DeleteSyncGroup();
    void AddServerToGroup();
    void RemoveServerFromGroup();
    void RemoveShowFromGroup();
    void RequestSyncStatus();

    TConfig m_config;
    TConnectionBridge* m_bridge = nullptr;
    std::uint32_t m_rights = 0;
    bool m_loggedIn = false;
    int m_pageKind = 0;
    QString m_lastHost;
    QString m_lastUser;
    QString m_lastDigest;
    int m_resumeKind = 0;                             // the page to return to after a reconnect
    std::map<QString, std::int64_t> m_keepSelection;  // list object name -> selected id
    std::map<QString, std::uint64_t> m_latest;        // list slot -> latest request number
    std::uint64_t m_requestNumber = 0;

    std::vector<TUserRole> m_roles;
    std::vector<TUser> m_users;
    std::vector<TShow> m_shows;
    std::vector<TRevision> m_revisions;
    std::vector<TSyncServer> m_syncServers;
    std::vector<TSyncGroup> m_syncGroups;
    std::vector<TShow> m_groupShows;
    std::vector<TSyncServer> m_groupServers;
    std::int64_t m_currentShowId = 0;
    std::int64_t m_rememberedShowId = 0;
    int m_showSortColumn = 1;
    bool m_showSortDescending = false;
    std::int64_t m_currentGroupId = 0;
    bool m_fillingCategories = false;
    std::int64_t m_catTreeShowId = 0;
    bool m_syncStatusAnswered = false;  // the show whose categories the tree shows

    QSplitter* m_splitter = nullptr;
};

}  // namespace lm
