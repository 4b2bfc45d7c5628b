// HTTP server benchmarks, each next to a baseline measured in the same run:
//  - requests per second, one request per connection: our server against a minimal Beast server
//    doing the same, measured in turns (goal: at least 0.85 of it), with a handler that never
//    blocks as every route of our own servers; the same with a handler that may block (run on the
//    worker pool) and a 404 without handler as diagnostics; and our server over Noise (handshake +
//    request);
//  - a multipart upload streamed to its temporary file, against a raw loopback copy of the same
//    number of bytes into a file (goal: at least 0.5), with the server's peak memory.
// Set HTTP_BENCH_UPLOAD_MIB to change the upload size (default 1024).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "HTTPServer/HTTPServer.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/NoiseClient.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int clientThreads = 4;
const std::string request = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";

// Runs `perThread` requests on each client thread; returns how many got a full answer.
std::int64_t hammer(std::uint16_t port, int perThread, const std::string& request = ::request,
                    std::string_view expect = "hello") {
    std::atomic<std::int64_t> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clientThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                auto r = TestSupport::roundTrip(port, request);
                if (r && r->ends_with(expect)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    return ok;
}

// The baseline: a minimal asynchronous Beast server on two threads (one coroutine per connection:
// read the request, write the answer, half-close, wait for the client to close), one request per
// connection like ours, without routing, handler threads or time-outs.
class MinimalBeastServer {
public:
    MinimalBeastServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~MinimalBeastServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(tcp::socket socket) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(socket, buffer, req, tuple);
        if (rec) co_return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = "hello";
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket, res, tuple);
        if (wec) co_return;
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char drain[256];
        for (;;) {
            auto [dec, dn] = co_await socket.async_read_some(asio::buffer(drain), tuple);
            if (dec) break;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

std::unique_ptr<HTTPServer::HTTPServer>
helloServer(std::optional<HTTPServer::ServerKeyPair> key = std::nullopt,
            HTTPServer::HandlerBlocking blocking = HTTPServer::HandlerBlocking::never) {
    HTTPServer::ServerOptions options;
    options.networkThreads = 2;
    auto server = std::make_unique<HTTPServer::HTTPServer>(std::move(key), std::chrono::seconds(60), options);
    server->get(
        "/hello",
        [](const auto&) {
            return HTTPServer::HTTPServerResponse(200, {},
                                                  HTTPServer::ResponseBody(Foundation::Data::fromString("hello")));
        },
        blocking);
    if (!server->start({{"127.0.0.1", 0}})) std::abort();
    return server;
}

std::map<std::string, double> rates; // benchmark name -> items (or bytes) per second

// Requests per second, one request per connection, of four servers measured in turns of one batch
// each (100 requests per client thread), starting with another one every turn, so that a machine
// busy with other work weighs on all of them alike: the minimal Beast server, ours with a handler
// that never blocks (as every route of our own servers), and as diagnostics ours with a handler
// that may block (so it runs on the worker pool) and ours answering 404 from the route table.
std::map<std::string, double> turnRates; // server -> requests per second

void BM_RequestsPerConnection(benchmark::State& state) {
    MinimalBeastServer beast;
    auto ours = helloServer();
    auto pooled = helloServer(std::nullopt, HTTPServer::HandlerBlocking::mayBlock);
    struct Contender {
        std::string name;
        std::uint16_t port;
        std::string request;
        std::string expect;
        double seconds = 0;
        std::int64_t done = 0;
    };
    const std::string noRoute = "GET /none HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<Contender> contenders{
        {"minimal Beast", beast.port(), request, "hello"},
        {"ours", ours->localEndpoints().at(0).port, request, "hello"},
        {"ours, pool handler", pooled->localEndpoints().at(0).port, request, "hello"},
        {"ours, no route", ours->localEndpoints().at(0).port, noRoute, "Content-Length: 0\r\n\r\n"},
    };
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            auto& c = contenders[(turn + i) % contenders.size()];
            const auto start = std::chrono::steady_clock::now();
            c.done += hammer(c.port, 100, c.request, c.expect);
            c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ++turn;
    }
    std::int64_t done = 0;
    for (const auto& c : contenders) {
        turnRates[c.name] = c.seconds > 0 ? static_cast<double>(c.done) / c.seconds : 0;
        state.counters[c.name] = turnRates[c.name];
        done += c.done;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_RequestsPerConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(8.0);

void BM_HTTPServer_NoiseHandshakeAndRequest(benchmark::State& state) {
    const auto key = TestSupport::newKeyPair();
    auto server = helloServer(key.clone());
    const auto port = server->localEndpoints().at(0).port;
    std::int64_t done = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<std::int64_t> ok{0};
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&] {
                const auto client = TestSupport::newKeyPair();
                for (int i = 0; i < 25; ++i) {
                    auto r = TestSupport::noiseRoundTrip(port, client, request);
                    if (r && r->response.ends_with("hello")) ++ok;
                }
            });
        }
        for (auto& t : threads) t.join();
        done += ok;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_HTTPServer_NoiseHandshakeAndRequest)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::uint64_t uploadBytes() {
    const char* mib = std::getenv("HTTP_BENCH_UPLOAD_MIB");
    return static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
}

