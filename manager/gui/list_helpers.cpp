/*
 * Builds flat QTreeWidget lists and maps rows to ids. AddRow stores each row's id under kIdRole on
 * column 0, and SelectedId, FindRow and SelectRow read it back by scanning the top-level rows in
 * order.
 */
#include "manager/gui/list_helpers.h"

#include <QHeaderView>

namespace lm {

QTreeWidget* MakeList(const QString& name, const QStringList& headers,
                      std::initializer_list<int> widths, bool multiSelect) {
    auto* list = new QTreeWidget;
    list->setObjectName(name);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setHeaderLabels(headers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(multiSelect ? QAbstractItemView::ExtendedSelection
                                       : QAbstractItemView::SingleSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    int column = 0;
    // A width of 0 or less keeps the default but still advances the column: widths {40, 0, 120}
    // set column 0 to 40 and column 2 to 120.
    for (int width : widths) {
        if (width > 0) list->setColumnWidth(column, width);
        ++column;
    }
    list->header()->setStretchLastSection(true);
    list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return list;
}

std::int64_t SelectedId(const QTreeWidget* list) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->isSelected()) {
            return list->topLevelItem(i)->data(0, kIdRole).toLongLong();
        }
    }
    // 0 also means that no row is selected, so a selected row whose id is 0 can't be told apart
    // from none.
    return 0;
}

QTreeWidgetItem* FindRow(const QTreeWidget* list, std::int64_t id) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->data(0, kIdRole).toLongLong() == id)
            return list->topLevelItem(i);
    }
    return nullptr;
}

bool SelectRow(QTreeWidget* list, std::int64_t id) {
    QTreeWidgetItem* row = id != 0 ? FindRow(list, id) : nullptr;
    if (row == nullptr) return false;
    // Clearing first leaves only this row selected, even in a multi-select list.
    list->clearSelection();
    list->setCurrentItem(row);
    row->setSelected(true);
    list->scrollToItem(row);
    return true;
}

QTreeWidgetItem* AddRow(QTreeWidget* list, std::int64_t id, const QStringList& texts) {
    QStringList all = texts;
    // The "#" column comes first, so the texts fill from column 1 on. The number is the row count
    // before adding plus one, so the third row added reads 3.
    all.prepend(QString::number(list->topLevelItemCount() + 1));
    auto* row = new QTreeWidgetItem(list, all);
    row->setData(0, kIdRole, QVariant::fromValue<qint64>(id));
    row->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

}  // namespace lm
