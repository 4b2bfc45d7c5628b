// The transfer engine end to end on loopback (multipart body, HTTP/1.1, Noise, TCP), with one
// run of each figure:
//   1. one large file (1 GiB unless --size-mib says otherwise) uploaded through a device and its
//      manager, next to a raw loopback TCP copy of the same file's bytes (goal: at least 0.5);
//   2. the process's resident memory above idle while that upload runs (goal: under 64 MiB,
//      flat in the file size);
//   3. 1,000 small files through the manager (existence check and upload each): items per second.
// The phone is an in-process Noise peer that reads and discards upload bodies.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "Foundation/AsioMainQueue.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/JSON.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace M = SonavelConnectModels;
using namespace SonavelConnect;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> discarded{0};

std::string tokenJSON() {
    M::JWTClaims claims;
    claims.expiry = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    claims.scopes = {M::TokenScope::transfer};
    return *Foundation::JSONEncoder().encodeToString(
        M::TokenResponse{*M::encodeJWT(claims, Foundation::Data::fromString("bench"))});
}

const std::string infoJSON =
    R"({"device_name":"Bench","app_name":"co.quillstream.sonavel-ios","app_version":1,"supported_mimetypes":["audio/mpeg"],"supported_extensions":["mp3"],"available_disk_space":1000000000})";

// One request per connection: the head, then the body read in pieces and dropped.
asio::awaitable<void> phone(FakeDesktopPlayer::ServerStream& stream) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Beast reads no more than the buffer's free capacity (at least 512 bytes): a buffer sized
    // for the head alone would pull the body through the Noise stream 512 bytes at a time.
    // The HTTPServer library reserves the same for bodies.
    buffer.reserve(64 * 1024);
    std::vector<char> scratch(1 << 20);
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return;
        discarded += scratch.size() - parser.get().body().size;
    }
    const std::string target(parser.get().target());
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    if (target.starts_with("/v0/info"))
        response.body() = infoJSON;
    else if (target.starts_with("/v0/token"))
        response.body() = tokenJSON();
    else if (target.starts_with("/v0/exists"))
        response.body() = R"({"missing_songs":[],"matched_content":{}})";
    else
        response.body() = "{}";
    // Every song is missing: answer with the requested identifiers.
    if (target.starts_with("/v0/exists")) {
        const auto ids = target.find("song_ids=");
        const auto end = target.find('&', ids);
        const auto id = target.substr(ids + 9, end == std::string::npos ? std::string::npos : end - ids - 9);
        response.body() = R"({"missing_songs":[")" + id + R"("],"matched_content":{}})";
    }
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

