/*
 * Splits a multipart body into header lines, body bytes and part ends, reported through three
 * callbacks as the bytes arrive in chunks of any size. feed() runs the state machine in process()
 * over the new bytes, prefixed by whatever earlier chunks left unconsumed in pending_, and keeps
 * the unconsumed tail for the next call. Body bytes go out eagerly, except a tail that could be
 * the start of a delimiter split across chunks. Part count and per-part header size are capped;
 * any error, including a callback failure, leaves the parser failed, and every later feed reports
 * that error again.
 */
#include "HTTPServer/MultipartParser.hpp"

#include <cstring>

#include "HTTPServer/CaseInsensitiveString.hpp"

namespace HTTPServer {

// The multipart error kind becomes the numeric code of the NSError.
Foundation::NSError toNSError(const MultipartError& error) {
    return Foundation::NSError("HTTPServer.MultipartError", static_cast<int>(error.kind), error.message);
}

namespace {
Foundation::Error syntax(MultipartError::Kind kind, std::string message) {
    return Foundation::Error(MultipartError{kind, std::move(message)});
}
// Too many parts or oversized part headers are reported as an oversized body rather than as a
// syntax error.
Foundation::Error tooLarge() { return Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize}); }

// memmem compares raw bytes, so NULs in the body do not end the search; a start at or past the end
// finds nothing.
std::size_t find(std::string_view haystack, std::size_t from, std::string_view needle) {
    if (from >= haystack.size()) return std::string_view::npos;
    const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

// The first index in [from, size) at which the rest of data is a prefix of needle.
std::size_t partialMatchStart(std::string_view data, std::size_t from, std::string_view needle) {
    // Only the last needle.size() - 1 positions can hold a partial match, since find() would have
    // found a whole one. With the needle CR LF "--ab" (6 bytes) and the data "xyz" CR LF "-", i
    // starts at 1 and 3 is returned, so "xyz" can go out while CR LF "-" waits.
    std::size_t i = data.size() > needle.size() - 1 ? data.size() - (needle.size() - 1) : 0;
    if (i < from) i = from;
    for (; i < data.size(); ++i) {
        if (data[i] != needle[0]) continue;
        const auto rest = data.substr(i);
        if (needle.starts_with(rest)) return i;
    }
    // data.size() means that no byte up to the end can start a delimiter.
    return data.size();
}
} // namespace

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks, Limits limits)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), callbacks_(std::move(callbacks)),
      limits_(limits) {
    // A bad boundary throws nothing: the parser starts failed, and the first feed returns this
    // error.
    if (boundary.empty() || boundary.size() > 200 || boundary.find_first_of("\r\n") != std::string::npos) {
        state_ = State::failed;
        error_ = syntax(MultipartError::Kind::invalidBoundary, "invalid multipart boundary");
    }
}

MultipartParser::Result MultipartParser::fail(Foundation::Error e) {
    state_ = State::failed;
    error_ = e;
    // Dropping pending_ frees the held bytes; the stored error answers every later feed.
    pending_.clear();
    return std::unexpected(std::move(e));
}

MultipartParser::Result MultipartParser::feed(std::span<const std::uint8_t> bytes) {
    if (state_ == State::failed) return std::unexpected(*error_);
    const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // With nothing held, the chunk is parsed in place and only its unconsumed tail is copied;
    // otherwise it is appended to the held bytes and they are parsed together.
    if (pending_.empty()) {
        auto consumed = process(chunk);
        if (!consumed) return fail(consumed.error());
        pending_.assign(chunk.substr(*consumed));
    } else {
        pending_.append(chunk);
        auto consumed = process(pending_);
        if (!consumed) return fail(consumed.error());
        pending_.erase(0, *consumed);
    }
    return {};
}

