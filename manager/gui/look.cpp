/*
 * Paints the manager's small icons by hand and sets its application-wide look. LookIcon draws each
 * icon through Paint on its first request and keeps it in a static array. ApplyLook sets the
 * widget style, a palette, a font and a style sheet, and the sheet layers on top of the palette
 * for the widgets it names.
 */
#include "manager/gui/look.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

namespace lm {

namespace {

QColor Grey(int level) {
    return QColor(level, level, level);
}

QPixmap Paint(int index) {
    // Every icon is 16 by 16 on a transparent background, and strokes use the dark 1-pixel pen set
    // here unless a case replaces it.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    switch (index) {
        case 0:  // server: a tower with two drive bays
            p.setBrush(QColor(90, 110, 150));
            // Coordinates ending in .5 put 1-pixel outlines on pixel centres, so antialiasing
            // keeps them sharp instead of spreading them over two pixels.
            p.drawRoundedRect(QRectF(3.5, 1.5, 9, 13), 1.5, 1.5);
            p.setBrush(QColor(200, 220, 255));
            p.drawRect(QRectF(5.5, 3.5, 5, 2));
            p.drawRect(QRectF(5.5, 7.5, 5, 2));
            break;
        case 1:  // role: two heads
            p.setBrush(QColor(70, 120, 200));
            p.drawEllipse(QRectF(1.5, 2.5, 6, 6));
            p.drawEllipse(QRectF(0.5, 9.5, 8, 6));
            p.setBrush(QColor(230, 160, 60));
            p.drawEllipse(QRectF(8.5, 2.5, 6, 6));
            p.drawEllipse(QRectF(7.5, 9.5, 8, 6));
            break;
        case 2:  // user: one head
            p.setBrush(QColor(230, 160, 60));
            p.drawEllipse(QRectF(4.5, 1.5, 7, 7));
            p.drawEllipse(QRectF(2.5, 9.5, 11, 6));
            break;
        case 3:  // show: a clapper board
            p.setBrush(QColor(50, 50, 50));
            p.drawRect(QRectF(1.5, 5.5, 13, 9));
            p.setBrush(QColor(240, 240, 240));
            p.drawRect(QRectF(1.5, 2.5, 13, 3));
            break;
        case 4:  // right granted: a green tick
            // The tick and the dash swap in a thicker pen with round caps and draw no fill.
            p.setPen(QPen(QColor(20, 140, 40), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
            break;
        case 5:  // right not granted: a grey dash
            p.setPen(QPen(QColor(110, 110, 110), 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(4.5, 8), QPointF(11.5, 8));
            break;
        case 6:  // sync server: a server with an arrow
            p.setBrush(QColor(60, 140, 90));
            p.drawRoundedRect(QRectF(1.5, 1.5, 8, 13), 1.5, 1.5);
            // The pen changes only after the body is drawn, so the body keeps the thin outline and
            // only the arrow is heavier.
            p.setPen(QPen(QColor(20, 20, 20), 1.5));
            p.drawLine(QPointF(10, 8), QPointF(15, 8));
            p.drawLine(QPointF(12.5, 5.5), QPointF(15, 8));
            p.drawLine(QPointF(12.5, 10.5), QPointF(15, 8));
            break;
        case 8:  // style: a blue square
            p.setBrush(QColor(70, 110, 210));
            p.drawRect(QRectF(3.5, 3.5, 9, 9));
            break;
        case 9:  // alias: a hollow square with a link
            p.setBrush(QColor(200, 215, 255));
            p.drawRect(QRectF(3.5, 3.5, 9, 9));
            p.drawLine(QPointF(6, 10), QPointF(10, 6));
            break;
        case 10:  // category: a folder
            p.setBrush(QColor(235, 195, 80));
            p.drawRect(QRectF(1.5, 4.5, 13, 10));
            p.drawRect(QRectF(1.5, 2.5, 6, 2));
            break;
        case 11: {  // sync group: two circling arrows
            p.setPen(QPen(QColor(40, 110, 170), 2));
            // Qt measures arcs in sixteenths of a degree. These two 150-degree arcs run from 30 to
            // 180 and from 210 to 360 degrees, leaving two 30-degree gaps.
            p.drawArc(QRectF(2.5, 2.5, 11, 11), 30 * 16, 150 * 16);
            p.drawArc(QRectF(2.5, 2.5, 11, 11), 210 * 16, 150 * 16);
            break;
        }
        // An index without a case, such as 7, gets the transparent pixmap with nothing drawn on
        // it.
        default:
            break;
    }
    return pixmap;
}

}  // namespace

QIcon LookIcon(int index) {
    // Each entry is painted on its first request, which comes after the application exists, as a
    // QPixmap needs.
    static QIcon icons[12];
    if (index < 0 || index >= 12) return {};
    if (icons[index].isNull()) icons[index] = QIcon(Paint(index));
    return icons[index];
}

void ApplyLook(QApplication& application) {
    application.setStyle(QStyleFactory::create("Fusion"));
    // Starts from the current palette, so the roles not set here keep the style's defaults.
    QPalette palette = application.palette();
    palette.setColor(QPalette::Window, QColor(0x93, 0x93, 0x93));
    palette.setColor(QPalette::Base, Grey(0xC2));
    palette.setColor(QPalette::AlternateBase, Grey(0xC2));
    palette.setColor(QPalette::Button, Grey(0xA6));
    // kSelectionColor is set again for the inactive group below, so selected rows keep their
    // colour when the window loses focus.
    palette.setColor(QPalette::Highlight, kSelectionColor);
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, kSelectionColor);
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::ButtonText, Qt::black);
    // The disabled greys come after the black text colours because setColor without a group sets
    // every group, the disabled one included. Set earlier, they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, Grey(0x60));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, Grey(0x60));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, Grey(0x60));
    application.setPalette(palette);
    QFont font("DejaVu Sans");
    font.setPointSize(8);
    application.setFont(font);
    // For the widgets it names, the sheet overrides the palette: headers, group boxes, menus, the
    // status bar, lists and tree items, labels named value, and read-only edits.
    application.setStyleSheet(
        "QHeaderView::section { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
        " stop:0 #C1C1C1, stop:1 #A6A6A6); border: none; border-right: 1px solid #7A7A7A;"
        " border-bottom: 1px solid #7A7A7A; padding: 2px 4px; }"
        "QGroupBox { background: #B2B2B2; border: 1px solid #727272; margin-top: 16px;"
        " padding-top: 4px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " background: #A6A6A6; border: 1px solid #727272; border-bottom: none;"
        " padding: 1px 6px; left: 0px; }"
        "QMenuBar { background: #B0B0B0; } QMenu { background: #B0B0B0; }"
        "QMenu::item:disabled { color: #808080; }"
        "QMenu::item:selected { background: #FFFFFF; color: black; }"
        "QStatusBar { background: #A6A6A6; } QStatusBar QLabel { padding: 0 4px; }"
        "QTreeView, QTreeWidget, QListWidget { background: #A6A6A6; }"
        "QTreeView::item { background: #C2C2C2; min-height: 18px; }"
        "QTreeView::item:selected { background: #A9A9E9; color: black; }"
        "QLabel#value { color: #0000C0; }"
        "QLineEdit[readOnly=\"true\"], QPlainTextEdit[readOnly=\"true\"] { background: #B4B4B4; }");
}

}  // namespace lm
