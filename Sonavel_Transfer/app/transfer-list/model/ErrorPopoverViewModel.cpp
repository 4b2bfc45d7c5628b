#include "transfer-list/model/ErrorPopoverViewModel.hpp"

namespace Sonavel_Transfer {

std::string errorPopoverMessage(const std::optional<Foundation::Error>& error) {
    return error ? error->localizedDescription() : std::string(unknownErrorText);
}

void ErrorPopoverViewModel::viewDidLoad() {
    viewLoaded_ = true;
    message_ = errorPopoverMessage(error);
}

void ErrorPopoverViewModel::updateMessage() {
    if (viewLoaded_) message_ = errorPopoverMessage(error);
}

void ErrorPopoverViewModel::handleRetryButtonClick() {
    if (handleRetry) handleRetry();
}

} // namespace Sonavel_Transfer
