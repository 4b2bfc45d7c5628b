/*
 * Builds the picker's contents: a heading, a key-pair problem box hidden until needed, and the
 * phone list over a SelectDeviceListModel. Below these come a daemon status line and the Manage,
 * Cancel and Select buttons. User actions reach the SelectDeviceViewModel through weak references.
 * Its change notifications come back through viewModelDidChange, which refreshes the Select
 * button, the problem box, the status line and the list's selection. The view model hears
 * viewWillAppear and viewDidDisappear once for each period the view is shown, tracked by
 * appeared_.
 */
#include "picker/model/SelectDeviceViewModel.hpp"

#include "picker/view/SelectDeviceView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <optional>

#include "picker/view/DeviceCellView.hpp"
#include "picker/view/SelectDeviceListModel.hpp"

namespace Sonavel_Transfer::Widgets {

SelectDeviceView::SelectDeviceView(std::shared_ptr<SelectDeviceViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
    setObjectName(QStringLiteral("SelectDeviceView"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Choose the phone to send to:"), this);
    layout->addWidget(heading);

    // The box's texts are filled by viewModelDidChange; the box starts hidden.
    keyPairProblemBox_ = new QFrame(this);
    keyPairProblemBox_->setObjectName(QStringLiteral("keyPairProblemBox"));
    keyPairProblemBox_->setFrameShape(QFrame::StyledPanel);
    auto* problemLayout = new QVBoxLayout(keyPairProblemBox_);
    keyPairProblemTitle_ = new QLabel(keyPairProblemBox_);
    keyPairProblemTitle_->setObjectName(QStringLiteral("keyPairProblemTitle"));
    auto titleFont = keyPairProblemTitle_->font();
    titleFont.setBold(true);
    keyPairProblemTitle_->setFont(titleFont);
    keyPairProblemTitle_->setWordWrap(true);
    keyPairProblemDetail_ = new QLabel(keyPairProblemBox_);
    keyPairProblemDetail_->setObjectName(QStringLiteral("keyPairProblemDetail"));
    keyPairProblemDetail_->setWordWrap(true);
    // The detail can be selected with the mouse, so it can be copied.
    keyPairProblemDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    keyPairRetryButton_ = new QPushButton(keyPairProblemBox_);
    keyPairRetryButton_->setObjectName(QStringLiteral("keyPairRetryButton"));
    auto* retryRow = new QHBoxLayout();
    retryRow->addStretch(1);
    retryRow->addWidget(keyPairRetryButton_);
    problemLayout->addWidget(keyPairProblemTitle_);
    problemLayout->addWidget(keyPairProblemDetail_);
    problemLayout->addLayout(retryRow);
    keyPairProblemBox_->setVisible(false);
    layout->addWidget(keyPairProblemBox_);

    // The model follows the view model's row changes by itself; nothing here refreshes the list.
    listModel_ = new SelectDeviceListModel(viewModel_, this);
    cellView_ = new DeviceCellView(this);
    tableView_ = new QListView(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    tableView_->setModel(listModel_);
    tableView_->setItemDelegate(cellView_);
    // Single selection keeps at most one row selected, which is why selectionChanged and
    // viewModelDidChange read only the first selected row.
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableView_->setSpacing(0);
    tableView_->setMinimumSize(360, 260);
    layout->addWidget(tableView_, 1);

    // Plain text, selectable, so that its commands can be copied. Its lines break where the
    // view model breaks them (the problem, then the command) and are short: no wrapping, so the
    // sheet makes room for all of them.
    daemonStatus_ = new QLabel(this);
    daemonStatus_->setObjectName(QStringLiteral("daemonStatus"));
    daemonStatus_->setTextFormat(Qt::PlainText);
    daemonStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    daemonStatus_->setVisible(false);
    layout->addWidget(daemonStatus_);

    auto* buttons = new QHBoxLayout();
    manageDevicesButton_ = new QPushButton(QStringLiteral("Manage Devices..."), this);
    manageDevicesButton_->setObjectName(QStringLiteral("manageDevicesButton"));
    cancelSelectionButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelSelectionButton_->setObjectName(QStringLiteral("cancelSelectionButton"));
    confirmSelectionButton_ = new QPushButton(QStringLiteral("Select"), this);
    confirmSelectionButton_->setObjectName(QStringLiteral("confirmSelectionButton"));
    // As the default button, Select is pressed by Return inside the dialog.
    confirmSelectionButton_->setDefault(true);
    buttons->addWidget(manageDevicesButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelSelectionButton_);
    buttons->addWidget(confirmSelectionButton_);
    layout->addLayout(buttons);

    // The manage-devices entry stays hidden for the life of the view.
    manageDevicesButton_->setVisible(!SelectDeviceViewModel::manageDevicesButtonHidden);

    std::weak_ptr<SelectDeviceViewModel> weak = viewModel_;
    connect(keyPairRetryButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->retryKeyPair();
    });
    connect(cancelSelectionButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->cancelDeviceSelection();
    });
    // The Select button and a double-click take the same route in the view model.
    connect(confirmSelectionButton_, &QPushButton::clicked, this, [weak] {
        if (auto vm = weak.lock()) vm->handleDoubleClickSelection();
    });
    connect(tableView_, &QListView::doubleClicked, this, [weak](const QModelIndex&) {
        if (auto vm = weak.lock()) vm->handleDoubleClickSelection();
    });
    // The selection model exists only once setModel has run above, so this connection has to come
    // after it.
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });

