// The media framework's view of a file, on libavformat: opened through the "file" protocol only,
// with audio demuxers only, and without any log output. The libraries are loaded at the first file
// that needs them: loading them and the hundred libraries they pull in costs a tenth of a second,
// which a run whose files our own readers answer never pays.

#include <dlfcn.h>

#include <cctype>
#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"
#include "ID3v2Frames.hpp"
#include "LibavMetadataLimit.hpp"
#include "MediaFrameworkEntries.hpp"
#include "MediaFrameworkHelper.hpp"
#include "OwnReading.hpp"
#include "TagReaderLog.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace TagReader {

namespace {

using namespace MediaFrameworkEntries;

// The functions of libavformat, libavcodec and libavutil used here, from the versions whose
// headers this is built with.
struct Libav {
#define SONAVEL_LIBAV_FUNCTIONS(X)                                                                                     \
    X(av_codec_is_decoder)                                                                                             \
    X(av_codec_iterate)                                                                                                \
    X(av_dict_get)                                                                                                     \
    X(av_find_input_format)                                                                                            \
    X(av_free)                                                                                                         \
    X(av_freep)                                                                                                        \
    X(av_log_set_level)                                                                                                \
    X(av_malloc)                                                                                                       \
    X(av_max_alloc)                                                                                                    \
    X(av_strdup)                                                                                                       \
    X(avformat_alloc_context)                                                                                          \
    X(avformat_close_input)                                                                                            \
    X(avformat_find_stream_info)                                                                                       \
    X(avformat_open_input)                                                                                             \
    X(avio_alloc_context)                                                                                              \
    X(avio_context_free)
#define SONAVEL_LIBAV_MEMBER(name) decltype(&::name) name = nullptr;
    SONAVEL_LIBAV_FUNCTIONS(SONAVEL_LIBAV_MEMBER)
#undef SONAVEL_LIBAV_MEMBER
    bool loaded = false;
};

#define SONAVEL_STRINGIFY2(x) #x
#define SONAVEL_STRINGIFY(x) SONAVEL_STRINGIFY2(x)

Libav loadLibav() {
    Libav lib;
    // By the major versions of the headers: the ABI this file was compiled against. The handles
    // stay open for the life of the process.
    void* handles[] = {
        dlopen("libavutil.so." SONAVEL_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL),
        dlopen("libavcodec.so." SONAVEL_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL),
        dlopen("libavformat.so." SONAVEL_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL),
    };
    std::string loadError;
    for (void* handle : handles) {
        if (handle) continue;
        if (const char* error = dlerror()) loadError = error;
        break;
    }
    auto find = [&](const char* name) -> void* {
        for (void* handle : handles) {
            if (!handle) continue;
            if (void* symbol = dlsym(handle, name)) return symbol;
        }
        return nullptr;
    };
    bool all = true;
#define SONAVEL_LIBAV_LOAD(name)                                                                                       \
    lib.name = reinterpret_cast<decltype(&::name)>(find(#name));                                                       \
    all = all && lib.name != nullptr;
    SONAVEL_LIBAV_FUNCTIONS(SONAVEL_LIBAV_LOAD)
#undef SONAVEL_LIBAV_LOAD
    lib.loaded = all;
    // Without the media framework no file it would read can be read: said once, with the reason,
    // rather than only as files that seem unreadable.
    if (!all) {
        Log::mediaFramework.error("the media framework cannot be loaded, files it reads are reported unreadable: " +
                                  (loadError.empty() ? std::string("a function is missing") : loadError));
    }
    return lib;
}

// Loaded once, at the first call; when the libraries cannot be loaded the framework opens no file
// (every file is reported as one it cannot read).
const Libav& libav() {
    static const Libav lib = loadLibav();
    return lib;
}

// Demuxers of audio containers. Matching is by demuxer name, so "mov" covers the MPEG-4 audio
// family and "matroska" the Matroska audio files.
constexpr const char* audioFormats =
    "mp3,flac,wav,w64,aiff,mov,ogg,caf,asf,wv,ape,tta,dsf,aac,ac3,eac3,matroska,amr,au,mpc,mpc8,tak,dts,truehd";

// One open file read by libavformat through our own small I/O context: no protocol is involved,
// so nothing in the file can make the demuxer open another resource, and the demuxer reads in
// small blocks (most of what it needs lies in the first few kilobytes).
struct FormatContext {
    // Opening and probing stop once this has passed: a file crafted to keep a demuxer busy
    // costs at most the budget.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const OpenedFile* file = nullptr;
    std::int64_t position = 0;
    std::int64_t size = 0;
    AVIOContext* io = nullptr;
    AVFormatContext* ctx = nullptr;

    ~FormatContext() { reset(); }
    void reset() {
        if (ctx) libav().avformat_close_input(&ctx);
        if (io) {
            libav().av_freep(&io->buffer);
            libav().avio_context_free(&io);
        }
        position = 0;
    }
};

bool budgetSpent(const FormatContext& fc) { return std::chrono::steady_clock::now() >= fc.deadline; }

// libavformat's interrupt callback: it asks between packets while probing.
int interrupted(void* opaque) { return budgetSpent(*static_cast<const FormatContext*>(opaque)) ? 1 : 0; }

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* fc = static_cast<FormatContext*>(opaque);
    // Our own I/O context is not covered by the interrupt callback, so every read asks too.
    if (budgetSpent(*fc)) return AVERROR_EXIT;
    // Through the file's block cache, which the tag readers read from afterwards.
    const auto n = fc->file->read(fc->position, {buffer, static_cast<std::size_t>(std::max(size, 0))});
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    fc->position += n;
    return static_cast<int>(n);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
    auto* fc = static_cast<FormatContext*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return fc->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += fc->position; break;
    case SEEK_END: offset += fc->size; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    fc->position = offset;
    return offset;
}

// Files come from strangers: libavformat sizes some buffers from lengths in the file (a RIFF
// INFO sub-chunk, an ID3 frame) before it knows that the bytes exist. No metadata item we read is
// anywhere near this cap, so a larger request is refused instead of reserving (and zeroing)
// gigabytes.
constexpr std::size_t largestAllocation = 64 * 1024 * 1024;

bool configureLibav() {
    if (!libav().loaded) return false;
    static std::once_flag once;
    std::call_once(once, [] {
        libav().av_log_set_level(AV_LOG_QUIET);
        libav().av_max_alloc(largestAllocation);
    });
    return true;
}

// The demuxer for the container that the first bytes name (after a leading ID3v2 tag), or
// none when they name no audio container we know: probing every demuxer costs far more than
// reading the tags, so it is kept for files whose magic says nothing.
const char* sniffAudioFormat(const OpenedFile& file) {
    std::uint8_t b[12] = {};
    std::int64_t at = 0;
    const char* format = nullptr;
    if (file.read(0, {b, 10}) == 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        at = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
        if (b[5] & 0x10) at += 10; // footer
    }
    if (file.read(at, b) == static_cast<std::int64_t>(sizeof b)) {
        auto is = [&](std::size_t offset, const char* magic) {
            return std::memcmp(b + offset, magic, std::strlen(magic)) == 0;
        };
        if (is(0, "fLaC"))
            format = "flac";
        else if (is(0, "RIFF") && is(8, "WAVE"))
            format = "wav";
        else if (is(0, "OggS"))
            format = "ogg";
        else if (is(4, "ftyp"))
            format = "mov";
        else if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
            format = "aiff";
        else if (is(0, "caff"))
            format = "caf";
        else if (is(0, "wvpk"))
            format = "wv";
        else if (is(0, "MAC "))
            format = "ape";
        else if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)
            format = ((b[1] >> 1) & 3) == 0 ? "aac" : "mp3";
    }
    return format;
}

// The demuxer of a name that sniffAudioFormat gives. av_find_input_format compares the name with
// every demuxer's, so each is looked up once.
const AVInputFormat* demuxerNamed(const char* name) {
    static constexpr const char* names[]{"flac", "wav", "ogg", "mov", "aiff", "caf", "wv", "ape", "aac", "mp3"};
    static const auto demuxers = [] {
        std::array<const AVInputFormat*, std::size(names)> found{};
        for (std::size_t i = 0; i < found.size(); ++i) found[i] = libav().av_find_input_format(names[i]);
        return found;
    }();
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (std::strcmp(names[i], name) == 0) return demuxers[i];
    }
    return libav().av_find_input_format(name);
}

