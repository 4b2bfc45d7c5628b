#pragma once
// Request body decoders: fed each chunk of a body in arrival order, then finished once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "HTTPServer/CaseInsensitiveString.hpp"
#include "HTTPServer/ServerError.hpp"

namespace HTTPServer {

class DecoderInput {
public:
    virtual ~DecoderInput() = default;
    virtual std::expected<void, Foundation::Error> decode(std::span<const std::uint8_t> chunk) = 0;
};

template <class O>
class RequestBodyDecoder : public DecoderInput {
public:
    using Output = O;
    // Called once, after the last chunk: gives the result, handing over what was collected.
    virtual std::expected<O, Foundation::Error> finish() = 0;
};

inline constexpr std::size_t unlimitedBodySize = std::numeric_limits<std::size_t>::max();

// Collects the raw bytes; refuses (HTTPError maxBodySize) a body longer than maxSize.
class DataBodyDecoder : public RequestBodyDecoder<Foundation::Data> {
public:
    explicit DataBodyDecoder(std::size_t maxSize = unlimitedBodySize) : maxSize_(maxSize) {}
    std::expected<void, Foundation::Error> decode(std::span<const std::uint8_t> chunk) override {
        if (chunk.size() > maxSize_ - data_.size())
            return std::unexpected(Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize}));
        data_.append(chunk);
        return {};
    }
    // Hands the bytes over (finish is called once), so that the body is not held twice.
    std::expected<Foundation::Data, Foundation::Error> finish() override { return std::move(data_); }
    const Foundation::Data& data() const { return data_; }

private:
    std::size_t maxSize_;
    Foundation::Data data_;
};

// Collects the bytes and decodes them as JSON into T when finished; a decoding failure is
// ServerError::badRequest carrying the decoder's error.
template <class T>
class JSONDataDecoder : public RequestBodyDecoder<T> {
public:
    explicit JSONDataDecoder(std::size_t maxSize = unlimitedBodySize) : bytes_(maxSize) {}
    std::expected<void, Foundation::Error> decode(std::span<const std::uint8_t> chunk) override {
        return bytes_.decode(chunk);
    }
    std::expected<T, Foundation::Error> finish() override {
        auto value = decoder_.template decode<T>(bytes_.data());
        if (!value)
            return std::unexpected(Foundation::Error(ServerError::badRequest(Foundation::Error(value.error()))));
        return std::move(*value);
    }
    const Foundation::Data& data() const { return bytes_.data(); }

private:
    Foundation::JSONDecoder decoder_;
    DataBodyDecoder bytes_;
};

} // namespace HTTPServer
