// One whole request through the client (TCP connect, Noise IX handshake, GET "/v0/info",
// close) and requests per second with eight in flight on one client, each next to the same
// HTTP exchange on a plain TCP connection (no Noise) as the baseline.
//
// After the runs the program prints the time of one whole request next to its goal (under
// 0.8 ms), with what it is made of: the plain exchange, and the handshake's cryptography that
// lies on the request's way (the client's ephemeral key is made ahead, the server's is not),
// both sides on one core. What is left is the handshake's extra round trip and its framing.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "HTTPClientHandler.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "Noise/HandshakeState.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace SonavelConnect;

namespace {

const std::string infoBody =
    R"({"device_name":"Bench","app_name":"co.quillstream.sonavel","app_version":1,"supported_mimetypes":["audio/mpeg"],"supported_extensions":["mp3"],"available_disk_space":1000000})";

Noise::KeyPair keyPair() { return *Noise::DHFunctions::C25519().generateKeyPair(); }

template <class Stream>
asio::awaitable<void> answerInfo(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = infoBody;
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

// The same server code, with and without the Noise responder.
struct Servers {
    Servers()
        : noise(keyPair(), [](FakeDesktopPlayer::ServerStream& s) { return answerInfo(s); }), plain(keyPair(), {}) {
        plain.setRawHandler([](FakeDesktopPlayer::ServerSocket& s) { return answerInfo(s); });
        (void)noise.listenTCP("127.0.0.1", 0);
        (void)plain.listenTCP("127.0.0.1", 0);
        noise.start();
        plain.start();
    }
    FakeDesktopPlayer::NoiseTestServer noise;
    FakeDesktopPlayer::NoiseTestServer plain;
};

Servers& servers() {
    static Servers s;
    return s;
}

// The plain baseline: the client's transport, idle guard and HTTP exchange, no Noise.
asio::awaitable<RequestOutcome> plainRequest(std::shared_ptr<ConnectTransport> transport, ClientRequest request) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = co_await transport->connect(ex);
    if (!socket) co_return RequestError::connectionError(socket.error());
    IdleGuardedStream guarded(std::move(*socket), std::chrono::seconds(request.idleTimeoutSeconds()));
    detail::ExchangeHooks hooks{[&] { return guarded.timedOut(); }, [&] { guarded.close(); }};
    auto outcome = co_await detail::exchange(guarded, request, hooks);
    guarded.close();
    co_return outcome;
}

void runPlain(const std::shared_ptr<ConnectTransport>& transport, int count, int inFlight) {
    auto group = EventLoopGroup::shared();
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::promise<void> done;
    std::atomic<int> workers{inFlight};
    for (int w = 0; w < inFlight; ++w) {
        auto strand = group->makeStrand();
        asio::co_spawn(
            strand,
            [&, transport]() -> asio::awaitable<void> {
                while (next.fetch_add(1) < count) {
                    auto o = co_await plainRequest(transport, ClientRequest::info());
                    if (!o.isSuccess()) ++failures;
                }
            },
            [&](std::exception_ptr) {
                if (--workers == 0) done.set_value();
            });
    }
    done.get_future().wait();
    if (failures.load() != 0) std::abort();
}

void runNoise(const std::shared_ptr<ConnectClient>& client, int count) {
    std::atomic<int> remaining{count};
    std::atomic<int> failures{0};
    std::promise<void> done;
    for (int i = 0; i < count; ++i) {
        client->send(ClientRequest::info(), [&](RequestOutcome o) {
            if (!o.isSuccess()) ++failures;
            if (--remaining == 0) done.set_value();
        });
    }
    done.get_future().wait();
    if (failures.load() != 0) std::abort();
}

void BM_WholeRequest_Noise(benchmark::State& state) {
    auto client =
        std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", servers().noise.port()), keyPair());
    for (auto _ : state) runNoise(client, 1);
    state.SetItemsProcessed(state.iterations());
}

void BM_WholeRequest_Plain(benchmark::State& state) {
    auto transport = std::make_shared<TCPTransport>("127.0.0.1", servers().plain.port());
    for (auto _ : state) runPlain(transport, 1, 1);
    state.SetItemsProcessed(state.iterations());
}

constexpr int batch = 64;

void BM_EightInFlight_Noise(benchmark::State& state) {
    auto client =
        std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", servers().noise.port()), keyPair());
    for (auto _ : state) runNoise(client, batch); // the client keeps eight of them in flight
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_EightInFlight_Plain(benchmark::State& state) {
    auto transport = std::make_shared<TCPTransport>("127.0.0.1", servers().plain.port());
    for (auto _ : state) runPlain(transport, batch, 8);
    state.SetItemsProcessed(state.iterations() * batch);
}

// The handshake's cryptography in the order a request waits for it: the client's first
// message (its ephemeral key made beforehand, outside the timing), the server's reading of it
// and its answer (its own ephemeral key included), the client's reading of the answer.
void BM_HandshakeCrypto_OnTheWay(benchmark::State& state) {
    const auto protocol = Noise::NoiseProtocol::standard();
    const auto clientKey = std::make_shared<const Noise::KeyPair>(keyPair());
    const auto serverKey = std::make_shared<const Noise::KeyPair>(keyPair());
    for (auto _ : state) {
        state.PauseTiming();
        auto ephemeral = keyPair();
        state.ResumeTiming();
        auto client = *Noise::HandshakeState::make(protocol, true, {}, clientKey, std::move(ephemeral), std::nullopt);
        auto server = *Noise::HandshakeState::make(protocol, false, {}, serverKey, std::nullopt, std::nullopt);
        auto first = std::get<Noise::HandshakeState::Data>(*client.writeMessage({})).bytes;
        (void)server.readMessage(first);
        auto answer = std::get<Noise::HandshakeState::HandshakeComplete>(*server.writeMessage({})).bytes;
        auto done = client.readMessage(answer);
        benchmark::DoNotOptimize(done);
    }
}

// Keeps the time per iteration of each benchmark to print the figure and its parts at the end.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own reporter does by default.
    GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> ms(const std::string& name) const {
        auto it = seconds.find(name);
        if (it == seconds.end()) return std::nullopt;
        return it->second * 1e3;
    }
    std::map<std::string, double> seconds;
};

} // namespace

BENCHMARK(BM_WholeRequest_Noise)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WholeRequest_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime();
// One core: the server's part and the client's part run one after the other, as they do on
// the request's way.
BENCHMARK(BM_HandshakeCrypto_OnTheWay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EightInFlight_Noise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightInFlight_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto whole = reporter.ms("BM_WholeRequest_Noise");
    if (!whole) return 0;
    std::printf("\nwhole request (connect, IX handshake, GET, answer): %.3f ms (goal < 0.8 ms)\n", *whole);
    const auto plain = reporter.ms("BM_WholeRequest_Plain");
    const auto crypto = reporter.ms("BM_HandshakeCrypto_OnTheWay");
    if (plain) std::printf("  the same exchange without Noise: %.3f ms\n", *plain);
    if (crypto) std::printf("  handshake cryptography on the way, both sides on one core: %.3f ms\n", *crypto);
    if (plain && crypto)
        std::printf("  the rest (the handshake's round trip, framing, set-up): %.3f ms\n", *whole - *plain - *crypto);
    return 0;
}
