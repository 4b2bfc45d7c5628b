// Files per second of TagReader::readMetadata over 200 mixed audio files, with and without the
// media framework, next to mutagen reading the same files in the same run. Two more figures
// show where the media framework's time goes: the framework alone (open the file, libavformat
// reads it), and the least that libavformat itself takes: each file opened with its demuxer
// named, from bytes already in memory, without any system call.
//
// The reference is TagLib (what a C++ program would use for the job): per format, the time a
// file of readMetadata next to TagLib reading the same text fields and the duration, once in
// this process and once as whole processes (dump-tags against taglib-read, start-up included,
// each over 1,200 files of the format), with the ratio next to its goal.
//
// For files only libavformat reads, the media helper's cost: such files read through a helper
// against libavformat in this process.
//
// Before the figures it says, per format, how many files are answered without libavformat and
// whether each of those answers equals libavformat's.
//
// usage: bench-tag-reader [--corpus DIR] [--process-files N] [benchmark options]
// Without --corpus, the corpus is made in a temporary folder by make_corpus.py.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <map>

#include "TagLibReference.hpp"
#include "TagReader/TagReader.hpp"
#include "TagReaderBench.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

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

void BM_MediaFrameworkAlone(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& path : corpusPaths) benchmark::DoNotOptimize(TagReader::mediaFrameworkTags(path).size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_MediaFrameworkAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- libavformat alone: the files' bytes in memory, each opened with its demuxer named ----

struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    const AVInputFormat* demuxer = nullptr;
};
std::vector<MemoryFile> memoryCorpus;

struct MemoryPosition {
    const std::vector<std::uint8_t>* bytes;
    std::int64_t at = 0;
};

int readMemory(void* opaque, std::uint8_t* buffer, int size) {
    auto* m = static_cast<MemoryPosition*>(opaque);
    const auto left = static_cast<std::int64_t>(m->bytes->size()) - m->at;
    if (left <= 0) return AVERROR_EOF;
    const auto n = std::min<std::int64_t>(size, left);
    std::memcpy(buffer, m->bytes->data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return static_cast<int>(n);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto* m = static_cast<MemoryPosition*>(opaque);
    const auto size = static_cast<std::int64_t>(m->bytes->size());
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += m->at; break;
    case SEEK_END: offset += size; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    m->at = offset;
    return offset;
}

// The corpus's files are named by their container.
const AVInputFormat* demuxerForName(const std::string& path) {
    const auto extension = fs::path(path).extension().string();
    for (const auto& [ext, name] :
         {std::pair{".mp3", "mp3"}, {".flac", "flac"}, {".wav", "wav"}, {".m4a", "mov"}, {".ogg", "ogg"}}) {
        if (extension == ext) return av_find_input_format(name);
    }
    return nullptr;
}

void BM_LibavformatOpenFromMemory(benchmark::State& state) {
    if (memoryCorpus.empty()) {
        av_log_set_level(AV_LOG_QUIET);
        for (const auto& path : corpusPaths) {
            MemoryFile file;
            std::ifstream in(path, std::ios::binary);
            file.bytes.assign(std::istreambuf_iterator<char>(in), {});
            file.demuxer = demuxerForName(path);
            memoryCorpus.push_back(std::move(file));
        }
    }
    std::size_t failures = 0;
    for (auto _ : state) {
        for (const auto& file : memoryCorpus) {
            MemoryPosition position{&file.bytes};
            constexpr int bufferSize = 8192;
            auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
            AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &position, readMemory, nullptr, seekMemory);
            AVFormatContext* ctx = avformat_alloc_context();
            ctx->pb = io;
            ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
            if (avformat_open_input(&ctx, "", file.demuxer, nullptr) >= 0) {
                benchmark::DoNotOptimize(ctx->duration);
                avformat_close_input(&ctx);
            } else {
                ++failures;
            }
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * memoryCorpus.size()));
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_LibavformatOpenFromMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the media helper's cost: files only libavformat reads, through a helper and in process ----

// Files of containers our own reading leaves to libavformat, made by ffmpeg.
std::vector<std::string> libavOnlyPaths;

void BM_LibavOnlyFiles(benchmark::State& state, bool inProcess) {
    TagReader::setMediaFrameworkInProcess(inProcess);
    std::size_t failures = 0;
    auto readAllOnce = [&] {
        for (const auto& p : libavOnlyPaths) {
            // Opened per read, as the application's reads do.
            auto file = TagReader::OpenedFile::open(p);
            if (!file) {
                ++failures;
                continue;
            }
            const auto tags = TagReader::mediaFrameworkTags(*file, TagReader::defaultMediaFrameworkBudget);
            if (tags == TagReader::mediaFrameworkTagsOfNoFile()) ++failures;
            benchmark::DoNotOptimize(tags.size());
        }
    };
    readAllOnce(); // the helper started and libavformat loaded before the clock runs
    failures = 0;
    for (auto _ : state) readAllOnce();
    TagReader::setMediaFrameworkInProcess(false);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * libavOnlyPaths.size()));
    state.counters["failures"] = static_cast<double>(failures);
}

