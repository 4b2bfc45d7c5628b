#pragma once
// The small popover over a failed row: the failure's text and a retry button. The owner sets the
// error and the retry action before showing it; the popover never closes itself (the owner's
// retry action does).
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Foundation/Error.hpp"

namespace Sonavel_Transfer {

inline constexpr const char* unknownErrorText = "Unknown error";

// The error's description, or "Unknown error" without one.
std::string errorPopoverMessage(const std::optional<Foundation::Error>& error);

class ErrorPopoverViewModel {
public:
    std::optional<Foundation::Error> error;
    std::function<void()> handleRetry = [] {};
    // Set by the view that shows the popover: closes it.
    std::function<void()> requestClose;

    // The view shows the message when it is made; before that updateMessage() changes nothing.
    void viewDidLoad();
    void updateMessage();
    bool isViewLoaded() const { return viewLoaded_; }

    // The message label's text (empty until the view has loaded).
    const std::string& message() const { return message_; }
    void handleRetryButtonClick();

private:
    bool viewLoaded_ = false;
    std::string message_;
};

} // namespace Sonavel_Transfer
