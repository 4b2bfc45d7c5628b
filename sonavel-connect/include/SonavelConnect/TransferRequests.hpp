#pragma once
// Builders of the transfer side's requests: the existence check, the album resolution and the
// authorised "/v0/transfer" wrappers. Each only describes a request for a device's client.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/URL.hpp"
#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/URLRequest.hpp"
#include "SonavelConnectModels/SongContent.hpp"

namespace SonavelConnect {

// GET "/v0/exists?song_ids=a,b[&song_content=<JSON>]", bearer token, 5 s. The content item is
// left out when the list is empty (or cannot be encoded).
ClientRequest existsRequest(const std::set<std::string>& songIds,
                            const std::vector<SonavelConnectModels::SongContent>& songContent,
                            const std::string& authToken);

// GET "/v0/resolve-albums?content=<JSON>", bearer token, 15 s.
ClientRequest resolveAlbumsRequest(const std::vector<SonavelConnectModels::AlbumContent>& content,
                                   const std::string& authToken);

// The prepared upload request as POST with the bearer token and a 15 s time-out; URL and the
// other headers unchanged. The body is streamed from `stream`.
ClientRequest transferRequest(const URLRequest& request, std::shared_ptr<BoundStream> stream,
                              const std::string& authToken);
// The same with the body read from a file.
ClientRequest transferRequest(const URLRequest& request, const Foundation::URL& file, const std::string& authToken);

// `url` with one more query item after the ones it has (names and values percent-encoded).
Foundation::URL appendingQueryItem(const Foundation::URL& url, std::string_view name, std::string_view value);

// Adds a header value: appended after a value already present (", "), else a new field.
void addHeaderValue(URLRequest& request, const std::string& value, std::string_view field);

} // namespace SonavelConnect
