/*
 * Builds the Qt widgets for two model-level pieces of the shell. fillStatusMenu turns the
 * delegate's menu rows into separators and QActions, each of which reports its row back when
 * triggered. makeSupportExportDialog builds the export progress box, which the caller shows.
 */
#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include "shell/view/ApplicationShell.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// Passes the explicit length, so the text need not be NUL-terminated.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

void fillStatusMenu(QMenu* menu, const std::vector<StatusMenuItem>& items,
                    const std::function<void(const StatusMenuItem&)>& triggered) {
    menu->clear();
    for (const auto& item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        auto* action = menu->addAction(qs(menuItemText(item.title)));
        // Only the launch-at-login row is checkable; every other row is a plain action.
        if (item.action == StatusMenuAction::toggleLaunchAtLogin) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        if (!item.toolTip.empty()) {
            action->setToolTip(qs(item.toolTip));
            // A QMenu hides its actions' tooltips unless told otherwise, so showing is turned on
            // once any row carries one.
            menu->setToolTipsVisible(true);
        }
        // The row is captured by value, so the callback still gets it after `items` changes; the
        // menu as context ends the connection along with the menu.
        QObject::connect(action, &QAction::triggered, menu, [triggered, item] { triggered(item); });
    }
}

QMessageBox* makeSupportExportDialog(QWidget* parent) {
    // The same text serves as window title and message; NoButton leaves room for the single
    // reject-role Cancel added below.
    auto* dialog = new QMessageBox(QMessageBox::Information, qs(SupportExportTexts::messageText),
                                   qs(SupportExportTexts::messageText), QMessageBox::NoButton, parent);
    dialog->setObjectName(QStringLiteral("supportExportDialog"));
    dialog->setInformativeText(qs(SupportExportTexts::informativeText));
    dialog->addButton(qs(SupportExportTexts::cancelButton), QMessageBox::RejectRole);
    dialog->setWindowModality(Qt::ApplicationModal);
    return dialog;
}

} // namespace Sonavel_Transfer::Widgets
