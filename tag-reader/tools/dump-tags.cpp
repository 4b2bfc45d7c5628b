// dump-tags FILE...: one JSON object a line with the fields the application takes from a file.

#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "TagReader/TagReader.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

using nlohmann::ordered_json;

const char* usage = "usage: dump-tags [--raw] [--no-media-framework] FILE...\n"
                    "Reads each FILE's tags as the transfer does and prints one JSON object a line:\n"
                    "file, title, artist, album, albumArtist, trackNumber, trackTotal, discNumber, discTotal,\n"
                    "year, date, genre, compilation, grouping, label, isrc, duration, artworkSha256,\n"
                    "artworkSize, error (null when the read succeeded). Missing fields are null.\n"
                    "  --raw                  also print every stored tag under \"raw\"\n"
                    "  --no-media-framework   read only the file's own tag formats (no libavformat)\n"
                    "Files only libavformat reads are read by sonavel-media-helper, found beside this program.\n";

// SHA-256 fetched once: EVP_sha256() would have OpenSSL look the algorithm up in its providers
// again on every digest, and a context kept saves its allocation per picture.
struct Sha256 {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::string sha256Hex(const Foundation::Data& data) {
    // Created on the first call and never deleted, so the fetched digest and its context last to
    // the end of the process and are reused for every picture.
    static const auto& sha256 = *new Sha256;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null pointer from a failed fetch or allocation, or a failed digest step, gives an empty
    // string, which the caller prints as the hash rather than null.
    if (!sha256.md || !sha256.context || !EVP_DigestInit_ex2(sha256.context.get(), sha256.md.get(), nullptr) ||
        !EVP_DigestUpdate(sha256.context.get(), data.data(), data.size()) ||
        !EVP_DigestFinal_ex(sha256.context.get(), digest, &length))
        return "";
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so
    // SHA-256's 32 bytes give 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

template <class T>
ordered_json orNull(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Text from the tags is not always valid UTF-8 (INFO values are repaired, ID3 text is
// decoded, but a media-framework value might not be): never let the JSON writer throw.
ordered_json textOrNull(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return TagReader::decodeUTF8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(v->data()), v->size()));
}

// Returns a value only when the common tag is present and held as a 64-bit integer; a missing tag
// or any other alternative prints as null.
std::optional<std::int64_t> commonInteger(const TagReader::TagMap& raw, TagReader::CommonTag tag) {
    auto it = raw.find(TagReader::TagId::common(tag));
    if (it == raw.end()) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
    return std::nullopt;
}

ordered_json rawValue(const TagReader::TagValue& v) {
    // Chooses the JSON form by the variant's alternative: empty is null, binary data only its
    // length such as "<2048 bytes>", text goes through the lossy decoder, NaN and infinities
    // become null because JSON cannot hold them, and the rest go straight to the JSON constructor.
    return std::visit(
        [](const auto& x) -> ordered_json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, Foundation::Data>) {
                return "<" + std::to_string(x.size()) + " bytes>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return TagReader::decodeUTF8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(x.data()), x.size()));
            } else if constexpr (std::is_same_v<T, double>) {
                return std::isfinite(x) ? ordered_json(x) : ordered_json(nullptr);
            } else {
                return x;
            }
        },
        v);
}

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    // Each file's pictures (hundreds of KiB) are freed before the next file's are allocated: kept
    // by the allocator instead of handed back to the system (and mapped afresh) after every file,
    // they cost no page faults the second time. That was most of this program's time a file.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    // Blocks below 64 MiB come from the heap rather than their own mapping, and up to 256 MiB free
    // at the heap's top is kept, not trimmed.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    bool raw = false, mediaFramework = true;
    std::vector<std::string> files;
    // Options may appear anywhere among the files; after "--" everything is a file, and a lone "-"
    // is taken as a file name, not an option.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << usage;
            // Help wins even after other arguments: usage goes to standard output and the program
            // exits 0 without reading any file.
            return 0;
        } else if (std::strcmp(argv[i], "--raw") == 0) {
            raw = true;
        } else if (std::strcmp(argv[i], "--no-media-framework") == 0) {
            mediaFramework = false;
        } else if (std::strcmp(argv[i], "--") == 0) {
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::cerr << "dump-tags: unknown option " << argv[i] << "\n" << usage;
            // Unknown options and an empty file list both exit 2 with the usage on standard error.
            return 2;
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::cerr << usage;
        return 2;
    }
    for (const auto& file : files) {
        const auto url = Foundation::URL::fileURL(file);
        // Either way the line is printed even when the read failed: the fields hold the tags in
        // the result, and error describes the failure.
        auto result = mediaFramework ? TagReader::TagReader::readMetadata(url)
                                     : TagReader::TagReader::readTags(url, TagReader::TagMap{});
        const auto& tags = result.tags;
        ordered_json out;
        out["file"] = file;
        out["title"] = textOrNull(tags.title());
        out["artist"] = textOrNull(tags.artist());
        out["album"] = textOrNull(tags.album());
        out["albumArtist"] = textOrNull(tags.albumArtist());
        out["trackNumber"] = orNull(tags.trackNumber());
        // Totals come straight from the raw tags under their common ids, so only integer-valued
        // entries count.
        out["trackTotal"] = orNull(commonInteger(tags.rawTags(), TagReader::CommonTag::trackTotal));
        out["discNumber"] = orNull(tags.discNumber());
        out["discTotal"] = orNull(commonInteger(tags.rawTags(), TagReader::CommonTag::discTotal));
        const auto date = tags.date();
        out["year"] = date ? ordered_json(date->year) : ordered_json(nullptr);
        if (date) {
            char text[64];
            // The year is zero-padded to at least four digits: year 987 with month 3 and day 7
            // prints "0987-03-07", without month and day just "0987".
            if (date->monthDay)
                std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(date->year),
                              static_cast<long long>(date->monthDay->month),
                              static_cast<long long>(date->monthDay->day));
            else
                std::snprintf(text, sizeof text, "%04lld", static_cast<long long>(date->year));
            out["date"] = text;
        } else {
            out["date"] = nullptr;
        }
        out["genre"] = textOrNull(tags.genre());
        out["compilation"] = tags.compilation();
        out["grouping"] = textOrNull(tags.grouping());
        out["label"] = textOrNull(tags.releaseLabel());
        out["isrc"] = textOrNull(tags.isrc());
        out["duration"] = tags.duration();
        const auto* artwork = tags.artworkBytes();
        // Absent artwork gives null for both hash and size; artwork that is present but empty
        // still gets a hash and size 0.
        out["artworkSha256"] = artwork ? ordered_json(sha256Hex(*artwork)) : ordered_json(nullptr);
        out["artworkSize"] = artwork ? ordered_json(artwork->size()) : ordered_json(nullptr);
        out["error"] = result.error ? ordered_json(result.error->errorDescription()) : ordered_json(nullptr);
        if (raw) {
            ordered_json r = ordered_json::object();
            // Each raw key prints as its description; ordered_json keeps the TagMap's iteration
            // order, and a description seen twice keeps its first position with the later value.
            for (const auto& [key, value] : tags.rawTags()) r[key.description()] = rawValue(value);
            out["raw"] = std::move(r);
        }
        // dump(-1) writes one compact line, and the replace handler substitutes invalid UTF-8
        // instead of throwing; the file name, never decoded, depends on that.
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    // Read errors do not change the exit status; they show only in each line's error field.
    return 0;
}
