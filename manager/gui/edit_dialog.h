// TEditDialog: the frame every edit dialog shares: its fields in a group box, and at the bottom
// right the default button and "&Cancel". A dialog edits a copy of its record: OK hands the
// copy to the save handler, which sends it; the dialog stays open (busy, its buttons
// disabled) until the handler reports the outcome with SaveDone. On success it closes; on
// failure it stays open with what was typed. Without a save handler OK closes at once.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QDialogButtonBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lm {

class TEditDialog : public QDialog {
    Q_OBJECT
public:
    explicit TEditDialog(QWidget* parent, const QString& caption, const QString& okText = "&OK");

    void SetSaveHandler(std::function<void()> handler) { m_save = std::move(handler); }
    // The outcome of the save the handler started: closes on success, otherwise re-enables.
    void SaveDone(bool success);
    bool Saving() const { return m_saving; }
    QPushButton* OkButton() const { return m_ok; }

protected:
    QVBoxLayout* Body() const { return m_body; }
    // Re-evaluates whether OK may be pressed (subclasses call it on every change).
    void UpdateOk();
    virtual bool CanConfirm() const { return true; }
    // Called when OK is pressed; false keeps the dialog open (it has said why).
    virtual bool Validate() { return true; }

private:
    void Confirm();

    std::function<void()> m_save;
    bool m_saving = false;
    QVBoxLayout* m_body = nullptr;
    QLabel* m_busy = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

}  // namespace lm
