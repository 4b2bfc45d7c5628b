// Fuzzes what clients send the server: the first byte picks a reader, the rest is its input.
//   0: a multipart body (first line: the boundary); decoded whole and in pieces cut where the
//      input says, the two readings must agree
//   1: header values: a parsed value must write and read back to itself
//   2: media types, 3: request targets, 4: Basic and Bearer credentials
//   5: RFC 1123 dates: a date read must write back to the same text
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "HTTPServer/HTTPHeaderValue.hpp"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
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
    }
    return 0;
}
