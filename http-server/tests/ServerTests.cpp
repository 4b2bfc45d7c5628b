#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/Process.hpp"

using namespace HTTPServer;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Wraps a string as a text/plain response, with status 200 unless another is given. It returns the
// expected type directly, so handlers declared to return expected can use it on their success
// path.
std::expected<HTTPServerResponse, Foundation::Error> text(std::string body, unsigned status = 200) {
    return HTTPServerResponse(status, {{"Content-Type", "text/plain"}},
                              ResponseBody(Foundation::Data::fromString(body)));
}

struct Echo {
    std::string method, uri;
    std::vector<std::string> components;
};

} // namespace

// Each test gets its own server and port, so routes and fixture fields never carry over from one
// test to the next.
class PlainServer : public ::testing::Test {
protected:
    // limits() and idle() are called here rather than in a constructor, so virtual dispatch
    // reaches the overrides in LimitedServer and IdleServer.
    void SetUp() override {
        ServerOptions options;
        options.limits = limits();
        // idle() sets the idle time-out: 60 s by default and 300 ms in IdleServer.
        server = std::make_unique<HTTPServer::HTTPServer>(std::nullopt, idle(), options);
        server->get("/", [](const auto&) { return text("root"); });
        server->get("/items", [](const auto&) { return text("items"); });
        // The table expects /users/42 to answer "user 42", so the :id segment reaches the handler
        // through params.get("id").
        server->get("/users/:id",
                    [](const std::shared_ptr<Request>& r) { return text("user " + *r->params.get("id")); });
        // This route is registered after /users/:id, yet /users/me answers "me". A literal segment
        // therefore wins over a parameter, whatever the order of registration.
        server->get("/users/me", [](const auto&) { return text("me"); });
        // Each catch-all component is wrapped in brackets. Both /files/a/b and /files/a%2Fb give
        // "[a][b]", so an encoded slash also splits components.
        server->get("/files/**", [](const std::shared_ptr<Request>& r) {
            std::string joined;
            for (const auto& c : *r->params.catchAll) joined += "[" + c + "]";
            return text(joined);
        });
        // A ServerError::badRequest becomes a 400 with an empty body and only a Content-Length
        // header.
        server->get("/bad", [](const auto&) -> std::expected<HTTPServerResponse, Foundation::Error> {
            return std::unexpected(
                Foundation::Error(ServerError::badRequest(Foundation::Error(Foundation::NSError("t", 1)))));
        });
        // A ServerError::internalError becomes a 500.
        server->get("/internal", [](const auto&) -> std::expected<HTTPServerResponse, Foundation::Error> {
            return std::unexpected(
                Foundation::Error(ServerError::internalError(Foundation::Error(Foundation::NSError("t", 2)))));
        });
        // An error that is not a ServerError is also answered with a 500.
        server->get("/other", [](const auto&) -> std::expected<HTTPServerResponse, Foundation::Error> {
            return std::unexpected(Foundation::Error(Foundation::NSError("other", 3)));
        });
        // An exception thrown by a handler is caught and answered with a 500, and the connection
        // is not simply dropped.
        server->get("/throws", [](const auto&) -> std::expected<HTTPServerResponse, Foundation::Error> {
            throw std::runtime_error("boom");
        });
        // The handler's Content-Length of 999 is replaced. The answer carries "X-A: b" and then
        // "Content-Length: 3", which is the real size of "abc".
        server->get("/own-length", [](const auto&) {
            return HTTPServerResponse(200, {{"Content-Length", "999"}, {"X-A", "b"}},
                                      ResponseBody(Foundation::Data::fromString("abc")));
        });
        // Serialises the vector to ["a","b"], which is 9 bytes, and sets Content-Type to
        // application/json.
        server->get("/json", [](const auto&) {
            return HTTPServerResponse::json(200, std::vector<std::string>{"a", "b"});
        });
        // A header value that contains CRLF is refused: the table expects a 500, so the injected
        // Set-Cookie line is never sent.
        server->get("/bad-header", [](const auto&) {
            return HTTPServerResponse(200, {{"X-Evil", "a\r\nSet-Cookie: x"}});
        });
        // Returns the body unchanged. When the read fails, the error is passed on, so the server
        // picks the status (413 under LimitedServer).
        server->post("/echo",
                     [](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                         auto body = r->readBodyData();
                         if (!body) return std::unexpected(body.error());
                         return HTTPServerResponse(200, {}, ResponseBody(std::move(*body)));
                     });
        // Never reads the body. The body test promises 100000 bytes, sends 1000, and still gets
        // the answer "ignored".
        server->post("/ignore", [](const auto&) { return text("ignored"); });
        // Writes "name=value;" for each part. For file parts the value is "file:" followed by the
        // stored file's contents. The handler also records the permission bits of the file and of
        // its folder, masked with 0777.
        server->post("/upload",
                     [this](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                         auto result = r->readMultipartBody();
                         if (!result) return std::unexpected(result.error());
                         std::string out;
                         for (const auto& p : result->parts) {
                             out += p.name().value_or("?") + "=";
                             if (auto d = p.string()) out += *d;
                             // fileURL is set only for parts stored as temporary files. The curl
                             // test expects mode 0600 on the file, 0700 on the folder, and the
                             // folder gone once the request has ended.
                             if (auto u = p.fileURL()) {
                                 std::lock_guard lock(uploadMutex);
                                 std::ifstream in(u->path(), std::ios::binary);
                                 out += "file:" + std::string(std::istreambuf_iterator<char>(in), {});
                                 lastUploadFolder = fs::path(u->path()).parent_path();
                                 struct stat st {};
                                 ::stat(u->path().c_str(), &st);
                                 lastFileMode = st.st_mode & 0777;
                                 ::stat(lastUploadFolder.c_str(), &st);
                                 lastFolderMode = st.st_mode & 0777;
                             }
                             out += ";";
                         }
                         return text(out);
                     });
        // Reports through the promise whether the body read succeeded. A std::promise can be set
        // only once, so each test can send at most one request to this route.
        server->post("/wait-body", [this](const std::shared_ptr<Request>& r) {
            auto body = r->readBodyData();
            waitBodyResult.set_value(body.has_value());
            return text("done");
        });
        // Port 0 lets the OS pick a free port, and localEndpoints() returns the port actually
        // bound.
        ASSERT_TRUE(server->start({{"127.0.0.1", 0}}));
        port = server->localEndpoints().at(0).port;
    }
    void TearDown() override { server->stop(); }
    virtual ServerLimits limits() { return {}; }
    virtual std::chrono::nanoseconds idle() { return std::chrono::seconds(60); }

