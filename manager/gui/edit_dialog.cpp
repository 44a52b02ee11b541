/*
 * Builds the shared modal edit frame and runs its save cycle. Confirm checks the input and starts
 * a save, SaveDone ends it, and m_saving keeps OK disabled in between.
 */
#include "manager/gui/edit_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace lm {

TEditDialog::TEditDialog(QWidget* parent, const QString& caption, const QString& okText)
    : QDialog(parent) {
    setWindowTitle(caption);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_body = new QVBoxLayout;
    layout->addLayout(m_body, 1);
    auto* buttons = new QHBoxLayout;
    m_busy = new QLabel(this);
    m_busy->setObjectName("busyLabel");
    buttons->addWidget(m_busy, 1);
    m_ok = new QPushButton(okText, this);
    m_ok->setObjectName("okButton");
    m_ok->setDefault(true);
    m_cancel = new QPushButton("&Cancel", this);
    m_cancel->setObjectName("cancelButton");
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, &TEditDialog::Confirm);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TEditDialog::UpdateOk() {
    m_ok->setEnabled(!m_saving && CanConfirm());
}

void TEditDialog::Confirm() {
    // m_saving stops a second click from starting a second save, and Validate runs only once
    // CanConfirm has passed.
    if (m_saving || !CanConfirm() || !Validate()) return;
    if (!m_save) {
        accept();
        return;
    }
    // m_saving is set before the handler runs, so a handler that calls SaveDone at once still
    // leaves the flag cleared.
    m_saving = true;
    m_busy->setText("Saving...");
    m_ok->setEnabled(false);
    m_save();
}

void TEditDialog::SaveDone(bool success) {
    m_saving = false;
    m_busy->clear();
    if (success) {
        accept();
        return;
    }
    // After a failure, OK is enabled again only if CanConfirm still holds.
    UpdateOk();
}

}  // namespace lm
