/*
 * Sends a library lookup through a shared ConnectClient and decodes the answer as a
 * LibraryLookupResponse. The send callback captures client_, which keeps the client alive until
 * the answer arrives, and hands the completion on to decodeResult.
 */
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"

#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/ConnectClient.hpp"

namespace Sonavel_Transfer {

void ConnectLibraryLookup::libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                                         const std::set<std::string>& playlists,
                                         const std::set<std::string>& collections, const std::string& authToken,
                                         LookupCompletion completion) {
    const auto request = SonavelConnect::ClientRequest::libraryLookup(songs, albums, playlists, collections, authToken);
    client_->send(request,
                  [client = client_, completion = std::move(completion)](SonavelConnect::RequestOutcome outcome) {
                      client->decodeResult<SonavelConnectModels::LibraryLookupResponse>(outcome, completion);
                  });
}

} // namespace Sonavel_Transfer
