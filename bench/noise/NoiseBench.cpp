// Noise transport throughput over a loopback socket pair (AF_UNIX socketpair, and a TCP
// connection on 127.0.0.1; sender and receiver on their own threads), next to the raw
// ChaCha20-Poly1305 speed of OpenSSL on 32751-byte messages and the raw copy speed of each
// socket pair, all measured in the same run; and IX handshakes per second on one core.
//
// After the runs the program prints, for each transport, the wall-time ratio of the stream to
// the raw cipher next to its goal ("ratio 0.81 (goal >= 0.75)"), and the same per CPU-second
// of the slower side against the cipher's: what one thread per side reaches when neither
// waits for the other, which a busy machine does not change.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "Noise/HandshakeState.hpp"
#include "NoiseChannel/NoiseStream.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using Foundation::Data;

namespace {

constexpr std::size_t kMessage = 32751;
constexpr std::size_t kPerIteration = 16u << 20;
// Wall-time throughput of the stream against the raw cipher, on either transport.
constexpr double kGoal = 0.75;

void rawChaChaPoly(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Data key(32, 7);
    Data plaintext(kMessage, 1), out(kMessage + 16);
    std::uint8_t nonce[12] = {};
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &n, 8);
        ++n;
        int len = 0;
        EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce, nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kMessage);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(rawChaChaPoly)->Name("raw_chacha20poly1305_32751")->UseRealTime();

// One established Noise connection over loopback TCP; the receiver runs on its own thread
// and counts plaintext bytes.
// A connected socket pair: each end on its own io_context.
template <class Socket>
std::pair<Socket, Socket> socketPair(asio::io_context& a, asio::io_context& b);

template <>
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& a, asio::io_context& b) {
    tcp::acceptor acceptor(b, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket first(a);
    first.connect(acceptor.local_endpoint());
    tcp::socket second = acceptor.accept();
    return {std::move(first), std::move(second)};
}

template <>
std::pair<unix_socket, unix_socket> socketPair(asio::io_context& a, asio::io_context& b) {
    unix_socket first(a), second(a);
    asio::local::connect_pair(first, second);
    // Move the second end onto the receiver's context.
    unix_socket moved(b, asio::local::stream_protocol(), second.release());
    return {std::move(first), std::move(moved)};
}

template <class Socket>
struct Loopback {
    asio::io_context clientIo, serverIo;
    std::unique_ptr<NoiseChannel::NoiseStream<Socket>> client, server;
    std::thread serverThread;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t received = 0;
    bool failed = false;

    Loopback() {
        auto [clientSocket, serverSocket] = socketPair<Socket>(clientIo, serverIo);
        const auto key = [] { return *Noise::DHFunctions::C25519().generateKeyPair(); };
        client = std::make_unique<NoiseChannel::NoiseStream<Socket>>(std::move(clientSocket),
                                                                     NoiseChannel::HandshakeRole::initiator, key());
        server = std::make_unique<NoiseChannel::NoiseStream<Socket>>(std::move(serverSocket),
                                                                     NoiseChannel::HandshakeRole::responder, key());
        asio::co_spawn(serverIo, serve(), asio::detached);
        serverThread = std::thread([this] { serverIo.run(); });
        bool ok = false;
        client->async_handshake([&](boost::system::error_code ec) { ok = !ec; });
        clientIo.run();
        clientIo.restart();
        if (!ok) std::fprintf(stderr, "client handshake failed\n");
    }

    ~Loopback() {
        boost::system::error_code ignored;
        client->next_layer().shutdown(Socket::shutdown_both, ignored);
        client->next_layer().close(ignored);
        serverThread.join();
    }

    asio::awaitable<void> serve() {
        auto [ec] = co_await server->async_handshake(asio::as_tuple(asio::use_awaitable));
        Data buffer(64 * 1024);
        while (!ec) {
            auto [rec, n] = co_await server->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            ec = rec;
            std::lock_guard lock(mutex);
            received += n;
            if (ec && ec != asio::error::eof) failed = true;
            changed.notify_all();
        }
    }

    // Sends `data`, then waits until the receiver has everything up to `waitFor` bytes: the
    // caller lets it lag by one round so that the pipeline never runs dry.
    bool send(const Data& data, std::uint64_t waitFor) {
        bool ok = false;
        asio::async_write(*client, asio::buffer(data), [&](boost::system::error_code ec, std::size_t) { ok = !ec; });
        clientIo.run();
        clientIo.restart();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return received >= waitFor || failed; });
        return ok && !failed;
    }
};

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Socket>
void noiseStreamLoopback(benchmark::State& state) {
    Loopback<Socket> loopback;
    const Data data(kPerIteration, 0x5A);
    std::uint64_t sent = 0;
    // CPU time of each side: on a loaded machine real time also counts waiting for a core.
    clockid_t receiverClock{};
    pthread_getcpuclockid(loopback.serverThread.native_handle(), &receiverClock);
    const double senderStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), receiverStart = cpuSeconds(receiverClock);
    for (auto _ : state) {
        sent += data.size();
        if (!loopback.send(data, sent - data.size())) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    // What is still in flight is at most one round, included in the time.
    if (!loopback.send(Data(), sent)) state.SkipWithError("transfer failed");
    const double senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - senderStart;
    const double receiverCpu = cpuSeconds(receiverClock) - receiverStart;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
    const double bytes = static_cast<double>(state.iterations() * kPerIteration);
    if (senderCpu > 0) state.counters["sender_cpu_Bps"] = benchmark::Counter(bytes / senderCpu);
    if (receiverCpu > 0) state.counters["receiver_cpu_Bps"] = benchmark::Counter(bytes / receiverCpu);
}
BENCHMARK(noiseStreamLoopback<unix_socket>)
    ->Name("noise_stream_unix_socketpair")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(noiseStreamLoopback<tcp::socket>)
    ->Name("noise_stream_loopback_tcp")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same socket pairs without Noise: plain copies of the same amount, receiver on its own
