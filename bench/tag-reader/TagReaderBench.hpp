#pragma once
// What the tag reader's benchmarks share: a corpus made by a script of this folder in a temporary
// folder, its files by format, readMetadata over a format's files, the CPU time of a whole
// process over files, and the lines that say how many files our own reading answers.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "TagReader/TagReader.hpp"
#include "TestSupport/Process.hpp"

namespace TagReaderBench {

// The files of a corpus by their extension without its dot ("mp3", "flac", ...), each list in
// the order of the names.
using PathsByFormat = std::map<std::string, std::vector<std::string>>;

// Makes a corpus in a new temporary folder (/tmp/PREFIX-XXXXXX) with `script`, a Python script
// of `benchDir` called with the folder and `count`: the folder, or an empty path (the folder
// removed, and `program` says so) where it could not be made.
inline std::filesystem::path makeCorpus(const char* program, const std::string& prefix, const std::string& benchDir,
                                        const std::string& script, const std::string& count) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    const std::filesystem::path folder = pattern;
    const std::string make = "/usr/bin/python3 " + TestSupport::quoted(benchDir + "/" + script) + " " +
                             TestSupport::quoted(folder.string()) + " " + TestSupport::quoted(count);
    if (std::system(make.c_str()) != 0) {
        std::cerr << program << ": could not make the corpus\n";
        std::filesystem::remove_all(folder);
        return {};
    }
    return folder;
}

// The regular files right inside `folder`, in the order of their names.
inline std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// `paths` (in the order of their names) by format; a file without an extension has none.
inline PathsByFormat byFormat(const std::vector<std::string>& paths) {
    PathsByFormat grouped;
    for (const auto& p : paths) {
        const auto extension = std::filesystem::path(p).extension().string();
        if (extension.size() > 1) grouped[extension.substr(1)].push_back(p);
    }
    return grouped;
}

// TagReader::readMetadata over `paths`, as the application reads a file: title and duration.
inline void readMetadataOf(benchmark::State& state, const std::vector<std::string>& paths) {
    std::vector<Foundation::URL> urls;
    for (const auto& p : paths) urls.push_back(Foundation::URL::fileURL(p));
    for (auto _ : state) {
        for (const auto& url : urls) {
            auto result = TagReader::TagReader::readMetadata(url);
            benchmark::DoNotOptimize(result.tags.title());
            benchmark::DoNotOptimize(result.tags.duration());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}

// CPU seconds (user + system) of one process running `program` over `files`, its output dropped;
// negative where it could not run or failed.
inline double processCPUSeconds(const std::string& program, const std::vector<std::string>& files) {
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (const auto& f : files) args.push_back(const_cast<char*>(f.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout); // the child must not print this process's buffered lines again
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
        execv(program.c_str(), args.data());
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

// Per format, how many files our own reading answers without libavformat, and how many of those
// answers differ from libavformat's: the figures count on both.
inline void printOwnReadingAnswers(const PathsByFormat& pathsByFormat) {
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
}

} // namespace TagReaderBench
