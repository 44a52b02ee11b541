// The Shows page of TfrmMain: the show list (sorted by the server, searched by words), the
// categories tree of the current show with its styles and aliases, its revision list (re-filed
// by dragging onto the tree) and its authorised roles.
#include <QAction>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "foundation/guid.h"
#include "manager/gui/account_dialogs.h"
#include "manager/gui/list_helpers.h"
#include "manager/gui/look.h"
#include "manager/gui/main_window.h"
#include "manager/gui/notices.h"
#include "manager/gui/record_dialogs.h"

namespace lm {

namespace {

// Server sort fields indexed by the show list's column number; LoadShows uses "name" for any
// column outside 0–5.
const char* const kSortFields[] = {"created", "name",      "season",
                                   "airdate", "revisions", "description"};

// An invalid date gives an empty cell; otherwise the date part in the system locale's short
// format.
QString ShortDate(const QDateTime& value) {
    return value.isValid() ? QLocale::system().toString(value.date(), QLocale::ShortFormat)
                           : QString();
}

// A fresh GUID as text, sent as the identity of a new category or style.
QString NewGuidText() {
    return ToQString(TGUID::New().ToString());
}

// The categories tree accepts revisions dragged from the revision list, and nothing else.
class TCatTree final : public QTreeWidget {
public:
    // Called with the node under the cursor once a drop is accepted.
    std::function<void(QTreeWidgetItem*)> onDrop;
    // Consulted only when a drag enters; when unset, every drag is refused.
    std::function<bool()> canDrop;
    // The only widget whose drags are let in; set to the revision list when the page is built.
    QWidget* source = nullptr;

protected:
    // Only the entry check consults canDrop; moves afterwards check only the source and that the
    // cursor is over a node.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->source() == source && canDrop && canDrop()) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        // Over empty space the move is refused, so a drop always has a target node.
        if (event->source() == source && itemAt(event->position().toPoint()) != nullptr) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dropEvent(QDropEvent* event) override {
        QTreeWidgetItem* target = itemAt(event->position().toPoint());
        if (event->source() != source || target == nullptr) {
            event->ignore();
            return;
        }
        // The rows are removed by the drop's handler, not by the drag's source.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        // The handler runs inside the drop event, with the node under the cursor.
        if (onDrop) onDrop(target);
    }
};

}  // namespace

// Builds the Shows page: a search row above a vertical splitter whose top is the show list and
// whose bottom holds the categories tree over the access list on the left and the revision list on
// the right. It then creates the page's actions and context menus and wires every signal. Nothing
// is sent to the server here.
void TfrmMain::BuildShowsPage() {
    tsShows = new QWidget;
    tsShows->setObjectName("tsShows");
    auto* layout = new QVBoxLayout(tsShows);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(4, 4, 4, 0);
    searchRow->addWidget(new QLabel("Search:"));
    showSearch = new QLineEdit;
    showSearch->setObjectName("showSearch");
    showSearch->setPlaceholderText("words in a show's name or description; Enter searches");
    showSearch->setClearButtonEnabled(true);
    searchRow->addWidget(showSearch, 1);
    layout->addLayout(searchRow);

    auto* vertical = new QSplitter(Qt::Vertical);
    vertical->setHandleWidth(3);
    showsTree =
        MakeList("ShowsTree", {"#", "Show", "Season", "Start Date", "Revisions", "Description"},
                 {40, 180, 100, 80, 70, 250});
    // Header clicks are handled below by asking the server for the list in the new order; the
    // indicator only shows that order.
    showsTree->header()->setSectionsClickable(true);
    showsTree->header()->setSortIndicatorShown(true);
    showsTree->header()->setSortIndicator(1, Qt::AscendingOrder);
    vertical->addWidget(showsTree);

    auto* lower = new QSplitter(Qt::Horizontal);
    lower->setHandleWidth(3);
    auto* left = new QSplitter(Qt::Vertical);
    left->setHandleWidth(3);
    // cat keeps the TCatTree type so its drag source and drop callbacks can be set further down.
    auto* cat = new TCatTree;
    catTree = cat;
    catTree->setObjectName("CatTree");
    catTree->setHeaderLabels({"Categories & Styles"});
    catTree->setContextMenuPolicy(Qt::CustomContextMenu);
    catTree->setAcceptDrops(true);
    catTree->setDropIndicatorShown(true);
    // Drop only: nodes can't be dragged out, and TCatTree lets in only drags from the revision
    // list.
    catTree->setDragDropMode(QAbstractItemView::DropOnly);
    // In-place renaming starts only through the Rename action's editItem, not by click or key.
    catTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    left->addWidget(catTree);
    accessTree = MakeList("AccessTree", {"Authorized User Groups"}, {}, true);
    left->addWidget(accessTree);
    left->setSizes({189, 150});
    lower->addWidget(left);
    projectsTree = MakeList(
        "ProjectsTree",
        {"Project Name", "Rev #", "Author", "Description", "Air Date", "Size", "Files", "Created"},
        {180, 50, 80, 150, 80, 80, 50, 80}, true);
    // Revisions can only be dragged out; they land on the categories tree.
    projectsTree->setDragEnabled(true);
    projectsTree->setDragDropMode(QAbstractItemView::DragOnly);
    lower->addWidget(projectsTree);
    lower->setSizes({186, 760});
    // Without this the tree would refuse every drag, since source is compared in each event.
    cat->source = projectsTree;
    vertical->addWidget(lower);
    vertical->setSizes({157, 400});
    layout->addWidget(vertical, 1);
    pnlMain->addWidget(tsShows);

    actionNewShow = new QAction("New...", this);
    actionEditShow = new QAction("Edit...", this);
    actionAddShowToSyncGroup = new QAction("Add to Sync Group...", this);
    actionRefreshShows = new QAction("Refresh", this);
    // The widget shortcut context makes F5 refresh only while the show list has focus, the widget
    // the action is added to.
    actionRefreshShows->setShortcut(QKeySequence(Qt::Key_F5));
    actionRefreshShows->setShortcutContext(Qt::WidgetShortcut);
    actionDeleteShow = new QAction("Delete...", this);
    actionNewCategory = new QAction("New Category", this);
    actionNewStyle = new QAction("New Style", this);
    actionNewAlias = new QAction("New Alias", this);
    actionRenameStyle = new QAction("Rename", this);
    actionDeleteStyle = new QAction("Delete...", this);
    actionDeleteRevision = new QAction("Delete...", this);
    actionRevisionDetails = new QAction("Details...", this);
    actionEditShowAccess = new QAction("Add...", this);
    actionRemoveShowAccess = new QAction("Remove...", this);
    showsTree->addAction(actionRefreshShows);

    menuShows = new QMenu(this);
    menuShows->addActions({actionNewShow});
    menuShows->addSeparator();
    menuShows->addActions({actionEditShow, actionAddShowToSyncGroup});
    menuShows->addSeparator();
    menuShows->addAction(actionRefreshShows);
    menuShows->addSeparator();
    menuShows->addAction(actionDeleteShow);
    // Each tree node kind gets its own menu; Rename and Delete are shared actions that act on the
    // tree's current node.
    menuCatRoot = new QMenu(this);
    menuCatRoot->addActions({actionNewCategory, actionNewStyle});
    menuCategory = new QMenu(this);
    menuCategory->addActions({actionNewCategory, actionNewStyle});
    menuCategory->addSeparator();
    menuCategory->addAction(actionRenameStyle);
    menuCategory->addSeparator();
    menuCategory->addAction(actionDeleteStyle);
    menuStyle = new QMenu(this);
    menuStyle->addActions({actionNewStyle, actionNewAlias});
    menuStyle->addSeparator();
    menuStyle->addAction(actionRenameStyle);
    menuStyle->addSeparator();
    menuStyle->addAction(actionDeleteStyle);
    menuAlias = new QMenu(this);
    menuAlias->addAction(actionRenameStyle);
    menuAlias->addSeparator();
    menuAlias->addAction(actionDeleteStyle);
    menuRevisions = new QMenu(this);
    menuRevisions->addActions({actionRevisionDetails, actionDeleteRevision});
    menuAccess = new QMenu(this);
    menuAccess->addAction(actionEditShowAccess);
    menuAccess->addSeparator();
    menuAccess->addAction(actionRemoveShowAccess);

    connect(showsTree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menuShows->popup(showsTree->viewport()->mapToGlobal(at)); });
    // A right-click first makes the node current, so the menu's Rename and Delete act on the
    // clicked node; empty space and nodes of other kinds get no menu.
    connect(catTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QTreeWidgetItem* node = catTree->itemAt(at);
        if (node == nullptr) return;
        catTree->setCurrentItem(node);
        QMenu* menu = nullptr;
        switch (node->data(0, kKindRole).toInt()) {
            case kNodeCategories:
                menu = menuCatRoot;
                break;
            case kNodeCategory:
                menu = menuCategory;
                break;
            case kNodeStyle:
                menu = menuStyle;
                break;
            case kNodeAlias:
                menu = menuAlias;
                break;
            default:
                break;
        }
        if (menu) menu->popup(catTree->viewport()->mapToGlobal(at));
    });
    connect(projectsTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (projectsTree->itemAt(at))
            menuRevisions->popup(projectsTree->viewport()->mapToGlobal(at));
    });
    // The access menu opens even over empty space, as Add needs no row, but only while a show is
    // current.
    connect(accessTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (CurrentShow()) menuAccess->popup(accessTree->viewport()->mapToGlobal(at));
    });
    // Clicking the sorted column flips the direction; clicking another column keeps the direction.
    // Example: with Show ascending, a click on Season gives Season ascending, and a second click
    // Season descending.
    connect(showsTree->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (column == m_showSortColumn) {
            m_showSortDescending = !m_showSortDescending;
        } else {
            m_showSortColumn = column;
        }
        showsTree->header()->setSortIndicator(
            column, m_showSortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
        LoadShows();
    });
    // Search runs only on Enter, not on each keystroke.
    connect(showSearch, &QLineEdit::returnPressed, this, &TfrmMain::LoadShows);
    // MakeShowCurrent reloads the lower panes only when the selected show really changed.
    connect(showsTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::MakeShowCurrent);
    connect(showsTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditShow->isEnabled()) EditShow(false);
    });
    // currentItemChanged passes the new item first, so node is the newly focused one.
    connect(catTree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { CatTreeFocused(node); });
    // Changes made by the code while it fills the tree or restores a name are skipped through
    // m_fillingCategories, so only user renames reach RenameNode.
    connect(catTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node) {
        if (!m_fillingCategories) RenameNode(node);
    });
    // The root Categories node can't stay collapsed: it is expanded again at once.
    connect(catTree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* node) {
        if (node->data(0, kKindRole).toInt() == kNodeCategories) catTree->expandItem(node);
    });
    connect(projectsTree, &QTreeWidget::itemDoubleClicked, this, &TfrmMain::ShowRevisionDetails);
    connect(projectsTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateShowCommands);
    connect(accessTree, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateShowCommands);
    connect(accessTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actionEditShowAccess->isEnabled()) EditShowAccess();
    });
    // Drops are let in only while a show is current and the account holds the publish right.
    cat->canDrop = [this] { return CurrentShow() != nullptr && Can(kRightPublish); };
    cat->onDrop = [this](QTreeWidgetItem* target) { DropRevisions(target); };

    connect(actionNewShow, &QAction::triggered, this, [this] { EditShow(true); });
    connect(actionEditShow, &QAction::triggered, this, [this] { EditShow(false); });
    connect(actionDeleteShow, &QAction::triggered, this, &TfrmMain::DeleteShow);
    connect(actionAddShowToSyncGroup, &QAction::triggered, this, &TfrmMain::AddShowToSyncGroup);
    connect(actionRefreshShows, &QAction::triggered, this, &TfrmMain::LoadShows);
    connect(actionNewCategory, &QAction::triggered, this, &TfrmMain::NewCategory);
    connect(actionNewStyle, &QAction::triggered, this, [this] { NewStyle(false); });
    connect(actionNewAlias, &QAction::triggered, this, [this] { NewStyle(true); });
    // The root node is never put into editing; for other nodes the finished edit reaches
    // RenameNode through itemChanged.
    connect(actionRenameStyle, &QAction::triggered, this, [this] {
        QTreeWidgetItem* node = catTree->currentItem();
        if (node && node->data(0, kKindRole).toInt() != kNodeCategories) catTree->editItem(node);
    });
    connect(actionDeleteStyle, &QAction::triggered, this, &TfrmMain::DeleteStyleOrCategory);
    connect(actionDeleteRevision, &QAction::triggered, this, &TfrmMain::DeleteRevisions);
    connect(actionRevisionDetails, &QAction::triggered, this, &TfrmMain::ShowRevisionDetails);
    connect(actionEditShowAccess, &QAction::triggered, this, &TfrmMain::EditShowAccess);
    connect(actionRemoveShowAccess, &QAction::triggered, this, &TfrmMain::RemoveShowAccess);
}

