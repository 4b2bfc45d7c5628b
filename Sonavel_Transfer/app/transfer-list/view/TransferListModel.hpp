#pragma once
// The transfer list's rows as a Qt item model: one row per item of a TransferListViewModel, fed
// with the view model's row-level changes (blocks of rows inserted at the top, rows whose item
// changed), so that applying a change costs only its size. Each row's data is what the view
// model says the row shows: its title, subtitle and look.

#include <QAbstractListModel>
#include <memory>

#include "Foundation/Cancellable.hpp"

namespace Sonavel_Transfer {
class TransferListViewModel;
struct TransferListRowChange;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class TransferListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        // Qt::DisplayRole is the title.
        subtitleRole = Qt::UserRole + 1,
        // TransferItemCellViewModel::State, as an int.
        stateRole,
        // The item's identifier, upper-case text.
        identifierRole,
    };

    explicit TransferListModel(std::shared_ptr<TransferListViewModel> model, QObject* parent = nullptr);
    ~TransferListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    void apply(const TransferListRowChange& change);
    // The view model's row for a row of this model. The view model has its new rows already while
    // Qt is told of them: until then, rows from the insertion on are further down there.
    std::size_t modelRow(int row) const;

    std::shared_ptr<TransferListViewModel> model_;
    int insertingFirst_ = 0;
    int insertingCount_ = 0;
    int rows_ = 0;
    Foundation::Cancellable observation_;
};

} // namespace Sonavel_Transfer::Widgets