// Sends `total` bytes of a pattern over the socket in 256 KiB writes.
bool sendPattern(int fd, std::uint64_t total) {
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
    while (total > 0) {
        const auto n = std::min<std::uint64_t>(total, block.size());
        if (!TestSupport::sendAll(fd, std::string_view(block.data(), n))) return false;
        total -= n;
    }
    return true;
}

// The baseline: the same bytes through a loopback socket into a file, nothing else.
void BM_RawLoopbackCopyToFile(benchmark::State& state) {
    const auto total = uploadBytes();
    for (auto _ : state) {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        std::thread receiver([&] {
            tcp::socket socket(io);
            acceptor.accept(socket);
            const auto path = fs::temp_directory_path() / "http-bench-raw.bin";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<char> buf(256 * 1024);
            boost::system::error_code ec;
            for (;;) {
                const auto n = socket.read_some(asio::buffer(buf), ec);
                if (ec) break;
                if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
            }
            ::close(fd);
            fs::remove(path);
        });
        const int fd = TestSupport::connectLoopback(port, 120);
        sendPattern(fd, total);
        ::close(fd);
        receiver.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RawLoopbackCopyToFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

long peakRSSKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::map<std::uint64_t, long> peakGrowthKiB; // upload size -> peak RSS growth during it

void uploadOnce(std::uint16_t port, std::uint64_t fileBytes) {
    const std::string b = "BenchBoundary7d1c";
    const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nBench\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.flac\"\r\n\r\n";
    const std::string tail = "\r\n--" + b + "--\r\n";
    const auto length = head.size() + fileBytes + tail.size();
    const int fd = TestSupport::connectLoopback(port, 300);
    TestSupport::sendAll(fd, "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=" +
                                 b + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head);
    sendPattern(fd, fileBytes);
    TestSupport::sendAll(fd, tail);
    auto answer = TestSupport::readToEnd(fd);
    ::close(fd);
    if (!answer || !answer->starts_with("HTTP/1.1 200"))
        std::cerr << "upload failed: " << answer.value_or("<none>") << "\n";
}

void BM_HTTPServer_MultipartUploadToFile(benchmark::State& state) {
    const auto total = uploadBytes();
    HTTPServer::HTTPServer server;
    std::atomic<std::uint64_t> received{0};
    server.post("/upload",
                [&](const std::shared_ptr<HTTPServer::Request>& r)
                    -> std::expected<HTTPServer::HTTPServerResponse, Foundation::Error> {
                    auto form = r->readMultipartBody();
                    if (!form) return std::unexpected(form.error());
                    received = fs::file_size(form->fileURL("file")->path());
                    return HTTPServer::HTTPServerResponse(200);
                });
    if (!server.start({{"127.0.0.1", 0}})) std::abort();
    const auto port = server.localEndpoints().at(0).port;
    for (auto _ : state) {
        resetPeakRSS();
        const long before = peakRSSKiB();
        uploadOnce(port, total);
        peakGrowthKiB[total] = peakRSSKiB() - before;
    }
    // The same upload at an eighth of the size, to show the peak does not grow with it.
    resetPeakRSS();
    const long before = peakRSSKiB();
    uploadOnce(port, total / 8);
    peakGrowthKiB[total / 8] = peakRSSKiB() - before;
    if (received != total / 8) std::cerr << "upload size mismatch\n";
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_HTTPServer_MultipartUploadToFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

class RateRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto name = run.benchmark_name();
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates[name.substr(0, name.find('/'))] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double rate(const std::string& name) {
    const auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateRecorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double beast = turnRates["minimal Beast"], ours = turnRates["ours"];
    const double raw = rate("BM_RawLoopbackCopyToFile"), upload = rate("BM_HTTPServer_MultipartUploadToFile");
    std::cout << "\n";
    if (beast > 0 && ours > 0) {
        std::cout << "requests per connection: " << ours << "/s, minimal Beast " << beast << "/s, ratio "
                  << ours / beast << " (goal >= 0.85)\n";
    }
    if (const double pool = turnRates["ours, pool handler"]; pool > 0 && beast > 0) {
        std::cout << "  (handler that may block, on the worker pool: " << pool << "/s, ratio " << pool / beast << ")\n";
    }
    if (const double bare = turnRates["ours, no route"]; bare > 0 && beast > 0) {
        std::cout << "  (404 from the route table, no handler: " << bare << "/s, ratio " << bare / beast << ")\n";
    }
    if (const double noise = rate("BM_HTTPServer_NoiseHandshakeAndRequest"); noise > 0) {
        std::cout << "Noise handshake + request: " << noise << "/s\n";
    }
    if (raw > 0 && upload > 0) {
        std::cout << "multipart upload to file: " << upload / 1048576 << " MiB/s, raw loopback copy " << raw / 1048576
                  << " MiB/s, ratio " << upload / raw << " (goal >= 0.5)\n";
    }
    for (const auto& [bytes, kib] : peakGrowthKiB) {
        std::cout << "peak memory growth during a " << (bytes >> 20) << " MiB upload: " << kib << " KiB\n";
    }
    benchmark::Shutdown();
    return 0;
}
