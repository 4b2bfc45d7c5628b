#pragma once
// The add-device sheet's progress: a spinner and the line that counts connected phones.

#include <QWidget>
#include <memory>

namespace DeviceDiscovery {
class DeviceDiscovery;
} // namespace DeviceDiscovery

namespace Sonavel_Transfer {
class DiscoveryViewModel;
} // namespace Sonavel_Transfer

class QLabel;

namespace Sonavel_Transfer::Widgets {

class SpinnerView;

class DiscoveryView : public QWidget {
    Q_OBJECT
public:
    // Follows `discovery`'s list of connected phones.
    explicit DiscoveryView(const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& discovery,
                           QWidget* parent = nullptr);
    ~DiscoveryView() override;
    QLabel* textLabel() const { return label_; }
    SpinnerView* spinner() const { return spinner_; }

private:
    std::unique_ptr<DiscoveryViewModel> viewModel_;
    SpinnerView* spinner_;
    QLabel* label_;
};

} // namespace Sonavel_Transfer::Widgets
