/*
 * Builds the form dialogs for a show, its authorised roles, a sync server and a sync group, plus a
 * list dialog that picks one server or group. Each editor copies the record it is given, or fills
 * defaults for a new one, and shows its fields. It calls UpdateOk whenever a field that CanConfirm
 * checks changes. Its getter returns the copy with the edited fields laid over it, so fields
 * without a box pass through unchanged. TfrmSelect is made only through its two factory functions,
 * which fill the rows and store each record's id on column 0.
 */
#include "manager/gui/record_dialogs.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/core/digest.h"
#include "manager/gui/account_dialogs.h"

namespace lm {

namespace {

// Adds a titled group box to the dialog body and returns its right-aligned form for the caller's
// rows; the form's parent is the group, which the body then takes.
QFormLayout* FormGroup(QVBoxLayout* body, const QString& title) {
    auto* group = new QGroupBox(title);
    auto* form = new QFormLayout(group);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    body->addWidget(group);
    return form;
}

// Sets the object name so the box can be found by name with findChild.
QLineEdit* Edit(QFormLayout* form, const QString& label, const QString& name, const QString& text) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    form->addRow(label, edit);
    return edit;
}

}  // namespace

// ---- Show ----

TfrmEditShow::TfrmEditShow(QWidget* parent, const TShow* show)
    : TEditDialog(parent, show ? "Edit Show..." : "New Show...") {
    setObjectName("frmEditShow");
    // An existing show is copied whole; a new one starts with the current date and time as its air
    // date, and Show() later keeps that time of day.
    if (show) {
        m_show = *show;
    } else {
        m_show.airDate = QDateTime::currentDateTime();
    }
    QFormLayout* form = FormGroup(Body(), "Show");
    nameBox = Edit(form, "Name:", "editName", m_show.name);
    seasonBox = Edit(form, "Season:", "editSeason", m_show.season);
    clientBox = Edit(form, "Client:", "editClient", m_show.client);
    descriptionBox = Edit(form, "Description:", "editDescription", m_show.description);
    // An invalid air date on an existing record falls back to today in the date box.
    startDateBox =
        new QDateEdit(m_show.airDate.isValid() ? m_show.airDate.date() : QDate::currentDate());
    startDateBox->setObjectName("editStartDate");
    startDateBox->setCalendarPopup(true);
    form->addRow("Start Date:", startDateBox);
    noteBox = new QPlainTextEdit(m_show.note);
    noteBox->setObjectName("editNote");
    form->addRow("Note:", noteBox);
    enforceBox = new QCheckBox("Enforce revision air date");
    enforceBox->setObjectName("cbEnforceAirDate");
    enforceBox->setChecked(m_show.enforceAirDate);
    enforceBox->setToolTip(
        "When this option is enabled the MOS and NLE\nplugins will retrieve the latest revision of "
        "a show\nwith an air date that is not in the future.\nThe newer revisions can still be "
        "deployed outside\nthe plugins by users with the proper credentials.");
    form->addRow("", enforceBox);
    // Only the name is required, so only its changes re-check the confirm state.
    connect(nameBox, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    resize(552, 333);
    UpdateOk();
    // Deferred with a zero timer so the focus is set once control is back in the event loop, after
    // construction has finished.
    QTimer::singleShot(0, nameBox, [this] { nameBox->setFocus(); });
}

// A name of only spaces counts as empty.
bool TfrmEditShow::CanConfirm() const {
    return !nameBox->text().trimmed().isEmpty();
}

// Starting from the stored copy keeps the id, categories, styles, access roles and revision count,
// which have no box here.
TShow TfrmEditShow::Show() const {
    TShow show = m_show;
    show.name = nameBox->text().trimmed();
    show.season = seasonBox->text().trimmed();
    // Client and description are kept as typed, untrimmed, unlike name and season.
    show.client = clientBox->text();
    show.description = descriptionBox->text();
    // The time of day of the original air date is kept; only the date is edited here.
    const QTime time = m_show.airDate.isValid() ? m_show.airDate.time() : QTime(0, 0);
    // Example: a stored time of 18:30 with a new date picked gives that new date at 18:30; a
    // record with no valid air date gets midnight.
    show.airDate = QDateTime(startDateBox->date(), time);
    show.enforceAirDate = enforceBox->isChecked();
    show.note = noteBox->toPlainText().trimmed();
    return show;
}

// ---- Show access ----

TfrmEditShowAccess::TfrmEditShowAccess(QWidget* parent, const TShow& show,
                                       const std::vector<TUserRole>& roles)
    : TEditDialog(parent, "Edit Show Authorized Groups") {
    setObjectName("frmEditShowAccess");
    // The picker gets no parent here; adding it to the group's layout reparents it.
    picker = new TRolePicker(nullptr, "Available Roles/Groups", "Show Authorized Roles/Groups");
    auto* group = new QGroupBox("Roles/Groups");
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(picker);
    Body()->addWidget(group);
    // Passes every role and the show's current role ids; Assigned() later reads back the picker's
    // chosen ids.
    picker->Fill(roles, show.accessRoleIds);
    resize(456, 332);
    // Sets the confirm state once for the initial contents.
    UpdateOk();
}

QList<std::int64_t> TfrmEditShowAccess::Assigned() const {
    return picker->Assigned();
}

// ---- Sync server ----

TfrmSyncServer::TfrmSyncServer(QWidget* parent, const TSyncServer* server)
    : TEditDialog(parent, server ? "Edit Sync Server..." : "New Sync Server...") {
    setObjectName("frmSyncServer");
    if (server) {
        m_server = *server;
    } else {
        // A new server starts named "Sync Server", enabled, on port 8181, so only the host must be
        // typed before it can be confirmed.
        m_server.name = "Sync Server";
        m_server.port = 8181;
        m_server.enabled = true;
    }
    QFormLayout* form = FormGroup(Body(), "Sync Server");
    nameBox = Edit(form, "Name:", "editName", m_server.name);
    hostBox = Edit(form, "Host:", "editHost", m_server.host);
    portBox = new QSpinBox;
    portBox->setObjectName("spinPort");
    portBox->setRange(1, 65535);
    // A stored port outside the range is replaced rather than clamped: port 0 would become 1 in
    // the spin box, but here it shows as 8181.
    portBox->setValue(m_server.port >= 1 && m_server.port <= 65535 ? m_server.port : 8181);
    form->addRow("Port:", portBox);
    loginBox = Edit(form, "Login:", "editLogin", m_server.login);
    passwordBox = Edit(form, "Password:", "editPassword", {});
    passwordBox->setEchoMode(QLineEdit::Password);
    // A stored password shows as eight masked blanks; the digest itself is never shown. Records
    // read from the server never hold one: the server keeps it.
    if (!m_server.passwordDigest.isEmpty()) passwordBox->setText(kStoredPasswordMask);
    // For an existing server an empty box reads "(unchanged)", since leaving it blank keeps the
    // stored password.
    passwordBox->setPlaceholderText(server ? "(unchanged)" : "");
    descriptionBox = Edit(form, "Description:", "editDescription", m_server.description);
    enabledBox = new QCheckBox("Enabled:");
    enabledBox->setObjectName("chkEnabled");
    // Right-to-left puts the tick box after its text, in line with the form's value column.
    enabledBox->setLayoutDirection(Qt::RightToLeft);
    enabledBox->setChecked(m_server.enabled);
    form->addRow("", enabledBox);
    // textEdited fires only on user input, not on the setText of the mask above, so the flag means
    // the user touched the box.
    connect(passwordBox, &QLineEdit::textEdited, this, [this] { m_passwordTyped = true; });
    // Changes to any of these four boxes re-check the confirm state.
    for (QLineEdit* edit : {nameBox, hostBox, loginBox, passwordBox}) {
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    }
    resize(464, 250);
    UpdateOk();
}

bool TfrmSyncServer::CanConfirm() const {
    // Both name and host must hold more than spaces; the port is always in range through the spin
    // box.
    return !nameBox->text().trimmed().isEmpty() && !hostBox->text().trimmed().isEmpty();
}

TSyncServer TfrmSyncServer::Server() const {
    TSyncServer server = m_server;
    server.name = nameBox->text().trimmed();
    server.host = hostBox->text().trimmed();
    server.port = portBox->value();
    // Login is kept as typed, untrimmed.
    server.login = loginBox->text();
    // Only a typed password replaces the stored one; an empty digest keeps it on the server.
    if (m_passwordTyped && !passwordBox->text().trimmed().isEmpty()) {
        // Example: keeping the eight-blank mask leaves m_passwordTyped false and the copy's digest
        // as it was; typing " abc" digests " abc" untrimmed; clearing the box or typing only
        // spaces keeps the old digest.
        server.passwordDigest = ManagerPasswordDigest(passwordBox->text());
    }
    server.description = descriptionBox->text().trimmed();
    server.enabled = enabledBox->isChecked();
    return server;
}

// ---- Sync group ----

TfrmSyncGroup::TfrmSyncGroup(QWidget* parent, const TSyncGroup* group)
    : TEditDialog(parent, group ? "Edit Sync Group..." : "New Sync Group...") {
    setObjectName("frmSyncGroup");
    if (group) {
        m_group = *group;
    } else {
        // A new group starts named "Sync Group", so it can be confirmed at once.
        m_group.name = "Sync Group";
    }
    QFormLayout* form = FormGroup(Body(), "Sync Group");
    nameBox = Edit(form, "Name:", "editName", m_group.name);
    descriptionBox = Edit(form, "Description:", "editDescription", m_group.description);
    connect(nameBox, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    resize(461, 150);
    UpdateOk();
}

bool TfrmSyncGroup::CanConfirm() const {
    return !nameBox->text().trimmed().isEmpty();
}

TSyncGroup TfrmSyncGroup::Group() const {
    // The id and any other fields come from the copy; only name and description are edited.
    TSyncGroup group = m_group;
    group.name = nameBox->text().trimmed();
    group.description = descriptionBox->text().trimmed();
    return group;
}

// ---- Select ----

TfrmSelect::TfrmSelect(QWidget* parent, const QString& caption, const QStringList& columns)
    : TEditDialog(parent, caption, "&Select") {
    // No expand indicator and whole-row selection make the tree act as a flat table.
    list = new QTreeWidget;
    list->setObjectName("selectList");
    list->setRootIsDecorated(false);
    list->setHeaderLabels(columns);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    Body()->addWidget(list);
    // Selection changes re-check the confirm state.
    connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
    // A double click accepts only under the same test as the confirm button.
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (CanConfirm()) accept();
    });
}