std::uint64_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Every 5 ms, the process's resident memory into `peak`, until `sampling` is cleared.
asio::awaitable<void> sampleMemory(std::atomic<bool>& sampling, std::atomic<std::uint64_t>& peak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (sampling) {
        peak = std::max(peak.load(), residentBytes());
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The file's bytes over a loopback TCP connection to a reader that drops them. The reader
// blocks on its socket as a plain copy program would, on the bench's own helper loop (nothing
// else runs there meanwhile); the writer is the calling thread.
double rawLoopbackSeconds(Foundation::EventLoopGroup& helper, const fs::path& file) {
    asio::ip::tcp::acceptor acceptor(helper.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    std::promise<std::uint64_t> received;
    asio::post(helper.executor(), [&] {
        asio::ip::tcp::socket s = acceptor.accept();
        std::vector<char> buf(1 << 20);
        boost::system::error_code ec;
        std::uint64_t total = 0;
        for (;;) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            total += n;
            if (ec) break;
        }
        received.set_value(total);
    });
    asio::ip::tcp::socket out(helper.executor());
    out.connect(acceptor.local_endpoint());
    const auto start = Clock::now();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) asio::write(out, asio::buffer(buf.data(), n));
    std::fclose(f);
    out.shutdown(asio::ip::tcp::socket::shutdown_send);
    received.get_future().wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<TransferTask> songTask(const std::string& id, const fs::path& file) {
    const auto url = Foundation::URL::fileURL(file.string());
    return TransferTask::makeWithSyncProvider<M::Song_V0>(id, file.filename().string(), "", [id, url]() {
        M::Song_V0 song;
        song.identifier = id;
        song.title = id;
        return std::expected<DataProvider<M::Song_V0>, Foundation::Error>(
            DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song, std::nullopt, std::nullopt});
    });
}

struct EngineRun {
    double seconds = 0;
    std::size_t succeeded = 0;
    std::uint64_t idleRSS = 0, peakRSS = 0;
};

// Sends the files through a new device and manager on a main queue of its own; memory is
// sampled on the helper loop.
EngineRun sendThroughEngine(Foundation::EventLoopGroup& helper, std::uint16_t port, const std::vector<fs::path>& files,
                            bool withMemory) {
    EngineRun run;
    auto main = std::make_shared<Foundation::AsioMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);
    auto client = std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", port),
                                                  *Noise::DHFunctions::C25519().generateKeyPair());
    std::shared_ptr<TransferDevice> device;
    std::shared_ptr<TransferManager> manager;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    Foundation::CancellableSet subscriptions;
    std::atomic<bool> sampling{withMemory};
    std::atomic<std::uint64_t> peak{0};
    std::promise<void> samplerEnded;
    bool samplerStarted = false;
    Clock::time_point start;
    std::size_t finished = 0;
    main->post([&] {
        device = TransferDevice::make(client, "Bench", "bench");
        manager = TransferManager::make(device);
        subscriptions.insert(manager->statusPublisher().subscribe([&](const ConnectionStatus& s) {
            if (s != ConnectionStatus::connected || !tasks.empty()) return;
            // Connected, token fetched next: this is idle. Start the clock and the work.
            main->post([&] {
                run.idleRSS = residentBytes();
                if (withMemory) {
                    samplerStarted = true;
                    asio::co_spawn(helper.executor(), sampleMemory(sampling, peak),
                                   [&](std::exception_ptr) { samplerEnded.set_value(); });
                }
                for (std::size_t i = 0; i < files.size(); ++i) {
                    auto task = songTask("BENCH-" + std::to_string(i), files[i]);
                    subscriptions.insert(task->statusPublisher().subscribe([&](const TransferTask::Status& st) {
                        if (!TransferTask::isFinished(st)) return;
                        if (st == TransferTask::Status::success) ++run.succeeded;
                        if (++finished == files.size()) {
                            run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                            main->post([&] { main->stop(); });
                        }
                    }));
                    tasks.push_back(task);
                }
                start = Clock::now();
                manager->addTasks(tasks);
            });
        }));
    });
    main->run();
    sampling = false;
    if (samplerStarted) samplerEnded.get_future().wait();
    run.peakRSS = peak.load();
    subscriptions.cancelAll();
    manager.reset();
    tasks.clear();
    device.reset();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t sizeMiB = 1024;
    std::size_t smallFiles = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size-mib" && i + 1 < argc)
            sizeMiB = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--small-files" && i + 1 < argc)
            smallFiles = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::cout << "usage: transfer_bench [--size-mib N] [--small-files N]\n";
            return arg == "--help" ? 0 : 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path big = dir / "big.mp3";
    {
        std::ofstream out(big, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::uint32_t x = 1;
        for (auto& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        for (std::uint64_t i = 0; i < sizeMiB; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::vector<fs::path> small;
    for (std::size_t i = 0; i < smallFiles; ++i) {
        const auto p = dir / ("small-" + std::to_string(i) + ".mp3");
        std::ofstream(p, std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26));
        small.push_back(p);
    }

    // One connection streams the large file: a one-thread peer saves it cross-thread hand-offs.
    // The small files come many at once: a peer with four threads.
    FakeDesktopPlayer::NoiseTestServer server(*Noise::DHFunctions::C25519().generateKeyPair(), phone, 1);
    FakeDesktopPlayer::NoiseTestServer wideServer(*Noise::DHFunctions::C25519().generateKeyPair(), phone, 4);
    if (!server.listenTCP("127.0.0.1", 0) || !wideServer.listenTCP("127.0.0.1", 0)) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    server.start();
    wideServer.start();

    Foundation::EventLoopGroup helper(1);
    rawLoopbackSeconds(helper, big); // warms the page cache
    const double raw = rawLoopbackSeconds(helper, big);
    const double bytes = static_cast<double>(sizeMiB) * 1048576.0;
    discarded = 0;
    const auto upload = sendThroughEngine(helper, server.port(), {big}, true);
    const double rawRate = bytes / raw / 1048576.0, engineRate = bytes / upload.seconds / 1048576.0;
    std::printf("large file: %llu MiB\n", static_cast<unsigned long long>(sizeMiB));
    std::printf("  raw loopback copy      %8.1f MiB/s (%.2f s)\n", rawRate, raw);
    std::printf("  through the engine     %8.1f MiB/s (%.2f s, %s)\n", engineRate, upload.seconds,
                upload.succeeded == 1 ? "success" : "FAILED");
    std::printf("  ratio                  %8.2f (goal >= 0.5)\n", engineRate / rawRate);
    const double aboveIdle =
        upload.peakRSS > upload.idleRSS ? static_cast<double>(upload.peakRSS - upload.idleRSS) / 1048576.0 : 0;
    std::printf("  resident memory above idle while sending: %.1f MiB peak (idle %.1f MiB; goal < 64 MiB)\n", aboveIdle,
                static_cast<double>(upload.idleRSS) / 1048576.0);

    const auto many = sendThroughEngine(helper, wideServer.port(), small, false);
    std::printf("small files: %zu of 4 KiB, existence check and upload each\n", small.size());
    std::printf("  %zu succeeded in %.2f s: %.1f items/s\n", many.succeeded, many.seconds,
                static_cast<double>(small.size()) / many.seconds);

    server.stop();
    wideServer.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return upload.succeeded == 1 && many.succeeded == small.size() ? 0 : 1;
}