// Returns how many bytes of data are settled; the rest is parsed again once the next chunk is
// appended.
std::expected<std::size_t, Foundation::Error> MultipartParser::process(std::string_view data) {
    std::size_t pos = 0;
    while (true) {
        const auto rest = data.substr(pos);
        switch (state_) {
        case State::start:
            // While the first bytes could still become the opening dash-boundary, the parser
            // waits; anything else makes them a preamble.
            if (rest.size() < dashBoundary_.size()) {
                if (dashBoundary_.starts_with(rest)) return pos;
                state_ = State::preamble;
                break;
            }
            if (rest.starts_with(dashBoundary_)) {
                pos += dashBoundary_.size();
                state_ = State::afterBoundary;
            } else {
                state_ = State::preamble;
            }
            break;
        case State::preamble: {
            const auto at = find(data, pos, delimiter_);
            // Preamble text is skipped, but a possible partial delimiter at its end is kept for
            // the next chunk.
            if (at == std::string_view::npos) return partialMatchStart(data, pos, delimiter_);
            pos = at + delimiter_.size();
            state_ = State::afterBoundary;
            break;
        }
        case State::afterBoundary: {
            // Two bytes are needed to tell a closing "--" from the end of a boundary line.
            if (rest.size() < 2) return pos;
            if (rest.starts_with("--")) {
                pos += 2;
                state_ = State::epilogue;
                break;
            }
            const auto eol = rest.find("\r\n");
            if (eol == std::string_view::npos) {
                // Without a CRLF yet, up to 256 bytes of spaces, tabs and CRs (a CR may begin the
                // CRLF) are held; anything else after the boundary is malformed.
                if (rest.size() > 256) {
                    return std::unexpected(
                        syntax(MultipartError::Kind::malformedBoundaryLine, "malformed boundary line"));
                }
                for (char c : rest) {
                    if (c != ' ' && c != '\t' && c != '\r') {
                        return std::unexpected(
                            syntax(MultipartError::Kind::malformedBoundaryLine, "malformed boundary line"));
                    }
                }
                return pos;
            }
            for (char c : rest.substr(0, eol)) {
                if (c != ' ' && c != '\t') {
                    return std::unexpected(
                        syntax(MultipartError::Kind::malformedBoundaryLine, "malformed boundary line"));
                }
            }
            pos += eol + 2;
            // Each boundary line opens a part, so with maxParts 2 the third boundary line makes
            // parts_ 3 and fails.
            if (++parts_ > limits_.maxParts) return std::unexpected(tooLarge());
            headerBytes_ = 0;
            state_ = State::headers;
            break;
        }
        case State::headers: {
            const auto eol = rest.find("\r\n");
            if (eol == std::string_view::npos) {
                // An unfinished line is checked against the cap too, so a header line that never
                // ends cannot grow the held bytes without bound.
                if (headerBytes_ + rest.size() > limits_.maxHeaderBytesPerPart) return std::unexpected(tooLarge());
                return pos;
            }
            // The count includes each CRLF; the blank line ending the headers adds 2.
            headerBytes_ += eol + 2;
            if (headerBytes_ > limits_.maxHeaderBytesPerPart) return std::unexpected(tooLarge());
            const auto line = rest.substr(0, eol);
            pos += eol + 2;
            if (line.empty()) {
                state_ = State::body;
                break;
            }
            const auto colon = line.find(':');
            // A line without a colon, or one starting with a colon, is rejected, and header names
            // may not contain spaces, control characters or DEL.
            if (colon == std::string_view::npos || colon == 0) {
                return std::unexpected(syntax(MultipartError::Kind::malformedHeader, "malformed part header line"));
            }
            auto name = line.substr(0, colon);
            auto value = line.substr(colon + 1);
            for (char c : name) {
                if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21 || c == 0x7F) {
                    return std::unexpected(syntax(MultipartError::Kind::malformedHeader, "malformed part header name"));
                }
            }
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (callbacks_.onHeader) {
                if (auto r = callbacks_.onHeader(name, value); !r) return std::unexpected(r.error());
            }
            break;
        }
        case State::body: {
            const auto at = find(data, pos, delimiter_);
            // Body bytes up to the delimiter, or up to a possible partial one, go out now; the
            // CRLF before the boundary belongs to the delimiter, not to the body.
            const auto end = at == std::string_view::npos ? partialMatchStart(data, pos, delimiter_) : at;
            if (end > pos && callbacks_.onBody) {
                auto r = callbacks_.onBody({reinterpret_cast<const std::uint8_t*>(data.data() + pos), end - pos});
                if (!r) return std::unexpected(r.error());
            }
            // Without a whole delimiter, the held tail is all that stays unconsumed.
            if (at == std::string_view::npos) return end;
            pos = at + delimiter_.size();
            if (callbacks_.onPartEnd) {
                if (auto r = callbacks_.onPartEnd(); !r) return std::unexpected(r.error());
            }
            state_ = State::afterBoundary;
            break;
        }
        // Everything after the closing delimiter is consumed and ignored.
        case State::epilogue: return data.size();
        case State::failed: return std::unexpected(*error_);
        }
    }
}

} // namespace HTTPServer
