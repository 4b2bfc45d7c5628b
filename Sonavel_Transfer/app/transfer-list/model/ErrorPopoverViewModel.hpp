#pragma once
// The small popover over a failed row: the failure's text and a retry button. The owner gives
// the error and the retry action; the popover never closes itself (the owner's retry action
// closes it, through close()). The view that shows it follows isClosed().
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Foundation/Error.hpp"
#include "common/model/ChangePublisher.hpp"

namespace Sonavel_Transfer {

inline constexpr const char* unknownErrorText = "Unknown error";

// The error's description, or "Unknown error" without one.
std::string errorPopoverMessage(const std::optional<Foundation::Error>& error);

class ErrorPopoverViewModel : public ChangePublisher {
public:
    ErrorPopoverViewModel() = default;
    explicit ErrorPopoverViewModel(std::optional<Foundation::Error> error) : error_(std::move(error)) {}

    const std::optional<Foundation::Error>& error() const { return error_; }
    // Takes the error; the message follows at the next updateMessage().
    void setError(std::optional<Foundation::Error> error) { error_ = std::move(error); }
    // What the retry button does; nothing until the owner sets it.
    void setHandleRetry(std::function<void()> retry) { handleRetry_ = std::move(retry); }

    // The view shows the message when it is made; before that updateMessage() changes nothing.
    void viewDidLoad();
    void updateMessage();
    bool isViewLoaded() const { return viewLoaded_; }

    // The message label's text (empty until the view has loaded).
    const std::string& message() const { return message_; }
    void handleRetryButtonClick();

    // Asks the view that shows the popover to close it; once closed it stays closed.
    void close();
    bool isClosed() const { return closed_; }

private:
    std::optional<Foundation::Error> error_;
    std::function<void()> handleRetry_;
    bool viewLoaded_ = false;
    bool closed_ = false;
    std::string message_;
};

} // namespace Sonavel_Transfer
