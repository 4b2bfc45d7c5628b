#pragma once
// The multipart/form-data body of an upload ("/v0/transfer"): title, optional subtitle, the
// item's JSON record under its container name, optionally the audio file, closing delimiter.
// The body is produced piece by piece while it is sent; the file is read in 1 MiB chunks.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/ChunkWriter.hpp"

namespace SonavelConnect {

inline constexpr std::size_t multipartFileChunkSize = 1048576;

// The file name as the file part's header carries it: the last path component as UTF-8 text
// (each byte that is not UTF-8 becomes U+FFFD, Foundation::fileNameDisplayText), with every
// double quote and backslash escaped by a backslash, and every control character (CR and LF among them)
// percent-encoded so that a name can never end the header line.
std::string multipartFileName(const Foundation::URL& assetURL);

// Appends the body's pieces to `writer` in body order; formats and opens nothing.
void appendMultipartChunks(ChunkWriter& writer, const std::string& boundary, const std::string& title,
                           const std::optional<std::string>& subtitle, const std::string& containerType,
                           const Foundation::Data& container, const std::optional<Foundation::URL>& assetURL);

// A closed stream of the whole body, rebuilt from the same inputs on every reset(). Fails with
// FileReadError.fileUnavailable when the asset is given and is missing or a directory.
std::expected<std::shared_ptr<BoundStream>, Foundation::Error>
multipartBodyStream(const std::string& title, const std::optional<std::string>& subtitle,
                    const std::optional<Foundation::URL>& assetURL, const std::string& containerType,
                    const Foundation::Data& container, const std::string& boundary);

// The same body written to a new file (mode 0600) named after the boundary in the temporary
// directory. Any failure removes the partial file and is returned.
std::expected<Foundation::URL, Foundation::Error>
writeMultipartBodyFile(const std::string& title, const std::optional<std::string>& subtitle,
                       const std::optional<Foundation::URL>& assetURL, const std::string& containerType,
                       const Foundation::Data& container, const std::string& boundary);

} // namespace SonavelConnect