constexpr int ioBlockSize = 8192;

// The only decoders libavformat may open while probing: the audio decoders of this libavcodec.
// Attached pictures are taken from the demuxer as they are, never decoded, so no image or video
// decoder ever sees bytes from the file.
const std::string& audioDecoderNames() {
    static const auto& names = *new auto([] {
        std::string list;
        if (!libav().loaded) return list;
        void* iterator = nullptr;
        while (const AVCodec* codec = libav().av_codec_iterate(&iterator)) {
            if (codec->type != AVMEDIA_TYPE_AUDIO || !libav().av_codec_is_decoder(codec)) continue;
            if (!list.empty()) list += ',';
            list += codec->name;
        }
        return list;
    }());
    return names;
}

bool openWith(FormatContext& fc, const AVInputFormat* format) {
    fc.reset();
    auto* buffer = static_cast<std::uint8_t*>(libav().av_malloc(ioBlockSize));
    if (!buffer) return false;
    fc.io = libav().avio_alloc_context(buffer, ioBlockSize, 0, &fc, readPacket, nullptr, seekTo);
    if (!fc.io) {
        libav().av_free(buffer);
        return false;
    }
    fc.ctx = libav().avformat_alloc_context();
    if (!fc.ctx) return false;
    fc.ctx->pb = fc.io;
    fc.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    fc.ctx->interrupt_callback = AVIOInterruptCB{interrupted, &fc};
    // Nothing may be opened beside the file itself, and only audio demuxers may read it. (Set
    // as fields: going through the option table costs a search of it per name.)
    fc.ctx->protocol_whitelist = libav().av_strdup("file");
    fc.ctx->format_whitelist = libav().av_strdup(audioFormats);
    if (!fc.ctx->protocol_whitelist || !fc.ctx->format_whitelist) return false;
    const int rc = libav().avformat_open_input(&fc.ctx, "", format, nullptr);
    if (rc < 0) fc.ctx = nullptr; // freed by avformat_open_input on failure
    return rc >= 0;
}

