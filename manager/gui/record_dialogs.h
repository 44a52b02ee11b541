// The show, show-access, sync server and sync group dialogs, and the two select dialogs that
// pick one sync server or sync group from a list the caller fetched.
#pragma once

#include <vector>

#include "manager/core/records.h"
#include "manager/gui/edit_dialog.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTreeWidget;

namespace lm {

class TRolePicker;

// Eight blanks: what the password box of a sync server shows when a password is stored.
inline const QString kStoredPasswordMask = QStringLiteral("        ");

class TfrmEditShow final : public TEditDialog {
    Q_OBJECT
public:
    TfrmEditShow(QWidget* parent, const TShow* show);
    TShow Show() const;

    QLineEdit *nameBox = nullptr, *seasonBox = nullptr, *clientBox = nullptr,
              *descriptionBox = nullptr;
    QDateEdit* startDateBox = nullptr;
    QPlainTextEdit* noteBox = nullptr;
    QCheckBox* enforceBox = nullptr;

protected:
    bool CanConfirm() const override;

private:
    TShow m_show;
};

class TfrmEditShowAccess final : public TEditDialog {
    Q_OBJECT
public:
    TfrmEditShowAccess(QWidget* parent, const TShow& show, const std::vector<TUserRole>& roles);
    QList<std::int64_t> Assigned() const;

    TRolePicker* picker = nullptr;
};

class TfrmSyncServer final : public TEditDialog {
    Q_OBJECT
public:
    TfrmSyncServer(QWidget* parent, const TSyncServer* server);
    TSyncServer Server() const;

    QLineEdit *nameBox = nullptr, *hostBox = nullptr, *loginBox = nullptr, *passwordBox = nullptr,
              *descriptionBox = nullptr;
    QSpinBox* portBox = nullptr;
    QCheckBox* enabledBox = nullptr;

protected:
    bool CanConfirm() const override;

private:
    TSyncServer m_server;
    bool m_passwordTyped = false;
};

class TfrmSyncGroup final : public TEditDialog {
    Q_OBJECT
public:
    TfrmSyncGroup(QWidget* parent, const TSyncGroup* group);
    TSyncGroup Group() const;

    QLineEdit *nameBox = nullptr, *descriptionBox = nullptr;

protected:
    bool CanConfirm() const override;

private:
    TSyncGroup m_group;
};

// One list to choose from; "&Select" returns the chosen row's id (SelectedId, -1 for none).
class TfrmSelect final : public TEditDialog {
    Q_OBJECT
public:
    static TfrmSelect* ForServers(QWidget* parent, const std::vector<TSyncServer>& servers);
    static TfrmSelect* ForGroups(QWidget* parent, const std::vector<TSyncGroup>& groups);
    std::int64_t SelectedId() const;

    QTreeWidget* list = nullptr;

protected:
    bool CanConfirm() const override;

private:
    TfrmSelect(QWidget* parent, const QString& caption, const QStringList& columns);
};

}  // namespace lm
