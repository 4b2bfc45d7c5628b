/*
 * Maps each content resolution error to a user-facing message and wraps it as an NSError whose
 * code is the enum's numeric value.
 */
#include "Sonavel_Transfer/items/TransferItemContentResolutionError.hpp"

namespace Sonavel_Transfer {

std::string errorDescription(TransferItemContentResolutionError error) {
    switch (error) {
    case TransferItemContentResolutionError::invalidResponse:
        return "There was a problem communicating with Sonavel for Mac.";
    case TransferItemContentResolutionError::fileUnavailable:
        return "The file could not be found. It may have been moved or deleted.";
    }
    // Reached only for a value outside the listed cases, and gives an empty message.
    return {};
}

Foundation::NSError toNSError(TransferItemContentResolutionError error) {
    return Foundation::NSError("Sonavel_Transfer.TransferItemContentResolutionError", static_cast<std::int64_t>(error),
                               errorDescription(error));
}

} // namespace Sonavel_Transfer
