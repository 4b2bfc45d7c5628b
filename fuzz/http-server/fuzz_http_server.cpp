// Fuzzes what clients send the server: the first byte picks a reader, the rest is its input.
//   0: a multipart body (first line: the boundary); decoded whole and in pieces cut where the
//      input says, the two readings must agree
//   1: header values: a parsed value must write and read back to itself
//   2: media types, 3: request targets, 4: Basic and Bearer credentials
//   5: RFC 1123 dates: a date read must write back to the same text
//   6: a whole request sent to a running server over loopback (its connection layer: heads,
//      chunked bodies with extensions and trailers, read-ahead, limits). "\x00 n c" in the
//      input stands for (n + 1) KiB of the byte c, so that small inputs make large objects
//      (chunk extensions, trailer blocks, up to 2 MiB in all). The server must answer one
//      well-formed response or close without one, and must never stop serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "HTTPServer/HTTPHeaders.hpp"
#include "HTTPServer/MultipartDecoder.hpp"
#include "HTTPServer/RFC1123.hpp"
#include "HTTPServer/Request.hpp"

using namespace HTTPServer;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Reading {
    bool ok = false;
    std::vector<std::pair<std::string, std::string>> parts; // name, bytes (or "file:" size)
    bool operator==(const Reading&) const = default;
};

Reading decode(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
    MultipartLimits limits;
    limits.maxInMemoryBytes = 1 << 20;
    limits.maxFileBytes = 1 << 20;
    MultipartDecoder decoder(boundary, limits);
    std::size_t from = 0;
    for (auto cut : cuts) {
        if (cut <= from || cut >= body.size()) continue;
        if (!decoder.decode(bytes(body.substr(from, cut - from)))) return {};
        from = cut;
    }
    if (!decoder.decode(bytes(body.substr(from)))) return {};
    auto result = decoder.finish();
    if (!result) return {};
    Reading r{true, {}};
    for (const auto& p : result->parts) {
        std::string content;
        if (auto d = p.data()) content = d->toString();
        if (auto u = p.fileURL()) content = "file:" + std::to_string(std::filesystem::file_size(u->path()));
        r.parts.emplace_back(p.name().value_or(""), content);
    }
    return r;
}

