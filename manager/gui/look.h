// The manager's look: the Fusion style with its greys, DejaVu Sans in place of Tahoma, the
// painted list headers, and the twelve small images of the navigator and the lists.
#pragma once

#include <QColor>
#include <QIcon>

class QApplication;

namespace lm {

// Images by index: 0 server, 1 role, 2 user, 3 show, 4 right granted, 5 right not granted,
// 6 sync server, 7 unused, 8 style, 9 alias, 10 category, 11 sync group.
QIcon LookIcon(int index);
// Sets the style, palette, font and style sheet on the application.
void ApplyLook(QApplication& application);

inline const QColor kSelectionColor(0xA9, 0xA9, 0xE9);

}  // namespace lm