// Looks the current show up by id in m_shows on each call; id 0 means none and never matches. The
// pointer is good only until m_shows changes, so callers keep the id, not the pointer, across a
// server reply.
const TShow* TfrmMain::CurrentShow() const {
    for (const TShow& show : m_shows) {
        if (show.id == m_currentShowId && show.id != 0) return &show;
    }
    return nullptr;
}

// Non-const access for in-place edits of the cached show held in m_shows.
TShow* TfrmMain::MutableCurrentShow() {
    return const_cast<TShow*>(CurrentShow());
}

// Sets the enabled state of every action this page created, from whether the bridge is busy, the
// account's rights, login, and what is selected in each list.
void TfrmMain::UpdateShowCommands() {
    const bool idle = !m_bridge->Busy();
    // A show row counts as selected when its stored id is non-zero.
    const bool selected = SelectedId(showsTree) != 0;
    actionNewShow->setEnabled(idle && Can(kRightShowCreation));
    actionEditShow->setEnabled(idle && selected && Can(kRightShowCreation));
    actionDeleteShow->setEnabled(idle && selected && Can(kRightShowCreation));
    actionAddShowToSyncGroup->setEnabled(idle && selected && Can(kRightAdmin));
    actionRefreshShows->setEnabled(m_loggedIn);
    const bool styles = idle && CurrentShow() != nullptr && Can(kRightStyleCreation);
    const int kind =
        catTree->currentItem() ? catTree->currentItem()->data(0, kKindRole).toInt() : 0;
    actionNewCategory->setEnabled(styles);
    actionNewStyle->setEnabled(styles);
    actionNewAlias->setEnabled(styles && kind == kNodeStyle);
    // Rename and Delete need a category, style or alias node; the range test relies on those three
    // kinds being numbered in a row, category lowest and alias highest.
    actionRenameStyle->setEnabled(styles && kind >= kNodeCategory && kind <= kNodeAlias);
    actionDeleteStyle->setEnabled(styles && kind >= kNodeCategory && kind <= kNodeAlias);
    const bool revision = !projectsTree->selectedItems().isEmpty();
    actionDeleteRevision->setEnabled(revision && Can(kRightPublish));
    actionRevisionDetails->setEnabled(revision && m_loggedIn);
    const bool access = !accessTree->selectedItems().isEmpty();
    // One action serves both: labelled Add when no role row is selected, Edit when one is, and
    // opening the same dialog either way.
    actionEditShowAccess->setText(access ? "Edit..." : "Add...");
    actionEditShowAccess->setEnabled(idle && CurrentShow() != nullptr && Can(kRightShowCreation));
    actionRemoveShowAccess->setEnabled(idle && access && Can(kRightShowCreation));
}