    // The subscription is made before viewDidLoad, so a change that viewDidLoad announces already
    // reaches viewModelDidChange.
    changes_ = viewModel_->observe([this] { viewModelDidChange(); });
    viewModel_->viewDidLoad();
}

SelectDeviceView::~SelectDeviceView() {
    // Cancelled first, so nothing that viewDidDisappear triggers reaches a view that is being torn
    // down.
    changes_.cancel();
    // Matches the viewWillAppear of a view destroyed while still shown.
    if (appeared_) viewModel_->viewDidDisappear();
}

void SelectDeviceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Those, and repeat shows while appeared_ is set, are not new appearances.
    if (appeared_ || event->spontaneous()) return;
    appeared_ = true;
    // Focus on the list would make its first phone look chosen before the user chose one.
    cancelSelectionButton_->setFocus();
    viewModel_->viewWillAppear();
}

void SelectDeviceView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Mirrors showEvent: only the hide that ends an appearance reaches the view model, and only
    // once.
    if (!appeared_ || event->spontaneous()) return;
    appeared_ = false;
    viewModel_->viewDidDisappear();
}

void SelectDeviceView::viewModelDidChange() {
    confirmSelectionButton_->setEnabled(viewModel_->confirmEnabled());
    // The texts are rewritten only while there is a problem; with none, the box is just hidden and
    // keeps its old texts.
    if (const auto& problem = viewModel_->keyPairProblem()) {
        const auto texts = keyPairProblemTexts(*problem);
        keyPairProblemTitle_->setText(QString::fromStdString(texts.title));
        keyPairProblemDetail_->setText(QString::fromStdString(texts.detail));
        keyPairRetryButton_->setText(QString::fromStdString(texts.retryTitle));
    }
    keyPairProblemBox_->setVisible(viewModel_->keyPairProblem().has_value());
    const auto daemonText = QString::fromStdString(viewModel_->daemonStatusText());
    // Unchanged text is not set again, so a selection made to copy a command is not reset on every
    // change.
    if (daemonStatus_->text() != daemonText) daemonStatus_->setText(daemonText);
    // An empty status hides the line and takes its room out of the sheet.
    daemonStatus_->setVisible(!daemonText.isEmpty());
    // The view model's selection belongs to a phone; the list's follows its rows by itself, and
    // is brought back in line only where the two differ (the chosen phone left).
    auto* selection = tableView_->selectionModel();
    const auto rows = selection->selectedRows();
    const std::optional<int> shown = rows.isEmpty() ? std::nullopt : std::optional(rows.front().row());
    const auto wanted = viewModel_->selectedRow();
    // For example, if the list shows row 4 and the view model wants row 2, row 2 becomes current
    // and the only selection. If the view model wants none, the selection is cleared. Equal
    // values, including none on both sides, leave the list as it is.
    if (shown == wanted) return;
    // Set while this code changes the list, so selectionChanged does not report the view model's
    // own choice back to it.
    syncingSelection_ = true;
    if (wanted) {
        selection->setCurrentIndex(listModel_->index(*wanted), QItemSelectionModel::ClearAndSelect);
    } else {
        selection->clearSelection();
    }
    syncingSelection_ = false;
}

void SelectDeviceView::selectionChanged() {
    // Selection changes made by viewModelDidChange are not echoed back.
    if (syncingSelection_) return;
    const auto rows = tableView_->selectionModel()->selectedRows();
    std::optional<int> row;
    if (!rows.isEmpty()) row = rows.front().row();
    // Reports the selected row, or none once the selection has been cleared.
    viewModel_->selectionDidChange(row);
}

} // namespace Sonavel_Transfer::Widgets
