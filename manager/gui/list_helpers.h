// Small helpers for the manager's lists (QTreeWidget): building one with its columns, the id a
// row stands for, and re-selecting a row by id after a list was rebuilt.
#pragma once

#include <QStringList>
#include <QTreeWidget>
#include <cstdint>
#include <initializer_list>

namespace lm {

inline constexpr int kIdRole = Qt::UserRole;
inline constexpr int kKindRole = Qt::UserRole + 1;

// A flat list with the header texts and widths (0 keeps the default width).
QTreeWidget* MakeList(const QString& name, const QStringList& headers,
                      std::initializer_list<int> widths, bool multiSelect = false);
// The id of the first selected row in tree order, or 0.
std::int64_t SelectedId(const QTreeWidget* list);
// The row whose id is `id`, or null.
QTreeWidgetItem* FindRow(const QTreeWidget* list, std::int64_t id);
// Selects and focuses the row of that id; false when there is none.
bool SelectRow(QTreeWidget* list, std::int64_t id);
// A new row with the texts, the id and (in column 0) the row number as "#".
QTreeWidgetItem* AddRow(QTreeWidget* list, std::int64_t id, const QStringList& texts);

}  // namespace lm
