/*
 * Keeps the popover's message in step with its error once the view exists, tells observers of each
 * change, and forwards retry clicks to the owner's action.
 */
#include "transfer-list/model/ErrorPopoverViewModel.hpp"

namespace Sonavel_Transfer {

std::string errorPopoverMessage(const std::optional<Foundation::Error>& error) {
    return error ? error->localizedDescription() : std::string(unknownErrorText);
}

void ErrorPopoverViewModel::viewDidLoad() {
    viewLoaded_ = true;
    message_ = errorPopoverMessage(error_);
    sendChange();
}

void ErrorPopoverViewModel::updateMessage() {
    // Before viewDidLoad the change is dropped; viewDidLoad reads error_ itself.
    if (!viewLoaded_) return;
    message_ = errorPopoverMessage(error_);
    sendChange();
}

void ErrorPopoverViewModel::handleRetryButtonClick() {
    if (handleRetry_) handleRetry_();
}

void ErrorPopoverViewModel::close() {
    if (closed_) return;
    closed_ = true;
    sendChange();
}

} // namespace Sonavel_Transfer
