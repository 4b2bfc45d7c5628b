#include <gtest/gtest.h>

#include <thread>

#include "HTTPServer/HTTPServerResponse.hpp"
#include "HTTPServer/Request.hpp"
#include "HTTPServer/Router.hpp"

using namespace HTTPServer;

namespace {
RouteHandler named(std::string name) {
    return [name](const auto&) { return HTTPServerResponse(200, {{"X-Route", name}}); };
}
std::string which(const PathTable& table, std::vector<std::string> components, RouteParameters* out = nullptr) {
    RouteParameters params;
    const auto* entry = table.lookup(components, params);
    if (out) *out = params;
    if (!entry) return "-";
    if (const auto* file = std::get_if<FilePathRoute>(entry)) return "file:" + file->routePath;
    return (*std::get<RouteHandler>(*entry)(nullptr)).headers.at(0).second;
}
} // namespace

TEST(Router, PathTable) {
    Router router;
    auto& get = router.router("GET");
    get.add(routeComponents("/users/:id"), named("user"));
    get.add(routeComponents("/users/me"), named("me"));
    get.add(routeComponents("/files/*"), named("one"));
    get.add(routeComponents("/files/**"), named("rest"));
    get.add(routeComponents("/Users"), named("Users"));
    get.add(routeComponents("/"), named("root"));
    get.add(routeComponents("/a/:x/b/:y"), named("two"));
    get.add(routeComponents("/dup"), named("first"));
    get.add(routeComponents("dup/"), named("second"));
    router.registerFiles("/srv/assets", "/assets");
    struct Case {
        std::vector<std::string> components;
        std::string route;
    };
    const std::vector<Case> cases = {
        {{"users", "42"}, "user"},
        {{"users", "me"}, "me"},
        {{"files", "a"}, "one"},
        {{"files", "a", "b"}, "rest"},
        {{"Users"}, "Users"},
        {{"users"}, "-"},
        {{""}, "root"},
        {{}, "-"},
        {{"a", "1", "b", "2"}, "two"},
        {{"a", "1", "c", "2"}, "-"},
        {{"dup"}, "second"},
        {{"assets", "a.css"}, "file:/assets"},
        {{"assets", "css", "a.css"}, "-"},
        {{"users", "42", "x"}, "-"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& p : c.components) joined += "/" + p;
        EXPECT_EQ(which(get, c.components), c.route) << joined;
    }
    RouteParameters params;
    which(get, {"a", "1", "b", "2"}, &params);
    EXPECT_EQ(params.get("x"), "1");
    EXPECT_EQ(params.get("y"), "2");
    which(get, {"files", "a", "b"}, &params);
    EXPECT_EQ(*params.catchAll, (std::vector<std::string>{"a", "b"}));
    // Looking up an unknown method adds nothing.
    EXPECT_EQ(router.existingRouter("DELETE"), nullptr);
    EXPECT_EQ(router.tableCount(), 1u);
}

