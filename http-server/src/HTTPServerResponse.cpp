/*
 * Builds the parts of a response that go on the wire. Bodies are held in memory or as a region of
 * an open file. The status line and headers are checked and encoded with a computed
 * Content-Length. Server and decoder errors are turned into their NSError forms. Encoding failures
 * come back as internal ServerErrors, which responseForError maps to 500.
 */
#include "HTTPServer/HTTPServerResponse.hpp"

#include <boost/beast/http/status.hpp>
#include <unistd.h>

#include "HTTPServer/HTTPHeaders.hpp"
#include "HTTPServer/ServerError.hpp"
#include "Text.hpp"

namespace HTTPServer {

FileRegion::FileRegion(int fd, std::uint64_t offset, std::uint64_t end) : fd_(fd), offset_(offset), end_(end) {}
// A region owns its descriptor and closes it when destroyed; a negative descriptor is left alone.
FileRegion::~FileRegion() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ResponseBody> ResponseBody::fromString(std::string_view text, StringEncoding encoding) {
    // ASCII rejects any byte of 0x80 or above. Every other encoding is checked as UTF-8, and a
    // failed check gives nullopt.
    if (encoding == StringEncoding::ascii) {
        for (unsigned char c : text) {
            if (c >= 0x80) return std::nullopt;
        }
    } else if (!detail::isValidUTF8(text)) {
        return std::nullopt;
    }
    return ResponseBody(Foundation::Data::fromString(text));
}

std::uint64_t ResponseBody::count() const {
    if (const auto* d = std::get_if<Foundation::Data>(&contents_)) return d->size();
    // A file body's count is its region's length, not the size of the file.
    return std::get<std::shared_ptr<const FileRegion>>(contents_)->length();
}

std::optional<std::string> ResponseBody::string() const {
    if (const auto* d = std::get_if<Foundation::Data>(&contents_)) {
        // Only in-memory bodies have text, passed through repairUTF8. A file body gives nullopt
        // here, as it does from data().
        return detail::repairUTF8(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
    }
    return std::nullopt;
}

std::optional<Foundation::Data> ResponseBody::data() const {
    if (const auto* d = std::get_if<Foundation::Data>(&contents_)) return *d;
    return std::nullopt;
}

std::string reasonPhrase(unsigned status) {
    namespace http = boost::beast::http;
    // A code Beast does not know would be named "<unknown-status>": such a code has no phrase.
    if (http::int_to_status(status) == http::status::unknown) return {};
    // Beast's standard phrase for the code, e.g. "OK" for 200.
    const auto text = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(text.data(), text.size());
}

namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 lowercases ASCII letters, so one range test covers both "A"–"Z" and
    // "a"–"z".
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::expected<std::string, Foundation::Error> encodeResponseHead(const HTTPServerResponse& response) {
    const auto invalid = [](std::string what) {
        return std::unexpected(Foundation::Error(ServerError::internalError(
            Foundation::Error(Foundation::NSError("HTTPServer.ResponseEncoder", 1, std::move(what))))));
    };
    // Only three-digit codes pass. An unknown code with no reason of its own gets an empty phrase,
    // as in "HTTP/1.1 599 \r\n".
    if (response.status < 100 || response.status > 999) return invalid("invalid status code");
    std::string reason = response.reason.empty() ? reasonPhrase(response.status) : response.reason;
    for (char c : reason) {
        if (c == '\r' || c == '\n' || c == '\0') return invalid("invalid reason phrase");
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (name.empty()) return invalid("empty header name");
        // Names must be non-empty tokens, and no value may hold CR, LF or NUL, so a header cannot
        // break into extra lines.
        for (unsigned char c : name) {
            if (!isTokenChar(c)) return invalid("invalid header name");
        }
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0') return invalid("invalid header value");
        }
        // Our length is the only framing the response carries.
        if (asciiCaseInsensitiveEqual(name, "content-length") || asciiCaseInsensitiveEqual(name, "transfer-encoding")) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    // Example: status 200 with a 5-byte body ends with "Content-Length: 5\r\n\r\n"; a response
    // with no body gets 0.
    out += "Content-Length: " + std::to_string(response.body ? response.body->count() : 0) + "\r\n\r\n";
    return out;
}

Foundation::NSError toNSError(const ServerError& error) {
    // The code is the kind's enum value, and the text is the underlying error's description.
    auto underlying = error.underlying.nsError();
    return Foundation::NSError("HTTPServer.ServerError", static_cast<int>(error.kind),
                               underlying.localizedDescription());
}

Foundation::NSError toNSError(const RequestBodyDecoderError&) {
    return Foundation::NSError("HTTPServer.RequestBodyDecoderError", 0, "The body chunk could not be read.");
}

} // namespace HTTPServer