// Reads through the block cache of a file the caller opened (and keeps open), which the tag
// readers then read from too.
bool open(FormatContext& fc, const OpenedFile& file) {
    if (!configureLibav()) return false;
    fc.file = &file;
    fc.size = file.size();
    if (const char* name = sniffAudioFormat(file)) {
        if (openWith(fc, demuxerNamed(name))) return true;
    }
    return openWith(fc, nullptr);
}

const AVStream* firstAudioStream(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return st;
    }
    return nullptr;
}

// Seconds, from the container's header when it states the length, else by probing the streams
// (which decodes a few frames and may estimate from the bit rate).
double durationOf(FormatContext& fc) {
    if (const AVStream* st = firstAudioStream(fc.ctx);
        st && st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        return static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (fc.ctx->duration == AV_NOPTS_VALUE) {
        // Only audio streams matter; the others are neither decoded nor probed.
        for (unsigned i = 0; i < fc.ctx->nb_streams; ++i) {
            if (fc.ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                fc.ctx->streams[i]->discard = AVDISCARD_ALL;
        }
        // Probing the streams is where libavformat opens decoders: only audio decoders may look
        // at the file's packets. (Set here rather than at open, so that the many files whose
        // header states the length never copy the list.)
        if (!fc.ctx->codec_whitelist) fc.ctx->codec_whitelist = libav().av_strdup(audioDecoderNames().c_str());
        if (!fc.ctx->codec_whitelist) return 0;
        if (libav().avformat_find_stream_info(fc.ctx, nullptr) < 0) return 0;
    }
    if (fc.ctx->duration == AV_NOPTS_VALUE || fc.ctx->duration <= 0) return 0;
    return static_cast<double>(fc.ctx->duration) / AV_TIME_BASE;
}

const char* lookup(const AVDictionary* primary, const AVDictionary* secondary, const char* key) {
    if (const auto* e = libav().av_dict_get(primary, key, nullptr, 0)) return e->value;
    if (const auto* e = libav().av_dict_get(secondary, key, nullptr, 0)) return e->value;
    return nullptr;
}

} // namespace

const std::string& mediaFrameworkDecoders() { return audioDecoderNames(); }

TagMap mediaFrameworkTags(const std::string& path) {
    auto file = OpenedFile::open(path);
    if (!file) return mediaFrameworkTagsOfNoFile();
    return mediaFrameworkTags(*file);
}

TagMap mediaFrameworkTagsOfNoFile() { return TagMap{{TagId::common(CommonTag::duration), 0.0}}; }

namespace {

TagMap throughLibav(const OpenedFile& file, Deadline deadline) {
    TagMap tags;
    double duration = 0;
    FormatContext fc;
    fc.deadline = deadline;
    // A file whose comments libavformat would store beyond the deadline, where nothing stops it,
    // is one the framework cannot read.
    TimeLimit limit(deadline);
    if (!tooManyCommentsForLibav(file, limit) && open(fc, file)) {
        const AVDictionary* format = fc.ctx->metadata;
        const AVDictionary* stream = nullptr;
        for (unsigned i = 0; i < fc.ctx->nb_streams; ++i) {
            const AVStream* st = fc.ctx->streams[i];
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
                if (st->attached_pic.size > 0 && !tags.contains(TagId::common(CommonTag::artwork))) {
                    tags.insert_or_assign(
                        TagId::common(CommonTag::artwork),
                        Foundation::Data(st->attached_pic.data, st->attached_pic.data + st->attached_pic.size));
                }
            } else if (!stream && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                stream = st->metadata;
            }
        }
        storeCommonEntries(tags, [&](const char* key) { return lookup(format, stream, key); });
        duration = durationOf(fc);
    }
    finishEntries(tags, duration);
    return tags;
}

std::optional<std::string> commentOfContext(const FormatContext& fc) {
    // libavformat's names for a comment: the common one, the raw ID3v2 frame, the MP4 atom's.
    static constexpr const char* commentKeys[]{"comment", "COMM", "description"};
    for (const char* key : commentKeys) {
        if (const auto* e = libav().av_dict_get(fc.ctx->metadata, key, nullptr, 0)) return std::string(e->value);
    }
    return std::nullopt;
}

} // namespace

