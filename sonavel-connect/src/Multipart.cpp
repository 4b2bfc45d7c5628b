/*
 * Builds a multipart/form-data body with parts in a fixed order: a title, an optional subtitle, a
 * JSON container, an optional file, then the closing delimiter. appendMultipartChunks is the one
 * place that queues these parts on a ChunkWriter. multipartBodyStream wraps that call in a
 * BoundStream, which receives its writer later. writeMultipartBodyFile drains a writer at once
 * into a new temporary file named by the boundary. On any failure, the partly written file is
 * removed.
 */
#include "SonavelConnect/Multipart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Text.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "UploadFile.hpp"

namespace SonavelConnect {

namespace {

constexpr std::string_view crlf = "\r\n";

// The errno text becomes the description, and the affected path is kept under NSFilePath.
Foundation::NSError posixError(int code, const std::string& path) {
    return Foundation::NSError("NSPOSIXErrorDomain", code, std::strerror(code),
                               Foundation::UserInfo{{"NSFilePath", path}});
}

// Every line of a part ends in CRLF, and a blank line ("\r\n\r\n" below) separates a part's
// headers from its content.
std::string partHead(const std::string& boundary) { return "--" + boundary + std::string(crlf); }

std::string titlePart(const std::string& boundary, const std::string& name, const std::string& text) {
    return partHead(boundary) + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + text +
           std::string(crlf);
}

std::string jsonPartHead(const std::string& boundary, const std::string& containerType) {
    return partHead(boundary) + "Content-Disposition: form-data; name=\"" + containerType + "\"\r\n" +
           "Content-Type: application/json\r\n\r\n";
}

std::string filePartHead(const std::string& boundary, const Foundation::URL& assetURL) {
    // The filename is escaped by multipartFileName before it is placed between the quotes.
    return partHead(boundary) + "Content-Disposition: form-data; name=file; filename=\"" + multipartFileName(assetURL) +
           "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
}

// Differs from a part head only by the trailing "--", which ends the body.
std::string closingDelimiter(const std::string& boundary) { return "--" + boundary + "--" + std::string(crlf); }

} // namespace

std::string multipartFileName(const Foundation::URL& assetURL) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // A name is bytes, and the phone reads the header as UTF-8 text: bytes that are not UTF-8
    // are sent as U+FFFD. The file itself is still opened by its own bytes.
    for (const char ch : Foundation::fileNameDisplayText(assetURL.lastPathComponent())) {
        const auto c = static_cast<unsigned char>(ch);
        // For example, a"b becomes a\"b.
        if (c == '"' || c == '\\') {
            // Both are escaped inside a quoted string: a bare backslash would escape the
            // character after it, and one before the closing quote would swallow it.
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

void appendMultipartChunks(ChunkWriter& writer, const std::string& boundary, const std::string& title,
                           const std::optional<std::string>& subtitle, const std::string& containerType,
                           const Foundation::Data& container, const std::optional<Foundation::URL>& assetURL) {
    // Blocks are queued in wire order. Each lambda holds its own copies of the strings, so it does
    // not depend on the caller's arguments.
    writer.appendBlock(
        [boundary, title](ChunkWriter::ChunkData& out) { out.data.append(titlePart(boundary, "title", title)); });
    if (subtitle) {
        writer.appendBlock([boundary, subtitle = *subtitle](ChunkWriter::ChunkData& out) {
            out.data.append(titlePart(boundary, "subtitle", subtitle));
        });
    }
    writer.appendBlock([boundary, containerType, container](ChunkWriter::ChunkData& out) {
        out.data.append(jsonPartHead(boundary, containerType));
        // The container bytes go in unchanged, and the CRLF after them ends the part.
        out.data.append(container.span());
        out.data.append(crlf);
    });
    if (assetURL) {
        writer.appendBlock(
            [boundary, url = *assetURL](ChunkWriter::ChunkData& out) { out.data.append(filePartHead(boundary, url)); });
        // The file is queued to be read in multipartFileChunkSize pieces rather than held whole.
        // The CRLF block after it ends the file part before the closing delimiter.
        writer.appendFile(*assetURL, multipartFileChunkSize);
        writer.appendBlock([](ChunkWriter::ChunkData& out) { out.data.append(crlf); });
    }
    writer.appendBlock([boundary](ChunkWriter::ChunkData& out) { out.data.append(closingDelimiter(boundary)); });
}

std::expected<std::shared_ptr<BoundStream>, Foundation::Error>
multipartBodyStream(const std::string& title, const std::optional<std::string>& subtitle,
                    const std::optional<Foundation::URL>& assetURL, const std::string& containerType,
                    const Foundation::Data& container, const std::string& boundary) {
    // An unreadable file fails here, when the stream is made. Otherwise the failure would only
    // come once the body is being pulled.
    if (assetURL) {
        // Checked as it will be read: a file: URL of a regular file.
        if (!detail::openUploadFile(*assetURL)) {
            return std::unexpected(Foundation::Error(FileReadError::fileUnavailable()));
        }
    }
    // The lambda copies every argument, because it runs only when the BoundStream hands it a
    // writer.
    return std::make_shared<BoundStream>(
        [boundary, title, subtitle, containerType, container, assetURL](ChunkWriter& writer) {
            appendMultipartChunks(writer, boundary, title, subtitle, containerType, container, assetURL);
        });
}

std::expected<Foundation::URL, Foundation::Error>
writeMultipartBodyFile(const std::string& title, const std::optional<std::string>& subtitle,
                       const std::optional<Foundation::URL>& assetURL, const std::string& containerType,
                       const Foundation::Data& container, const std::string& boundary) {
    // The boundary names the file: it must be one plain path component.
    if (boundary.empty() || boundary.find('/') != std::string::npos || boundary == "." || boundary == "..") {
        return std::unexpected(Foundation::Error(posixError(EINVAL, boundary)));
    }
    std::error_code ec;
    // A missing temporary directory is reported as ENOENT against the boundary.
    const auto path = (std::filesystem::temp_directory_path(ec) / boundary).string();
    if (ec) return std::unexpected(Foundation::Error(posixError(ENOENT, boundary)));
    // O_EXCL fails when a file of that name already exists, so an existing file is never
    // overwritten. Mode 0600 limits the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Foundation::Error(posixError(errno, path)));
    // Closes and removes the partial file, so a failed call leaves no file behind.
    const auto fail = [&](Foundation::Error e) -> std::expected<Foundation::URL, Foundation::Error> {
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(std::move(e));
    };
    ChunkWriter writer;
    appendMultipartChunks(writer, boundary, title, subtitle, containerType, container, assetURL);
    // The loop fails on a chunk error, stops on an empty result (the end of the body), and
    // otherwise writes the bytes.
    for (;;) {
        auto chunk = writer.nextChunk();
        if (!chunk) return fail(chunk.error());
        if (!*chunk) break;
        const auto& bytes = **chunk;
        std::size_t done = 0;
        // write() may take only part of a chunk. A 10-byte chunk written as 6 bytes is followed by
        // a write of the remaining 4. An EINTR is retried.
        while (done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Foundation::Error(posixError(errno, path)));
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // An error from close() also fails the call and removes the file.
    if (::close(fd) != 0) {
        ::unlink(path.c_str());
        return std::unexpected(Foundation::Error(posixError(errno, path)));
    }
    // On success the file stays in place, and its file URL is returned.
    return Foundation::URL::fileURL(path);
}

} // namespace SonavelConnect
