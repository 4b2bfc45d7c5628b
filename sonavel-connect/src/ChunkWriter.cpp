/*
 * Queues an upload body as in-memory blocks and files and serves it chunk by chunk: nextChunk
 * takes pieces in order, opens a file when its turn comes, and reads it chunkSize bytes at a time
 * until it ends, then moves on. File failures go to the shared logger and come back as
 * POSIX-domain errors that carry the path.
 */
#include "SonavelConnect/ChunkWriter.hpp"

#include <cerrno>
#include <cstring>

#include "SonavelLogging/LogManager.hpp"
#include "UploadFile.hpp"

namespace SonavelConnect {

namespace {

Foundation::NSError posixError(int code, const std::string& path) {
    return Foundation::NSError("NSPOSIXErrorDomain", code, std::strerror(code),
                               Foundation::UserInfo{{"NSFilePath", path}});
}

// Reports a file failure through the installed logger, if any, and hands it back.
Foundation::Error reported(Foundation::NSError error) {
    if (auto logger = SonavelLogging::LogManager::shared()) logger->errorLog(error, {});
    return Foundation::Error(std::move(error));
}

} // namespace

void ChunkWriter::appendBlock(BlockWriter writer) {
    // The block writer is not run here; it is wrapped so that nextChunk calls it only when this
    // piece comes up.
    chunks_.push_back(Block([w = std::move(writer)] { return w; }));
}

void ChunkWriter::appendFile(Foundation::URL url, std::size_t chunkSize) {
    // A size of 0 becomes 1, because a zero-byte buffer makes fread return 0, which would read as
    // the end of the file.
    chunks_.push_back(FilePiece{std::move(url), chunkSize == 0 ? 1 : chunkSize});
}

std::expected<std::optional<Foundation::Data>, Foundation::Error> ChunkWriter::nextChunk() {
    for (;;) {
        if (openFile_) {
            Foundation::Data chunk(openFile_->chunkSize);
            const auto n = std::fread(chunk.data(), 1, chunk.size(), openFile_->handle.get());
            if (n > 0) {
                chunk.resize(n);
                return chunk;
            }
            const bool failed = std::ferror(openFile_->handle.get()) != 0;
            // When errno holds no value, a failed read is reported as EIO.
            const int code = errno != 0 ? errno : EIO;
            const std::string path = openFile_->path;
            openFile_.reset();
            // A read error must not pass for the end of the file: that would cut the body short.
            if (failed) return std::unexpected(reported(posixError(code, path)));
            continue;
        }
        // An empty optional, not an error, marks the end of the whole body.
        if (chunks_.empty()) return std::optional<Foundation::Data>();
        auto piece = std::move(chunks_.front());
        chunks_.pop_front();
        if (auto* block = std::get_if<Block>(&piece)) {
            ChunkData out;
            if (*block) {
                if (auto writer = (*block)()) writer(out);
            }
            if (out.data.empty()) continue; // an empty piece adds nothing to the body
            return std::move(out.data);
        }
        auto& file = std::get<FilePiece>(piece);
        const auto path = file.url.path();
        auto opened = detail::openUploadFile(file.url);
        if (!opened) return std::unexpected(reported(posixError(opened.error(), path)));
        // Ownership passes from the opened handle into OpenFile, which closes it through
        // FileCloser when it is reset.
        std::FILE* f = opened->handle.release();
        openFile_ = OpenFile{std::unique_ptr<std::FILE, FileCloser>(f), file.chunkSize, path};
    }
}

} // namespace SonavelConnect
