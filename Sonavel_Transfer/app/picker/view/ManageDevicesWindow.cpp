#include "picker/model/ManageDevicesViewModel.hpp"

#include "picker/view/ManageDevicesWindow.hpp"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "common/model/WindowTitle.hpp"
#include "picker/view/AddDeviceSheet.hpp"
#include "picker/view/DeviceCellView.hpp"
#include "picker/view/PairedDeviceListModel.hpp"

namespace Sonavel_Transfer::Widgets {

class ManageDevicesWindow::Effects : public PickerEffects {
public:
    explicit Effects(ManageDevicesWindow* window) : window_(window) {}

    WindowPresence windowPresence() const override {
        return window_ && window_->isVisible() ? WindowPresence::inWindow : WindowPresence::notInWindow;
    }
    void beginAddDeviceSheet(const std::shared_ptr<AddDeviceViewModel>& sheet) override {
        if (!window_) return;
        if (sheet_) sheet_->deleteLater();
        auto* dialog = new AddDeviceSheet(sheet, window_);
        sheet_ = dialog;
        std::weak_ptr<ManageDevicesViewModel> owner = window_->viewModel_;
        QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, owner](int) {
            if (auto viewModel = owner.lock()) viewModel->addDeviceSheetDidEnd();
            if (sheet_ == dialog) sheet_ = nullptr;
            dialog->deleteLater();
        });
        dialog->open();
    }
    void endAddDeviceSheet(AddDeviceViewModel& sheet) override {
        if (sheet_ && sheet_->viewModel().get() == &sheet) sheet_->done(QDialog::Accepted);
    }
    AddDeviceSheet* sheet() const { return sheet_; }

private:
    QPointer<ManageDevicesWindow> window_;
    QPointer<AddDeviceSheet> sheet_;
};

ManageDevicesWindow::ManageDevicesWindow(std::shared_ptr<ManageDevicesViewModel> viewModel, QWidget* parent)
    : QWidget(parent, Qt::Window), viewModel_(viewModel ? std::move(viewModel) : ManageDevicesViewModel::make()),
      effects_(std::make_shared<Effects>(this)) {
    setObjectName(QStringLiteral("ManageDevicesWindow"));
    setWindowTitle(QString::fromStdString(Sonavel_Transfer::windowTitle("Paired Devices", "")));
    auto* layout = new QVBoxLayout(this);
    listModel_ = new PairedDeviceListModel(viewModel_, this);
    cellView_ = new DeviceCellView(this);
    tableView_ = new QListView(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    tableView_->setModel(listModel_);
    tableView_->setItemDelegate(cellView_);
    tableView_->setAlternatingRowColors(true);
    // Rows are not chosen here, only removed.
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableView_->setMinimumSize(380, 240);
    layout->addWidget(tableView_, 1);
    auto* buttons = new QHBoxLayout();
    addDeviceButton_ = new QPushButton(QStringLiteral("Add Device..."), this);
    addDeviceButton_->setObjectName(QStringLiteral("addDeviceButton"));
    buttons->addWidget(addDeviceButton_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    std::weak_ptr<ManageDevicesViewModel> weak = viewModel_;
    connect(addDeviceButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->handleAddDeviceButton();
    });
    connect(cellView_, &DeviceCellView::removeClicked, this, [this](const QModelIndex& index) { removeDevice(index); });
    // The painted buttons take no focus: the keyboard removes the phone of the focused row.
    for (const auto& keys : {QKeySequence(QKeySequence::Delete), QKeySequence(Qt::Key_Backspace)}) {
        auto* shortcut = new QShortcut(keys, tableView_, nullptr, nullptr, Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { removeDevice(tableView_->currentIndex()); });
    }
    viewModel_->setEffects(effects_);
    // The list takes the focus only when the user moves it there: a focused first row would
    // look chosen when the window opens.
    addDeviceButton_->setFocus();
}

ManageDevicesWindow::~ManageDevicesWindow() { viewModel_->setEffects({}); }

AddDeviceSheet* ManageDevicesWindow::addDeviceSheet() const { return effects_->sheet(); }

void ManageDevicesWindow::showAndRaise() {
    show();
    raise();
    activateWindow();
}

void ManageDevicesWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) viewModel_->viewWillAppear();
}

void ManageDevicesWindow::removeDevice(const QModelIndex& index) {
    if (!index.isValid()) return;
    auto identifier = listModel_->identifier(index.row());
    if (!identifier) return;
    // The row's cell hands its phone to the store's removal; the list follows the store.
    viewModel_->makeCell(*identifier).handleRemoveDevice();
}

} // namespace Sonavel_Transfer::Widgets
