/*
 * Builds the content widget around a TransferListViewModel, which it shares with the caller and
 * keeps for its own lifetime.
 */
#include "Sonavel_Transfer/Widgets/TransferListView.hpp"

#include "Sonavel_Transfer/UI/TransferListViewModel.hpp"

namespace Sonavel_Transfer::Widgets {

TransferListView::TransferListView(std::shared_ptr<TransferListViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {}

TransferListView::~TransferListView() = default;

} // namespace Sonavel_Transfer::Widgets
