/*
 * Shows a spinner above a centred line of text that follows a DiscoveryViewModel built from the
 * given discovery. The label is filled once at construction and again on each onChange.
 */
#include "picker/model/DiscoveryViewModel.hpp"

#include "picker/view/DiscoveryView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "picker/view/SpinnerView.hpp"

namespace Sonavel_Transfer::Widgets {

DiscoveryView::DiscoveryView(const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& discovery, QWidget* parent)
    : QWidget(parent), viewModel_(std::make_unique<DiscoveryViewModel>(discovery)) {
    setObjectName(QStringLiteral("DiscoveryView"));
    auto* outer = new QVBoxLayout(this);
    // The stretches above and below centre the spinner and label vertically.
    outer->addStretch(1);
    auto* inner = new QVBoxLayout();
    inner->setSpacing(12);
    spinner_ = new SpinnerView(16, this);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("discoveryTextLabel"));
    label_->setAlignment(Qt::AlignHCenter);
    inner->addWidget(spinner_, 0, Qt::AlignHCenter);
    inner->addWidget(label_, 0, Qt::AlignHCenter);
    outer->addLayout(inner);
    outer->addStretch(1);
    label_->setText(QString::fromStdString(viewModel_->text()));
    // viewModel_ is a member, so it is destroyed before the base QWidget deletes the label; this
    // callback cannot reach a deleted label.
    viewModel_->onChange = [this] { label_->setText(QString::fromStdString(viewModel_->text())); };
}

DiscoveryView::~DiscoveryView() = default;

} // namespace Sonavel_Transfer::Widgets
