// Files per second of TagReader::readMetadata over 200 mixed audio files, with and without the
// media framework, next to mutagen reading the same files in the same run.
//
// usage: bench-tag-reader [--corpus DIR] [benchmark options]
// Without --corpus, the corpus is made in a temporary folder by make_corpus.py.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TagReader/TagReader.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<Foundation::URL> corpus;
std::vector<std::string> corpusPaths;

void readAll(benchmark::State& state, bool mediaFramework) {
    std::size_t failures = 0;
    for (auto _ : state) {
        for (const auto& url : corpus) {
            auto result =
                mediaFramework ? TagReader::TagReader::readMetadata(url) : TagReader::TagReader::readTags(url, {});
            benchmark::DoNotOptimize(result.tags.title());
            if (result.error && result.error->kind() != TagReader::TagReaderError::Kind::unhandledFileType &&
                result.error->kind() != TagReader::TagReaderError::Kind::noTags)
                ++failures;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
    state.counters["failures"] = static_cast<double>(failures);
}

void BM_ReadMetadata(benchmark::State& state) { readAll(state, true); }
void BM_ReadTagsWithoutMediaFramework(benchmark::State& state) { readAll(state, false); }
BENCHMARK(BM_ReadMetadata)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadTagsWithoutMediaFramework)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the files-per-second figure of each run for the ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates.emplace_back(run.benchmark_name(), it->second.value);
        }
    }
    std::vector<std::pair<std::string, double>> rates;
};

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

double mutagenRate() {
    std::string command =
        "/usr/bin/python3 " + shellQuote(std::string(TAG_READER_BENCH_DIR) + "/mutagen_rate.py") + " 5";
    for (const auto& p : corpusPaths) command += " " + shellQuote(p);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return 0;
    char line[64] = {};
    if (!std::fgets(line, sizeof line, pipe.get())) return 0;
    return std::atof(line);
}

} // namespace

int main(int argc, char** argv) {
    std::string corpusDir;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--corpus" && i + 1 < argc)
            corpusDir = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    fs::path temporary;
    if (corpusDir.empty()) {
        char pattern[] = "/tmp/tag-reader-bench-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        temporary = pattern;
        corpusDir = temporary.string();
        const std::string make = "/usr/bin/python3 " +
                                 shellQuote(std::string(TAG_READER_BENCH_DIR) + "/make_corpus.py") + " " +
                                 shellQuote(corpusDir) + " 200";
        if (std::system(make.c_str()) != 0) {
            std::cerr << "bench-tag-reader: could not make the corpus\n";
            return 1;
        }
    }
    for (const auto& entry : fs::directory_iterator(corpusDir)) {
        if (entry.is_regular_file()) corpusPaths.push_back(entry.path().string());
    }
    std::sort(corpusPaths.begin(), corpusPaths.end());
    for (const auto& p : corpusPaths) corpus.push_back(Foundation::URL::fileURL(p));
    std::cout << "corpus: " << corpus.size() << " files in " << corpusDir << "\n";

    int restArgc = static_cast<int>(rest.size());
    benchmark::Initialize(&restArgc, rest.data());
    // mutagen runs before and after, and its better figure counts: the machine's load should
    // not flatter the ratio.
    const double mutagenBefore = mutagenRate();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double mutagen = std::max(mutagenBefore, mutagenRate());
    std::printf("mutagen (mutagen.File, tags and stream info): %.1f files/s\n", mutagen);
    for (const auto& [name, rate] : reporter.rates) {
        std::printf("%s: %.1f files/s, %.1fx mutagen\n", name.c_str(), rate, mutagen > 0 ? rate / mutagen : 0.0);
    }
    benchmark::Shutdown();
    if (!temporary.empty()) fs::remove_all(temporary);
    return 0;
}
