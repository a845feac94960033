// A list model whose rows follow a wanted list one change at a time (removed, inserted, moved,
// changed) rather than by a reset, so a view keeps its place and selection. Rows are told apart
// by their `id`.
#pragma once

#include <QAbstractListModel>
#include <QSet>
#include <QString>
#include <utility>
#include <vector>

namespace kivovpn::app {

// `Row` has a QString `id` and an equality.
template <typename Row>
class RowListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

 protected:
  // Brings the rows to `wanted` in its order. A repeated id would make rows ambiguous, so only
  // its first row shows.
  void ShowRows(const std::vector<Row>& wanted_rows) {
    std::vector<const Row*> wanted;
    wanted.reserve(wanted_rows.size());
    QSet<QString> ids;
    for (const Row& row : wanted_rows) {
      if (ids.contains(row.id)) continue;
      ids.insert(row.id);
      wanted.push_back(&row);
    }

    // Rows that are gone, from the end so the indexes ahead stay valid.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
      if (!ids.contains(rows_[static_cast<size_t>(i)].id)) {
        beginRemoveRows(QModelIndex(), i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
      }
    }

    for (int i = 0; i < static_cast<int>(wanted.size()); ++i) {
      const Row& row = *wanted[static_cast<size_t>(i)];
      const int found = FindFrom(i, row.id);
      if (found < 0) {
        beginInsertRows(QModelIndex(), i, i);
        rows_.insert(rows_.begin() + i, row);
        endInsertRows();
        continue;
      }
      if (found != i) {
        beginMoveRows(QModelIndex(), found, found, QModelIndex(), i);
        Row moved = std::move(rows_[static_cast<size_t>(found)]);
        rows_.erase(rows_.begin() + found);
        rows_.insert(rows_.begin() + i, std::move(moved));
        endMoveRows();
      }
      if (!(rows_[static_cast<size_t>(i)] == row)) {
        rows_[static_cast<size_t>(i)] = row;
        const QModelIndex changed = index(i);
        emit dataChanged(changed, changed);
      }
    }
  }

  // The row at `index`, or none for an index outside the rows.
  const Row* RowAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) {
      return nullptr;
    }
    return &rows_[static_cast<size_t>(index.row())];
  }

 private:
  int FindFrom(int first, const QString& id) const {
    for (int i = first; i < static_cast<int>(rows_.size()); ++i) {
      if (rows_[static_cast<size_t>(i)].id == id) return i;
    }
    return -1;
  }

  std::vector<Row> rows_;
};

}  // namespace kivovpn::app
