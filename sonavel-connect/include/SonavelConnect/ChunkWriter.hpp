#pragma once
// The ordered pieces of a streamed request body, pulled one chunk at a time.

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/URL.hpp"

namespace SonavelConnect {

class ChunkWriter {
public:
    struct ChunkData {
        Foundation::Data data;
    };
    // A deferred piece: formats its bytes only when it is reached.
    using BlockWriter = std::function<void(ChunkData&)>;
    using Block = std::function<BlockWriter()>;
    struct FilePiece {
        Foundation::URL url;
        std::size_t chunkSize = 1048576;
    };
    using ChunkType = std::variant<Block, FilePiece>;

    ChunkWriter() = default;
    ChunkWriter(ChunkWriter&&) noexcept = default;
    ChunkWriter& operator=(ChunkWriter&&) noexcept = default;

    void append(ChunkType piece) { chunks_.push_back(std::move(piece)); }
    void appendBlock(BlockWriter writer);
    void appendFile(Foundation::URL url, std::size_t chunkSize);

    // The next chunk, never empty; nullopt once every piece is delivered. Fails when a file
    // piece cannot be opened or read (logged through the process-wide logger first); the
    // failed piece is gone and the pieces after it stay.
    std::expected<std::optional<Foundation::Data>, Foundation::Error> nextChunk();

    bool isEmpty() const { return chunks_.empty() && !openFile_; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    struct OpenFile {
        std::unique_ptr<std::FILE, FileCloser> handle;
        std::size_t chunkSize;
        std::string path;
    };
    std::deque<ChunkType> chunks_;
    std::optional<OpenFile> openFile_;
};

} // namespace SonavelConnect
