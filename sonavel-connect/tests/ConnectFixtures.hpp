/*
 * Builds canned request outcomes for the decoding tests: a response head with the given status and
 * an optional body.
 */
#pragma once
// Small helpers shared by the SonavelConnect tests.

#include <cstdint>
#include <optional>
#include <string>

#include "SonavelConnect/RequestOutcome.hpp"
#include "TestSupport/Wait.hpp"

namespace SonavelConnect::ConnectFixtures {

using TestSupport::Waiter;

inline SonavelConnect::RequestOutcome response(std::uint32_t status, std::optional<std::string> body) {
    SonavelConnect::RequestResponse r;
    r.head = SonavelConnect::HTTPResponseHead{};
    r.head->status = status;
    // A nullopt body leaves the body unset; an empty string still sets an empty body, and decoding
    // treats the two differently.
    if (body) r.body = Foundation::Data::fromString(*body);
    return r;
}

} // namespace SonavelConnect::ConnectFixtures