    // Sends a minimal HTTP/1.1 request with a Host header. A roundTrip that yields no value
    // becomes "<timeout>", so the expectations fail on a mismatch instead of throwing.
    std::string get(const std::string& target, const std::string& method = "GET") {
        return roundTrip(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n").value_or("<timeout>");
    }

    std::unique_ptr<HTTPServer::HTTPServer> server;
    std::uint16_t port = 0;
    std::mutex uploadMutex; // the socket orders these, but no tool can see that
    fs::path lastUploadFolder;
    unsigned lastFileMode = 0, lastFolderMode = 0;
    // Fulfilled by /wait-body and awaited by BodyReadFailsWhenTheConnectionCloses.
    std::promise<bool> waitBodyResult;
};

// HEAD, DELETE and FOOBAR on /items get a 404 rather than a 405, because only GET is registered
// there. /items/ and /Users/me show that matching is exact about trailing slashes and letter case.
TEST_F(PlainServer, RoutesAndStatusTable) {
    struct Case {
        std::string method, target, status, body;
    };
    const std::vector<Case> cases = {
        {"GET", "/", "HTTP/1.1 200 OK", "root"},
        {"GET", "/items", "HTTP/1.1 200 OK", "items"},
        {"GET", "/items/", "HTTP/1.1 404 Not Found", ""},
        {"GET", "/users/42", "HTTP/1.1 200 OK", "user 42"},
        {"GET", "/users/me", "HTTP/1.1 200 OK", "me"},
        {"GET", "/Users/me", "HTTP/1.1 404 Not Found", ""},
        {"GET", "/files/a/b", "HTTP/1.1 200 OK", "[a][b]"},
        {"GET", "/files/a%2Fb", "HTTP/1.1 200 OK", "[a][b]"},
        {"GET", "/nothing", "HTTP/1.1 404 Not Found", ""},
        {"HEAD", "/items", "HTTP/1.1 404 Not Found", ""},
        {"DELETE", "/items", "HTTP/1.1 404 Not Found", ""},
        {"FOOBAR", "/items", "HTTP/1.1 404 Not Found", ""},
        {"GET", "/bad", "HTTP/1.1 400 Bad Request", ""},
        {"GET", "/internal", "HTTP/1.1 500 Internal Server Error", ""},
        {"GET", "/other", "HTTP/1.1 500 Internal Server Error", ""},
        {"GET", "/throws", "HTTP/1.1 500 Internal Server Error", ""},
        {"GET", "/bad-header", "HTTP/1.1 500 Internal Server Error", ""},
    };
    // The count taken before the requests shows that unknown methods such as FOOBAR add no routing
    // table.
    const auto tables = server->router().tableCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = get(c.target, c.method);
        EXPECT_EQ(statusLine(response), c.status);
        EXPECT_EQ(bodyOf(response), c.body);
        // Every answer, errors included, carries a Content-Length equal to its body size. For
        // example, "user 42" gives "Content-Length: 7".
        EXPECT_NE(response.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    }
    // Unknown methods leave no table behind.
    EXPECT_EQ(server->router().tableCount(), tables);
}

// The comparison is exact, so error answers carry no header other than Content-Length: 0.
TEST_F(PlainServer, ErrorAnswersCarryOnlyTheLength) {
    EXPECT_EQ(get("/nothing"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(get("/bad"), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
}

// The handler's headers come first and the server's single Content-Length is appended last. For
// /json, 9 is the length of ["a","b"].
TEST_F(PlainServer, OneContentLengthEvenWhenTheHandlerSetsOne) {
    EXPECT_EQ(get("/own-length"), "HTTP/1.1 200 OK\r\nX-A: b\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(get("/json"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n[\"a\",\"b\"]");
}

// Two requests are sent in one write, but only the first is answered. The absence of "me" shows
// that the connection closes after one response.
TEST_F(PlainServer, OneRequestPerConnection) {
    const auto response =
        roundTrip(port, "GET /items HTTP/1.1\r\nHost: x\r\n\r\nGET /users/me HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(bodyOf(*response), "items");
    EXPECT_EQ(response->find("me"), std::string::npos);
}

// The chunked body is 3 bytes plus 2 bytes, which gives "abcde". A POST with no length and no
// chunking gives 200 with an empty body.
TEST_F(PlainServer, BodiesInLengthAndChunkedForm) {
    auto r = roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(bodyOf(*r), "hello");
    r = roundTrip(
        port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(*r), "abcde");
    r = roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusLine(*r), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(*r), "");
    // A handler that never reads the body still answers.
    r = roundTrip(port, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    EXPECT_EQ(bodyOf(*r), "ignored");
}

// The three heads are a request line without a valid version, a header line without a colon, and a
// Content-Length that is not a number. Each is answered with a 400.
TEST_F(PlainServer, MalformedHeadsGet400) {
    for (const std::string request : {"NOT A REQUEST\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(statusLine(roundTrip(port, request).value_or("")), "HTTP/1.1 400 Bad Request");
    }
}

// Only 3 of the 1000 promised bytes are sent before the write side shuts. The handler's
// readBodyData must then fail rather than wait; 20 s bounds the wait.
TEST_F(PlainServer, BodyReadFailsWhenTheConnectionCloses) {
    const int fd = connectLoopback(port);
    sendAll(fd, "POST /wait-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
    ::shutdown(fd, SHUT_WR);
    auto future = waitBodyResult.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    ::close(fd);
}

// curl -F builds the multipart body. The file contents include CRLF and a line starting with two
// dashes, so the decoder must not mistake file bytes for a boundary.
TEST_F(PlainServer, MultipartUploadThroughCurl) {
    const auto dir = fs::temp_directory_path() / ("curl-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "song.mp3", std::ios::binary) << std::string("ID3\x01\x02\r\n--fake", 13);
    const auto r = run("curl -s -F 'title=Hello' -F 'file=@" + (dir / "song.mp3").string() +
                       "' http://127.0.0.1:" + std::to_string(port) + "/upload");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "title=Hello;file=file:" + std::string("ID3\x01\x02\r\n--fake", 13) + ";");
    // The fields were written on the handler's thread, so they are read under the same mutex.
    std::lock_guard lock(uploadMutex);
    EXPECT_EQ(lastFileMode, 0600u);
    EXPECT_EQ(lastFolderMode, 0700u);
    EXPECT_FALSE(fs::exists(lastUploadFolder)); // removed when the request ended
    fs::remove_all(dir);
}

// A file part with no closing boundary gets a 400, and so does a multipart read of a body whose
// Content-Type is application/json.
TEST_F(PlainServer, TruncatedMultipartIsABadRequest) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nabc";
    const auto r =
        roundTrip(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 400 Bad Request");
    const auto bad = roundTrip(
        port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(statusLine(bad.value_or("")), "HTTP/1.1 400 Bad Request");
}

// http.client opens a new connection per request. Each printed line is status, Content-Length and
// body; for example, "user 7" gives "200 6".
TEST_F(PlainServer, PythonHttpClient) {
    const std::string script =
        "import http.client,sys\n"
        "p=int(sys.argv[1])\n"
        "for m,t,b in [('GET','/users/7',None),('GET','/nope',None),('POST','/echo',b'xyz'),('GET','/bad',None)]:\n"
        "  c=http.client.HTTPConnection('127.0.0.1',p,timeout=20)\n"
        "  c.request(m,t,body=b)\n"
        "  r=c.getresponse()\n"
        "  print(r.status, r.getheader('Content-Length'), r.read().decode())\n"
        "  c.close()\n";
    const auto path = fs::temp_directory_path() / ("client-" + std::to_string(::getpid()) + ".py");
    std::ofstream(path) << script;
    const auto r = run("/usr/bin/python3 " + path.string() + " " + std::to_string(port));
    fs::remove(path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "200 6 user 7\n404 0 \n200 3 xyz\n400 0 \n");
}

// size_download of 6 matches "user 5". DELETE is not registered on /users/:id, so it gets a 404.
TEST_F(PlainServer, CurlMethodsAndLengths) {
    const auto base = "http://127.0.0.1:" + std::to_string(port);
    auto r = run("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + base + "/users/5");
    EXPECT_EQ(r.output, "200 6");
    r = run("curl -s -o /dev/null -w '%{http_code}' -X DELETE " + base + "/users/5");
    EXPECT_EQ(r.output, "404");
    r = run("curl -s -w ' %{http_code}' --data-binary 'abc' " + base + "/echo");
    EXPECT_EQ(r.output, "abc 200");
    r = run("curl -s -o /dev/null -w '%{http_code}' " + base + "/internal");
    EXPECT_EQ(r.output, "500");
}

// Small limits that let each over-limit answer be provoked with a few bytes.
class LimitedServer : public PlainServer {
protected:
    ServerLimits limits() override {
        ServerLimits l;
        l.maxHeaderBytes = 1024;
        l.maxInMemoryBodyBytes = 64;
        l.maxMultipartParts = 2;
        l.maxTemporaryFileBytes = 100;
        return l;
    }
};

// A short idle time-out only where the idle close is the point: elsewhere a loaded machine
// (ThreadSanitizer, parallel suites) can be slower than it between two steps of one exchange.
class IdleServer : public PlainServer {
protected:
    // 300 ms is short enough for the idle test to see the close quickly.
    std::chrono::nanoseconds idle() override { return std::chrono::milliseconds(300); }
};

// A 2000-byte header exceeds maxHeaderBytes of 1024 and gets a 431. A 100-byte body exceeds 64 and
// gets a 413, while exactly 64 gets a 200, so the in-memory limit is inclusive.
TEST_F(LimitedServer, OverLimitsAnswer431And413) {
    auto r = roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 431 Request Header Fields Too Large");
    r = roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
    EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 413 Payload Too Large");
    r = roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'a'));
    EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 200 OK");

    // The file flag adds a filename, which routes the part to a temporary file instead of memory.
    const auto part = [](std::string name, std::string body, bool file) {
        return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"" + (file ? "; filename=\"x.bin\"" : "") +
               "\r\n\r\n" + body + "\r\n";
    };
    const auto upload = [&](std::string body) {
        return roundTrip(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Two parts fit maxMultipartParts of 2, and a third gets a 413. A 101-byte file part exceeds
    // maxTemporaryFileBytes of 100, and a 65-byte field exceeds the in-memory limit of 64.
    EXPECT_EQ(statusLine(upload(part("a", "1", false) + part("b", "2", false) + "--b--\r\n").value_or("")),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(
        statusLine(
            upload(part("a", "1", false) + part("b", "2", false) + part("c", "3", false) + "--b--\r\n").value_or("")),
        "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(statusLine(upload(part("f", std::string(101, 'z'), true) + "--b--\r\n").value_or("")),
              "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(statusLine(upload(part("f", std::string(65, 'z'), false) + "--b--\r\n").value_or("")),
              "HTTP/1.1 413 Payload Too Large");
}

// An empty read to end means the server closed the connection without writing anything, both
// before any byte and partway through a head.
TEST_F(IdleServer, IdleConnectionsAreClosed) {
    // Silent from the start, and silent in the middle of a head.
    for (const std::string bytes : {"", "GET / HT"}) {
        const int fd = connectLoopback(port, 30);
        ASSERT_GE(fd, 0);
        sendAll(fd, bytes);
        EXPECT_EQ(readToEnd(fd), "");
        ::close(fd);
    }
}

// stop() before any start does nothing harmful. start with no endpoints succeeds but leaves the
// server not running. A second server whose later endpoint is already in use fails, yet keeps its
// first listener running until stop().
TEST(ServerLifecycle, StartStopAndBindFailure) {
    HTTPServer::HTTPServer server;
    EXPECT_FALSE(server.isRunning());
    EXPECT_FALSE(server.keyPair());
    EXPECT_EQ(server.idleTimeout(), std::chrono::seconds(60));
    server.stop();
    EXPECT_TRUE(server.start({}));
    EXPECT_FALSE(server.isRunning());
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;
    HTTPServer::HTTPServer second;
    auto failed = second.start({{"127.0.0.1", 0}, {"127.0.0.1", port}});
    EXPECT_FALSE(failed);
    EXPECT_TRUE(second.isRunning()); // the first listener stays until stop
    second.stop();
    EXPECT_FALSE(second.isRunning());
    server.stop();
    EXPECT_FALSE(server.isRunning());
    // Started again after a stop.
    server.get("/", [](const auto&) { return HTTPServerResponse(204); });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    // A request without a Host header is still routed and answered.
    const auto r = roundTrip(server.localEndpoints().at(0).port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 204 No Content");
}

// Only a.css, which sits directly in the root, is served, with Content-Type text/css. A file one
// directory deeper, directories, a symlink, encoded or plain dot-dot segments, an encoded NUL and
// a backslash all get a 404.
TEST(StaticFiles, ServesOnlyRegularFilesInsideTheRoot) {
    const auto root = fs::temp_directory_path() / ("static-" + std::to_string(::getpid()));
    fs::create_directories(root / "assets" / "css");
    std::ofstream(root / "assets" / "a.css") << "body{}";
    std::ofstream(root / "assets" / "css" / "b.css") << "deep";
    std::ofstream(root / "secret.txt") << "secret";
    // The symlink lies inside the root but points to a file outside it, and it is still refused.
    fs::create_symlink(root / "secret.txt", root / "assets" / "link.txt");
    HTTPServer::HTTPServer server;
    server.staticFiles("/assets", Foundation::URL::fileURL((root / "assets").string()));
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;
    const auto get = [&](std::string target) {
        return roundTrip(port, "GET " + target + " HTTP/1.1\r\n\r\n").value_or("");
    };
    auto ok = get("/assets/a.css");
    EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
    EXPECT_NE(ok.find("Content-Type: text/css\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(ok), "body{}");
    for (const std::string target :
         {"/assets/css/b.css", "/assets/..", "/assets/%2E%2E", "/assets/", "/assets/css", "/assets/link.txt",
          "/assets/..%2Fsecret.txt", "/assets/%2e%2e%2fsecret.txt", "/assets/a.css%00", "/assets/..\\secret.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(statusLine(get(target)), "HTTP/1.1 404 Not Found");
    }
    server.stop();
    fs::remove_all(root);
}

// A server given its loops and worker pool runs on them, and leaves them running when it stops.
TEST(ServerThreads, RunsOnTheGivenLoopsAndPool) {
    // Two loop threads and one pool thread. The handler must run on the pool and on none of the
    // loop threads.
    auto group = std::make_shared<Foundation::EventLoopGroup>(2);
    Foundation::ThreadPool pool(1);
    ServerOptions options;
    options.eventLoopGroup = group;
    // The pool is passed as a raw pointer. It is declared before the server, so it is destroyed
    // after it.
    options.handlerPool = &pool;
    HTTPServer::HTTPServer server(std::nullopt, std::chrono::seconds(60), options);
    std::atomic<bool> onPool = false, offLoops = false;
    // The flags are atomic because the handler writes them on the pool thread while the test
    // thread reads them.
    server.get("/where", [&](const auto&) {
        onPool = pool.isPoolThread();
        offLoops = !group->isLoopThread();
        return HTTPServerResponse(204);
    });
    // The second round restarts the server on the same group after stop().
    for (int round = 0; round < 2; ++round) { // started again on the same loops after a stop
        SCOPED_TRACE(round);
        onPool = offLoops = false;
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const auto r = roundTrip(server.localEndpoints().at(0).port, "GET /where HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(r.value_or("")), "HTTP/1.1 204 No Content");
        EXPECT_TRUE(onPool);
        EXPECT_TRUE(offLoops);
        server.stop();
    }
    std::promise<void> ran;
    // A task posted to the group after the final stop still runs, so stop() left the given loops
    // alive.
    boost::asio::post(group->executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// stop() returns only once the handlers it interrupted have returned, on either kind of loops.
TEST(ServerThreads, StopWaitsForRunningHandlers) {
    // true lets the server create its own loops, and false hands it a group of one loop.
    for (const bool ownLoops : {true, false}) {
        SCOPED_TRACE(ownLoops);
        ServerOptions options;
        if (!ownLoops) options.eventLoopGroup = std::make_shared<Foundation::EventLoopGroup>(1);
        HTTPServer::HTTPServer server(std::nullopt, std::chrono::seconds(60), options);
        std::promise<void> reading;
        std::atomic<bool> returned = false, bodyFailed = false;
        server.post("/slow", [&](const std::shared_ptr<Request>& r) {
            reading.set_value();
            // Only "abc" of the 100000 promised bytes arrives, so this read blocks until stop()
            // cancels it and makes it fail.
            bodyFailed = !r->readBodyData();
            returned = true;
            return HTTPServerResponse(200);
        });
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const int fd = connectLoopback(server.localEndpoints().at(0).port);
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc");
        ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // stop() returns only after the handler has returned, so returned and bodyFailed are
        // checked without waiting.
        server.stop();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(bodyFailed);
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(readToEnd(fd).value_or("<timeout>"), ""); // closed without an answer
        ::close(fd);
    }
}

// A handler that never blocks answers on its connection's network loop when the body is already
// complete; with the body still coming, and for a handler that may block, it runs on the pool.
TEST(ServerThreads, HandlersThatNeverBlockRunOnTheLoopOnceTheBodyIsComplete) {
    // With one loop and one pool thread, "loop" and "pool" name the only two threads that can run
    // a handler.
    auto group = std::make_shared<Foundation::EventLoopGroup>(1);
    Foundation::ThreadPool pool(1);
    ServerOptions options;
    options.eventLoopGroup = group;
    options.handlerPool = &pool;
    HTTPServer::HTTPServer server(std::nullopt, std::chrono::seconds(60), options);
    std::mutex mutex;
    std::string where;
    // The awaited flag, checked under the mutex, makes sure this promise is set only once.
    std::promise<void> started; // the handler of the body still coming
    bool awaited = false;
    const auto handler =
        [&](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
        {
            std::lock_guard lock(mutex);
            where = group->isLoopThread() ? "loop" : pool.isPoolThread() ? "pool" : "other";
            if (r->uri() == "/never/coming" && !awaited) {
                awaited = true;
                started.set_value();
            }
        }
        if (r->method() == "GET") return text("got");
        auto body = r->readBodyData();
        if (!body) return std::unexpected(body.error());
        return text(body->toString());
    };
    // The two /never routes are marked as never blocking, and /may keeps the default.
    server.get("/never", handler, HandlerBlocking::never);
    server.post("/never/:what", handler, HandlerBlocking::never);
    server.post("/may/:what", handler);
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;
    struct Case {
        std::string request;
        std::string rest; // sent once the handler has started
        std::string body;
        std::string where;
    };
    // A GET, a complete length body and a complete chunked body each run on the loop. A partial
    // body with a never-blocking handler runs on the pool, and a handler that may block always
    // runs on the pool.
    const std::vector<Case> cases = {
        {"GET /never HTTP/1.1\r\n\r\n", "", "got", "loop"},
        {"POST /never/whole HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "", "hello", "loop"},
        {"POST /never/chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", "hello",
         "loop"},
        {"POST /never/coming HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc", "def", "abcdef", "pool"},
        {"POST /may/whole HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "", "hello", "pool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        {
            std::lock_guard lock(mutex);
            where.clear();
        }
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        // The remaining bytes are sent only after the handler has started, so it begins while the
        // body is still incomplete.
        if (!c.rest.empty()) {
            ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            ASSERT_TRUE(sendAll(fd, c.rest));
        }
        // The server closes after each answer, so reading to the end collects exactly one
        // response.
        const auto answer = readToEnd(fd).value_or("<timeout>");
        ::close(fd);
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(answer), c.body);
        std::lock_guard lock(mutex);
        EXPECT_EQ(where, c.where);
    }
}

// Multipart bodies are decoded on the handler's thread, never on a network thread; a decoder that
// falls behind makes the connection wait, and it reads on once the decoder caught up.
TEST(ServerThreads, MultipartBodiesAreDecodedOffTheNetworkThreads) {
    // One loop and one pool thread. The 4 MiB second part queues behind a first part whose
    // callback sleeps for 300 ms.
    auto group = std::make_shared<Foundation::EventLoopGroup>(1);
    Foundation::ThreadPool pool(1);
    ServerOptions options;
    options.eventLoopGroup = group;
    options.handlerPool = &pool;
    HTTPServer::HTTPServer server(std::nullopt, std::chrono::seconds(60), options);
    std::promise<void> reading;
    std::atomic<int> partsOnLoops = 0, parts = 0;
    server.post("/upload",
                [&](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                    reading.set_value();
                    // The callback runs once per decoded part and counts any part seen on a loop
                    // thread.
                    auto result = r->readMultipartBody([&](const MultipartPart&) {
                        if (group->isLoopThread()) ++partsOnLoops;
                        // The first part holds the decoder up while megabytes arrive behind it.
                        if (parts++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    });
                    if (!result) return std::unexpected(result.error());
                    std::string sizes;
                    for (const auto& p : result->parts)
                        sizes += std::to_string(p.data().value_or(Foundation::Data{}).size()) + ";";
                    return text(sizes);
                });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const std::string big(4 * 1024 * 1024, 'x');
    const std::string body = "--b\r\nContent-Disposition: form-data; name=first\r\n\r\n1\r\n"
                             "--b\r\nContent-Disposition: form-data; name=big\r\n\r\n" +
                             big + "\r\n--b--\r\n";
    const int fd = connectLoopback(server.localEndpoints().at(0).port);
    ASSERT_GE(fd, 0);
    // The head goes first and the test waits for the handler to start, so decoding runs while the
    // body is still streaming in.
    ASSERT_TRUE(
        sendAll(fd, "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Sending 4 MiB can block while the server pauses reading. The body is therefore sent on its
    // own thread while this thread reads the answer, so neither side waits on the other forever.
    std::thread sender([&] { sendAll(fd, body); });
    const auto answer = readToEnd(fd).value_or("<timeout>");
    sender.join();
    ::close(fd);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(answer), "1;" + std::to_string(big.size()) + ";");
    EXPECT_EQ(parts, 2);
    // Both parts were decoded, and none of them on the network thread.
    EXPECT_EQ(partsOnLoops, 0);
    server.stop();
}