// ---- Show list ----

void TfrmMain::LoadShows() {
    // Nothing is asked before login.
    if (!m_loggedIn) return;
    // The current show is remembered before the reload so FillShows can select it again.
    if (m_currentShowId != 0) m_rememberedShowId = m_currentShowId;
    const int column = m_showSortColumn;
    // Example: column 3 sorted descending sends "airdate DESC"; a column outside 0–5 sends "name".
    std::string field = column >= 0 && column < 6 ? kSortFields[column] : "name";
    // Column 0 is the row number; it sorts by creation, as the server's list is made.
    if (m_showSortDescending) field += " DESC";
    auto request = NewPacket("getshows", ToStd(showSearch->text().trimmed()));
    request->Document().AddValue("orderby", field);
    SendList("shows", std::move(request), "shows",
             [this](const TXMLPacket& reply) { FillShows(ReadShows(reply)); });
}

// Replaces the cached shows and rebuilds the list with signals blocked, so selecting the
// remembered row does not run MakeShowCurrent on each change; it runs once at the end instead.
void TfrmMain::FillShows(std::vector<TShow> shows) {
    m_shows = std::move(shows);
    showsTree->blockSignals(true);
    showsTree->clear();
    // Reset so that a reselected show, even the one shown before, counts as changed in
    // MakeShowCurrent and its panes reload from the new data.
    m_currentShowId = 0;
    for (const TShow& show : m_shows) {
        QTreeWidgetItem* row = AddRow(showsTree, show.id,
                                      {show.name, show.season, ShortDate(show.airDate),
                                       QString::number(show.revisions), show.description});
        row->setIcon(1, LookIcon(3));
        row->setTextAlignment(3, Qt::AlignCenter);
        row->setTextAlignment(4, Qt::AlignCenter);
    }
    // The remembered show wins; when it is 0, for example after a delete, the row kept for
    // "ShowsTree" in m_keepSelection is selected instead.
    std::int64_t keep = m_rememberedShowId;
    if (keep == 0) keep = m_keepSelection["ShowsTree"];
    SelectRow(showsTree, keep);
    showsTree->blockSignals(false);
    MakeShowCurrent();
    // Emitted after the show is current and its commands updated.
    emit ListFilled("ShowsTree");
}

// A different show, or an empty categories tree, rebuilds the tree and the access list and asks
// for the revisions; the command states are refreshed in every case.
void TfrmMain::MakeShowCurrent() {
    const std::int64_t selected = SelectedId(showsTree);
    const bool changed = selected != m_currentShowId || catTree->topLevelItemCount() == 0;
    if (changed) {
        m_currentShowId = selected;
        projectsTree->clear();
        m_revisions.clear();
        BuildCategoriesTree();
        FillAccess();
        if (CurrentShow() != nullptr) {
            // m_rememberedShowId follows the shown show so the next LoadShows restores it, and is
            // cleared when no show is current.
            m_rememberedShowId = selected;
            // A reload of the same show keeps the focused node and lists its revisions.
            const auto [category, style] = NodeIds(catTree->currentItem());
            RequestRevisions(category, style);
        } else {
            m_rememberedShowId = 0;
        }
    }
    UpdateShowCommands();
}

