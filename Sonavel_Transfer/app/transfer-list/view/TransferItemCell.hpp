#pragma once
// The row of one item in the transfer list: title, subtitle and one mark (a busy indicator, an
// error button or a check mark), bound to a TransferItemCellViewModel.

#include <QWidget>
#include <memory>

class QLabel;
class QProgressBar;
class QToolButton;

namespace Sonavel_Transfer {
class TransferItemCellViewModel;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class TransferItemCell : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowHeight = 48;

    explicit TransferItemCell(std::shared_ptr<TransferItemCellViewModel> model, QWidget* parent = nullptr);
    ~TransferItemCell() override;

    const std::shared_ptr<TransferItemCellViewModel>& model() const { return model_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QToolButton* errorButton() const { return errorButton_; }
    QLabel* successImageView() const { return successImageView_; }

private:
    void apply();

    std::shared_ptr<TransferItemCellViewModel> model_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QProgressBar* progressIndicator_;
    QToolButton* errorButton_;
    QLabel* successImageView_;
};

} // namespace Sonavel_Transfer::Widgets