// ---- per format, against TagLib ----

TagReaderBench::PathsByFormat pathsByFormat;

void BM_FormatReadMetadata(benchmark::State& state, const std::string& format) {
    TagReaderBench::readMetadataOf(state, pathsByFormat[format]);
}

void BM_FormatTagLib(benchmark::State& state, const std::string& format) {
    for (auto _ : state) {
        for (const auto& p : pathsByFormat[format]) benchmark::DoNotOptimize(TagLibReference::readFile(p.c_str()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pathsByFormat[format].size()));
}

// The least CPU time of a few runs: the machine's load should not flatter either side.
double leastProcessCPUSeconds(const std::string& program, const std::vector<std::string>& files) {
    double least = -1;
    for (int run = 0; run < 5; ++run) {
        const double t = TagReaderBench::processCPUSeconds(program, files);
        if (t >= 0 && (least < 0 || t < least)) least = t;
    }
    return least;
}

// Keeps the files-per-second figure of each run for the ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            // Without the "/min_time:..." suffix.
            if (it != run.counters.end())
                rates.emplace_back(run.benchmark_name().substr(0, run.benchmark_name().find('/')), it->second.value);
        }
    }
    std::vector<std::pair<std::string, double>> rates;
};

double mutagenRate() {
    std::string command =
        "/usr/bin/python3 " + TestSupport::quoted(std::string(TAG_READER_BENCH_DIR) + "/mutagen_rate.py") + " 5";
    for (const auto& p : corpusPaths) command += " " + TestSupport::quoted(p);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return 0;
    char line[64] = {};
    if (!std::fgets(line, sizeof line, pipe.get())) return 0;
    return std::atof(line);
}

} // namespace

