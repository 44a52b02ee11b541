// The manager's real window (offscreen) against a real lmProjectServer and PostgreSQL: the
// fixture starts the server, points the manager's settings at a temporary folder, records the
// warnings the window shows and answers its questions, and writes screenshots (QWidget::grab)
// into $LM_SCREENSHOT_DIR when that is set.
#pragma once

#include "lmps/lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "manager/gui/edit_dialog.h"
#include "manager/gui/list_helpers.h"
#include "manager/gui/main_window.h"
#include "manager/gui/notices.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[' << list.join(", ").toStdString() << ']';
}

namespace lm::test {

class ManagerTest : public LmpsTest {
protected:
    static constexpr int kWaitMs = 15000;

    void SetUp() override {
        LmpsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(m_settings.isValid());
        QStandardPaths::setTestModeEnabled(true);
        qputenv("LM_MANAGER_CONFIG_DIR", m_settings.path().toLocal8Bit());
        SetNoticeHook({[this](const QString& text) { warnings << text; },
                       [this](const QString& text) {
                           questions << text;
                           return answer;
                       }});
        window = std::make_unique<TfrmMain>(false);
        window->resize(1168, 731);
        window->show();
    }

    void TearDown() override {
        window.reset();
        SetNoticeHook({});
        qunsetenv("LM_MANAGER_CONFIG_DIR");
        LmpsTest::TearDown();
    }

    QString Host() const { return "127.0.0.1:" + QString::number(m_server->Port()); }

    // Logs the window in and waits for the navigator.
    void LogIn(const QString& login, const QString& digest) {
        QSignalSpy loggedIn(&window->Bridge(), &TConnectionBridge::LoggedInWith);
        window->ConnectTo(Host(), login, digest);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return loggedIn.count() > 0 && window->mainTree->topLevelItemCount() > 0; },
            kWaitMs))
            << warnings.join("; ").toStdString();
    }

    // Runs the command once it is enabled (a pending request disables the commands it would
    // race with).
    static bool Trigger(QAction* action) {
        if (!QTest::qWaitFor([&] { return action->isEnabled(); }, kWaitMs)) return false;
        action->trigger();
        return true;
    }
    void LogInAdmin() { LogIn(kAdminLogin, kAdminDigest); }

    // Opens a page and waits until its list was filled from a reply.
    void Open(int kind, const QString& list) {
        filled.clear();
        ASSERT_TRUE(window->OpenPage(kind));
        ASSERT_TRUE(WaitFilled(list));
    }

    bool WaitFilled(const QString& list) {
        if (!m_listening) {
            QObject::connect(window.get(), &TfrmMain::ListFilled,
                             [this](const QString& name) { filled << name; });
            m_listening = true;
        }
        return QTest::qWaitFor([&] { return filled.contains(list); }, kWaitMs);
    }

    template <typename TDialog>
    TDialog* Dialog() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->activeDialog != nullptr; }, kWaitMs));
        return qobject_cast<TDialog*>(window->activeDialog.data());
    }

    static void Type(QLineEdit* edit, const QString& text) {
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Presses OK and waits until the save is over (the dialog closed or is editable again).
    bool Confirm(TEditDialog* dialog) {
        QPointer<TEditDialog> guard(dialog);
        if (!dialog->OkButton()->isEnabled()) return false;
        QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
        return QTest::qWaitFor([&] { return !guard || !guard->isVisible() || !guard->Saving(); },
                               kWaitMs);
    }

    bool WaitWarning(const QString& part) {
        return QTest::qWaitFor(
            [&] {
                for (const QString& w : warnings) {
                    if (w.contains(part)) return true;
                }
                return false;
            },
            kWaitMs);
    }

    // The grab of a widget (window, page or dialog) at its size, into $LM_SCREENSHOT_DIR.
    static void Screenshot(QWidget* widget, const QString& name) {
        const QByteArray dir = qgetenv("LM_SCREENSHOT_DIR");
        if (dir.isEmpty() || widget == nullptr) return;
        QDir().mkpath(QString::fromLocal8Bit(dir));
        QTest::qWait(50);
        widget->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
    }

    // A pop-up menu as the user sees it.
    static void Menu(QMenu* menu, const QString& name) {
        menu->popup(QPoint(100, 100));
        Screenshot(menu, name);
        menu->hide();
    }

    QTemporaryDir m_settings;
    std::unique_ptr<TfrmMain> window;
    QStringList warnings;
    QStringList questions;
    QStringList filled;
    bool answer = true;
    bool m_listening = false;
};

}  // namespace lm::test

#endif  // LM_LMPS_EXE
