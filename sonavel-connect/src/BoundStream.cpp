/*
 * Wraps a ChunkWriter as a pull-style body: the write handler fills a fresh writer at construction
 * and on each reset, and readChunk drains it one chunk per call, closing the stream at the end or
 * on a failure.
 */
#include "SonavelConnect/BoundStream.hpp"

#include "SonavelConnect/FileReadError.hpp"

namespace SonavelConnect {

BoundStream::BoundStream(WriteHandler handler) : writeHandler(std::move(handler)) {
    if (writeHandler) writeHandler(writer);
}

std::expected<Foundation::Data, Foundation::Error> BoundStream::readChunk() {
    auto next = writer.nextChunk();
    std::expected<Foundation::Data, Foundation::Error> result;
    if (!next) {
        isOpen = false;
        result = std::unexpected(Foundation::Error(FileReadError::fileUnavailable()));
    } else if (!*next) {
        isOpen = false;
        result = Foundation::Data();
    } else {
        result = std::move(**next);
    }
    if (didWrite && *didWrite) (*didWrite)();
    return result;
}

void BoundStream::reset() {
    isOpen = false;
    didError = false;
    writer = ChunkWriter();
    if (writeHandler) writeHandler(writer);
}

} // namespace SonavelConnect
