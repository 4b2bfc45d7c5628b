#pragma once
// Sending spooled events to the reporting endpoint (kept apart so that Asio and Beast stay in
// one source file).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"

namespace Sonavel_Transfer {

// Posts each file's event in turn on the network loop group and removes the file once the
// service answered 2xx; stops at the first failure, leaving that file and the rest in the spool.
void uploadEvents(const ReportingEndpoint& endpoint, std::vector<std::filesystem::path> files,
                  std::function<void(std::expected<std::size_t, std::string>)> done);

} // namespace Sonavel_Transfer
