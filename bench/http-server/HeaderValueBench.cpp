// Header-value and multipart header parsing, each next to a baseline measured in the same run:
//  - HTTPHeaderValue::parse of values from 1 KiB to 64 KiB (the parameter cap's worth of
//    parameters with long values, ASCII and non-ASCII keys), against one pass over the same
//    bytes that counts the separators. The reported complexity must be O(N): the time per byte
//    stays flat as the value grows (goal: within 20x of the baseline's time per byte);
//  - a 16 KiB line of flags, the worst shape for a parser that rescans per parameter, which is
//    refused at the cap (goal: no more than the 16 KiB parse above);
//  - a multipart body of 2,000 small parts decoded whole: parts per second, header-heavy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServer/MultipartDecoder.hpp"

using namespace HTTPServer;

namespace {

// A value with as many parameters as the cap allows, filling `bytes` with their values.
std::string longValue(std::size_t bytes, std::string_view keyPrefix) {
    const std::size_t count = HTTPHeaderValue::maxParameters - 1;
    const std::size_t each = bytes / count;
    std::string text = "form-data";
    for (std::size_t i = 0; i < count; ++i) {
        text += "; " + std::string(keyPrefix) + std::to_string(i) + "=\"" + std::string(each, 'v') + "\"";
    }
    return text;
}

void BM_Baseline_SeparatorScan(benchmark::State& state) {
    const auto text = longValue(static_cast<std::size_t>(state.range(0)), "key");
    for (auto _ : state) {
        std::size_t separators = 0;
        for (char c : text) separators += c == ';' || c == '=' || c == '"';
        benchmark::DoNotOptimize(separators);
    }
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_SeparatorScan)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void parseLongValue(benchmark::State& state, std::string_view keyPrefix) {
    const auto text = longValue(static_cast<std::size_t>(state.range(0)), keyPrefix);
    for (auto _ : state) {
        auto parsed = HTTPHeaderValue::parse(text);
        if (!parsed) state.SkipWithError("the value did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_HTTPHeaderValue_ParseASCIIKeys(benchmark::State& state) { parseLongValue(state, "key"); }
BENCHMARK(BM_HTTPHeaderValue_ParseASCIIKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_HTTPHeaderValue_ParseNonASCIIKeys(benchmark::State& state) { parseLongValue(state, "Cl\u00C9-e\u0301"); }
BENCHMARK(BM_HTTPHeaderValue_ParseNonASCIIKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_HTTPHeaderValue_RefusedFlagLine(benchmark::State& state) {
    std::string text = "a";
    while (text.size() < 16 * 1024) text += ";f";
    for (auto _ : state) {
        auto parsed = HTTPHeaderValue::parse(text);
        if (parsed) state.SkipWithError("a line over the cap parsed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HTTPHeaderValue_RefusedFlagLine);

void BM_MultipartDecoder_ManySmallParts(benchmark::State& state) {
    constexpr int partCount = 2000;
    std::string body;
    for (int i = 0; i < partCount; ++i) {
        body += "--bench\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) +
                "\"; Extra=\"x\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nvalue\r\n";
    }
    body += "--bench--\r\n";
    MultipartLimits limits;
    limits.maxParts = partCount;
    for (auto _ : state) {
        MultipartDecoder decoder("bench", limits);
        auto fed = decoder.decode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        auto result = decoder.finish();
        if (!fed || !result || result->parts.size() != partCount) state.SkipWithError("the body did not decode");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * partCount);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartDecoder_ManySmallParts)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