// Rebuilds the tree from the cached current show: a root node, one node per category, and the
// show's styles placed by FillStylesUnder under each category node and then under the root. No
// show leaves the tree empty.
void TfrmMain::BuildCategoriesTree() {
    // Set for the whole rebuild so clearing, adding nodes and restoring the current node neither
    // rename nor ask for revisions.
    m_fillingCategories = true;
    // The focused node is found again after a rebuild of the same show's tree.
    int keepKind = 0;
    std::int64_t keepId = 0;
    if (QTreeWidgetItem* current = catTree->currentItem();
        current && m_catTreeShowId == m_currentShowId) {
        keepKind = current->data(0, kKindRole).toInt();
        keepId = current->data(0, kIdRole).toLongLong();
    }
    catTree->clear();
    // Records whose tree this is, so only a rebuild for the same show looks for the old node
    // again.
    m_catTreeShowId = m_currentShowId;
    const TShow* show = CurrentShow();
    if (show != nullptr) {
        auto* root = new QTreeWidgetItem(catTree, {"Categories"});
        root->setData(0, kKindRole, kNodeCategories);
        root->setIcon(0, LookIcon(10));
        for (const TCategory& category : show->categories) {
            auto* node = new QTreeWidgetItem(root, {category.name});
            node->setData(0, kKindRole, kNodeCategory);
            node->setData(0, kIdRole, QVariant::fromValue<qint64>(category.id));
            node->setIcon(0, LookIcon(10));
            // Nodes are editable in place only for accounts with the style-creation right.
            if (Can(kRightStyleCreation)) node->setFlags(node->flags() | Qt::ItemIsEditable);
            FillStylesUnder(node);
        }
        FillStylesUnder(root);
        root->setExpanded(true);
        // Example: with the style node of id 12 current before, the first node in tree order of
        // style kind and id 12 becomes current again. With keepKind 0 the loop doesn't run.
        for (QTreeWidgetItemIterator it(catTree); *it && keepKind != 0; ++it) {
            if ((*it)->data(0, kKindRole).toInt() == keepKind &&
                (*it)->data(0, kIdRole).toLongLong() == keepId) {
                catTree->setCurrentItem(*it);
                break;
            }
        }
    }
    m_fillingCategories = false;
}

// Replaces the style nodes directly under parent with fresh ones from the cached show, leaving
// category children in place; it does nothing without a current show or parent.
void TfrmMain::FillStylesUnder(QTreeWidgetItem* parent) {
    const TShow* show = CurrentShow();
    if (show == nullptr || parent == nullptr) return;
    // The flag is saved and restored, so a call from BuildCategoriesTree leaves it set for the
    // rest of the rebuild.
    const bool wasFilling = m_fillingCategories;
    m_fillingCategories = true;
    const bool expanded = parent->isExpanded();
    // Backwards, so taking a child does not shift the indices still to visit.
    for (int i = parent->childCount() - 1; i >= 0; --i) {
        if (parent->child(i)->data(0, kKindRole).toInt() == kNodeStyle) delete parent->takeChild(i);
    }
    // Styles first, then each alias under its style's node (the server's order may list an
    // alias before its style); an alias whose style is missing stays under the parent.
    std::map<std::int64_t, QTreeWidgetItem*> styleNodes;
    for (const bool aliases : {false, true}) {
        for (const TStyle& style : show->styles) {
            if ((style.aliasId != 0) != aliases) continue;
            QTreeWidgetItem* under = parent;
            // Example: an alias of style 3 goes under the node made for style 3 in the first pass;
            // if no style 3 was added, it goes under parent.
            if (aliases && styleNodes.count(style.aliasId)) under = styleNodes[style.aliasId];
            auto* node = new QTreeWidgetItem(under, {style.name});
            node->setData(0, kKindRole, aliases ? kNodeAlias : kNodeStyle);
            node->setData(0, kIdRole, QVariant::fromValue<qint64>(style.id));
            node->setData(0, kAliasRole, QVariant::fromValue<qint64>(style.aliasId));
            node->setIcon(0, LookIcon(aliases ? 9 : 8));
            if (Can(kRightStyleCreation)) node->setFlags(node->flags() | Qt::ItemIsEditable);
            if (!aliases) styleNodes[style.id] = node;
        }
    }
    // Every style node is expanded so its aliases show.
    for (auto& [id, node] : styleNodes) node->setExpanded(true);
    if (expanded) parent->setExpanded(true);
    m_fillingCategories = wasFilling;
}

// Maps a node to the pair (category id, style id) sent with revision requests and drops, with 0
// for none. Example: a style under category 5 gives (5, its id); the same style under the root
// gives (0, its id); the root or a null node gives (0, 0).
std::pair<std::int64_t, std::int64_t> TfrmMain::NodeIds(QTreeWidgetItem* item) const {
    if (item == nullptr) return {0, 0};
    const auto idOf = [](QTreeWidgetItem* node) {
        return node ? node->data(0, kIdRole).toLongLong() : std::int64_t{0};
    };
    // Only a category node gives its id; the root or a null parent gives 0.
    const auto categoryAbove = [&](QTreeWidgetItem* node) -> std::int64_t {
        return node && node->data(0, kKindRole).toInt() == kNodeCategory ? idOf(node) : 0;
    };
    switch (item->data(0, kKindRole).toInt()) {
        case kNodeCategory:
            return {idOf(item), 0};
        case kNodeStyle:
            return {categoryAbove(item->parent()), idOf(item)};
        case kNodeAlias: {
            // The alias's style; the category is above that style (or above the alias itself
            // when its style is missing).
            const std::int64_t styleId = item->data(0, kAliasRole).toLongLong();
            QTreeWidgetItem* style = item->parent();
            const bool nested = style && style->data(0, kKindRole).toInt() == kNodeStyle;
            // Example: an alias nested under style 3 inside category 5 gives (5, 3); the style id
            // comes from the alias role, not the alias node's own id.
            return {categoryAbove(nested ? style->parent() : style), styleId};
        }
        default:
            return {0, 0};
    }
}

