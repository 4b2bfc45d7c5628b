#pragma once
// Sends one request through a connect client and waits for its outcome.

#include <memory>

#include "SonavelConnect/ConnectClient.hpp"
#include "TestSupport/Wait.hpp"

namespace TestSupport {

// The request's outcome; when none comes in time, a test failure and an invalid-response error.
inline SonavelConnect::RequestOutcome sendAndWait(const std::shared_ptr<SonavelConnect::ConnectClient>& client,
                                                  const SonavelConnect::ClientRequest& request) {
    Waiter<SonavelConnect::RequestOutcome> w;
    client->send(request, w.callback());
    auto outcome = w.wait();
    if (!outcome) return SonavelConnect::RequestError::invalidResponse();
    return *outcome;
}

} // namespace TestSupport
