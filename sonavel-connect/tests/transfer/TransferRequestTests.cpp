// Builders of "/v0/exists", "/v0/resolve-albums" and the upload wrapper.

#include <gtest/gtest.h>

#include "Foundation/JSON.hpp"
#include "SonavelConnect/TransferRequests.hpp"

using namespace SonavelConnect;
namespace M = SonavelConnectModels;

namespace {

// Splits the query on '&' and each item at its first '=', percent-decoding both halves into the
// map. A later item with the same key overwrites an earlier one, and an empty or missing query
// gives an empty map.
std::map<std::string, std::string> queryOf(const ClientRequest& r) {
    std::map<std::string, std::string> items;
    const auto query = r.request().url->query().value_or("");
    std::size_t start = 0;
    // The loop stops once start passes the end. For "a=1&b=2" (size 7), the first item ends at 3
    // and start becomes 4; the second ends at 7 and start becomes 8.
    while (start <= query.size() && !query.empty()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        const auto eq = item.find('=');
        items[*Foundation::percentDecode(item.substr(0, eq))] = *Foundation::percentDecode(item.substr(eq + 1));
        start = end + 1;
    }
    return items;
}

// One identifier and no content give a GET with a 5 second timeout, a bearer header, only a
// song_ids item and no body.
TEST(TransferRequests, ExistsCarriesIdentifiersAndContent) {
    const auto one = existsRequest({"S1"}, {}, "tok.en");
    EXPECT_EQ(one.kind(), ClientRequest::Kind::standard);
    EXPECT_EQ(one.request().method(), "GET");
    EXPECT_EQ(one.request().url->path(), "/v0/exists");
    EXPECT_EQ(one.request().timeoutInterval, 5);
    EXPECT_EQ(one.request().value("Authorization"), "Bearer tok.en");
    EXPECT_EQ(queryOf(one), (std::map<std::string, std::string>{{"song_ids", "S1"}}));
    EXPECT_FALSE(one.request().httpBody);

    // The title mixes '=', '+', '#', quotes and UTF-8, and the album has '&'. Together they test
    // the round trip through JSON and percent encoding.
    M::SongContent song{"S2", 3, 1, "AA", "Album & Co", "Art", "T=1+2 #\"x\" \xC3\xA9t\xC3\xA9"};
    const auto two = existsRequest({"S1", "S2"}, {song}, "t");
    const auto items = queryOf(two);
    EXPECT_EQ(items.at("song_ids"), "S1,S2");
    auto decoded = Foundation::JSONDecoder().decode<std::vector<M::SongContent>>(items.at("song_content"));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].title, song.title) << "special characters survive the query";
    EXPECT_EQ((*decoded)[0].album, song.album);
    // The raw query must start with song_ids, and '#' must be encoded: a literal '#' would end the
    // query and begin a URL fragment.
    const auto query = *two.request().url->query();
    EXPECT_TRUE(query.starts_with("song_ids=")) << query;
    EXPECT_EQ(query.find('#'), std::string::npos);
}

// Even with no content the resolve request still sends content=[], and its timeout is 15 seconds.
TEST(TransferRequests, ResolveAlbumsAndUploadWrapper) {
    const auto empty = resolveAlbumsRequest({}, "t");
    EXPECT_EQ(empty.request().url->path(), "/v0/resolve-albums");
    EXPECT_EQ(queryOf(empty).at("content"), "[]");
    EXPECT_EQ(empty.request().timeoutInterval, 15);

    // The prepared request is a PUT with a 60 second timeout. The wrapper must turn it into a POST
    // with a 15 second timeout, keep Content-Type and add a second Authorization value.
    URLRequest prepared(*Foundation::URL::fromString("/v0/transfer"), 60);
    prepared.httpMethod = "PUT";
    prepared.setValue("multipart/form-data; boundary=B", "Content-Type");
    prepared.setValue("Bearer old", "Authorization");
    // The stream is only compared by identity, so it is built without a source.
    auto stream = std::make_shared<BoundStream>(nullptr);
    const auto upload = transferRequest(prepared, stream, "new");
    EXPECT_EQ(upload.kind(), ClientRequest::Kind::stream);
    EXPECT_EQ(upload.boundStream(), stream);
    EXPECT_EQ(upload.request().method(), "POST");
    EXPECT_EQ(upload.request().timeoutInterval, 15);
    EXPECT_EQ(upload.request().value("Content-Type"), "multipart/form-data; boundary=B");
    EXPECT_EQ(upload.request().value("Authorization"), "Bearer old, Bearer new") << "added, not replaced";
    EXPECT_FALSE(upload.request().value("Content-Length"));
}

// Appending a key that already exists keeps both items. '&' and '=' inside values come out as %26
// and %3D.
TEST(TransferRequests, AppendingQueryItemKeepsExistingItems) {
    auto url = appendingQueryItem(*Foundation::URL::fromString("/p"), "a", "1&2");
    url = appendingQueryItem(url, "a", "x=y");
    EXPECT_EQ(url.path(), "/p");
    EXPECT_EQ(*url.query(), "a=1%262&a=x%3Dy");
}

} // namespace