// Runs on each change of the current node; commands are always refreshed, but revisions are asked
// for only when a show is current and the tree is not being filled.
void TfrmMain::CatTreeFocused(QTreeWidgetItem* item) {
    UpdateShowCommands();
    if (item == nullptr || CurrentShow() == nullptr || m_fillingCategories) return;
    const auto [category, style] = NodeIds(item);
    RequestRevisions(category, style);
}

// Empties the revision list at once, then asks for the show's revisions for the given category and
// style; FillRevisions fills the list when the reply comes.
void TfrmMain::RequestRevisions(std::int64_t categoryId, std::int64_t styleId) {
    projectsTree->clear();
    m_revisions.clear();
    auto request = NewPacket("getrevisions");
    request->Document().AddAttributeInt64("showid", m_currentShowId);
    request->Document().AddAttributeInt64("categoryid", categoryId);
    request->Document().AddAttributeInt64("styleid", styleId);
    SendList("projectrevs", std::move(request), "projectrevs",
             [this](const TXMLPacket& reply) { FillRevisions(reply); });
}

void TfrmMain::FillRevisions(const TXMLPacket& reply) {
    // A reply arriving when no show is current is dropped.
    if (CurrentShow() == nullptr) return;
    m_revisions = ReadRevisions(reply);
    projectsTree->clear();
    for (const TRevision& revision : m_revisions) {
        auto* row = new QTreeWidgetItem(
            projectsTree,
            {revision.projectName, QString::number(revision.revision), revision.author,
             revision.description, ShortDate(revision.airDate), SizeText(revision.totalSize),
             QString::number(revision.totalFiles), ShortDate(revision.created)});
        row->setData(0, kIdRole, QVariant::fromValue<qint64>(revision.id));
        row->setTextAlignment(4, Qt::AlignCenter);
        row->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
        row->setTextAlignment(6, Qt::AlignCenter);
        row->setTextAlignment(7, Qt::AlignCenter);
    }
    UpdateShowCommands();
    emit ListFilled("ProjectsTree");
}

// Rebuilds the access list from the show's role ids in their stored order, naming each through
// m_roles; an id with no matching role gets no row.
void TfrmMain::FillAccess() {
    // A reload keeps the selected roles selected.
    QList<std::int64_t> selected;
    for (QTreeWidgetItem* row : accessTree->selectedItems()) {
        selected << row->data(0, kIdRole).toLongLong();
    }
    // Signals are blocked while rows are cleared and reselected; UpdateShowCommands runs once
    // afterwards instead.
    accessTree->blockSignals(true);
    accessTree->clear();
    if (const TShow* show = CurrentShow()) {
        for (std::int64_t id : show->accessRoleIds) {
            for (const TUserRole& role : m_roles) {
                if (role.id != id) continue;
                auto* row = new QTreeWidgetItem(accessTree, {role.name});
                row->setIcon(0, LookIcon(1));
                row->setData(0, kIdRole, QVariant::fromValue<qint64>(role.id));
                row->setSelected(selected.contains(role.id));
            }
        }
    }
    accessTree->blockSignals(false);
    UpdateShowCommands();
}

// ---- Show commands ----

void TfrmMain::EditShow(bool isNew) {
    // Editing needs a current show; a new show passes null so the dialog fills its defaults.
    const TShow* found = isNew ? nullptr : CurrentShow();
    if (!isNew && found == nullptr) return;
    auto* dialog = new TfrmEditShow(this, found);
    // The dialog may be closed and deleted before the server replies, so the callbacks reach it
    // only through this QPointer.
    QPointer<TfrmEditShow> guard(dialog);
    OpenDialog(dialog, [this, guard, isNew] {
        if (!guard) return;
        const TShow show = guard->Show();
        auto request = NewPacket("updateshow");
        TXMLUnicode& d = request->Document();
        // Id 0 asks for a new show; the reply's result is then the new id.
        d.AddInt64("id", isNew ? 0 : show.id);
        d.AddValue("name", ToStd(show.name));
        d.AddValue("client", ToStd(show.client));
        d.AddValue("description", ToStd(show.description));
        d.AddValue("note", ToStd(show.note));
        d.AddDateTime("airdate", FromQDateTime(show.airDate));
        d.AddValue("enforceairdate", show.enforceAirDate ? "1" : "0");
        d.AddValue("season", ToStd(show.season));
        Send(std::move(request), {"success"}, [this, guard, show, isNew](const TReply& reply) {
            const bool ok = Accepted(reply, isNew, "the show \"" + show.name + "\"");
            if (ok) {
                // The saved show is selected after the reload: the new id for a created show, the
                // old id for an edit.
                m_rememberedShowId = isNew ? reply.result : show.id;
                LoadShows();
            }
            // The dialog is told the outcome only if it still exists.
            if (guard) guard->SaveDone(ok);
        });
    });
}

// Asks first, naming the revision count; on success the show is dropped from the cache and the
// list refilled locally, without asking the server again.
void TfrmMain::DeleteShow() {
    const TShow* show = CurrentShow();
    if (show == nullptr) return;
    // The id is copied because the pointer into m_shows is not kept across the reply.
    const std::int64_t id = show->id;
    QString text = "Are you sure you want to delete the show \"" + show->name + "\" and its " +
                   QString::number(show->revisions) + " revision(s)?";
    if (show->revisions > 0) {
        text +=
            "\nStored file contents that no other revision uses may be purged from the storage.";
    }
    if (!Ask(this, text)) return;
    auto request = NewPacket("deleteshow");
    request->Document().AddAttributeInt64("id", id);
    SendChange(std::move(request), [this, id](std::int64_t) {
        std::erase_if(m_shows, [id](const TShow& s) { return s.id == id; });
        m_rememberedShowId = 0;
        // Both remembered selections are cleared so FillShows has no id to select again.
        m_keepSelection.erase("ShowsTree");
        // m_shows is moved into the parameter and straight back, so the cache ends up holding the
        // remaining shows.
        FillShows(std::move(m_shows));
    });
}

