/*
 * Checks what each ClientRequest builder produces: method, path, query, headers, body, idle
 * time-out and response-body limit. It also checks header validation, which refuses bad tokens,
 * line breaks in values and bad names, and URLRequest header replacement without regard to case.
 * Every test inspects the built URLRequest directly, and nothing connects.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Foundation/JSON.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

using namespace SonavelConnect;
using SonavelConnectModels::TokenScope;

// info is a GET with no headers, no body and a 5-second idle time-out.
TEST(ClientRequest, InfoIsAPlainGetWithFiveSeconds) {
    const auto r = ClientRequest::info();
    EXPECT_EQ(r.kind(), ClientRequest::Kind::standard);
    EXPECT_EQ(r.request().method(), "GET");
    EXPECT_EQ(r.request().url->path(), "/v0/info");
    EXPECT_TRUE(r.request().allHTTPHeaderFields.empty());
    EXPECT_FALSE(r.request().httpBody);
    EXPECT_EQ(r.idleTimeoutSeconds(), 5);
}

// token is a POST with a JSON body and exactly one header, Content-Type, and the longest idle
// time-out here, 1800 s.
TEST(ClientRequest, TokenCarriesJSONBodyAndOneHeader) {
    const auto r = ClientRequest::token("My Mac", {TokenScope::transfer, TokenScope::libraryReadWrite});
    EXPECT_EQ(r.request().method(), "POST");
    EXPECT_EQ(r.request().url->path(), "/v0/token");
    ASSERT_EQ(r.request().allHTTPHeaderFields.size(), 1u);
    EXPECT_EQ(r.request().allHTTPHeaderFields[0],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(r.idleTimeoutSeconds(), 1800);
    ASSERT_TRUE(r.request().httpBody);
    // Decoding the body back checks that the device name and both scopes went into the JSON.
    auto decoded = Foundation::JSONDecoder().decode<SonavelConnectModels::TokenRequest>(*r.request().httpBody);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->deviceName, "My Mac");
    EXPECT_EQ(decoded->scopes, (std::set<TokenScope>{TokenScope::transfer, TokenScope::libraryReadWrite}));
}

// The query always names all four keys in this order, even when a set is empty. The items of a set
// are joined by commas in the set's sorted order, and a space is encoded as %20. The token becomes
// a Bearer Authorization header.
TEST(ClientRequest, LibraryLookupQueryKeepsOrderAndEmptyItems) {
    struct Case {
        std::set<std::string> songs, albums, playlists, collections;
        std::string query;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, "songs=&albums=&playlists=&collections="},
        {{"s1", "s2"}, {}, {"p"}, {}, "songs=s1,s2&albums=&playlists=p&collections="},
        {{"one"}, {"a b"}, {}, {"c"}, "songs=one&albums=a%20b&playlists=&collections=c"},
    };
    for (const auto& c : cases) {
        const auto r = ClientRequest::libraryLookup(c.songs, c.albums, c.playlists, c.collections, "t.o.k");
        EXPECT_EQ(r.request().method(), "GET");
        EXPECT_EQ(r.request().url->path(), "/v0/library");
        EXPECT_EQ(r.request().url->query().value_or("<none>"), c.query);
        EXPECT_EQ(r.request().value("Authorization"), "Bearer t.o.k");
        EXPECT_EQ(r.idleTimeoutSeconds(), 60);
    }
}

TEST(ClientRequest, SyncSessionBuilders) {
    // The lowercase UUID given here is written upper-cased in the JSON bodies below.
    const auto id = *Foundation::UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const auto list = ClientRequest::syncSessions("tok");
    EXPECT_EQ(list.request().method(), "GET");
    EXPECT_EQ(list.request().url->path(), "/v0/sync-sessions");
    EXPECT_FALSE(list.request().httpBody);

    const auto begin = ClientRequest::beginSyncSession(id, "tok");
    EXPECT_EQ(begin.request().method(), "POST");
    EXPECT_EQ(begin.request().url->path(), "/v0/begin-sync-session");
    EXPECT_EQ(begin.request().httpBody->toString(), "{\"session_id\":\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\"}");

    const auto complete = ClientRequest::completeSyncSession(id, true, "tok");
    EXPECT_EQ(complete.request().url->path(), "/v0/complete-sync-session");
    EXPECT_EQ(complete.request().httpBody->toString(),
              "{\"session_id\":\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\"is_user_cancelled\":true}");
    // The two POSTs carry JSON bodies and still have no Content-Type header.
    for (const auto* r : {&list, &begin, &complete}) {
        // Only the bearer header: no Content-Type on these POSTs.
        ASSERT_EQ(r->request().allHTTPHeaderFields.size(), 1u);
        EXPECT_EQ(r->request().allHTTPHeaderFields[0].first, "Authorization");
        EXPECT_EQ(r->request().allHTTPHeaderFields[0].second, "Bearer tok");
        EXPECT_EQ(r->idleTimeoutSeconds(), 60);
    }
}

// The default answer limit is 1 MiB. Only library lookup and begin sync session get 256 MiB, and
// setResponseBodyLimit replaces the limit on any request.
TEST(ClientRequest, AnswersAreSmallUnlessTheRequestListsTheDesktopPlayersLibrary) {
    const Foundation::UUID id;
    struct Case {
        const char* name;
        ClientRequest request;
        std::size_t limit;
    };
    const Case cases[] = {
        {"info", ClientRequest::info(), 1024 * 1024},
        {"token", ClientRequest::token("mac", {TokenScope::transfer}), 1024 * 1024},
        {"sync sessions", ClientRequest::syncSessions("t"), 1024 * 1024},
        {"complete sync session", ClientRequest::completeSyncSession(id, false, "t"), 1024 * 1024},
        {"a plain request", ClientRequest::standard(URLRequest(*Foundation::URL::fromString("/v0/exists"))),
         1024 * 1024},
        {"library lookup", ClientRequest::libraryLookup({"s"}, {}, {}, {}, "t"), 256 * 1024 * 1024},
        {"begin sync session", ClientRequest::beginSyncSession(id, "t"), 256 * 1024 * 1024},
    };
    for (const auto& c : cases) EXPECT_EQ(c.request.responseBodyLimit(), c.limit) << c.name;
    auto r = ClientRequest::info();
    r.setResponseBodyLimit(10);
    EXPECT_EQ(r.responseBodyLimit(), 10u);
}

TEST(ClientRequest, IdleTimeoutIsWholeSeconds) {
    // The idle time-out is timeoutInterval truncated to whole seconds, and negative or NaN
    // intervals give 0. For example, 59.9 gives 59 and 0.5 gives 0.
    const std::pair<double, std::int64_t> cases[] = {
        {59.9, 59}, {5, 5}, {0.5, 0}, {-5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1800, 1800}};
    for (const auto& [interval, seconds] : cases) {
        URLRequest u;
        u.timeoutInterval = interval;
        EXPECT_EQ(ClientRequest::standard(u).idleTimeoutSeconds(), seconds) << interval;
    }
}

TEST(ClientRequest, HeaderValidation) {
    // The accepted token uses only letters, digits, dots, '-' and '_'. The refused ones are empty
    // or hold CR/LF, a space, '+', '/' or '='.
    EXPECT_TRUE(isWellFormedToken("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.abc-_"));
    EXPECT_FALSE(isWellFormedToken(""));
    EXPECT_FALSE(isWellFormedToken("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(isWellFormedToken("a b.c"));
    EXPECT_FALSE(isWellFormedToken("a+b/c="));

    // validateHeaders refuses a request whose bearer token is empty or carries a line break, a
    // value with a bare LF, and a header name with a space.
    EXPECT_TRUE(validateHeaders(ClientRequest::syncSessions("a.b.c").request()));
    EXPECT_FALSE(validateHeaders(ClientRequest::syncSessions("a.b\r\nHost: x").request()));
    EXPECT_FALSE(validateHeaders(ClientRequest::syncSessions("").request()));
    URLRequest u;
    u.setValue("x\ny", "X-Test");
    EXPECT_FALSE(validateHeaders(u));
    URLRequest v;
    v.setValue("ok", "Bad Name");
    EXPECT_FALSE(validateHeaders(v));
}

// setValue takes the value first and the name second. Names compare without regard to case, so the
// later value replaces the earlier one and one field remains.
TEST(URLRequest, SetValueReplacesWithoutCase) {
    URLRequest u;
    u.setValue("a", "Content-Type");
    u.setValue("b", "content-type");
    ASSERT_EQ(u.allHTTPHeaderFields.size(), 1u);
    EXPECT_EQ(u.value("CONTENT-TYPE"), "b");
}
