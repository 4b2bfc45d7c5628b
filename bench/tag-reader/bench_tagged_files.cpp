// Files as taggers write them, each with a cover of 100-300 KB (make_tagged_corpus.py): Opus and
// Ogg Vorbis with the cover in a picture comment, FLAC with a picture block, MP3 and M4A. Per
// format, the time a file of:
//   BM_TaggedReadMetadata_<format>  TagReader::readMetadata, as the application reads a file;
//   BM_TaggedOwnReading_<format>    our own reading alone (the entries libavformat would give);
//   BM_TaggedDumpTags_<format>      a whole dump-tags process over the format's files, CPU time
//                                   (user + system) a file, start-up and the cover's SHA-256
//                                   included.
// Before the figures it says, per format, how many files our own reading answers and whether each
// answer is libavformat's.
//
// usage: bench-tagged-files [--corpus DIR] [--files N] [--dump-tags PATH] [benchmark options]
// Without --corpus, N files of each format (12 unless given) are made in a temporary folder.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "TagReader/TagReader.hpp"
#include "TagReaderBench.hpp"

namespace {

namespace fs = std::filesystem;

TagReaderBench::PathsByFormat pathsByFormat;
std::string dumpTags = DUMP_TAGS_BINARY;

void BM_TaggedReadMetadata(benchmark::State& state, const std::string& format) {
    TagReaderBench::readMetadataOf(state, pathsByFormat[format]);
}

void BM_TaggedOwnReading(benchmark::State& state, const std::string& format) {
    std::size_t unanswered = 0;
    for (auto _ : state) {
        for (const auto& p : pathsByFormat[format]) {
            auto file = TagReader::OpenedFile::open(p);
            const auto tags = file ? TagReader::mediaFrameworkTagsWithoutLibav(*file) : std::nullopt;
            if (!tags) ++unanswered;
            benchmark::DoNotOptimize(tags);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pathsByFormat[format].size()));
    state.counters["unanswered"] = static_cast<double>(unanswered);
}

void BM_TaggedDumpTags(benchmark::State& state, const std::string& format) {
    const auto& files = pathsByFormat[format];
    for (auto _ : state) {
        const double seconds = TagReaderBench::processCPUSeconds(dumpTags, files);
        if (seconds < 0) {
            state.SkipWithError("dump-tags did not run");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

} // namespace

int main(int argc, char** argv) {
    std::string corpusDir;
    std::string files = "12";
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--corpus" && i + 1 < argc) {
            corpusDir = argv[++i];
        } else if (arg == "--dump-tags" && i + 1 < argc) {
            dumpTags = argv[++i];
        } else if (arg == "--files" && i + 1 < argc) {
            files = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: bench-tagged-files [--corpus DIR] [--files N] [--dump-tags PATH] [benchmark options]\n"
                         "Times TagReader::readMetadata, our own reading alone and whole dump-tags processes over\n"
                         "files as taggers write them, with covers of 100-300 KB, per format. Without --corpus,\n"
                         "N files of each format (12 unless given) are made by make_tagged_corpus.py in a\n"
                         "temporary folder. --dump-tags times another build's dump-tags (this build's unless given).\n";
            benchmark::PrintDefaultHelp();
            return 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    fs::path temporary;
    if (corpusDir.empty()) {
        temporary = TagReaderBench::makeCorpus("bench-tagged-files", "tagged-files-bench", TAG_READER_BENCH_DIR,
                                               "make_tagged_corpus.py", files);
        if (temporary.empty()) return 1;
        corpusDir = temporary.string();
    }
    pathsByFormat = TagReaderBench::byFormat(TagReaderBench::filesIn(corpusDir));

    TagReaderBench::printOwnReadingAnswers(pathsByFormat);

    for (const auto& [format, paths] : pathsByFormat) {
        benchmark::RegisterBenchmark(("BM_TaggedReadMetadata_" + format).c_str(), BM_TaggedReadMetadata, format)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("BM_TaggedOwnReading_" + format).c_str(), BM_TaggedOwnReading, format)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("BM_TaggedDumpTags_" + format).c_str(), BM_TaggedDumpTags, format)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(10);
    }
    int restArgc = static_cast<int>(rest.size());
    benchmark::Initialize(&restArgc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!temporary.empty()) fs::remove_all(temporary);
    return 0;
}
