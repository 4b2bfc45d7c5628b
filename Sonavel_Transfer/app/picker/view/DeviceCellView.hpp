#pragma once
// One phone's row in the device picker and the paired-device window: a title, a subtitle that
// may be hidden, and a remove button. It shows a DeviceCellState and forwards the button.

#include <QWidget>
#include <functional>

namespace Sonavel_Transfer {
struct DeviceCellState;
} // namespace Sonavel_Transfer

class QLabel;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class DeviceCellView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceCellView(QWidget* parent = nullptr);

    void showState(const DeviceCellState& state);
    // The remove button's action.
    std::function<void()> onRemove;

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* button() const { return button_; }

private:
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* button_;
};

// A section's title row in the device picker.
class SelectDeviceSectionHeaderView : public QWidget {
    Q_OBJECT
public:
    explicit SelectDeviceSectionHeaderView(QWidget* parent = nullptr);
    QLabel* titleLabel() const { return titleLabel_; }

private:
    QLabel* titleLabel_;
};

} // namespace Sonavel_Transfer::Widgets
