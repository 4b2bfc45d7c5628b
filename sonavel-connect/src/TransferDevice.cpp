/*
 * Asks the device for an access token through the shared client and checks the token before
 * handing it on. The reply is decoded as a TokenResponse. The completion then gets either the
 * request or decoding error, an internal error wrapping InvalidTokenError when isWellFormedToken
 * rejects the token, or the token itself.
 */
#include "SonavelConnect/TransferDevice.hpp"

#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace SonavelConnect {

// Code 0 in its own domain; this is how InvalidTokenError reads once it is shown as an NSError.
Foundation::NSError toNSError(const InvalidTokenError&) {
    return Foundation::NSError("SonavelConnect.InvalidTokenError", 0,
                               "The device sent an access token that is not well formed.");
}

void TransferDevice::requestToken(const std::string& deviceName,
                                  const std::set<SonavelConnectModels::TokenScope>& scopes,
                                  TokenCompletion completion) {
    // Requires the device to be owned by a shared_ptr already. The strong capture keeps the device
    // and its client alive until the reply is decoded.
    auto self = shared_from_this();
    client_->send(ClientRequest::token(deviceName, scopes),
                  [self, completion = std::move(completion)](RequestOutcome outcome) mutable {
                      self->client_->decodeResult<SonavelConnectModels::TokenResponse>(
                          outcome, [self, completion = std::move(completion)](
                                       std::expected<SonavelConnectModels::TokenResponse, TransferError> r) {
                              if (!r) {
                                  completion(std::unexpected(r.error()));
                              } else if (!isWellFormedToken(r->token)) {
                                  // It would go into the header of every later request.
                                  completion(std::unexpected(TransferError::internal(InvalidTokenError{})));
                              } else {
                                  completion(std::move(r->token));
                              }
                          });
                  });
}

} // namespace SonavelConnect
