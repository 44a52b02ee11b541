// Warnings and Yes/No questions, all through one place. A warning is a window-modal box that
// does not block the caller; a question blocks until answered and defaults to No. Tests set a
// hook that records warnings and answers questions instead. Window thread only.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace lm {

void Warn(QWidget* parent, const QString& text);
bool Ask(QWidget* parent, const QString& text);

struct TNoticeHook {
    std::function<void(const QString& text)> warn;
    std::function<bool(const QString& text)> ask;
};
// Replaces the boxes (an empty hook restores them).
void SetNoticeHook(TNoticeHook hook);

}  // namespace lm
