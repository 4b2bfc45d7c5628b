#pragma once
// One prepared upload: the "/v0/transfer" request, its body stream, payload sizes and the
// song's description for the existence check. Copies share the stream.

#include <cstdint>
#include <memory>
#include <optional>

#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/URLRequest.hpp"
#include "SonavelConnectModels/SongContent.hpp"

namespace SonavelConnect {

struct PayloadSize {
    std::int64_t container = 0; // bytes of the record's JSON
    std::int64_t data = 0;      // bytes of the file; -1 when unknown, 0 without a file
};

struct TaskRequest {
    URLRequest urlRequest;
    std::shared_ptr<BoundStream> stream;
    PayloadSize payloadSize;
    std::optional<SonavelConnectModels::SongContent> content;
};

} // namespace SonavelConnect