TEST(Request, TargetParsingTable) {
    struct Case {
        std::string uri;
        std::vector<std::string> components;
        std::vector<Foundation::URLQueryItem> query;
    };
    const std::vector<Case> cases = {
        {"/", {""}, {}},
        {"/items/", {"items", ""}, {}},
        {"/a//b", {"a", "", "b"}, {}},
        {"/a%20b/c?x=1&y", {"a b", "c"}, {{"x", "1"}, {"y", std::nullopt}}},
        {"/a%2Fb", {"a", "b"}, {}},
        {"/p?q=a+b&r=%26%3D", {"p"}, {{"q", "a+b"}, {"r", "&="}}},
        {"/bad path?x=1", {"bad path?x=1"}, {}},
        {"/bad%zz?x=1", {"bad%zz?x=1"}, {}},
        {"*", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto parsed = parseRequestTarget(c.uri);
        EXPECT_EQ(parsed.pathComponents, c.components);
        EXPECT_EQ(parsed.queryItems, c.query);
    }
}

TEST(Request, BodiesReadOnDemand) {
    // Chunks that came before the read and after it give the same bytes.
    auto request = std::make_shared<Request>("POST", "/x", HTTPHeaders{});
    const std::string a = "ab", c = "cd";
    ASSERT_TRUE(request->appendBodyChunk({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    bool asked = false;
    request->setReadBodyRequestHandler([&] { asked = true; });
    std::thread connection([&] {
        while (!request->isReadingBody()) std::this_thread::yield();
        ASSERT_TRUE(request->appendBodyChunk({}));
        ASSERT_TRUE(request->appendBodyChunk({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}));
        request->markEnded();
    });
    auto body = request->readBodyData();
    connection.join();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->toString(), "abcd");
    EXPECT_TRUE(asked);
    // A second read is refused instead of waiting.
    EXPECT_FALSE(request->readBodyData());

    // The end before any read: empty data; JSON of nothing is a bad request.
    auto empty = std::make_shared<Request>("GET", "/", HTTPHeaders{});
    empty->markEnded();
    EXPECT_EQ(empty->readBodyData()->size(), 0u);
    auto json = std::make_shared<Request>("GET", "/", HTTPHeaders{});
    json->markEnded();
    auto value = json->readBodyJSON<std::vector<int>>();
    ASSERT_FALSE(value);
    ASSERT_TRUE(value.error().is<ServerError>());
    EXPECT_EQ(value.error().as<ServerError>()->kind, ServerError::Kind::badRequest);

    // The connection went away first: the read fails at once.
    auto gone = std::make_shared<Request>("POST", "/", HTTPHeaders{});
    gone->failEnded(
        Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::closingChannelWithoutReadingBody}));
    EXPECT_FALSE(gone->readBodyData());
}

TEST(Request, MultipartContentTypeChecks) {
    struct Case {
        std::optional<std::string> contentType;
        std::optional<ReadBodyError::Kind> refused;
    };
    const std::vector<Case> cases = {
        {"multipart/form-data; Boundary=xyz", std::nullopt},
        {"*/*; boundary=xyz", std::nullopt},
        {"multipart/form-data", ReadBodyError::Kind::invalidContentType},
        {"application/json", ReadBodyError::Kind::invalidContentType},
        {std::nullopt, ReadBodyError::Kind::missingContentType},
        {"word", ReadBodyError::Kind::missingContentType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType.value_or("<none>"));
        HTTPHeaders headers;
        if (c.contentType) headers.add("Content-Type", *c.contentType);
        auto request = std::make_shared<Request>("POST", "/", headers);
        const std::string body = "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xyz--\r\n";
        ASSERT_TRUE(request->appendBodyChunk({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
        request->markEnded();
        auto result = request->readMultipartBody();
        if (!c.refused) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->string("a"), "1");
        } else {
            ASSERT_FALSE(result);
            const auto* server = result.error().as<ServerError>();
            ASSERT_TRUE(server);
            ASSERT_TRUE(server->underlying.is<ReadBodyError>());
            EXPECT_EQ(server->underlying.as<ReadBodyError>()->kind, *c.refused);
        }
    }
}

TEST(Response, EncodingAndBodies) {
    auto body = ResponseBody(Foundation::Data{0xFF, 0x41});
    EXPECT_EQ(body.string(), "\xEF\xBF\xBD"
                             "A");
    EXPECT_EQ(body.count(), 2u);
    EXPECT_FALSE(ResponseBody::fromString("\xC3\xA9", ResponseBody::StringEncoding::ascii));
    EXPECT_EQ(ResponseBody::fromString("\xC3\xA9")->count(), 2u);
    EXPECT_EQ(*encodeResponseHead(HTTPServerResponse(404)), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(*encodeResponseHead(HTTPServerResponse(200, {{"Transfer-Encoding", "chunked"}, {"content-length", "1"}},
                                                     ResponseBody(Foundation::Data::fromString("hello")))),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_FALSE(encodeResponseHead(HTTPServerResponse(200, {{"Bad Name", "x"}})));
    EXPECT_FALSE(encodeResponseHead(HTTPServerResponse(200, {{"X", "a\nb"}})));
}
