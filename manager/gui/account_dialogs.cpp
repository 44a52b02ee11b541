/*
 * Builds the connect, user role and user dialogs on the shared TEditDialog frame, plus a two-list
 * picker that moves roles between available and assigned. Each dialog fills its fields from the
 * record it was given, or from defaults when there is none. Fields that decide CanConfirm are
 * wired to UpdateOk, and Validate warns and returns false when a value cannot be used. Results are
 * read back through the accessors, Role and User, which start from the stored record so unshown
 * fields such as the id survive the edit. The picker keeps each role's id on its list item and
 * returns the assigned ids in list order.
 */
#include "manager/gui/account_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "manager/core/config.h"
#include "manager/core/digest.h"
#include "manager/gui/look.h"
#include "manager/gui/notices.h"

namespace lm {

namespace {

// Labels of one width, so that the fields of stacked groups line up.
QLabel* FormLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setMinimumWidth(90);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Adds a labelled line edit to the form and returns it. The object name identifies the edit, and
// masked switches it to password echo.
QLineEdit* AddEdit(QFormLayout* form, const QString& label, const QString& name,
                   bool masked = false) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    form->addRow(FormLabel(label), edit);
    return edit;
}

// Creates a titled group with a right-aligned form inside, appends it to body, and returns the
// form through the reference. This lets each dialog reuse one form variable group after group.
QGroupBox* AddGroup(QVBoxLayout* body, const QString& title, QFormLayout*& form) {
    auto* group = new QGroupBox(title);
    form = new QFormLayout(group);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    body->addWidget(group);
    return group;
}

}  // namespace

// ---- Connect ----

TfrmLogin::TfrmLogin(QWidget* parent, const QStringList& hosts, const QString& userName,
                     const QString& storedDigest, bool savePassword)
    : TEditDialog(parent, "Connect to server...") {
    setObjectName("frmLogin");
    QFormLayout* form = nullptr;
    AddGroup(Body(), "Server", form);
    hostBox = new QComboBox;
    hostBox->setObjectName("cbHost");
    // Editable, so a host missing from the saved list can still be typed. The first saved host is
    // shown at the start, or nothing when the list is empty.
    hostBox->setEditable(true);
    hostBox->addItems(hosts);
    hostBox->setCurrentText(hosts.isEmpty() ? QString() : hosts.first());
    form->addRow(FormLabel("Host:"), hostBox);
    AddGroup(Body(), "Login", form);
    userBox = AddEdit(form, "User Name:", "editUserName");
    passwordBox = AddEdit(form, "Password:", "editPassword", true);
    saveBox = new QCheckBox("Save password");
    saveBox->setObjectName("chkSavePassword");
    Body()->addWidget(saveBox);

    userBox->setText(userName);
    // A saved password shows a fixed placeholder, never a part of the digest.
    if (!storedDigest.isEmpty()) passwordBox->setText(kSavedPasswordPlaceholder);
    // m_digest holds the stored digest until the user edits the password. An untouched placeholder
    // therefore still stands for the saved digest, never for a digest of the placeholder text.
    m_digest = storedDigest;
    saveBox->setChecked(savePassword);

    // textEdited fires only when the user types, not on the setText of the placeholder above, so
    // filling the box never overwrites the stored digest. Each edit rehashes the whole text, and
    // clearing the box gives the empty digest.
    connect(passwordBox, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_digest = ManagerPasswordDigest(text);
        UpdateOk();
    });
    connect(userBox, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(hostBox, &QComboBox::currentTextChanged, this, [this] { UpdateOk(); });
    resize(420, 224);
    UpdateOk();
}

QString TfrmLogin::Host() const {
    return hostBox->currentText().trimmed();
}
QString TfrmLogin::UserName() const {
    return userBox->text().trimmed();
}
bool TfrmLogin::SavePassword() const {
    return saveBox->isChecked();
}

bool TfrmLogin::CanConfirm() const {
    // The saved-password placeholder counts as a filled password here.
    return !Host().isEmpty() && !UserName().isEmpty() && !passwordBox->text().trimmed().isEmpty();
}

