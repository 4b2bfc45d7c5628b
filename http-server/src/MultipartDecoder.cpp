/*
 * Turns a multipart body into parts. MultipartParser splits the bytes and calls back onHeader,
 * onBody and onPartEnd, which move a per-part state between Waiting, ReadingPart (kept in memory),
 * ReadingFile (streamed to a temporary file) and Failed. A header value carrying a filename
 * parameter sends that part to a new file in a private folder made on first use. Other parts
 * accumulate in memory under a decoder-wide byte cap, and files have a cap of their own. decode()
 * takes chunks in order and stops at the first failure, which sticks; finish() then hands over the
 * parts or a bad-request error.
 */
#include "HTTPServer/MultipartDecoder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/UUID.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"
#include "Text.hpp"

namespace HTTPServer {

namespace {
// Wraps an errno value as a POSIX-domain error whose message is `what` followed by the system's
// text for that code.
Foundation::Error posixError(int code, std::string what) {
    return Foundation::Error(Foundation::NSError("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code)));
}
} // namespace

// The one error reported both when a file name has no acceptable extension and when the temporary
// file cannot be opened; it carries no errno.
Foundation::NSError temporaryFileError() { return Foundation::NSError("co.quillstream.sonavel-connect", -2231); }

// ---- parts ----

std::optional<std::string> MultipartPart::name() const {
    // Only the first Content-Disposition header counts; a missing or unparsable one means the part
    // has no name.
    const auto disposition = headers.first(HTTPHeaders::Name::contentDisposition());
    if (!disposition) return std::nullopt;
    const auto parsed = HTTPHeaderValue::parse(*disposition);
    if (!parsed) return std::nullopt;
    return parsed->parameters["name"];
}

std::optional<Foundation::Data> MultipartPart::data() const {
    // A part streamed to disk holds a URL instead, so data() is empty for it.
    if (const auto* d = std::get_if<Foundation::Data>(&body)) return *d;
    return std::nullopt;
}

std::optional<std::string> MultipartPart::string() const {
    const auto* d = std::get_if<Foundation::Data>(&body);
    if (!d) return std::nullopt;
    std::string text(d->begin(), d->end());
    // Bytes that are not valid UTF-8 give no string rather than a lossy one; file parts give none
    // either.
    if (!detail::isValidUTF8(text)) return std::nullopt;
    return text;
}

std::optional<Foundation::URL> MultipartPart::fileURL() const {
    if (const auto* u = std::get_if<Foundation::URL>(&body)) return *u;
    return std::nullopt;
}

const MultipartPart* MultipartResult::part(std::string_view name) const {
    // Names compare exactly, except that canonically equivalent Unicode counts as equal.
    for (const auto& p : parts) {
        if (const auto n = p.name(); n && canonicallyEqual(*n, name)) return &p;
    }
    // With duplicate names the earliest part is returned; when none matches this gives nullptr,
    // and the three lookups below then give nullopt.
    return nullptr;
}

std::optional<Foundation::Data> MultipartResult::data(std::string_view name) const {
    const auto* p = part(name);
    return p ? p->data() : std::nullopt;
}
std::optional<std::string> MultipartResult::string(std::string_view name) const {
    const auto* p = part(name);
    return p ? p->string() : std::nullopt;
}
std::optional<Foundation::URL> MultipartResult::fileURL(std::string_view name) const {
    const auto* p = part(name);
    return p ? p->fileURL() : std::nullopt;
}

// ---- temporary folder ----

std::expected<std::shared_ptr<TemporaryDirectory>, Foundation::Error>
TemporaryDirectory::create(const std::filesystem::path& parent) {
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder, so templ
    // ends up holding the folder's actual path.
    std::string templ = (parent / "sonavel-upload-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        return std::unexpected(posixError(errno, "cannot create the upload folder"));
    ::chmod(templ.c_str(), 0700);
    // Held by shared_ptr because the destructor deletes the folder and everything in it, so the
    // uploaded files last as long as the last holder does.
    return std::shared_ptr<TemporaryDirectory>(new TemporaryDirectory(templ));
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// ---- decoder ----

MultipartDecoder::MultipartDecoder(std::string boundary, MultipartLimits limits, std::filesystem::path tempParent)
    : limits_(limits), tempParent_(std::move(tempParent)),
      parser_(std::move(boundary),
              MultipartParser::Callbacks{[this](std::string_view n, std::string_view v) { return onHeader(n, v); },
                                         [this](std::span<const std::uint8_t> b) { return onBody(b); },
                                         [this] { return onPartEnd(); }},
              MultipartParser::Limits{limits.maxParts, limits.maxHeaderBytesPerPart}) {}

// Closes a file still open when decoding stops midway; the file itself stays in the temporary
// folder until that folder is removed.
MultipartDecoder::~MultipartDecoder() { closeOpenFile(); }

void MultipartDecoder::closeOpenFile() {
    // Setting fd to -1 lets this run any number of times, from failures and from the destructor,
    // without closing a descriptor twice.
    if (auto* f = std::get_if<ReadingFile>(&state_)) {
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
    }
}

// Splits on dots and ignores empty pieces: "photo.jpg" gives "jpg", "archive.tar.gz" gives "gz",
// and "a..b" gives "b".
std::optional<std::string> MultipartDecoder::safeExtension(std::string_view filename) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= filename.size(); ++i) {
        if (i < filename.size() && filename[i] != '.') continue;
        if (i > start) pieces.push_back(filename.substr(start, i - start));
        start = i + 1;
    }
    // A name without a dot, or with only a leading dot as in ".env", has one piece and gets no
    // extension.
    if (pieces.size() < 2) return std::nullopt;
    const auto ext = pieces.back();
    // Extensions longer than 16 characters, or with anything but ASCII letters and digits, are
    // refused, so the client's text never adds separators or other characters to the stored file
    // name.
    if (ext.size() > 16) return std::nullopt;
    for (char c : ext) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return std::nullopt;
    }
    return std::string(ext);
}

std::expected<std::pair<Foundation::URL, int>, Foundation::Error>
MultipartDecoder::createFile(std::string_view filename) {
    const auto ext = safeExtension(filename);
    // A file name without an acceptable extension fails the whole part rather than storing it
    // without one.
    if (!ext) return std::unexpected(Foundation::Error(temporaryFileError()));
    // The folder is made by the first file part, so bodies without files never touch the disk.
    if (!directory_) {
        auto dir = TemporaryDirectory::create(tempParent_);
        if (!dir) return std::unexpected(dir.error());
        directory_ = std::move(*dir);
    }
    // The name is ours alone: a fresh UUID and the checked extension.
    const auto path = directory_->path() / (Foundation::UUID().uuidString() + "." + *ext);
    // O_EXCL with O_NOFOLLOW fails instead of reusing or following anything already at that path;
    // the mode is owner-only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Foundation::Error(temporaryFileError()));
    return std::pair{Foundation::URL::fileURL(path.string()), fd};
}

std::expected<void, Foundation::Error> MultipartDecoder::onHeader(std::string_view name, std::string_view value) {
    HTTPHeaders::Entry line{std::string(name), std::string(value)};
    std::optional<std::string> filename;
    // Any header value with a filename parameter, not only Content-Disposition, makes the part a
    // file part.
    if (auto parsed = HTTPHeaderValue::parse(value)) filename = parsed->parameters["filename"];
    // The first header of a part finds the state Waiting and starts a fresh header set. Later
    // headers carry the collected ones over, and a filename turns an in-memory part into a file
    // part before its body begins.
    if (std::holds_alternative<Waiting>(state_) || std::holds_alternative<ReadingPart>(state_)) {
        HTTPHeaders headers;
        if (auto* p = std::get_if<ReadingPart>(&state_)) headers = std::move(p->headers);
        headers.add(std::move(line.first), std::move(line.second));
        if (filename) {
            auto file = createFile(*filename);
            if (!file) {
                // Failed makes every later decode() return this error.
                state_ = Failed{file.error()};
                return std::unexpected(file.error());
            }
            state_ = ReadingFile{std::move(headers), std::move(file->first), file->second};
        } else {
            state_ = ReadingPart{std::move(headers), {}};
        }
    } else if (auto* f = std::get_if<ReadingFile>(&state_)) {
        f->headers.add(std::move(line.first), std::move(line.second)); // a second file name changes nothing
    }
    return {};
}

std::expected<void, Foundation::Error> MultipartDecoder::onBody(std::span<const std::uint8_t> bytes) {
    if (auto* p = std::get_if<ReadingPart>(&state_)) {
        // Compared against the room left, so the sum cannot overflow. For example, with a cap of
        // 10 and 7 bytes held, a 4-byte chunk is refused and nothing is appended. The count spans
        // all in-memory parts of the body.
        if (bytes.size() > limits_.maxInMemoryBytes - inMemoryBytes_) {
            return std::unexpected(Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize}));
        }
        inMemoryBytes_ += bytes.size();
        p->data.append(bytes);
    } else if (auto* f = std::get_if<ReadingFile>(&state_)) {
        // fileBytes_ likewise totals all uploaded files together, not each file.
        if (bytes.size() > limits_.maxFileBytes - fileBytes_) {
            closeOpenFile();
            state_ = Failed{Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize})};
            return std::unexpected(std::get<Failed>(state_).error);
        }
        fileBytes_ += bytes.size();
        std::size_t done = 0;
        // write may take fewer bytes than asked, so it loops; EINTR retries, and a write of zero
        // bytes is reported as EIO.
        while (done < bytes.size()) {
            const auto n = ::write(f->fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                auto e = posixError(n < 0 ? errno : EIO, "cannot write an uploaded file");
                closeOpenFile();
                state_ = Failed{e};
                return std::unexpected(e);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Bytes arriving in Waiting, as for a part with no header lines, or in Failed are dropped.
    return {};
}

std::expected<void, Foundation::Error> MultipartDecoder::onPartEnd() {
    std::optional<MultipartPart> part;
    if (auto* p = std::get_if<ReadingPart>(&state_)) {
        part = MultipartPart{std::move(p->headers), std::move(p->data)};
    } else if (auto* f = std::get_if<ReadingFile>(&state_)) {
        const int fd = f->fd;
        // fd is cleared before closing so that closeOpenFile never closes it again, even when this
        // close fails.
        f->fd = -1;
        if (::close(fd) != 0) {
            auto e = posixError(errno, "cannot close an uploaded file");
            state_ = Failed{e};
            return std::unexpected(e);
        }
        part = MultipartPart{std::move(f->headers), std::move(f->url)};
    } else {
        // A part that never had a header line ends here without being recorded.
        return {};
    }
    state_ = Waiting{};
    parts_.push_back(std::move(*part));
    // The reference given to onPart points into parts_ and stays valid only until the next part is
    // appended.
    if (onPart) onPart(parts_.back());
    return {};
}

std::expected<void, Foundation::Error> MultipartDecoder::decode(std::span<const std::uint8_t> chunk) {
    // A stored failure short-circuits every later chunk.
    if (const auto* f = std::get_if<Failed>(&state_)) return std::unexpected(f->error);
    auto r = parser_.feed(chunk);
    if (!r) {
        closeOpenFile();
        // A Failed state already set by a callback stays as it is; otherwise the parser's error
        // becomes the sticky one.
        if (!std::holds_alternative<Failed>(state_)) state_ = Failed{r.error()};
        return std::unexpected(std::get<Failed>(state_).error);
    }
    return {};
}

std::expected<MultipartResult, Foundation::Error> MultipartDecoder::finish() {
    // Both are the client's fault: a body it could not send whole or correctly.
    if (const auto* f = std::get_if<Failed>(&state_)) {
        // Errors already of the server's kind pass through unchanged; all others are wrapped as a
        // bad request.
        if (f->error.is<ServerError>()) return std::unexpected(f->error);
        return std::unexpected(Foundation::Error(ServerError::badRequest(f->error)));
    }
    // A body that parsed cleanly but never reached its closing delimiter counts as truncated.
    if (!parser_.isComplete()) {
        return std::unexpected(Foundation::Error(ServerError::badRequest(Foundation::Error(
            MultipartError{MultipartError::Kind::truncatedBody, "the body ended before its closing boundary"}))));
    }
    // Handed over (finish is called once), so that the parts are not held twice.
    return MultipartResult{std::move(parts_)};
}

} // namespace HTTPServer
