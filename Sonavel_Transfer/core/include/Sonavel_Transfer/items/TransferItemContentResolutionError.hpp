#pragma once
// Why a desktop-library song could not be turned into an upload.

#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/NSError.hpp"

namespace Sonavel_Transfer {

enum class TransferItemContentResolutionError {
    invalidResponse, // the player listed no song
    fileUnavailable, // no usable local file for the song
};

std::string errorDescription(TransferItemContentResolutionError error);
// Domain "Sonavel_Transfer.TransferItemContentResolutionError", code = the case's position.
Foundation::NSError toNSError(TransferItemContentResolutionError error);

} // namespace Sonavel_Transfer