// Fetches the sync groups first, then opens the pick dialog on them; the chosen group and the show
// captured here are sent together.
void TfrmMain::AddShowToSyncGroup() {
    const TShow* show = CurrentShow();
    if (show == nullptr) return;
    // The show id is captured now, since the selection may change before the replies arrive.
    const std::int64_t showId = show->id;
    Send(NewPacket("getsyncgroups"), {"syncgroups"}, [this, showId](const TReply& reply) {
        if (!reply.ok() || !reply.packet) {
            Warn(this, reply.message);
            return;
        }
        auto* dialog = TfrmSelect::ForGroups(this, ReadSyncGroups(*reply.packet));
        QPointer<TfrmSelect> guard(dialog);
        OpenDialog(dialog, [this, guard, showId] {
            if (!guard) return;
            // -1 when no row is selected, in which case nothing is sent.
            const std::int64_t group =
                guard->list->selectedItems().isEmpty()
                    ? -1
                    : guard->list->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
            if (group < 0) return;
            auto request = NewPacket("showtosyncgroup");
            request->Document().AddAttributeInt64("groupid", group);
            request->Document().AddAttributeInt64("showid", showId);
            Send(std::move(request), {"success"}, [this, guard](const TReply& added) {
                if (!added.ok()) Warn(this, added.message);
                if (guard) guard->SaveDone(added.ok());
            });
        });
    });
}

// ---- Categories and styles ----

void TfrmMain::NewCategory() {
    // Creates the category on the server first and adds it to the cache only once the reply gives
    // its id; the tree is then rebuilt and the new node opened for renaming.
    TShow* show = MutableCurrentShow();
    if (show == nullptr) return;
    // The id stays 0 until the server answers; the GUID is made here and sent so both sides name
    // the record the same way.
    TCategory category{0, NewGuidText(), UniqueName(show->categories, "New Category"), show->id};
    auto request = NewPacket("newcategory");
    request->Document().AddValue("guid", ToStd(category.guid));
    request->Document().AddValue("name", ToStd(category.name));
    request->Document().AddInt64("showid", show->id);
    const std::int64_t showId = show->id;
    Send(std::move(request), {"success"}, [this, category, showId](const TReply& reply) mutable {
        // A success reply without a positive id counts as a failure, with its own message.
        if (!reply.ok() || reply.result <= 0) {
            Warn(this, reply.ok() ? "The server did not create the category." : reply.message);
            return;
        }
        TShow* current = MutableCurrentShow();
        // Dropped if another show became current meanwhile.
        if (current == nullptr || current->id != showId) return;
        category.id = reply.result;
        current->categories.push_back(category);
        BuildCategoriesTree();
        QTreeWidgetItem* root = catTree->topLevelItem(0);
        // Opens the new node for editing so it can be renamed at once; the finished edit goes
        // through RenameNode.
        for (int i = 0; root && i < root->childCount(); ++i) {
            QTreeWidgetItem* node = root->child(i);
            if (node->data(0, kKindRole).toInt() == kNodeCategory &&
                node->data(0, kIdRole).toLongLong() == category.id) {
                node->setExpanded(true);
                catTree->setCurrentItem(node);
                catTree->editItem(node);
            }
        }
    });
}

// Adds a style, or with alias set an alias of the current style node; an alias asked for with no
// style node current does nothing.
void TfrmMain::NewStyle(bool alias) {
    TShow* show = MutableCurrentShow();
    if (show == nullptr) return;
    QTreeWidgetItem* node = catTree->currentItem();
    std::int64_t aliasOf = 0;
    if (alias) {
        if (node == nullptr || node->data(0, kKindRole).toInt() != kNodeStyle) return;
        aliasOf = node->data(0, kIdRole).toLongLong();
    }
    TStyle style{0, NewGuidText(), UniqueName(show->styles, alias ? "New Alias" : "New Style"),
                 aliasOf, show->id};
    auto request = NewPacket("newstyle");
    request->Document().AddValue("guid", ToStd(style.guid));
    request->Document().AddValue("name", ToStd(style.name));
    request->Document().AddInt64("showid", show->id);
    // aliasid 0 marks a plain style.
    request->Document().AddInt64("aliasid", aliasOf);
    const std::int64_t showId = show->id;
    Send(std::move(request), {"success"}, [this, style, showId](const TReply& reply) mutable {
        if (!reply.ok() || reply.result <= 0) {
            Warn(this, reply.ok() ? "The server did not create the style." : reply.message);
            return;
        }
        TShow* current = MutableCurrentShow();
        if (current == nullptr || current->id != showId) return;
        style.id = reply.result;
        current->styles.push_back(style);
        BuildCategoriesTree();
        // Focuses and opens for editing the first node in tree order with the new id.
        for (QTreeWidgetItemIterator it(catTree); *it; ++it) {
            const int kind = (*it)->data(0, kKindRole).toInt();
            if ((kind == kNodeStyle || kind == kNodeAlias) &&
                (*it)->data(0, kIdRole).toLongLong() == style.id) {
                catTree->setCurrentItem(*it);
                catTree->editItem(*it);
                break;
            }
        }
    });
}

// Runs after a user edit of a node's text: it updates the cached name and sends it, or puts the
// stored name back.
void TfrmMain::RenameNode(QTreeWidgetItem* item) {
    TShow* show = MutableCurrentShow();
    if (show == nullptr || item == nullptr) return;
    const int kind = item->data(0, kKindRole).toInt();
    const std::int64_t id = item->data(0, kIdRole).toLongLong();
    const QString name = item->text(0).trimmed();
    QString* stored = nullptr;
    std::unique_ptr<TXMLPacket> request;
    if (kind == kNodeCategory) {
        for (TCategory& category : show->categories) {
            if (category.id != id) continue;
            stored = &category.name;
            request = NewPacket("updatecategory");
            request->Document().AddValue("guid", ToStd(category.guid));
            request->Document().AddValue("name", ToStd(name));
        }
    } else if (kind == kNodeStyle || kind == kNodeAlias) {
        for (TStyle& style : show->styles) {
            if (style.id != id) continue;
            stored = &style.name;
            request = NewPacket("updatestyle");
            request->Document().AddValue("guid", ToStd(style.guid));
            request->Document().AddValue("name", ToStd(name));
            request->Document().AddInt64("aliasid", style.aliasId);
        }
    }
    // Nodes of other kinds, or ids missing from the cache, are ignored.
    if (stored == nullptr) return;
    // A blank or unchanged name restores the stored text with the flag set, so this setText does
    // not re-enter RenameNode through itemChanged.
    if (name.isEmpty() || name == *stored) {
        m_fillingCategories = true;
        item->setText(0, *stored);
        m_fillingCategories = false;
        return;
    }
    *stored = name;
    // No reply: the page is reloaded so that what is shown is what the server has.
    Send(std::move(request), {}, [this](const TReply& reply) {
        // A failure is warned about; the reload follows either way, bringing back the server's
        // names.
        if (!reply.ok()) Warn(this, reply.message);
        LoadShows();
    });
}