// thread, for scale.
template <class Socket>
void rawSocketPair(benchmark::State& state) {
    asio::io_context a, b;
    auto [sender, receiver] = socketPair<Socket>(a, b);
    std::atomic<bool> stop{false};
    std::thread reader([&receiver, &stop] {
        std::vector<char> buffer(64 * 1024);
        boost::system::error_code ec;
        while (!ec) receiver.read_some(asio::buffer(buffer), ec);
        (void)stop;
    });
    const Data data(kPerIteration, 0x5A);
    for (auto _ : state) asio::write(sender, asio::buffer(data));
    boost::system::error_code ignored;
    sender.shutdown(Socket::shutdown_both, ignored);
    reader.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(rawSocketPair<unix_socket>)->Name("raw_copy_unix_socketpair")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rawSocketPair<tcp::socket>)->Name("raw_copy_loopback_tcp")->UseRealTime()->Unit(benchmark::kMillisecond);

void ixHandshake(benchmark::State& state) {
    const auto protocol = Noise::NoiseProtocol::standard();
    // Static keys are shared with the handshakes, as a client or server shares its own.
    const auto initiatorKey = std::make_shared<const Noise::KeyPair>(*Noise::DHFunctions::C25519().generateKeyPair());
    const auto responderKey = std::make_shared<const Noise::KeyPair>(*Noise::DHFunctions::C25519().generateKeyPair());
    for (auto _ : state) {
        auto init = *Noise::HandshakeState::make(protocol, true, {}, initiatorKey, std::nullopt, std::nullopt);
        auto resp = *Noise::HandshakeState::make(protocol, false, {}, responderKey, std::nullopt, std::nullopt);
        auto m0 = std::get<Noise::HandshakeState::Data>(*init.writeMessage({})).bytes;
        (void)resp.readMessage(m0);
        auto m1 = std::get<Noise::HandshakeState::HandshakeComplete>(*resp.writeMessage({})).bytes;
        auto done = init.readMessage(m1);
        benchmark::DoNotOptimize(done);
    }
    state.counters["handshakes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Both sides of each handshake run on this one core.
BENCHMARK(ixHandshake)->Name("ix_handshake_both_sides_one_core")->UseRealTime();

// Keeps the bytes-per-second figures to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (run.run_type != Run::RT_Iteration) continue;
            if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
            // The raw cipher per CPU-second too: on a busy machine its wall time also counts
            // waiting for a core, the stream's per-CPU figures do not.
            if (run.run_name.function_name == "raw_chacha20poly1305_32751" && run.cpu_accumulated_time > 0)
                rates["raw_chacha20poly1305_32751/cpu_Bps"] =
                    static_cast<double>(run.iterations) * static_cast<double>(kMessage) / run.cpu_accumulated_time;
            for (const char* side : {"sender_cpu_Bps", "receiver_cpu_Bps"}) {
                auto c = run.counters.find(side);
                if (c != run.counters.end()) rates[run.run_name.function_name + "/" + side] = c->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto raw = reporter.rates.find("raw_chacha20poly1305_32751");
    if (raw == reporter.rates.end() || raw->second <= 0) return 0;
    std::printf("raw ChaCha20-Poly1305 on 32751-byte messages: %.1f MB/s\n", raw->second / 1e6);
    for (const char* transport : {"unix_socketpair", "loopback_tcp"}) {
        const auto stream = reporter.rates.find(std::string("noise_stream_") + transport);
        const auto copy = reporter.rates.find(std::string("raw_copy_") + transport);
        if (stream == reporter.rates.end()) continue;
        std::printf("%s: Noise stream %.1f MB/s", transport, stream->second / 1e6);
        if (copy != reporter.rates.end()) std::printf(" (plain copy %.1f MB/s)", copy->second / 1e6);
        std::printf("\n  stream / raw cipher: ratio %.2f (goal >= %.2f)\n", stream->second / raw->second, kGoal);
        const auto sender = reporter.rates.find(stream->first + "/sender_cpu_Bps");
        const auto receiver = reporter.rates.find(stream->first + "/receiver_cpu_Bps");
        if (sender != reporter.rates.end() && receiver != reporter.rates.end()) {
            const double slower = std::min(sender->second, receiver->second);
            const auto rawCpu = reporter.rates.find("raw_chacha20poly1305_32751/cpu_Bps");
            const double rawPerCpu = rawCpu != reporter.rates.end() ? rawCpu->second : raw->second;
            std::printf("  per CPU-second: sender %.1f MB/s, receiver %.1f MB/s, raw cipher %.1f MB/s; slower side / "
                        "raw cipher = %.2f\n",
                        sender->second / 1e6, receiver->second / 1e6, rawPerCpu / 1e6, slower / rawPerCpu);
        }
    }
    return 0;
}