int main(int argc, char** argv) {
    std::string corpusDir;
    std::size_t processFiles = 1200;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--corpus" && i + 1 < argc)
            corpusDir = argv[++i];
        else if (std::string(argv[i]) == "--process-files" && i + 1 < argc)
            processFiles = static_cast<std::size_t>(std::atol(argv[++i]));
        else
            rest.push_back(argv[i]);
    }
    fs::path temporary;
    if (corpusDir.empty()) {
        temporary = TagReaderBench::makeCorpus("bench-tag-reader", "tag-reader-bench", TAG_READER_BENCH_DIR,
                                               "make_corpus.py", "200");
        if (temporary.empty()) return 1;
        corpusDir = temporary.string();
    }
    corpusPaths = TagReaderBench::filesIn(corpusDir);
    for (const auto& p : corpusPaths) corpus.push_back(Foundation::URL::fileURL(p));
    std::cout << "corpus: " << corpus.size() << " files in " << corpusDir << "\n";
    pathsByFormat = TagReaderBench::byFormat(corpusPaths);
    for (const auto& [format, paths] : pathsByFormat) {
        benchmark::RegisterBenchmark(("BM_ReadMetadata_" + format).c_str(), BM_FormatReadMetadata, format)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("BM_TagLib_" + format).c_str(), BM_FormatTagLib, format)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
    }

    TagReaderBench::printOwnReadingAnswers(pathsByFormat);

    // Files libavformat must read, for the helper's cost: made here, each checked to be one our
    // own reading leaves to it.
    const fs::path libavOnlyDir = fs::path(corpusDir) / ".libav-only";
    fs::create_directories(libavOnlyDir);
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{{"a.opus", "-c:a libopus"},
                                                                                        {"a.aiff", "-c:a pcm_s16be"},
                                                                                        {"a.caf", "-c:a pcm_s16le"},
                                                                                        {"a.wv", "-c:a wavpack"},
                                                                                        {"a.mka", "-c:a flac"},
                                                                                        {"a.ac3", "-c:a ac3"}}) {
        const auto path = (libavOnlyDir / name).string();
        const std::string make = "ffmpeg -v error -y -f lavfi -i sine=duration=3 " + options +
                                 " -metadata title=Title -metadata artist=Artist " + TestSupport::quoted(path);
        if (std::system(make.c_str()) != 0) continue;
        auto file = TagReader::OpenedFile::open(path);
        if (file && !TagReader::mediaFrameworkTagsWithoutLibav(*file)) libavOnlyPaths.push_back(path);
    }
    std::printf("Files only libavformat reads (for the helper's cost): %zu\n", libavOnlyPaths.size());
    if (!libavOnlyPaths.empty()) {
        // By the clock on the wall: the reading thread waits while the helper works, in a process
        // whose CPU time this one's does not include.
        benchmark::RegisterBenchmark("BM_LibavOnlyFiles_InProcess", BM_LibavOnlyFiles, true)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(2.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_LibavOnlyFiles_Helper", BM_LibavOnlyFiles, false)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }

    int restArgc = static_cast<int>(rest.size());
    benchmark::Initialize(&restArgc, rest.data());
    // mutagen runs before and after, and its better figure counts: the machine's load should
    // not flatter the ratio.
    const double mutagenBefore = mutagenRate();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double mutagen = std::max(mutagenBefore, mutagenRate());
    std::printf("mutagen (mutagen.File, tags and stream info): %.1f files/s (%.1f us a file)\n", mutagen,
                mutagen > 0 ? 1e6 / mutagen : 0.0);
    for (const auto& [name, rate] : reporter.rates) {
        const double ratio = mutagen > 0 ? rate / mutagen : 0.0;
        // The goal is for what the application calls: the tags with the media framework.
        if (name == "BM_ReadMetadata")
            std::printf("%s: %.1f files/s (%.1f us a file), ratio %.1fx mutagen (goal >= 8x)\n", name.c_str(), rate,
                        1e6 / rate, ratio);
        else
            std::printf("%s: %.1f files/s (%.1f us a file), %.1fx mutagen\n", name.c_str(), rate, 1e6 / rate, ratio);
    }

    std::map<std::string, double> rateOf(reporter.rates.begin(), reporter.rates.end());
    if (const double helped = rateOf["BM_LibavOnlyFiles_Helper"], inProcess = rateOf["BM_LibavOnlyFiles_InProcess"];
        helped > 0 && inProcess > 0) {
        std::printf("\nFiles only libavformat reads: %.1f us a file through a helper, %.1f us in process: the helper "
                    "costs %.1f us a file (goal <= 200)\n",
                    1e6 / helped, 1e6 / inProcess, 1e6 / helped - 1e6 / inProcess);
    }
    std::printf("\nIn this process, microseconds a file (goal: ratio <= 1.0):\n");
    std::printf("%-6s %10s %10s %7s\n", "format", "ours", "TagLib", "ratio");
    for (const auto& [format, paths] : pathsByFormat) {
        const double ours = rateOf["BM_ReadMetadata_" + format], taglib = rateOf["BM_TagLib_" + format];
        if (ours <= 0 || taglib <= 0) continue;
        std::printf("%-6s %10.1f %10.1f %7.2f  (goal <= 1.0)\n", format.c_str(), 1e6 / ours, 1e6 / taglib,
                    taglib / ours);
    }
    // Whole processes, as a user's tool would run: dump-tags against taglib-read, each over the
    // format's files repeated to processFiles names, start-up included.
    std::printf("\nWhole processes over %zu files of a format, CPU microseconds a file, start-up included (goal: "
                "ratio <= 1.0):\n",
                processFiles);
    std::printf("%-6s %10s %10s %7s\n", "format", "dump-tags", "taglib", "ratio");
    std::vector<std::string> everything;
    for (const auto& [format, paths] : processFiles > 0 ? pathsByFormat : decltype(pathsByFormat){}) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < processFiles && !paths.empty(); ++i) files.push_back(paths[i % paths.size()]);
        everything.insert(everything.end(), files.begin(), files.end());
        const double ours = leastProcessCPUSeconds(DUMP_TAGS_BINARY, files);
        const double taglib = leastProcessCPUSeconds(TAGLIB_READ_BINARY, files);
        if (ours <= 0 || taglib <= 0) {
            std::printf("%-6s could not run the programs\n", format.c_str());
            continue;
        }
        const double n = static_cast<double>(files.size());
        std::printf("%-6s %10.1f %10.1f %7.2f  (goal <= 1.0)\n", format.c_str(), 1e6 * ours / n, 1e6 * taglib / n,
                    ours / taglib);
    }
    const double ours = everything.empty() ? 0 : leastProcessCPUSeconds(DUMP_TAGS_BINARY, everything);
    const double taglib = everything.empty() ? 0 : leastProcessCPUSeconds(TAGLIB_READ_BINARY, everything);
    if (!everything.empty() && ours > 0 && taglib > 0) {
        const double n = static_cast<double>(everything.size());
        std::printf("%-6s %10.1f %10.1f %7.2f  (goal <= 1.0; %zu files: %.3f s against %.3f s)\n", "all",
                    1e6 * ours / n, 1e6 * taglib / n, ours / taglib, everything.size(), ours, taglib);
    }
    benchmark::Shutdown();
    if (!temporary.empty()) fs::remove_all(temporary);
    return 0;
}