// Deletes the current category, style or alias after a question: the cache entry is removed, the
// server is asked to delete it by GUID, and the page reloads.
void TfrmMain::DeleteStyleOrCategory() {
    TShow* show = MutableCurrentShow();
    QTreeWidgetItem* node = catTree->currentItem();
    if (show == nullptr || node == nullptr) return;
    const int kind = node->data(0, kKindRole).toInt();
    const std::int64_t id = node->data(0, kIdRole).toLongLong();
    std::unique_ptr<TXMLPacket> request;
    if (kind == kNodeCategory) {
        for (const TCategory& category : show->categories) {
            if (category.id != id) continue;
            if (!Ask(this,
                     "Are you sure you want to delete the category \"" + category.name +
                         "\"?\n(No files or project revisions will be deleted by this action.)")) {
                return;
            }
            request = NewPacket("deletecategory");
            request->Document().AddValue("guid", ToStd(category.guid));
        }
        // Reached only when the user did not decline; the cached entry goes before the server
        // answers.
        std::erase_if(show->categories, [id](const TCategory& c) { return c.id == id; });
    } else if (kind == kNodeStyle || kind == kNodeAlias) {
        for (const TStyle& style : show->styles) {
            if (style.id != id) continue;
            if (!Ask(this,
                     "Are you sure you want to delete the style \"" + style.name +
                         "\"?\n(No files or project revisions will be deleted by this action.)")) {
                return;
            }
            request = NewPacket("deletestyle");
            request->Document().AddValue("guid", ToStd(style.guid));
        }
        std::erase_if(show->styles, [id](const TStyle& s) { return s.id == id; });
    }
    // No matching cached record means no request and no reload.
    if (!request) return;
    Send(std::move(request), {}, [this](const TReply& reply) {
        if (!reply.ok()) Warn(this, reply.message);
        LoadShows();
    });
}

// ---- Revisions ----

void TfrmMain::DropRevisions(QTreeWidgetItem* target) {
    // Files each selected revision under the drop target's category and style with one request per
    // revision, and removes its row at once without waiting; a failed request is only warned
    // about.
    if (CurrentShow() == nullptr || !Can(kRightPublish)) return;
    // Dropping on the root gives (0, 0); dropping on an alias uses its style.
    const auto [category, style] = NodeIds(target);
    const QList<QTreeWidgetItem*> rows = projectsTree->selectedItems();
    for (QTreeWidgetItem* row : rows) {
        auto request = NewPacket("assignrevids");
        request->Document().AddAttributeInt64("revisionid", row->data(0, kIdRole).toLongLong());
        request->Document().AddAttributeInt64("categoryid", category);
        request->Document().AddAttributeInt64("styleid", style);
        Send(std::move(request), {}, [this](const TReply& reply) {
            if (!reply.ok()) Warn(this, reply.message);
        });
        // Deleting the item removes it from the list; rows is a copy of the selection, so the loop
        // is not disturbed.
        delete row;
    }
}

// One request per selected revision after a single question; rows are deleted without waiting for
// the replies.
void TfrmMain::DeleteRevisions() {
    const QList<QTreeWidgetItem*> rows = projectsTree->selectedItems();
    if (rows.isEmpty() || !Can(kRightPublish)) return;
    if (!Ask(this,
             "Warning, if you delete this project revision, files no longer in use will be "
             "deleted from the storage media.\nAre you sure you want to continue and delete "
             "the selected revision(s) ?")) {
        return;
    }
    for (QTreeWidgetItem* row : rows) {
        auto request = NewPacket("deleterevision");
        request->Document().AddAttributeInt64("id", row->data(0, kIdRole).toLongLong());
        Send(std::move(request), {}, [this](const TReply& reply) {
            if (!reply.ok()) Warn(this, reply.message);
        });
        delete row;
    }
}

// Opens a details view: asks for the revision's file list, then builds a dialog with the files and
// a thumbnail column and starts fetching thumbnails from scene 0.
void TfrmMain::ShowRevisionDetails() {
    QTreeWidgetItem* row = projectsTree->currentItem();
    if (row == nullptr) return;
    const std::int64_t id = row->data(0, kIdRole).toLongLong();
    // Taken from the cached revisions by id; if none matches, it stays default with an empty GUID,
    // so no thumbnail is asked for.
    TRevision revision;
    for (const TRevision& listed : m_revisions) {
        if (listed.id == id) revision = listed;
    }
    auto request = NewPacket("getrevisionfiles");
    request->Document().AddAttributeInt64("revisionid", id);
    // The title comes from the row's project name and revision number cells.
    const QString title = row->text(0) + " revision " + row->text(1);
    Send(std::move(request), {"revisionfiles"}, [this, title, revision](const TReply& reply) {
        if (!reply.ok() || !reply.packet) {
            Warn(this, reply.message);
            return;
        }
        // A view, nothing to save: one Close button.
        auto* dialog = new TEditDialog(this, "Revision details: " + title, "&Close");
        dialog->setObjectName("frmRevisionDetails");
        // Hides the cancel button when one with that name is found.
        if (auto* cancel = dialog->findChild<QPushButton*>("cancelButton")) cancel->hide();
        auto* files = MakeList("FilesTree", {"Name", "Path", "Size", "Type"}, {200, 260, 80, 60});
        for (const TRevisionFile& file : ReadRevisionFiles(*reply.packet)) {
            auto* item = new QTreeWidgetItem(
                files, {file.name, file.path, SizeText(file.size),
                        FileTypeText(file.type)});
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        }
        // The scenes' thumbnails beside the files, filled as they arrive.
        auto* thumbnails = new QListWidget;
        thumbnails->setObjectName("ThumbnailList");
        thumbnails->setViewMode(QListView::IconMode);
        thumbnails->setFlow(QListView::TopToBottom);
        thumbnails->setWrapping(false);
        thumbnails->setMovement(QListView::Static);
        // The icons are 16:9: the height is the width times 9/16 in integer arithmetic.
        thumbnails->setIconSize(QSize(kThumbnailWidth, kThumbnailWidth * 9 / 16));
        thumbnails->setFixedWidth(kThumbnailWidth + 40);
        thumbnails->setSpacing(4);
        auto* side = new QVBoxLayout;
        side->addWidget(new QLabel("Scene thumbnails"));
        side->addWidget(thumbnails, 1);
        auto* body = new QHBoxLayout;
        body->addWidget(files, 1);
        body->addLayout(side);
        // Inserted at the top of the first vertical layout findChild finds in the dialog.
        dialog->findChild<QVBoxLayout*>()->insertLayout(0, body, 1);
        dialog->resize(900, 420);
        // No save callback: the view has nothing to send.
        OpenDialog(dialog, {});
        RequestThumbnail(thumbnails, revision, 0);
    });
}

