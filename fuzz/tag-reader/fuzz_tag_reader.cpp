// Fuzzes the tag reader with arbitrary file contents: the format detection and every format
// reader over the bytes in memory, the lookups over whatever they found, and the whole entry
// (media framework included) over the same bytes as a file.
//
// TAG_READER_FUZZ_FILES=0 leaves out the file-based entry (faster, format readers only).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"

namespace {

void touchGetters(const TagReader::MetadataTags& tags) {
    (void)tags.grouping();
    (void)tags.title();
    (void)tags.album();
    (void)tags.artist();
    (void)tags.albumArtist();
    (void)tags.artwork();
    (void)tags.trackNumber();
    (void)tags.discNumber();
    (void)tags.date();
    (void)tags.compilation();
    (void)tags.genre();
    (void)tags.releaseLabel();
    (void)tags.isrc();
    const double d = tags.duration();
    if (!(d >= 0) || d != d) std::abort(); // a duration is always a finite number
    for (const auto& entry : tags.rawTags()) (void)entry.first.description();
}

bool filesEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("TAG_READER_FUZZ_FILES");
        return v == nullptr || std::string(v) != "0";
    }();
    return enabled;
}

} // namespace

// libavformat runs in this process, where the fuzzer sees its coverage and its faults.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TagReader::setMediaFrameworkInProcess(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    {
        auto reader = TagReader::FileReader::overMemory(bytes);
        auto result = TagReader::TagReader::readTags(*reader, {}, "bin");
        touchGetters(result.tags);
        if (result.error) (void)result.error->errorDescription();
    }
    // Each comment reader from the start of the bytes.
    {
        auto r1 = TagReader::FileReader::overMemory(bytes);
        (void)TagReader::ID3Reader::readComment(*r1);
        auto r2 = TagReader::FileReader::overMemory(bytes);
        (void)TagReader::FLACReader::readComment(*r2);
        auto r3 = TagReader::FileReader::overMemory(bytes);
        (void)TagReader::WAVReader::readComment(*r3);
    }
    if (filesEnabled()) {
        const int fd = memfd_create("fuzz-tag-reader", MFD_CLOEXEC);
        if (fd < 0) return 0;
        std::size_t done = 0;
        while (done < size) {
            const auto n = write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == size) {
            const auto url = Foundation::URL::fileURL("/proc/self/fd/" + std::to_string(fd));
            auto result = TagReader::TagReader::readMetadata(url);
            touchGetters(result.tags);
            auto comment = TagReader::TagReader::readComment(url);
            (void)comment;
        }
        close(fd);
    }
    return 0;
}
