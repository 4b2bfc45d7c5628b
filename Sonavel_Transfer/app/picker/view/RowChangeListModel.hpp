#pragma once
// A list model whose rows follow a view model's row changes: each change reaches the views as
// Qt's insert, remove or data-changed signal for exactly its rows, in the order of its batch.

#include <QAbstractListModel>
#include <cstddef>
#include <vector>

#include "picker/model/RowChanges.hpp"
#include "picker/view/GapList.hpp"

namespace Sonavel_Transfer::Widgets {

class RowChangeListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Applies `changes` to `rows`; `makeRow` turns an inserted key into a row. A change that
    // does not fit the rows as they stand is left out.
    template <class Row, class Key, class MakeRow>
    void applyRowChanges(GapList<Row>& rows, const RowChangeBatch<Key>& changes, MakeRow makeRow) {
        using Kind = typename RowChange<Key>::Kind;
        for (const auto& change : changes) {
            if (change.count <= 0 || change.first < 0) continue;
            const auto first = static_cast<std::size_t>(change.first);
            const auto count = static_cast<std::size_t>(change.count);
            const int last = change.first + change.count - 1;
            switch (change.kind) {
            case Kind::insert: {
                if (first > rows.size()) continue;
                std::vector<Row> inserted;
                inserted.reserve(change.inserted.size());
                for (const auto& key : change.inserted) inserted.push_back(makeRow(key));
                beginInsertRows(QModelIndex(), change.first, last);
                rows.insert(first, inserted.begin(), inserted.end());
                endInsertRows();
                break;
            }
            case Kind::remove:
                if (first + count > rows.size()) continue;
                beginRemoveRows(QModelIndex(), change.first, last);
                rows.erase(first, count);
                endRemoveRows();
                break;
            case Kind::update:
                if (first + count > rows.size()) continue;
                Q_EMIT dataChanged(index(change.first), index(last));
                break;
            }
        }
    }
};

} // namespace Sonavel_Transfer::Widgets
