/*
 * Sends each warning or Yes/No question to the matching member of the test hook when that member
 * is set, and otherwise to a message box. Warn opens a window-modal box that deletes itself on
 * close and returns at once; Ask blocks in exec and is true only for Yes.
 */
#include "manager/gui/notices.h"

#include <QMessageBox>

namespace lm {

namespace {
TNoticeHook g_NoticeHook;  // set by tests only
}

void SetNoticeHook(TNoticeHook hook) {
    g_NoticeHook = std::move(hook);
}

void Warn(QWidget* parent, const QString& text) {
    if (g_NoticeHook.warn) {
        g_NoticeHook.warn(text);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, "Lumora Project Server Manager", text,
                                QMessageBox::Ok, parent);
    // The heap box is opened without blocking, so it frees itself when dismissed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

bool Ask(QWidget* parent, const QString& text) {
    if (g_NoticeHook.ask) return g_NoticeHook.ask(text);
    QMessageBox box(QMessageBox::Warning, "Lumora Project Server Manager", text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace lm
