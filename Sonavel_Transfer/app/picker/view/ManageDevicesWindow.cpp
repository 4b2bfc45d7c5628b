/*
 * Runs the paired-device window. The window builds its list and Add button, then hands an Effects
 * object to its ManageDevicesViewModel. The view model drives the window through Effects: it asks
 * whether the window is visible, reloads the list, and opens or ends the add-device sheet. Effects
 * holds the window and the open sheet by QPointer, so its calls do nothing once either is
 * destroyed. Each list row carries its own DeviceCell, whose removal the row's button triggers.
 */
#include "picker/model/ManageDevicesViewModel.hpp"

#include "picker/view/ManageDevicesWindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "common/model/WindowTitle.hpp"
#include "picker/view/AddDeviceSheet.hpp"
#include "picker/view/DeviceCellView.hpp"

namespace Sonavel_Transfer::Widgets {

// Held by a shared_ptr in the window and handed to the view model; the window's destructor takes
// it back from the view model.
class ManageDevicesWindow::Effects : public ManageDevicesEffects {
public:
    explicit Effects(ManageDevicesWindow* window) : window_(window) {}

    bool isInWindow() const override { return window_ && window_->isVisible(); }
    void reloadData(bool) override {
        if (window_) window_->reloadData();
    }
    void beginAddDeviceSheet(const std::shared_ptr<AddDeviceViewModel>& sheet) override {
        if (!window_) return;
        // A sheet that is still open is scheduled for deletion before the new one replaces it.
        if (sheet_) sheet_->deleteLater();
        auto* dialog = new AddDeviceSheet(sheet, window_);
        sheet_ = dialog;
        std::weak_ptr<ManageDevicesViewModel> owner = window_->viewModel_;
        // The handler is tied to the dialog's own lifetime. It tells the view model the sheet
        // ended, and forgets the sheet only if it is still the current one, since a newer sheet
        // may have replaced it. It frees the dialog later, outside the signal.
        QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, owner](int) {
            if (auto viewModel = owner.lock()) viewModel->addDeviceSheetDidEnd();
            if (sheet_ == dialog) sheet_ = nullptr;
            dialog->deleteLater();
        });
        // open() shows the sheet window-modal and returns at once; the end arrives through
        // finished.
        dialog->open();
    }
    void endAddDeviceSheet(AddDeviceViewModel& sheet) override {
        // Only the sheet showing this very view model is ended; done emits finished, which runs
        // the handler above.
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
    tableView_ = new QListWidget(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    tableView_->setAlternatingRowColors(true);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus); // rows are not chosen here, only removed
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
    // From here on the view model can call back into the window.
    viewModel_->setEffects(effects_);
}

// Clearing the effects stops the view model from calling into a window that is being destroyed.
ManageDevicesWindow::~ManageDevicesWindow() { viewModel_->setEffects({}); }

AddDeviceSheet* ManageDevicesWindow::addDeviceSheet() const { return effects_->sheet(); }

void ManageDevicesWindow::showAndRaise() {
    show();
    raise();
    activateWindow();
}

void ManageDevicesWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Only shows the program asks for reach viewWillAppear.
    if (!event->spontaneous()) viewModel_->viewWillAppear();
}

void ManageDevicesWindow::reloadData() {
    // Every row is rebuilt from the view model's current identifiers; clear deletes the old items
    // along with their cell widgets.
    tableView_->clear();
    for (const auto& identifier : viewModel_->rowIdentifiers()) {
        auto* item = new QListWidgetItem(tableView_);
        // A width of 0 leaves the width to the list; only the height is fixed.
        item->setSizeHint(QSize(0, static_cast<int>(ManageDevicesViewModel::rowHeight)));
        // Stores the phone's UUID as text on the item under Qt::UserRole.
        item->setData(Qt::UserRole, QString::fromStdString(identifier.uuidString()));
        auto* view = new DeviceCellView(tableView_);
        // The row keeps its own cell: the button hands the row's phone to the store's removal.
        auto cell = std::make_shared<DeviceCell>(viewModel_->makeCell(identifier));
        view->showState(cell->state);
        view->onRemove = [cell] { cell->handleRemoveDevice(); };
        tableView_->setItemWidget(item, view);
    }
}

} // namespace Sonavel_Transfer::Widgets
