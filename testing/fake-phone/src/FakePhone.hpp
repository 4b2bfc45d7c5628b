#pragma once
// The phone app's side of the device protocol, for tests: "/v0/info", "/v0/token", and the
// bearer-protected "/v0/exists", "/v0/resolve-albums" and "/v0/transfer", storing uploads under a
// folder. Faults can be scripted: 503 answers, delays, answers cut off in the middle.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

namespace FakePhone {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool plaintext = false;
    std::filesystem::path store; // empty: a new temporary folder
    std::optional<std::filesystem::path> keyFile;
    std::string deviceName = "Fake Phone";
    int failTransfers = 0;              // the next N transfers answer 503
    int cutTransfers = 0;               // the next N transfers answer half and close
    std::chrono::milliseconds delay{0}; // before every answer
    std::chrono::seconds idleTimeout{60};
};

// The static key from a file of 64 hex digits (the secret key), made 0600 when absent.
std::expected<Noise::KeyPair, std::string> loadOrCreateKey(const std::filesystem::path& file);

class Phone {
public:
    static std::expected<std::unique_ptr<Phone>, std::string> start(Options options);
    ~Phone();

    HTTPServer::Endpoint endpoint() const;
    const Noise::KeyPair& keyPair() const { return key_; }
    const std::filesystem::path& store() const { return options_.store; }

    // The folder of a stored song (whether or not it exists): "audio.EXT" (the file part's bytes),
    // "song.json" (the record as sent) and "upload.json" (the title and subtitle parts, and the
    // file part's "filename" as the phone read it, escapes undone).
    std::filesystem::path songFolder(const std::string& identifier) const;

private:
    explicit Phone(Options options) : options_(std::move(options)) {}
    void registerRoutes();
    bool isStored(const std::string& identifier) const;
    // Every stored song record by its folder (call with the store locked): read from the store
    // once, then kept as songs are stored, so that a check reads no file however full it is.
    const std::map<std::string, SonavelConnectModels::Song_V0>& storedSongs() const;
    std::expected<HTTPServer::HTTPServerResponse, Foundation::Error>
    transfer(const std::shared_ptr<HTTPServer::Request>& request);
    std::optional<HTTPServer::HTTPServerResponse> scriptedFault();

    Options options_;
    Noise::KeyPair key_;
    Foundation::Data signingKey_;
    std::unique_ptr<HTTPServer::HTTPServer> server_;
    std::mutex storeMutex_;
    mutable std::optional<std::map<std::string, SonavelConnectModels::Song_V0>> storedSongs_;
    std::atomic<int> failTransfers_{0}, cutTransfers_{0};
};

} // namespace FakePhone
