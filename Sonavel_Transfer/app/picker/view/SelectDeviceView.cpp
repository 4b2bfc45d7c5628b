#include "picker/model/SelectDeviceViewModel.hpp"

#include "picker/view/SelectDeviceView.hpp"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <optional>

#include "picker/view/DeviceCellView.hpp"

namespace Sonavel_Transfer::Widgets {

SelectDeviceView::SelectDeviceView(std::shared_ptr<SelectDeviceViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
    setObjectName(QStringLiteral("SelectDeviceView"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Choose the phone to send to:"), this);
    layout->addWidget(heading);

    tableView_ = new QListWidget(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setSpacing(0);
    tableView_->setMinimumSize(360, 260);
    layout->addWidget(tableView_, 1);

    auto* buttons = new QHBoxLayout();
    manageDevicesButton_ = new QPushButton(QStringLiteral("Manage Devices..."), this);
    manageDevicesButton_->setObjectName(QStringLiteral("manageDevicesButton"));
    cancelSelectionButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelSelectionButton_->setObjectName(QStringLiteral("cancelSelectionButton"));
    confirmSelectionButton_ = new QPushButton(QStringLiteral("Select"), this);
    confirmSelectionButton_->setObjectName(QStringLiteral("confirmSelectionButton"));
    confirmSelectionButton_->setDefault(true);
    buttons->addWidget(manageDevicesButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelSelectionButton_);
    buttons->addWidget(confirmSelectionButton_);
    layout->addLayout(buttons);

    // The manage-devices entry stays hidden for the life of the view.
    manageDevicesButton_->setVisible(!SelectDeviceViewModel::manageDevicesButtonHidden);

    std::weak_ptr<SelectDeviceViewModel> weak = viewModel_;
    connect(cancelSelectionButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->cancelDeviceSelection();
    });
    connect(confirmSelectionButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->handleDoubleClickSelection();
    });
    connect(tableView_, &QListWidget::itemDoubleClicked, this, [weak](QListWidgetItem*) {
        if (auto vm = weak.lock()) vm->handleDoubleClickSelection();
    });
    connect(tableView_, &QListWidget::itemSelectionChanged, this, [this] { selectionChanged(); });

    SelectDeviceViewModel::Observer observer;
    observer.snapshotApplied = [this] { reloadRows(); };
    observer.cellChanged = [this](const DeviceIdentifier& identifier) { updateCell(identifier); };
    observer.confirmEnabledChanged = [this](bool enabled) { confirmSelectionButton_->setEnabled(enabled); };
    viewModel_->setObserver(std::move(observer));
    reloadRows();
    viewModel_->viewDidLoad();
}

SelectDeviceView::~SelectDeviceView() {
    if (appeared_) viewModel_->viewDidDisappear();
    viewModel_->setObserver({});
}

void SelectDeviceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_ || event->spontaneous()) return;
    appeared_ = true;
    // Focus on the list would make its first phone look chosen before the user chose one.
    cancelSelectionButton_->setFocus();
    viewModel_->viewWillAppear();
}

void SelectDeviceView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!appeared_ || event->spontaneous()) return;
    appeared_ = false;
    viewModel_->viewDidDisappear();
}

void SelectDeviceView::reloadRows() {
    reloading_ = true;
    tableView_->clear();
    const auto& rows = viewModel_->rows();
    for (const auto& row : rows) {
        auto* item = new QListWidgetItem(tableView_);
        item->setSizeHint(QSize(0, static_cast<int>(row.height())));
        if (row.isHeader()) {
            // Not enabled either, so keyboard focus never rests on a header.
            item->setFlags(Qt::NoItemFlags);
            auto* header = new SelectDeviceSectionHeaderView(tableView_);
            header->titleLabel()->setText(QString::fromStdString(sectionTitle(row.section)));
            tableView_->setItemWidget(item, header);
        } else {
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            auto* cell = new DeviceCellView(tableView_);
            if (const auto* state = viewModel_->cell(*row.identifier)) cell->showState(*state);
            tableView_->setItemWidget(item, cell);
        }
    }
    // No current row without a selection: a header row must not look chosen.
    tableView_->setCurrentRow(viewModel_->selectedRow().value_or(-1));
    reloading_ = false;
}

void SelectDeviceView::updateCell(const DeviceIdentifier& identifier) {
    const auto& rows = viewModel_->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].identifier != identifier) continue;
        auto* item = tableView_->item(static_cast<int>(i));
        auto* cell = item ? qobject_cast<DeviceCellView*>(tableView_->itemWidget(item)) : nullptr;
        const auto* state = viewModel_->cell(identifier);
        if (cell && state) cell->showState(*state);
    }
}

void SelectDeviceView::selectionChanged() {
    if (reloading_) return;
    const auto selected = tableView_->selectedItems();
    std::optional<int> row;
    if (!selected.isEmpty()) row = tableView_->row(selected.front());
    viewModel_->selectionDidChange(row);
}

} // namespace Sonavel_Transfer::Widgets
