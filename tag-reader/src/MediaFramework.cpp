// The media framework's view of a file, on libavformat: opened through the "file" protocol only,
// with audio demuxers only, and without any log output.

#include <cmath>
#include <mutex>

#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace TagReader {

namespace {

// Demuxers of audio containers. Matching is by demuxer name, so "mov" covers the MPEG-4 audio
// family and "matroska" the Matroska audio files.
constexpr const char* audioFormats =
    "mp3,flac,wav,w64,aiff,mov,ogg,caf,asf,wv,ape,tta,dsf,aac,ac3,eac3,matroska,amr,au,mpc,mpc8,tak,dts,truehd";

struct FormatContext {
    AVFormatContext* ctx = nullptr;
    ~FormatContext() {
        if (ctx) avformat_close_input(&ctx);
    }
};

// Files come from strangers: libavformat sizes some buffers from lengths in the file (a RIFF
// INFO sub-chunk, an ID3 frame) before it knows that the bytes exist. No metadata item we read is
// anywhere near this cap, so a larger request is refused instead of reserving (and zeroing)
// gigabytes.
constexpr std::size_t largestAllocation = 64 * 1024 * 1024;

void configureLibav() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(largestAllocation);
    });
}

bool open(FormatContext& fc, const std::string& path, bool probeStreams) {
    configureLibav();
    fc.ctx = avformat_alloc_context();
    if (!fc.ctx) return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", audioFormats, 0);
    const std::string url = "file:" + path;
    const int rc = avformat_open_input(&fc.ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        fc.ctx = nullptr; // freed by avformat_open_input on failure
        return false;
    }
    if (probeStreams) {
        // Only audio streams matter; the others are neither decoded nor probed.
        for (unsigned i = 0; i < fc.ctx->nb_streams; ++i) {
            if (fc.ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                fc.ctx->streams[i]->discard = AVDISCARD_ALL;
        }
        if (avformat_find_stream_info(fc.ctx, nullptr) < 0) return true;
    }
    return true;
}

const char* lookup(const AVDictionary* primary, const AVDictionary* secondary, const char* key) {
    if (const auto* e = av_dict_get(primary, key, nullptr, 0)) return e->value;
    if (const auto* e = av_dict_get(secondary, key, nullptr, 0)) return e->value;
    return nullptr;
}

// "3/12" -> total 12.
std::optional<std::int64_t> totalOf(const char* text) {
    std::string_view v(text);
    const auto slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parseInteger(v.substr(slash + 1));
}

} // namespace

TagMap mediaFrameworkTags(const std::string& path) {
    TagMap tags;
    double duration = 0;
    FormatContext fc;
    if (open(fc, path, true)) {
        const AVDictionary* format = fc.ctx->metadata;
        const AVDictionary* stream = nullptr;
        for (unsigned i = 0; i < fc.ctx->nb_streams; ++i) {
            const AVStream* st = fc.ctx->streams[i];
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
                if (st->attached_pic.size > 0 && !tags.contains(TagId::common(CommonTag::artwork))) {
                    tags.insert_or_assign(TagId::common(CommonTag::artwork),
                                          Foundation::Data(st->attached_pic.data,
                                                           st->attached_pic.data + st->attached_pic.size));
                }
            } else if (!stream && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                stream = st->metadata;
            }
        }
        auto text = [&](const char* key, CommonTag tag) {
            if (const char* v = lookup(format, stream, key)) tags.insert_or_assign(TagId::common(tag), std::string(v));
        };
        auto number = [&](const char* key, CommonTag tag) {
            if (const char* v = lookup(format, stream, key)) {
                if (auto n = parseInteger(trimmingWhitespaceAndControlCharacters(v)))
                    tags.insert_or_assign(TagId::common(tag), *n);
            }
        };
        // libavformat's names for the fields the framework reports.
        text("grouping", CommonTag::grouping);
        text("title", CommonTag::title);
        text("artist", CommonTag::artist);
        text("album", CommonTag::album);
        text("compilation", CommonTag::compilation);
        text("publisher", CommonTag::releaseLabel);
        text("label", CommonTag::releaseLabel);
        text("TORY", CommonTag::year);
        text("TDOR", CommonTag::year);
        text("year", CommonTag::year);
        text("date", CommonTag::date);
        text("track", CommonTag::trackNumber);
        text("TSRC", CommonTag::isrc);
        text("isrc", CommonTag::isrc);
        text("disc", CommonTag::discNumber);
        text("album_artist", CommonTag::albumArtist);
        text("genre", CommonTag::genre);
        if (const char* v = lookup(format, stream, "track")) {
            if (auto total = totalOf(v)) tags.insert_or_assign(TagId::common(CommonTag::trackTotal), *total);
        }
        if (const char* v = lookup(format, stream, "disc")) {
            if (auto total = totalOf(v)) tags.insert_or_assign(TagId::common(CommonTag::discTotal), *total);
        }
        number("tracktotal", CommonTag::trackTotal);
        number("totaltracks", CommonTag::trackTotal);
        number("disctotal", CommonTag::discTotal);
        number("totaldiscs", CommonTag::discTotal);

        if (fc.ctx->duration != AV_NOPTS_VALUE && fc.ctx->duration > 0)
            duration = static_cast<double>(fc.ctx->duration) / AV_TIME_BASE;
    }
    // The song record cannot carry a non-finite number: an unknown duration is 0.
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    for (auto& [key, value] : tags) {
        if (auto* s = std::get_if<std::string>(&value)) *s = trimmingWhitespaceAndControlCharacters(*s);
    }
    tags.insert_or_assign(TagId::common(CommonTag::duration), duration);
    return tags;
}

std::optional<std::string> mediaFrameworkComment(const std::string& path) {
    FormatContext fc;
    if (!open(fc, path, false)) return std::nullopt;
    for (const char* key : {"comment", "COMM", "description"}) {
        if (const auto* e = av_dict_get(fc.ctx->metadata, key, nullptr, 0)) return std::string(e->value);
    }
    return std::nullopt;
}

} // namespace TagReader
