#pragma once
// The transfer window's content: the item list with its cells and empty-list prompt, the drop
// target over it, the retry menu and the status line below. It binds to a TransferListViewModel
// and forwards the user's actions to it.

#include <QWidget>
#include <memory>

namespace Sonavel_Transfer {
class TransferListViewModel;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class TransferListView : public QWidget {
    Q_OBJECT
public:
    explicit TransferListView(std::shared_ptr<TransferListViewModel> model, QWidget* parent = nullptr);
    ~TransferListView() override;

    const std::shared_ptr<TransferListViewModel>& model() const { return model_; }

private:
    std::shared_ptr<TransferListViewModel> model_;
};

} // namespace Sonavel_Transfer::Widgets