// Each reply with an image adds one item and asks for the next scene, so the requests run one at a
// time in scene order. The first failure, empty image or undecodable image ends the chain and, if
// the list is still empty, adds a disabled "No thumbnails" item. Example: three scenes with
// thumbnails give Scene 1 to Scene 3, and the chain stops at index 3.
void TfrmMain::RequestThumbnail(QListWidget* list, const TRevision& revision, int index) {
    // "getthumbnail" answers a scene without a thumbnail and a scene past the last alike, so
    // the scenes are asked in order up to the first without one.
    static constexpr int kMostScenes = 32;
    // The list lives in the details dialog, which may close before a reply; guard then turns null
    // and the chain stops.
    QPointer<QListWidget> guard(list);
    const auto none = [guard] {
        if (!guard || guard->count() > 0) return;
        auto* item = new QListWidgetItem("No thumbnails", guard);
        item->setFlags(Qt::NoItemFlags);
    };
    // The chain stops after 32 requests even if the server keeps answering.
    if (revision.guid.isEmpty() || index >= kMostScenes) {
        none();
        return;
    }
    auto request = NewPacket("getthumbnail");
    request->Document().AddAttribute("guid", ToStd(revision.guid));
    request->Document().AddAttributeInt64("revision", revision.revision);
    request->Document().AddAttributeInt64("index", index);
    Send(std::move(request), {"thumbnail"}, [this, guard, revision, index, none](const TReply& reply) {
        if (!guard) return;
        const TMemoryStream* image = reply.packet ? reply.packet->Attachment(0) : nullptr;
        QPixmap picture;
        if (!reply.ok() || image == nullptr || image->Size() == 0 ||
            !picture.loadFromData(image->Data(), static_cast<uint>(image->Size()))) {
            none();
            return;
        }
        // Scaled to the icon size, keeping the aspect ratio; the tooltip gives the full size.
        auto* item = new QListWidgetItem(
            QIcon(picture.scaled(guard->iconSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation)),
            "Scene " + QString::number(index + 1), guard);
        item->setToolTip(QString::number(picture.width()) + " x " +
                         QString::number(picture.height()));
        RequestThumbnail(guard, revision, index + 1);
    });
}

// ---- Authorised roles ----

void TfrmMain::EditShowAccess() {
    // Opens the role picker on the current show and sends its whole chosen set; emptying a set
    // that had roles asks first.
    const TShow* show = CurrentShow();
    if (show == nullptr) return;
    auto* dialog = new TfrmEditShowAccess(this, *show, m_roles);
    QPointer<TfrmEditShowAccess> guard(dialog);
    OpenDialog(dialog, [this, guard] {
        if (!guard) return;
        const QList<std::int64_t> ids = guard->Assigned();
        if (ids.isEmpty() && CurrentShow() && !CurrentShow()->accessRoleIds.isEmpty() &&
            !Ask(this,
                 "With no authorized role the show becomes visible to every account. "
                 "Continue?")) {
            // Declined: the dialog is told the save failed, and nothing is sent.
            guard->SaveDone(false);
            return;
        }
        SendShowAccess(ids);
        // Success is reported once the request is sent; a failed reply only shows a warning from
        // SendShowAccess.
        guard->SaveDone(true);
    });
}

void TfrmMain::RemoveShowAccess() {
    const TShow* show = CurrentShow();
    if (show == nullptr) return;
    // A copy: the cached ids change only after the server accepts.
    QList<std::int64_t> ids = show->accessRoleIds;
    QStringList names;
    for (QTreeWidgetItem* row : accessTree->selectedItems()) {
        ids.removeAll(row->data(0, kIdRole).toLongLong());
        names << row->text(0);
    }
    // With no row selected nothing is asked or sent.
    if (names.isEmpty()) return;
    QString text =
        "Remove " + names.join(", ") + " from the roles authorized for \"" + show->name + "\"?";
    if (ids.isEmpty())
        text += "\nWith no authorized role the show becomes visible to every account.";
    if (!Ask(this, text)) return;
    SendShowAccess(ids);
}

// Sends the full id list, replacing the show's set: each id is added inside the accessgroups
// element, then SelectParent returns to the level above.
void TfrmMain::SendShowAccess(const QList<std::int64_t>& ids) {
    const TShow* show = CurrentShow();
    if (show == nullptr) return;
    auto request = NewPacket("updateshowaccess");
    request->Document().AddInt64("showid", show->id);
    request->Document().AddElement("accessgroups");
    for (std::int64_t id : ids) request->Document().AddInt64("id", id);
    request->Document().SelectParent();
    const std::int64_t showId = show->id;
    // On success the cache takes the new ids and the list is refilled, but only while the same
    // show is still current.
    Send(std::move(request), {"success"}, [this, ids, showId](const TReply& reply) {
        if (!reply.ok()) {
            Warn(this, reply.message);
            return;
        }
        TShow* current = MutableCurrentShow();
        if (current && current->id == showId) {
            current->accessRoleIds = ids;
            FillAccess();
        }
    });
}

}  // namespace lm
