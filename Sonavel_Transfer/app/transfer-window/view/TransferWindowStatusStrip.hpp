#pragma once
// The strip at the top of a transfer window that stands in for a title-bar accessory: the
// phone's name, its connection state in one word, a spinner while connecting and a warning
// sign while disconnected. It shows a DeviceConnectionStatusViewModel and follows its changes.

#include <QWidget>
#include <memory>

class QLabel;
class QProgressBar;

namespace Sonavel_Transfer {
class DeviceConnectionStatusViewModel;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class TransferWindowStatusStrip : public QWidget {
    Q_OBJECT
public:
    explicit TransferWindowStatusStrip(std::shared_ptr<DeviceConnectionStatusViewModel> model,
                                       QWidget* parent = nullptr);
    ~TransferWindowStatusStrip() override;

    const std::shared_ptr<DeviceConnectionStatusViewModel>& model() const { return model_; }
    QLabel* deviceLabel() const { return deviceLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    // An indeterminate bar that runs only while connecting.
    QProgressBar* spinner() const { return spinner_; }
    QLabel* warningImage() const { return warningImage_; }

private:
    void refresh();

    std::shared_ptr<DeviceConnectionStatusViewModel> model_;
    QLabel* deviceLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* warningImage_ = nullptr;
    struct Bindings;
    std::unique_ptr<Bindings> bindings_;
};

} // namespace Sonavel_Transfer::Widgets