// Returns a heap dialog parented to parent, filled but not yet shown; each row keeps the server id
// as a 64-bit integer under Qt::UserRole on column 0, which SelectedId reads back.
TfrmSelect* TfrmSelect::ForServers(QWidget* parent, const std::vector<TSyncServer>& servers) {
    auto* dialog =
        new TfrmSelect(parent, "Select Sync Server...", {"Server", "Host", "Description"});
    dialog->setObjectName("frmSelectSyncServer");
    for (const TSyncServer& server : servers) {
        auto* item =
            new QTreeWidgetItem(dialog->list, {server.name, server.host, server.description});
        item->setData(0, Qt::UserRole, QVariant::fromValue<qint64>(server.id));
    }
    dialog->list->setColumnWidth(0, 180);
    dialog->list->setColumnWidth(1, 120);
    dialog->resize(454, 205);
    dialog->UpdateOk();
    return dialog;
}

TfrmSelect* TfrmSelect::ForGroups(QWidget* parent, const std::vector<TSyncGroup>& groups) {
    auto* dialog = new TfrmSelect(parent, "Select Sync Group", {"Group", "Description"});
    dialog->setObjectName("frmSelectSyncGroup");
    for (const TSyncGroup& group : groups) {
        auto* item = new QTreeWidgetItem(dialog->list, {group.name, group.description});
        item->setData(0, Qt::UserRole, QVariant::fromValue<qint64>(group.id));
    }
    dialog->list->setColumnWidth(0, 180);
    dialog->resize(463, 212);
    dialog->UpdateOk();
    return dialog;
}

// Both a current item and a non-empty selection are required, since a row can be current while
// nothing is selected, for example after a Ctrl+click deselects it.
bool TfrmSelect::CanConfirm() const {
    return list->currentItem() != nullptr && !list->selectedItems().isEmpty();
}

// result() is the dialog's accept or reject code, so a rejected or still-open dialog gives -1 even
// with a row selected; otherwise the first selected row's stored id.
std::int64_t TfrmSelect::SelectedId() const {
    if (result() != QDialog::Accepted || list->selectedItems().isEmpty()) return -1;
    return list->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
}

}  // namespace lm
