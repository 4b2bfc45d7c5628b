#pragma once
// The error of an upload whose file is missing or unreadable.

#include "Foundation/NSError.hpp"

namespace SonavelConnect {

struct FileReadError {
    enum class Kind { fileUnavailable };
    Kind kind = Kind::fileUnavailable;

    static FileReadError fileUnavailable() { return {}; }
    static constexpr const char* fileUnavailableDescription =
        "The file could not be found. It may have been moved or deleted.";
    bool operator==(const FileReadError&) const = default;
};

// Domain "SonavelConnect.FileReadError", code 0.
Foundation::NSError toNSError(const FileReadError& error);

} // namespace SonavelConnect