namespace MediaHelper {

Deadline frameworkDeadline(Deadline readDeadline) {
    return std::min(readDeadline, std::chrono::steady_clock::now() + defaultMediaFrameworkBudget);
}

bool prepareLibav() {
    if (!configureLibav()) return false;
    (void)audioDecoderNames();
    (void)demuxerNamed("mp3");
    return true;
}

TagMap tagsThroughLibav(const OpenedFile& file, Deadline deadline) { return throughLibav(file, deadline); }

std::optional<std::string> commentThroughLibav(const OpenedFile& file, Deadline deadline) {
    FormatContext fc;
    fc.deadline = deadline;
    TimeLimit limit(fc.deadline);
    if (tooManyCommentsForLibav(file, limit) || !open(fc, file)) return std::nullopt;
    return commentOfContext(fc);
}

namespace {

// Where an ID3v2 tag of the file starts: at the start of an MP3 file, or in the first "id3 " or
// "ID3 " chunk of a WAVE file (the one libavformat takes the cover of). None without one.
std::optional<std::int64_t> id3v2TagOffset(const OpenedFile& file, TimeLimit& limit) {
    std::uint8_t head[12];
    if (file.read(0, head) != static_cast<std::int64_t>(sizeof head)) return std::nullopt;
    if (std::memcmp(head, "ID3", 3) == 0) return 0;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
    for (std::int64_t at = 12; file.size() - at >= 8 && !limit.passed();) {
        std::uint8_t chunk[8];
        if (file.read(at, chunk) != static_cast<std::int64_t>(sizeof chunk)) return std::nullopt;
        if (std::memcmp(chunk, "id3 ", 4) == 0 || std::memcmp(chunk, "ID3 ", 4) == 0) return at + 8;
        const std::int64_t length = OwnReading::le32(chunk + 4);
        at += 8 + length + (length & 1);
    }
    return std::nullopt;
}

// libavformat misreads some ID3v2 tags that real writers produced (unsynchronised as a whole in
// version 2 or 3, where it counts sizes in escaped bytes; plain sizes in version 4; frames with
// format flags): its cover comes out cut short, or not at all. For those the cover is the tag's
// own, as its writer stored it.
void keepCoverOfMisreadTag(TagMap& tags, const OpenedFile& file, Deadline deadline) {
    TimeLimit limit(deadline);
    const auto at = id3v2TagOffset(file, limit);
    if (!at) return;
    const auto reader = FileReader::over(file);
    reader->setDeadline(deadline);
    reader->ensureOpen();
    reader->seek(*at);
    const auto picture = ID3v2::pictureWhereLibavMisreads(*reader);
    if (!picture) return;
    const auto key = TagId::common(CommonTag::artwork);
    if (*picture)
        tags.insert_or_assign(key, std::move(**picture));
    else
        tags.erase(key);
}

} // namespace

Result<TagMap> frameworkTags(const OpenedFile& file, Deadline deadline, std::string_view name) {
    // Where our own reading of the file gives exactly what libavformat would, it is not asked
    // (nor, in a run of such files only, started).
    if (auto known = mediaFrameworkTagsWithoutLibav(file, deadline)) return std::move(*known);
    auto read = inProcess() ? Result<TagMap>(throughLibav(file, deadline)) : tags(file, deadline, name);
    if (read) keepCoverOfMisreadTag(*read, file, deadline);
    return read;
}

Result<std::optional<std::string>> frameworkComment(const OpenedFile& file, Deadline deadline, std::string_view name) {
    if (inProcess()) return commentThroughLibav(file, deadline);
    return comment(file, deadline, name);
}

} // namespace MediaHelper

