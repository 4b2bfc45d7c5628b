// Decoding a "/v0/info" answer that carries 200,000 members nobody asked for, through the
// strict JSON layer into DeviceInfo, next to the JSON library's own parse of the same text into
// its map-based object type as the baseline. Both should grow linearly with the member count;
// the ratio of the two is the figure to watch.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "SonavelConnectModels/DeviceInfo.hpp"

namespace {

std::string infoWithExtraMembers(int extra) {
    std::string text = R"({"device_name":"Bench","app_name":"co.quillstream.sonavel","app_version":1,)"
                       R"("supported_mimetypes":["audio/mpeg"],"supported_extensions":["mp3"])";
    for (int i = 0; i < extra; ++i) text += ",\"extra_" + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"available_disk_space":1000000})";
    return text;
}

void BM_DecodeDeviceInfo(benchmark::State& state) {
    const auto text = infoWithExtraMembers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto info = Foundation::JSONDecoder{}.decode<SonavelConnectModels::DeviceInfo>(std::string_view(text));
        if (!info) state.SkipWithError(info.error().description().c_str());
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineLibraryParse(benchmark::State& state) {
    const auto text = infoWithExtraMembers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

} // namespace

BENCHMARK(BM_BaselineLibraryParse)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDeviceInfo)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
