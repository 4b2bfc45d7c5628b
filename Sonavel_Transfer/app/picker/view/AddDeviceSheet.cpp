/*
 * Builds the modal Add Device dialog from an instructions label, a discovery list and a Cancel
 * button. The label shows an HTML resource restyled with the system font, and the list is fed by
 * the view model's device discovery. User actions go to the shared view model rather than closing
 * the dialog directly. The view model hears of the first appearance and can ask whether the sheet
 * is showing.
 */
#include "picker/model/AddDeviceViewModel.hpp"

#include "picker/view/AddDeviceSheet.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "picker/view/DiscoveryView.hpp"

// Resources of a static library are registered by hand, outside any namespace.
static void registerPickerResources() { Q_INIT_RESOURCE(picker); }

namespace Sonavel_Transfer::Widgets {

QString addDeviceInstructions(const QFont& bodyFont) {
    // Registration must happen before the resource path is opened. If the file cannot be opened,
    // an empty string leaves the label blank.
    registerPickerResources();
    QFile file(QStringLiteral(":/picker/AddDeviceInstructions.html"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QTextDocument document;
    document.setHtml(QString::fromUtf8(file.readAll()));
    QTextCursor cursor(&document);
    cursor.select(QTextCursor::Document);
    QTextCharFormat font;
    font.setFont(bodyFont, QTextCharFormat::FontPropertiesAll);
    // Merging over the whole document sets every character's font while keeping the HTML's other
    // formatting.
    cursor.mergeCharFormat(font);
    return document.toHtml();
}

AddDeviceSheet::AddDeviceSheet(std::shared_ptr<AddDeviceViewModel> viewModel, QWidget* parent)
    : QDialog(parent), viewModel_(std::move(viewModel)) {
    setObjectName(QStringLiteral("AddDeviceSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Add Device"));
    auto* layout = new QVBoxLayout(this);
    instructionsLabel_ = new QLabel(this);
    instructionsLabel_->setObjectName(QStringLiteral("instructionsLabel"));
    instructionsLabel_->setTextFormat(Qt::RichText);
    instructionsLabel_->setWordWrap(true);
    instructionsLabel_->setText(addDeviceInstructions(QFontDatabase::systemFont(QFontDatabase::GeneralFont)));
    layout->addWidget(instructionsLabel_);

    discoveryView_ = new DiscoveryView(viewModel_->deviceDiscovery(), this);
    discoveryView_->setMinimumHeight(120);
    layout->addWidget(discoveryView_, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(cancelButton_);
    layout->addLayout(buttons);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { viewModel_->handleCancelButton(); });

    QPointer<AddDeviceSheet> guard(this);
    // The QPointer becomes null once the dialog is destroyed, so the callback then returns false
    // instead of touching a deleted widget.
    viewModel_->setShownAsSheet([guard] { return guard && guard->isVisible() && guard->parentWidget(); });
    setMinimumWidth(420);
}

// Escape and window closing call reject. This override forwards to the view model without calling
// QDialog::reject, so it does not hide the dialog itself.
void AddDeviceSheet::reject() { viewModel_->handleCancelButton(); }

void AddDeviceSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // appeared_ limits viewWillAppear to the first show that did not come from the window system.
    if (appeared_ || event->spontaneous()) return;
    appeared_ = true;
    viewModel_->viewWillAppear();
}

} // namespace Sonavel_Transfer::Widgets
