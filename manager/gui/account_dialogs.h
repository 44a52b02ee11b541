// The connect dialog, the role and user dialogs and the two-list role picker they share with
// the show-access dialog. Dialogs never talk to the server: they fill from a copy of a record
// and give back the edited copy (Role(), User(), ...).
#pragma once

#include <QStringList>
#include <QWidget>
#include <vector>

#include "manager/core/records.h"
#include "manager/gui/edit_dialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;

namespace lm {

// The placeholder the password box shows for a saved password: never any part of the digest.
inline const QString kSavedPasswordPlaceholder = QStringLiteral("\u2022saved\u2022");

class TfrmLogin final : public TEditDialog {
    Q_OBJECT
public:
    TfrmLogin(QWidget* parent, const QStringList& hosts, const QString& userName,
              const QString& storedDigest, bool savePassword);

    QString Host() const;
    QString UserName() const;
    QString Digest() const { return m_digest; }
    bool SavePassword() const;

    QComboBox* hostBox = nullptr;
    QLineEdit* userBox = nullptr;
    QLineEdit* passwordBox = nullptr;
    QCheckBox* saveBox = nullptr;

protected:
    bool CanConfirm() const override;
    bool Validate() override;
    void showEvent(QShowEvent* event) override;

private:
    QString m_digest;
};

class TfrmEditUserRole final : public TEditDialog {
    Q_OBJECT
public:
    TfrmEditUserRole(QWidget* parent, const TUserRole* role);
    TUserRole Role() const;

    QLineEdit* nameBox = nullptr;
    QLineEdit* descBox = nullptr;
    QCheckBox *chkRead = nullptr, *chkWrite = nullptr, *chkStyles = nullptr, *chkShows = nullptr,
              *chkSync = nullptr, *chkAdmin = nullptr;

protected:
    bool CanConfirm() const override;

private:
    TUserRole m_role;
};

// Two lists of roles ("available" on the left, "assigned" on the right) with Assign and Remove
// between them; both lists are kept sorted by role id after every move.
class TRolePicker final : public QWidget {
    Q_OBJECT
public:
    TRolePicker(QWidget* parent, const QString& leftTitle, const QString& rightTitle);
    // The assigned ids in the given order; the left list gets every other role of `roles`.
    void Fill(const std::vector<TUserRole>& roles, const QList<std::int64_t>& assigned);
    QList<std::int64_t> Assigned() const;
    void UpdateButtons();

    QListWidget* left = nullptr;
    QListWidget* right = nullptr;
    QPushButton* assignButton = nullptr;
    QPushButton* removeButton = nullptr;

private:
    static void Move(QListWidget* from, QListWidget* to);
};

class TfrmEditUser final : public TEditDialog {
    Q_OBJECT
public:
    TfrmEditUser(QWidget* parent, const TUser* user, const std::vector<TUserRole>& roles);
    TUser User() const;

    QTabWidget* tabs = nullptr;
    QLineEdit *loginBox = nullptr, *passwordBox = nullptr, *verificationBox = nullptr,
              *nameBox = nullptr, *deptBox = nullptr, *emailBox = nullptr, *phoneBox = nullptr,
              *descBox = nullptr;
    TRolePicker* picker = nullptr;

protected:
    bool CanConfirm() const override;
    bool Validate() override;
    void showEvent(QShowEvent* event) override;

private:
    TUser m_user;
    bool m_new = false;
};

}  // namespace lm
