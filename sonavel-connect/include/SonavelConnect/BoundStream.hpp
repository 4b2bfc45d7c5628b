#pragma once
// A streamed request body: an open/closed flag around a ChunkWriter, and the recipe that
// rebuilds the writer for another sending.

#include <expected>
#include <functional>
#include <optional>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/UUID.hpp"
#include "SonavelConnect/ChunkWriter.hpp"

namespace SonavelConnect {

class BoundStream {
public:
    using WriteHandler = std::function<void(ChunkWriter&)>;

    // Runs the recipe once on a new writer; the stream starts closed.
    explicit BoundStream(WriteHandler writeHandler);
    virtual ~BoundStream() = default;
    BoundStream(const BoundStream&) = delete;
    BoundStream& operator=(const BoundStream&) = delete;

    const Foundation::UUID& id() const { return id_; }

    WriteHandler writeHandler;
    ChunkWriter writer;
    bool didError = false;
    bool isOpen = false;
    std::optional<std::function<void()>> didWrite;

    virtual void open() { isOpen = true; }
    virtual void close() { isOpen = false; }
    // The next chunk; an empty result means the body is complete and the stream closed. A
    // writer failure closes the stream and fails with FileReadError.fileUnavailable. Calls
    // didWrite last in every outcome.
    virtual std::expected<Foundation::Data, Foundation::Error> readChunk();
    virtual std::expected<Foundation::Data, Foundation::Error> read() { return readChunk(); }
    // Closes the stream and rebuilds the writer from the recipe.
    virtual void reset();

private:
    Foundation::UUID id_;
};

} // namespace SonavelConnect
