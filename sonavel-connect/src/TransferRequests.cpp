#include "SonavelConnect/TransferRequests.hpp"

#include <cassert>
#include <cctype>
#include <cstdlib>

#include "Foundation/JSON.hpp"
#include "Foundation/Text.hpp"

namespace SonavelConnect {

namespace {

using Foundation::equalsIgnoringASCIICase;

Foundation::URL pathURL(std::string_view path) {
    auto url = Foundation::URL::fromString(path);
    if (!url) std::abort(); // constant paths always parse
    return *url;
}

} // namespace

void addHeaderValue(URLRequest& request, const std::string& value, std::string_view field) {
    for (auto& [name, existing] : request.allHTTPHeaderFields) {
        if (equalsIgnoringASCIICase(name, field)) {
            existing += ", " + value;
            return;
        }
    }
    request.allHTTPHeaderFields.emplace_back(std::string(field), value);
}

Foundation::URL appendingQueryItem(const Foundation::URL& url, std::string_view name, std::string_view value) {
    Foundation::URLComponents item;
    item.queryItems = std::vector<Foundation::URLQueryItem>{{std::string(name), std::string(value)}};
    const std::string encodedItem = item.percentEncodedPathAndQuery().substr(1); // drop the "?"
    std::string text = url.percentEncodedPath();
    const auto query = url.query();
    text += '?';
    if (query && !query->empty()) text += *query + "&";
    text += encodedItem;
    auto result = Foundation::URL::fromString(text);
    if (!result) std::abort(); // rebuilt from valid parts
    return *result;
}

ClientRequest existsRequest(const std::set<std::string>& songIds,
                            const std::vector<SonavelConnectModels::SongContent>& songContent,
                            const std::string& authToken) {
    const Foundation::JSONEncoder encoder;
    std::string ids;
    for (const auto& id : songIds) {
        if (!ids.empty()) ids += ',';
        ids += id;
    }
    auto url = appendingQueryItem(pathURL("/v0/exists"), "song_ids", ids);
    if (!songContent.empty()) {
        // Without its content the check still goes out by identifier.
        if (auto json = encoder.encodeToString(songContent); json && Foundation::isValidUTF8(*json)) {
            url = appendingQueryItem(url, "song_content", *json);
        }
    }
    URLRequest request(url, 5);
    addHeaderValue(request, bearerHeaderValue(authToken), "Authorization");
    return ClientRequest::standard(std::move(request));
}

ClientRequest resolveAlbumsRequest(const std::vector<SonavelConnectModels::AlbumContent>& content,
                                   const std::string& authToken) {
    auto json = Foundation::JSONEncoder().encodeToString(content);
    if (!json) std::abort(); // text and integers only
    URLRequest request(appendingQueryItem(pathURL("/v0/resolve-albums"), "content", *json), 15);
    addHeaderValue(request, bearerHeaderValue(authToken), "Authorization");
    return ClientRequest::standard(std::move(request));
}

namespace {
URLRequest authorisedUpload(const URLRequest& request, const std::string& authToken) {
    URLRequest copy = request;
    copy.httpMethod = "POST";
    addHeaderValue(copy, bearerHeaderValue(authToken), "Authorization");
    copy.timeoutInterval = 15;
    return copy;
}
} // namespace

ClientRequest transferRequest(const URLRequest& request, std::shared_ptr<BoundStream> stream,
                              const std::string& authToken) {
    return ClientRequest::stream(authorisedUpload(request, authToken), std::move(stream));
}

ClientRequest transferRequest(const URLRequest& request, const Foundation::URL& file, const std::string& authToken) {
    return ClientRequest::uploadFile(authorisedUpload(request, authToken), file);
}

} // namespace SonavelConnect
