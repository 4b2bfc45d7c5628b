#pragma once
// Shared pieces of the item tests: audio fixtures made by ffmpeg at test time, and a phone
// device whose reported info can be set.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/URL.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/Wait.hpp"

namespace Sonavel_Transfer::CoreFixtures {

using TestSupport::quoted;

inline bool haveFFmpeg() { return std::filesystem::exists("/usr/bin/ffmpeg"); }

// One second of a tone in the format the extension names, with the given metadata (ffmpeg's
// keys: title, artist, album, album_artist, track, disc, date, compilation). Empty on failure.
inline std::filesystem::path makeAudio(const std::filesystem::path& file,
                                       const std::vector<std::pair<std::string, std::string>>& metadata,
                                       const std::string& extra = {}) {
    std::string command = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=330:duration=1 "
                          "-map_metadata -1 -fflags +bitexact";
    for (const auto& [key, value] : metadata) command += " -metadata " + quoted(key + "=" + value);
    command += " " + extra + " " + quoted(file.string()) + " 2>&1";
    int status = 0;
    const auto output = TestSupport::runCommand(command, &status);
    if (status != 0 || !std::filesystem::exists(file)) {
        ADD_FAILURE() << "ffmpeg failed for " << file << ": " << output;
        return {};
    }
    return file;
}

// Runs a song provider to its answer.
inline std::optional<Sonavel_Transfer::SongProviderResult> runProvider(const Sonavel_Transfer::SongDataProvider& p) {
    TestSupport::Waiter<Sonavel_Transfer::SongProviderResult> w;
    p(w.callback());
    return w.wait();
}

// A phone whose last reported info the test chooses.
class ReportingDevice : public SonavelConnect::TransferDevice {
public:
    explicit ReportingDevice(std::shared_ptr<SonavelConnect::ConnectClient> client)
        : TransferDevice(std::move(client), "Kitchen", "TestDevice_1") {}
    void report(const SonavelConnectModels::DeviceInfo& info) { applyInfo(info); }
};

} // namespace Sonavel_Transfer::CoreFixtures
