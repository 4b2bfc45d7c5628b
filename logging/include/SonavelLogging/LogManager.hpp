#pragma once
// The holder of the one process-wide logger.
//
// The slot is empty until the application installs its logger at launch. Reading it is safe
// from any thread, also while it is being replaced.

#include <memory>

#include "SonavelLogging/Export.hpp"
#include "SonavelLogging/MessageLogger.hpp"

namespace SonavelLogging {

class SONAVEL_LOGGING_EXPORT LogManager {
public:
    LogManager() = delete;

    // The installed logger, or null when none has been installed. The caller holds its own
    // reference to it.
    static std::shared_ptr<MessageLogger> shared();

    // Installs `logger`, releasing the one before. A null logger is ignored: once set, the slot
    // never goes back to empty.
    static void setLogger(std::shared_ptr<MessageLogger> logger);
};

} // namespace SonavelLogging
