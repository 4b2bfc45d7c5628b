/*
 * Unit tests for path routing, request-target parsing, streamed request bodies and response
 * encoding. Routing cases register handlers from named, which only report their own name. The
 * which helper turns a PathTable lookup back into that name, or into "-" or "file:" plus a route
 * path. Body tests use a second thread to play the connection: it appends chunks and marks the end
 * while the test thread reads. The read-body handler serves as the wake-up signal between the two
 * threads. GatedDecoder stalls its first decode, so the bounded queue fills and the connection
 * thread has to pause.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "HTTPServer/HTTPServerResponse.hpp"
#include "HTTPServer/Request.hpp"
#include "HTTPServer/Router.hpp"
#include "SystemLog/SystemLog.hpp"

using namespace HTTPServer;

namespace {
// The handler ignores its request and answers 200 with a single X-Route header; which reads the
// name back from the first header.
RouteHandler named(std::string name) {
    return [name](const auto&) { return HTTPServerResponse(200, {{"X-Route", name}}); };
}
// Parameters are copied out even when nothing matches. A static-file entry gives "file:" plus its
// route path. A handler entry is called with a null request, which works only because handlers
// from named never touch their argument.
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
    // The case table below expects the literal "me" to win over ":id" for the same position. It
    // also expects matching to be case-sensitive, with "users" alone matching nothing.
    get.add(routeComponents("/users/:id"), named("user"));
    get.add(routeComponents("/users/me"), named("me"));
    // The case table expects "*" to match exactly one component and "**" to match any number of
    // remaining components.
    get.add(routeComponents("/files/*"), named("one"));
    get.add(routeComponents("/files/**"), named("rest"));
    get.add(routeComponents("/Users"), named("Users"));
    get.add(routeComponents("/"), named("root"));
    get.add(routeComponents("/a/:x/b/:y"), named("two"));
    get.add(routeComponents("/dup"), named("first"));
    // {"dup"} is expected to reach "second", so "/dup" and "dup/" yield the same key and the later
    // add replaces the earlier one.
    get.add(routeComponents("dup/"), named("second"));
    // The case table expects the files route to match only one component below /assets; a nested
    // path gets no match.
    router.registerFiles("/srv/assets", "/assets");
    struct Case {
        std::vector<std::string> components;
        std::string route;
    };
    // "/" registers as one empty component, so {""} reaches root, while an empty component list
    // matches nothing at all.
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
        // The rebuilt path is used only to label a failing expectation.
        for (const auto& p : c.components) joined += "/" + p;
        EXPECT_EQ(which(get, c.components), c.route) << joined;
    }
    RouteParameters params;
    which(get, {"a", "1", "b", "2"}, &params);
    EXPECT_EQ(params.get("x"), "1");
    EXPECT_EQ(params.get("y"), "2");
    // The same params object is reused; which overwrites it, so catchAll holds only this lookup's
    // trailing components.
    which(get, {"files", "a", "b"}, &params);
    EXPECT_EQ(*params.catchAll, (std::vector<std::string>{"a", "b"}));
    // Looking up an unknown method adds nothing.
    EXPECT_EQ(router.existingRouter("DELETE"), nullptr);
    // Only router("GET") created a table, and registerFiles put the assets route into that same
    // table (it is found through get), so the count stays 1.
    EXPECT_EQ(router.tableCount(), 1u);
}

// A route keeps whether its handler may block, wherever it is registered; static files never do.
TEST(Router, RoutesKeepWhetherTheirHandlerMayBlock) {
    Router router;
    auto& get = router.router("GET");
    // No blocking argument is given; the case table expects this default to be mayBlock.
    get.add(routeComponents("/plain"), named("plain"));
    get.add(routeComponents("/quick/:id"), named("quick"), HandlerBlocking::never);
    get.add(routeComponents("/slow/**"), named("slow"), HandlerBlocking::mayBlock);
    get.add(routeComponents("/rest/**"), named("rest"), HandlerBlocking::never);
    router.registerFiles("/srv/assets", "/assets");
    const std::vector<std::pair<std::vector<std::string>, HandlerBlocking>> cases = {
        {{"plain"}, HandlerBlocking::mayBlock},          {{"quick", "1"}, HandlerBlocking::never},
        {{"slow", "a", "b"}, HandlerBlocking::mayBlock}, {{"rest"}, HandlerBlocking::never},
        {{"assets", "a.css"}, HandlerBlocking::never},
    };
    for (const auto& [components, blocking] : cases) {
        RouteParameters params;
        const auto* route = get.lookupRoute(components, params);
        ASSERT_NE(route, nullptr) << components.front();
        EXPECT_EQ(route->blocking, blocking) << components.front();
        // lookup returns the address of the handler stored inside the route that lookupRoute
        // found, so both calls refer to one stored entry.
        EXPECT_EQ(get.lookup(components, params), &route->handler);
    }
}

TEST(Router, EachRouteRecordsItsOwnParameterNames) {
    // Routes that share a parameter position under different names: each match records the names
    // its own route was registered with, whatever was registered later.
    PathTable table;
    // All four routes put a parameter in the second position under different names, which shows
    // whether later registrations rename earlier ones.
    table.add(routeComponents("/a/:id"), named("id"));
    table.add(routeComponents("/a/:name/x"), named("name-x"));
    table.add(routeComponents("/a/:other/y/:z"), named("other-y"));
    table.add(routeComponents("/a/:tail/**"), named("tail"));
    struct Case {
        std::vector<std::string> components;
        std::string route;
        std::map<std::string, std::string> named;
    };
    const std::vector<Case> cases = {
        {{"a", "5"}, "id", {{"id", "5"}}},
        {{"a", "5", "x"}, "name-x", {{"name", "5"}}},
        {{"a", "5", "y", "6"}, "other-y", {{"other", "5"}, {"z", "6"}}},
        {{"a", "5", "q", "r"}, "tail", {{"tail", "5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        RouteParameters params;
        EXPECT_EQ(which(table, c.components, &params), c.route);
        // The map holds only names from the matched route; the tail route's trailing components go
        // to catchAll, not into named.
        EXPECT_EQ(params.named, c.named);
    }
}

TEST(Request, TargetParsingTable) {
    struct Case {
        std::string uri;
        std::vector<std::string> components;
        std::vector<Foundation::URLQueryItem> query;
    };
    // Percent escapes in the path are decoded, and an encoded slash still splits components. The
    // plus sign in a query value stays a plus. A space or a bad escape keeps the whole target,
    // query included, as one component without its leading slash. The "*" target gives no
    // components.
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

// A request's identifier, made when first asked for, stays the same and differs from another's.
TEST(Request, IdentifierIsStableAndUnique) {
    Request first("GET", "/a", HTTPHeaders{}), second("GET", "/a", HTTPHeaders{});
    // The identifier is created on the first id() call; the second call has to return the same
    // one.
    const auto id = first.id().uuidString();
    EXPECT_EQ(first.id().uuidString(), id);
    EXPECT_NE(second.id().uuidString(), id);
}

TEST(Request, AuthorityIsNeverAPathComponent) {
    // Absolute-form and network-path targets: the path is what the URL parser gives, so the host
    // and port never reach the router as components.
    struct Case {
        std::string uri;
        std::vector<std::string> components;
        std::vector<Foundation::URLQueryItem> query;
    };
    // The scheme is matched regardless of case, and user info, host and port are dropped. With no
    // path there are no components, and "///p" has an empty authority. A colon inside a path
    // segment is not read as a scheme. A non-numeric port makes URL parsing fail, so the target is
    // split raw, starting with an empty component.
    const std::vector<Case> cases = {
        {"http://h/p?q=1", {"p"}, {{"q", "1"}}},
        {"http://h:8080/a/b", {"a", "b"}, {}},
        {"HTTP://user@h/a%20b/", {"a b", ""}, {}},
        {"http://h", {}, {}},
        {"http://h?x=2", {}, {{"x", "2"}}},
        {"http://[::1]:80/v0/info", {"v0", "info"}, {}},
        {"//h/p", {"p"}, {}},
        {"//h", {}, {}},
        {"///p", {"p"}, {}},
        {"/p:q/r", {"p:q", "r"}, {}},
        {"http://h:port/p", {"", "h:port", "p"}, {}}, // not a URL: split raw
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
    // This chunk is appended before any read has started; it must still come out first in the
    // body.
    ASSERT_TRUE(request->appendBodyChunk({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    bool asked = false;
    request->setReadBodyRequestHandler([&] { asked = true; });
    std::thread connection([&] {
        while (!request->isReadingBody()) std::this_thread::yield();
        // An empty chunk is accepted and adds no bytes.
        ASSERT_TRUE(request->appendBodyChunk({}));
        ASSERT_TRUE(request->appendBodyChunk({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}));
        // Marking the end lets the blocked readBodyData return with everything gathered so far.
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
    // With the end marked and no chunks appended, the read gives zero bytes rather than an error.
    EXPECT_EQ(empty->readBodyData()->size(), 0u);
    auto json = std::make_shared<Request>("GET", "/", HTTPHeaders{});
    json->markEnded();
    // Decoding JSON from the empty body fails, and the failure is wrapped as a ServerError of kind
    // badRequest.
    auto value = json->readBodyJSON<std::vector<int>>();
    ASSERT_FALSE(value);
    ASSERT_TRUE(value.error().is<ServerError>());
    EXPECT_EQ(value.error().as<ServerError>()->kind, ServerError::Kind::badRequest);

    // The connection went away first: the read fails at once.
    auto gone = std::make_shared<Request>("POST", "/", HTTPHeaders{});
    // An end marked with an error before any read makes the later read fail without waiting.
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
            // A refusal comes back as a ServerError whose underlying error is the ReadBodyError
            // with the expected kind.
            const auto* server = result.error().as<ServerError>();
            ASSERT_TRUE(server);
            ASSERT_TRUE(server->underlying.is<ReadBodyError>());
            EXPECT_EQ(server->underlying.as<ReadBodyError>()->kind, *c.refused);
        }
    }
}

TEST(Response, EncodingAndBodies) {
    // The invalid 0xFF byte is replaced by a three-byte sequence in the string view, while count
    // still reports the two stored bytes.
    auto body = ResponseBody(Foundation::Data{0xFF, 0x41});
    EXPECT_EQ(body.string(), "\xEF\xBF\xBD"
                             "A");
    EXPECT_EQ(body.count(), 2u);
    // Non-ASCII input is refused under the ascii encoding but accepted by the default one, keeping
    // both bytes.
    EXPECT_FALSE(ResponseBody::fromString("\xC3\xA9", ResponseBody::StringEncoding::ascii));
    EXPECT_EQ(ResponseBody::fromString("\xC3\xA9")->count(), 2u);
    EXPECT_EQ(*encodeResponseHead(HTTPServerResponse(404)), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // Transfer-Encoding and the caller's content-length are dropped; Content-Length is computed
    // from the 5-byte body.
    EXPECT_EQ(*encodeResponseHead(HTTPServerResponse(200, {{"Transfer-Encoding", "chunked"}, {"content-length", "1"}},
                                                     ResponseBody(Foundation::Data::fromString("hello")))),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // A header name containing a space, or a value containing a newline, makes head encoding fail
    // instead of writing the header.
    EXPECT_FALSE(encodeResponseHead(HTTPServerResponse(200, {{"Bad Name", "x"}})));
    EXPECT_FALSE(encodeResponseHead(HTTPServerResponse(200, {{"X", "a\nb"}})));
}

TEST(Response, CustomStatusKeepsItsReasonPhrase) {
    struct Case {
        HTTPServerResponse response;
        std::string statusLine;
    };
    std::vector<Case> cases;
    // A reason phrase given with the status replaces the standard one, even for a known code such
    // as 200.
    cases.push_back({HTTPServerResponse(HTTPResponseStatus(599, "Custom Reason")), "HTTP/1.1 599 Custom Reason"});
    cases.push_back({HTTPServerResponse(HTTPResponseStatus(200, "Fine")), "HTTP/1.1 200 Fine"});
    cases.push_back({HTTPServerResponse(HTTPResponseStatus(404)), "HTTP/1.1 404 Not Found"});
    cases.push_back({HTTPServerResponse(HTTPResponseStatus(299)), "HTTP/1.1 299 "}); // no phrase is made up
    cases.push_back({*HTTPServerResponse::json(HTTPResponseStatus(561, "Phone Busy"), std::vector<int>{1}),
                     "HTTP/1.1 561 Phone Busy"});
    cases.push_back({*HTTPServerResponse::json(HTTPResponseStatus(562, "Made"), [] { return std::vector<int>{2}; }),
                     "HTTP/1.1 562 Made"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine);
        const auto head = encodeResponseHead(c.response);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->substr(0, head->find("\r\n")), c.statusLine);
        // Whatever the phrase, the numeric status field equals the code held in responseStatus().
        EXPECT_EQ(c.response.responseStatus().code, c.response.status);
    }
}

TEST(Response, JSONFromAValueProducer) {
    // The producer runs once; its value is encoded like a given value.
    int calls = 0;
    // With a producer instead of a value, it runs exactly once. The response gets a JSON
    // Content-Type header and the body is encoded compactly as {"a":1}.
    auto made = HTTPServerResponse::json(201, [&] {
        ++calls;
        return std::map<std::string, int>{{"a", 1}};
    });
    ASSERT_TRUE(made);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(made->status, 201u);
    EXPECT_EQ(made->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(made->body->string(), "{\"a\":1}");

    // A producer that fails: its error comes back unchanged and nothing is encoded.
    calls = 0;
    const Foundation::NSError why("Test.Producer", 7, "no value");
    // The producer's own error type is kept inside the returned error, so it can be taken out and
    // compared with the original.
    auto failed = HTTPServerResponse::json(200, [&]() -> std::expected<std::vector<int>, Foundation::NSError> {
        ++calls;
        return std::unexpected(why);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(failed.error().is<Foundation::NSError>());
    EXPECT_EQ(*failed.error().as<Foundation::NSError>(), why);

    // A producer giving an error already type-erased passes it on as it is.
    auto erased = HTTPServerResponse::json(200, []() -> std::expected<int, Foundation::Error> {
        return std::unexpected(Foundation::Error(ReadBodyError{ReadBodyError::Kind::missingContentType}));
    });
    ASSERT_FALSE(erased);
    EXPECT_TRUE(erased.error().is<ReadBodyError>());
}

namespace {
// The span points into the string's storage, so the string must outlive any use of the returned
// view.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Records the threads it decodes on; its first chunk waits until the test lets it go, so that the
// connection side can fill the queue meanwhile.
struct GatedDecoder : RequestBodyDecoder<std::size_t> {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Each thread that runs decode is recorded, so the test can check that decoding ran only on
    // the reading thread.
    std::set<std::thread::id> threads;
    std::size_t bytes = 0;
    std::expected<void, Foundation::Error> decode(std::span<const std::uint8_t> chunk) override {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        // Until letGo sets open, every decode call waits here, up to 20 seconds; after that,
        // chunks pass straight through and are counted.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        bytes += chunk.size();
        return {};
    }
    // The result of a finished read is the total number of bytes decoded.
    std::expected<std::size_t, Foundation::Error> finish() override { return bytes; }
    void letGo() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};
} // namespace

TEST(Request, ChunksAreDecodedOnTheReadingThreadWithABoundedQueue) {
    RequestLimits limits;
    // With 1024-byte chunks, a 4096-byte limit holds four queued chunks.
    limits.maxQueuedBodyBytes = 4096;
    auto request = std::make_shared<Request>("POST", "/x", HTTPHeaders{}, limits);
    auto decoder = std::make_shared<GatedDecoder>();
    const std::string chunk(1024, 'b');
    constexpr int chunkCount = 64;

    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    // Each time the request asks for more body, wakes goes up and the waiting connection thread is
    // notified.
    request->setReadBodyRequestHandler([&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    int beforeFirstPause = -1;
    std::thread::id connectionThread;
    std::thread connection([&] {
        // Plays the connection: reads only while the request wants more, then waits to be woken.
        connectionThread = std::this_thread::get_id();
        while (!request->isReadingBody()) std::this_thread::yield();
        for (int i = 0; i < chunkCount; ++i) {
            for (;;) {
                std::unique_lock lock(mutex);
                // The wake count is taken before checking wantsMoreBody, so a wake that lands
                // between the check and the wait is not missed.
                const int seen = wakes;
                lock.unlock();
                if (request->wantsMoreBody()) break;
                // This records the index of the first chunk that had to wait, which is what the
                // limit check at the end uses.
                if (beforeFirstPause < 0) beforeFirstPause = i;
                // Releasing the decoder lets the reader drain the queue and ask for more, which
                // ends the wait.
                decoder->letGo();
                lock.lock();
                woken.wait(lock, [&] { return wakes != seen; });
            }
            ASSERT_TRUE(request->appendBodyChunk(bytes(chunk)));
        }
        // The decoder is released again in case the loop never paused.
        decoder->letGo();
        request->markEnded();
    });
    auto total = request->readBody(decoder);
    connection.join();
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, chunk.size() * chunkCount);
    // Only the thread that called readBody ran the decoder.
    EXPECT_EQ(decoder->threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_FALSE(decoder->threads.contains(connectionThread));
    // While the decoder was stuck, the connection stopped at the limit (plus the chunk in decoding).
    EXPECT_GE(beforeFirstPause, 4);
    // Four chunks fill the 4096-byte queue, and one more may already sit in the stalled decoder,
    // so the first pause comes at 4 or 5.
    EXPECT_LE(beforeFirstPause, 5);
}

TEST(Request, RefusedChunksAreLoggedWithoutTheirBytesOrHeaders) {
    struct Case {
        std::string name;
        std::optional<std::string> contentType;
        std::string body; // fed after the read was refused or failed
        std::string errorText;
    };
    // The word "secret" appears in the body, in a header value and in the boundary, so any of them
    // leaking into a log line would show up.
    const std::vector<Case> cases = {
        // refused before reading: no content type
        {"missing", std::nullopt, "secret-body-bytes", "Code=0"},
        // refused before reading: not multipart
        {"invalid", "application/json; secret-header-value", "secret-body-bytes", "Code=1"},
        // the decoder itself fails: a malformed delimiter line
        {"malformed", "multipart/form-data; boundary=secret-boundary", "--secret-boundaryXX secret-body-bytes\r\n",
         "malformed boundary line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemLog::MemoryRecorder recorder;
        HTTPHeaders headers;
        if (c.contentType) headers.add("Content-Type", *c.contentType);
        auto request = std::make_shared<Request>("POST", "/", headers);
        std::promise<void> reading;
        // The promise is needed only in the malformed case: it makes sure the chunk is appended
        // after the multipart read has started.
        request->setReadBodyRequestHandler([&] { reading.set_value(); });
        // The multipart read runs on its own thread and must fail in every case.
        std::thread handler([&] { EXPECT_FALSE(request->readMultipartBody()); });
        if (c.name == "malformed") {
            ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            ASSERT_TRUE(request->appendBodyChunk(bytes(c.body))); // queued; the decoder refuses it
        }
        handler.join();
        // A chunk that comes after the refusal is refused with the same error, and said so.
        const auto late = request->appendBodyChunk(bytes(c.body));
        ASSERT_FALSE(late);
        const auto lines = recorder.messages("co.quillstream.HTTPServer");
        // At least two lines are expected, one for the first refusal and one for the late chunk;
        // each must carry the error text and none of the secret bytes.
        ASSERT_GE(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_NE(line.find(c.errorText), std::string::npos) << line;
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
    }
}