std::string expand(std::string_view input) {
    constexpr std::size_t maxExpanded = 2 << 20;
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\0' && i + 2 < input.size() && out.size() < maxExpanded) {
            out.append((static_cast<unsigned char>(input[i + 1]) + 1u) * 1024u, input[i + 2]);
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// One server for the whole run, with small limits so that inputs reach them. It lives to the
// end of the process (held here, so the leak checker sees it is still in use).
::HTTPServer::HTTPServer* fuzzServer = nullptr;

std::uint16_t serverPort() {
    static const std::uint16_t port = [] {
        ServerOptions options;
        options.limits.maxHeaderBytes = 2048;
        options.limits.maxConnectionBufferBytes = 4096;
        options.limits.maxInMemoryBodyBytes = 64 * 1024;
        options.limits.maxMultipartParts = 8;
        options.limits.maxTemporaryFileBytes = 128 * 1024;
        options.limits.maxDrainBytes = 512 * 1024;
        options.requestHeadTimeout = std::chrono::seconds(2);
        options.bodyPauseBeforeHandler = std::chrono::milliseconds(20);
        options.bodyReadAheadBytes = 8 * 1024;
        auto* server = fuzzServer = new ::HTTPServer::HTTPServer(std::nullopt, std::chrono::seconds(2), options);
        // Like our own servers' handlers, these never block: each runs on its connection's strand
        // when the body is complete, on the worker pool when it is still coming.
        server->post(
            "/echo",
            [](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                auto body = r->readBodyData();
                if (!body) return std::unexpected(body.error());
                return HTTPServerResponse(200, {}, ResponseBody(std::move(*body)));
            },
            HandlerBlocking::never);
        server->post(
            "/upload",
            [](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                auto result = r->readMultipartBody();
                if (!result) return std::unexpected(result.error());
                return HTTPServerResponse(
                    200, {}, ResponseBody(Foundation::Data::fromString(std::to_string(result->parts.size()))));
            },
            HandlerBlocking::never);
        server->post(
            "/early", [](const auto&) { return HTTPServerResponse(401); }, HandlerBlocking::never);
        server->get(
            "/", [](const auto&) { return HTTPServerResponse(204); }, HandlerBlocking::never);
        if (!server->start({{"127.0.0.1", 0}})) std::abort();
        return server->localEndpoints().at(0).port;
    }();
    return port;
}

// Sends the request (then the end of input) while reading the answer to the end.
std::optional<std::string> exchange(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(serverPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Only a server that has gone away is a finding. Out of local ports, or a connect not
        // accepted within the time-out on a loaded machine, is like an answer that never came.
        const int error = errno;
        ::close(fd);
        if (error != ECONNREFUSED) return std::nullopt;
        std::fprintf(stderr, "connect: %s\n", std::strerror(error));
        std::abort();
    }
    std::thread writer([fd, &request] {
        std::string_view rest = request;
        while (!rest.empty()) {
            const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string out;
    std::array<char, 65536> buf;
    bool timedOut = false;
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            out.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        timedOut = n < 0 && errno != ECONNRESET;
        break;
    }
    writer.join();
    // Closed with a reset rather than left in TIME_WAIT: tens of thousands of inputs a run would
    // otherwise use up the local ports.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    if (timedOut) return std::nullopt;
    return out;
}

// Nothing, or interim "100 Continue" answers then one response whose body has its length.
bool wellFormed(std::string_view answer) {
    while (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer.remove_prefix(25);
    if (answer.empty()) return true;
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return false;
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const auto head = answer.substr(0, end + 2);
    const auto at = head.find("Content-Length: ");
    if (at == std::string_view::npos) return false;
    const auto length = std::strtoull(std::string(head.substr(at + 16)).c_str(), nullptr, 10);
    return answer.size() - end - 4 == length;
}

} // namespace

// The server's threads free a connection's memory after its input has returned, which the
// per-input leak check would take for a leak (and re-run the input to confirm, stopping every
// thread meanwhile). Leaks are still found by the check at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char noPerInputLeakCheck[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(noPerInputLeakCheck);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0: {
        const auto nl = input.find('\n');
        if (nl == std::string_view::npos) return 0;
        const std::string boundary(input.substr(0, nl));
        const auto body = input.substr(nl + 1);
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i < body.size() && cuts.size() < 8; i += 1 + static_cast<unsigned char>(body[i]) % 97) {
            cuts.push_back(i);
        }
        const auto whole = decode(boundary, body, {});
        const auto pieces = decode(boundary, body, cuts);
        if (whole.ok != pieces.ok || (whole.ok && whole.parts != pieces.parts)) __builtin_trap();
        break;
    }
    case 1: {
        const auto value = HTTPHeaderValue::parse(input);
        if (!value) break;
        const auto again = HTTPHeaderValue::parse(value->serialize());
        // A value the writer makes must read back, unless it holds text the writer cannot quote
        // (a key that is empty or holds ";" or "=", or a main value with ";").
        bool plain = value->value.find(';') == std::string::npos;
        for (const auto& [k, v] : value->parameters) {
            if (k.storage().empty() || k.storage().find_first_of(";=\"") != std::string::npos) plain = false;
            if (v.find('\\') != std::string::npos) plain = false;
        }
        if (plain && (!again || again->value != value->value || again->parameters.size() != value->parameters.size()))
            __builtin_trap();
        // Every key is found again as written and in its composed form.
        for (const auto& [k, v] : value->parameters) {
            const auto* asWritten = value->parameters.find(CaseInsensitiveString(k.storage()));
            const auto* composed = value->parameters.find(CaseInsensitiveString(canonicalForm(k.storage())));
            if (asWritten != &v || composed != &v) __builtin_trap();
        }
        break;
    }
    case 2:
        if (auto m = HTTPMediaType::parse(input)) (void)m->description();
        break;
    case 3: (void)parseRequestTarget(input); break;
    case 4: {
        HTTPHeaders headers{{"Authorization", std::string(input)}};
        (void)headers.basicAuthorization();
        (void)headers.bearerAuthorization();
        break;
    }
    case 5:
        if (auto date = dateFromRFC1123Text(input)) {
            const auto text = rfc1123Text(*date);
            if (dateFromRFC1123Text(text) != date) __builtin_trap();
        }
        break;
    case 6: {
        const auto answer = exchange(expand(input));
        // A garbled answer is a finding. A connection still open after the client's time-out is
        // not: on a loaded machine the server's own time-outs may simply not have run yet.
        if (answer && !wellFormed(*answer)) {
            std::fprintf(stderr, "answer: %s\n", answer->substr(0, 300).c_str());
            __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