// The forms that cannot fail report a file whose read failed as one the framework cannot read
// (the failure is logged).
TagMap mediaFrameworkTags(const OpenedFile& file) { return mediaFrameworkTags(file, defaultMediaFrameworkBudget); }

TagMap mediaFrameworkTags(const OpenedFile& file, std::chrono::milliseconds budget) {
    auto tags = MediaHelper::frameworkTags(file, std::chrono::steady_clock::now() + budget, {});
    return tags ? std::move(*tags) : mediaFrameworkTagsOfNoFile();
}

TagMap mediaFrameworkTags(const OpenedFile& file, Deadline deadline) {
    auto tags = MediaHelper::frameworkTags(file, MediaHelper::frameworkDeadline(deadline), {});
    return tags ? std::move(*tags) : mediaFrameworkTagsOfNoFile();
}

TagMap mediaFrameworkTagsThroughLibav(const OpenedFile& file, std::chrono::milliseconds budget) {
    return throughLibav(file, std::chrono::steady_clock::now() + budget);
}

std::optional<std::string> mediaFrameworkComment(const std::string& path) {
    auto file = OpenedFile::open(path);
    if (!file) return std::nullopt;
    return mediaFrameworkComment(*file);
}

std::optional<std::string> mediaFrameworkComment(const OpenedFile& file, Deadline deadline) {
    auto comment = MediaHelper::frameworkComment(file, MediaHelper::frameworkDeadline(deadline), {});
    return comment ? std::move(*comment) : std::nullopt;
}

} // namespace TagReader