bool TfrmLogin::Validate() {
    // Only the host's form is checked here. A host that ParseHostPort rejects gives a warning,
    // returns false and puts the focus back on the host box.
    if (ParseHostPort(Host())) return true;
    Warn(this,
         "The host must be a name or address, optionally followed by a colon and "
         "a port number from 1 to 65535.");
    hostBox->setFocus();
    return false;
}

void TfrmLogin::showEvent(QShowEvent* event) {
    TEditDialog::showEvent(event);
    // A zero timer defers the focus change until the show has been processed. Focus goes to the
    // first empty field; otherwise the password is selected so that typing replaces it at once.
    QTimer::singleShot(0, this, [this] {
        if (hostBox->currentText().trimmed().isEmpty()) {
            hostBox->setFocus();
        } else if (userBox->text().trimmed().isEmpty()) {
            userBox->setFocus();
        } else {
            passwordBox->setFocus();
            passwordBox->selectAll();
        }
    });
}

// ---- Role ----

TfrmEditUserRole::TfrmEditUserRole(QWidget* parent, const TUserRole* role)
    : TEditDialog(parent, role ? "Edit User Role..." : "New User Role...") {
    setObjectName("frmEditUserRole");
    // Without a role the dialog starts from a default TUserRole: id 0 and every right off.
    if (role) m_role = *role;
    QFormLayout* form = nullptr;
    AddGroup(Body(), "User Role", form);
    nameBox = AddEdit(form, "Name:", "editName");
    descBox = AddEdit(form, "Description:", "editDesc");
    auto* rights = new QGroupBox("Rights");
    auto* grid = new QGridLayout(rights);
    // Creates one checked-or-unchecked box named for lookup and places it at row r, column c,
    // giving three rows in two columns.
    const auto check = [&](const QString& text, const QString& name, bool on, int r, int c) {
        auto* box = new QCheckBox(text);
        box->setObjectName(name);
        box->setChecked(on);
        grid->addWidget(box, r, c);
        return box;
    };
    chkRead = check("Deploy Projects", "chkRead", m_role.read, 0, 0);
    chkWrite = check("Publish Projects", "chkWrite", m_role.write, 1, 0);
    chkStyles = check("Modify Styles", "chkStyles", m_role.styles, 2, 0);
    chkShows = check("Modify Shows", "chkShows", m_role.shows, 0, 1);
    chkSync = check("Sync Shows", "chkSync", m_role.sync, 1, 1);
    chkAdmin = check("Administrator", "chkAdmin", m_role.admin, 2, 1);
    Body()->addWidget(rights);
    nameBox->setText(m_role.name);
    descBox->setText(m_role.description);
    connect(nameBox, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(descBox, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    resize(400, 260);
    UpdateOk();
}

bool TfrmEditUserRole::CanConfirm() const {
    return !nameBox->text().trimmed().isEmpty();
}

TUserRole TfrmEditUserRole::Role() const {
    // Starts from the stored role so its id carries through. The name is trimmed; the description
    // is kept exactly as typed.
    TUserRole role = m_role;
    role.name = nameBox->text().trimmed();
    role.description = descBox->text();
    role.read = chkRead->isChecked();
    role.write = chkWrite->isChecked();
    role.styles = chkStyles->isChecked();
    role.shows = chkShows->isChecked();
    role.sync = chkSync->isChecked();
    role.admin = chkAdmin->isChecked();
    return role;
}

// ---- Role picker ----

TRolePicker::TRolePicker(QWidget* parent, const QString& leftTitle, const QString& rightTitle)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    const auto column = [&](const QString& title, const QString& name) {
        auto* box = new QVBoxLayout;
        box->addWidget(new QLabel(title));
        auto* list = new QListWidget;
        list->setObjectName(name);
        // Extended selection lets one button press or double click move several roles at once.
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setStyleSheet(
            "QListWidget { background: #BEBEBE; } QListWidget::item { "
            "background: #C2C2C2; } QListWidget::item:selected { background: "
            "#A9A9E9; color: black; }");
        box->addWidget(list);
        layout->addLayout(box, 1);
        return list;
    };
    // The left list holds the available roles and the right list the assigned ones; Assigned reads
    // only the right.
    left = column(leftTitle, "availableList");
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    assignButton = new QPushButton("&Assign >>");
    removeButton = new QPushButton("<< &Remove");
    assignButton->setObjectName("assignButton");
    removeButton->setObjectName("removeButton");
    middle->addWidget(assignButton);
    middle->addWidget(removeButton);
    middle->addStretch();
    layout->addLayout(middle);
    right = column(rightTitle, "assignedList");
    connect(assignButton, &QPushButton::clicked, this, [this] {
        Move(left, right);
        UpdateButtons();
    });
    connect(removeButton, &QPushButton::clicked, this, [this] {
        Move(right, left);
        UpdateButtons();
    });
    // A double click moves everything currently selected in that list, not only the clicked item.
    connect(left, &QListWidget::itemDoubleClicked, this, [this] {
        Move(left, right);
        UpdateButtons();
    });
    connect(right, &QListWidget::itemDoubleClicked, this, [this] {
        Move(right, left);
        UpdateButtons();
    });
    // The buttons follow the selection of their source list on every change.
    connect(left, &QListWidget::itemSelectionChanged, this, &TRolePicker::UpdateButtons);
    connect(right, &QListWidget::itemSelectionChanged, this, &TRolePicker::UpdateButtons);
    UpdateButtons();
}

void TRolePicker::Fill(const std::vector<TUserRole>& roles, const QList<std::int64_t>& assigned) {
    left->clear();
    right->clear();
    const auto add = [](QListWidget* list, const TUserRole& role) {
        auto* item = new QListWidgetItem(LookIcon(1), role.name, list);
        // The role id rides on the item under Qt::UserRole, where Move sorts by it and Assigned
        // reads it back.
        item->setData(Qt::UserRole, QVariant::fromValue<qint64>(role.id));
    };
    // The right list follows the order of assigned, not of roles. With assigned 7, 2 and roles 2,
    // 5, 7, the right list is 7, 2 and the left list is 5. An id with no matching role is dropped,
    // and a repeated id adds its role twice.
    for (std::int64_t id : assigned) {
        for (const TUserRole& role : roles) {
            if (role.id == id) add(right, role);
        }
    }
    // Every role whose id is not assigned goes to the left list, in the order of roles.
    for (const TUserRole& role : roles) {
        if (!assigned.contains(role.id)) add(left, role);
    }
    UpdateButtons();
}

// Returns the ids in the right list's current order: the Fill order until a move sorts that list
// by id.
QList<std::int64_t> TRolePicker::Assigned() const {
    QList<std::int64_t> ids;
    for (int i = 0; i < right->count(); ++i) {
        ids.append(right->item(i)->data(Qt::UserRole).toLongLong());
    }
    return ids;
}

void TRolePicker::UpdateButtons() {
    // A disabled picker, as for user 1, keeps both buttons off whatever is selected.
    assignButton->setEnabled(isEnabled() && !left->selectedItems().isEmpty());
    removeButton->setEnabled(isEnabled() && !right->selectedItems().isEmpty());
}

void TRolePicker::Move(QListWidget* from, QListWidget* to) {
    QList<QListWidgetItem*> moving;
    // Selected items are gathered first because taking an item shifts the rows behind it, so
    // removing during the scan would skip the next item.
    for (int i = 0; i < from->count(); ++i) {
        if (from->item(i)->isSelected()) moving.append(from->item(i));
    }
    for (QListWidgetItem* item : moving) {
        from->takeItem(from->row(item));
        // Selection is cleared so the moved items do not arrive selected in the other list and
        // enable its button.
        item->setSelected(false);
        to->addItem(item);
    }
    // Sorted by role id, ascending.
    QList<QListWidgetItem*> all;
    while (to->count() > 0) all.append(to->takeItem(0));
    // Every item is taken out and added back, so the target ends up ordered by id. For example,
    // right 7, 2 plus a moved 5 becomes 2, 5, 7. Equal ids keep their earlier order, and the
    // source list is left unsorted.
    std::stable_sort(all.begin(), all.end(), [](QListWidgetItem* a, QListWidgetItem* b) {
        return a->data(Qt::UserRole).toLongLong() < b->data(Qt::UserRole).toLongLong();
    });
    for (QListWidgetItem* item : all) to->addItem(item);
}

// ---- User ----

TfrmEditUser::TfrmEditUser(QWidget* parent, const TUser* user, const std::vector<TUserRole>& roles)
    : TEditDialog(parent, user ? "Edit User..." : "New User...") {
    setObjectName("frmEditUser");
    // A null user means a new one, which CanConfirm treats differently for the password.
    m_new = user == nullptr;
    if (user) m_user = *user;
    tabs = new QTabWidget;
    tabs->setObjectName("tabs");
    auto* userTab = new QWidget;
    auto* userLayout = new QVBoxLayout(userTab);
    QFormLayout* form = nullptr;
    AddGroup(userLayout, "Credentials", form);
    loginBox = AddEdit(form, "Login:", "editLogin");
    passwordBox = AddEdit(form, "Password:", "editPassword", true);
    verificationBox = AddEdit(form, "Verification:", "editVerification", true);
    AddGroup(userLayout, "Information", form);
    nameBox = AddEdit(form, "Name:", "editName");
    deptBox = AddEdit(form, "Department:", "editDept");
    emailBox = AddEdit(form, "Email:", "editEmail");
    phoneBox = AddEdit(form, "Phone:", "editPhone");
    descBox = AddEdit(form, "Description:", "editDesc");
    tabs->addTab(userTab, "User");
    picker = new TRolePicker(nullptr, "Available Roles/Groups", "User Assigned Roles/Groups");
    tabs->addTab(picker, "Roles/Groups");
    tabs->setStyleSheet("QTabBar::tab { width: 100px; }");
    Body()->addWidget(tabs);

    loginBox->setText(m_user.login);
    nameBox->setText(m_user.name);
    deptBox->setText(m_user.department);
    emailBox->setText(m_user.email);
    phoneBox->setText(m_user.phone);
    descBox->setText(m_user.description);
    picker->Fill(roles, m_user.roleIds);
    if (m_user.id == 1) {
        // The built-in administrator keeps its description and its roles.
        descBox->setEnabled(false);
        // Tab 1 is the Roles/Groups tab added second above.
        tabs->setTabEnabled(1, false);
        picker->setEnabled(false);
    }
    // Department, email, phone and description are not wired to UpdateOk; CanConfirm reads none of
    // them.
    for (QLineEdit* edit : {loginBox, passwordBox, verificationBox, nameBox}) {
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    }
    connect(tabs, &QTabWidget::currentChanged, picker, &TRolePicker::UpdateButtons);
    resize(456, 332);
    UpdateOk();
}

bool TfrmEditUser::CanConfirm() const {
    // A password is required only for a new user; an existing user may leave it empty.
    return !nameBox->text().trimmed().isEmpty() && !loginBox->text().trimmed().isEmpty() &&
           (!m_new || !passwordBox->text().trimmed().isEmpty());
}

bool TfrmEditUser::Validate() {
    // The texts are compared untrimmed, so spaces must match too. On a mismatch the User tab is
    // brought forward so the warned field is visible.
    if (passwordBox->text() == verificationBox->text()) return true;
    Warn(this, "The given password does not match the verification.");
    tabs->setCurrentIndex(0);
    passwordBox->setFocus();
    return false;
}

void TfrmEditUser::showEvent(QShowEvent* event) {
    TEditDialog::showEvent(event);
    // loginBox is the timer's context object, so the focus call is dropped if the box is destroyed
    // before the timer fires.
    QTimer::singleShot(0, loginBox, [this] { loginBox->setFocus(); });
}

TUser TfrmEditUser::User() const {
    TUser user = m_user;
    user.name = nameBox->text().trimmed();
    user.description = descBox->text();
    user.department = deptBox->text();
    user.login = loginBox->text();
    user.email = emailBox->text();
    user.phone = phoneBox->text();
    // An empty password box gives an empty digest, because ManagerPasswordDigest returns empty
    // text for empty input. An existing user whose password is left blank therefore carries an
    // empty passwordDigest.
    user.passwordDigest = ManagerPasswordDigest(passwordBox->text());
    // User 1 keeps the role ids of the stored record, because its picker was disabled.
    if (user.id != 1) user.roleIds = picker->Assigned();
    return user;
}

}  // namespace lm
