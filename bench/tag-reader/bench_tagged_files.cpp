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

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "TagReader/TagReader.hpp"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::vector<std::string>> pathsByFormat;
std::string dumpTags = DUMP_TAGS_BINARY;

void BM_TaggedReadMetadata(benchmark::State& state, const std::string& format) {
    std::vector<Foundation::URL> urls;
    for (const auto& p : pathsByFormat[format]) urls.push_back(Foundation::URL::fileURL(p));
    for (auto _ : state) {
        for (const auto& url : urls) {
            auto result = TagReader::TagReader::readMetadata(url);
            benchmark::DoNotOptimize(result.tags.title());
            benchmark::DoNotOptimize(result.tags.duration());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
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

// CPU seconds (user + system) of one dump-tags process over `files`, its output dropped; negative
// where it could not run or failed.
double dumpTagsCPUSeconds(const std::vector<std::string>& files) {
    std::vector<char*> args{dumpTags.data()};
    for (const auto& f : files) args.push_back(const_cast<char*>(f.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout); // the child must not print this process's buffered lines again
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
        execv(dumpTags.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_TaggedDumpTags(benchmark::State& state, const std::string& format) {
    const auto& files = pathsByFormat[format];
    for (auto _ : state) {
        const double seconds = dumpTagsCPUSeconds(files);
        if (seconds < 0) {
            state.SkipWithError("dump-tags did not run");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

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
        char pattern[] = "/tmp/tagged-files-bench-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        temporary = pattern;
        corpusDir = temporary.string();
        const std::string make = "/usr/bin/python3 " +
                                 shellQuote(std::string(TAG_READER_BENCH_DIR) + "/make_tagged_corpus.py") + " " +
                                 shellQuote(corpusDir) + " " + shellQuote(files);
        if (std::system(make.c_str()) != 0) {
            std::cerr << "bench-tagged-files: could not make the files\n";
            fs::remove_all(temporary);
            return 1;
        }
    }
    for (const auto& entry : fs::directory_iterator(corpusDir)) {
        const auto extension = entry.path().extension().string();
        if (entry.is_regular_file() && extension.size() > 1)
            pathsByFormat[extension.substr(1)].push_back(entry.path().string());
    }
    for (auto& [format, paths] : pathsByFormat) std::sort(paths.begin(), paths.end());

    std::printf("Answered without libavformat (each answer compared with libavformat's):\n");
    for (const auto& [format, paths] : pathsByFormat) {
        std::size_t own = 0, different = 0;
        for (const auto& p : paths) {
            auto file = TagReader::OpenedFile::open(p);
            if (!file) continue;
            if (const auto tags = TagReader::mediaFrameworkTagsWithoutLibav(*file)) {
                ++own;
                if (*tags != TagReader::mediaFrameworkTagsThroughLibav(*file, TagReader::defaultMediaFrameworkBudget))
                    ++different;
            }
        }
        std::printf("%-6s %zu of %zu files, %zu answers differ%s\n", format.c_str(), own, paths.size(), different,
                    different ? "  (goal: none)" : "");
    }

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
