#pragma once
// The multipart/form-data body decoder: data parts in memory, file parts streamed to private
// temporary files, each completed part reported at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/URL.hpp"
#include "HTTPServer/BodyDecoders.hpp"
#include "HTTPServer/HTTPHeaders.hpp"
#include "HTTPServer/MultipartParser.hpp"

namespace HTTPServer {

struct MultipartPart {
    using Body = std::variant<Foundation::Data, Foundation::URL>;
    HTTPHeaders headers;
    Body body;

    // The "name" parameter of the first "Content-Disposition" line.
    std::optional<std::string> name() const;
    std::optional<Foundation::Data> data() const;
    std::optional<std::string> string() const; // none unless valid UTF-8
    std::optional<Foundation::URL> fileURL() const;
    template <class T>
    std::optional<T> decode(const Foundation::JSONDecoder& decoder = {}) const {
        const auto* d = std::get_if<Foundation::Data>(&body);
        if (!d) return std::nullopt;
        auto value = decoder.template decode<T>(*d);
        if (!value) return std::nullopt;
        return std::move(*value);
    }
};

struct MultipartResult {
    std::vector<MultipartPart> parts;

    const MultipartPart* part(std::string_view name) const;
    std::optional<Foundation::Data> data(std::string_view name) const;
    std::optional<std::string> string(std::string_view name) const;
    std::optional<Foundation::URL> fileURL(std::string_view name) const;
    template <class T>
    std::optional<T> decode(std::string_view name, const Foundation::JSONDecoder& decoder = {}) const {
        const auto* p = part(name);
        return p ? p->decode<T>(decoder) : std::nullopt;
    }
};

// A private folder (0700) for one request's uploads, removed with everything left in it when the
// last owner lets go. Handlers keep a file by moving it out.
class TemporaryDirectory {
public:
    static std::expected<std::shared_ptr<TemporaryDirectory>, Foundation::Error>
    create(const std::filesystem::path& parent);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TemporaryDirectory(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// $TMPDIR (or /tmp when it is unusable), without throwing.
inline std::filesystem::path defaultTemporaryDirectory() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : path;
}

struct MultipartLimits {
    std::size_t maxParts = 1000;
    std::size_t maxHeaderBytesPerPart = 16 * 1024;
    std::size_t maxInMemoryBytes = 16 * 1024 * 1024;     // all data parts together
    std::uint64_t maxFileBytes = std::uint64_t{8} << 30; // all file parts together
};

// The error of a file part whose name has no usable extension or whose file cannot be made.
Foundation::NSError temporaryFileError();

class MultipartDecoder : public RequestBodyDecoder<MultipartResult> {
public:
    // Files go into a private folder made under tempParent on the first file part (or into the given
    // folder when one is set with useDirectory).
    MultipartDecoder(std::string boundary, MultipartLimits limits = {},
                     std::filesystem::path tempParent = defaultTemporaryDirectory());
    ~MultipartDecoder() override;
    MultipartDecoder(const MultipartDecoder&) = delete;
    MultipartDecoder& operator=(const MultipartDecoder&) = delete;

    void useDirectory(std::shared_ptr<TemporaryDirectory> directory) { directory_ = std::move(directory); }
    const std::shared_ptr<TemporaryDirectory>& directory() const { return directory_; }
    std::function<void(const MultipartPart&)> onPart;

    std::expected<void, Foundation::Error> decode(std::span<const std::uint8_t> chunk) override;
    // Fails when decoding failed, or the body ended before its closing delimiter.
    std::expected<MultipartResult, Foundation::Error> finish() override;

    // The extension of a client's file name: the last non-empty piece after a ".", letters and
    // digits only, at most 16; none otherwise.
    static std::optional<std::string> safeExtension(std::string_view filename);

private:
    struct ReadingPart {
        HTTPHeaders headers;
        Foundation::Data data;
    };
    struct ReadingFile {
        HTTPHeaders headers;
        Foundation::URL url;
        int fd;
    };
    struct Waiting {};
    struct Failed {
        Foundation::Error error;
    };
    using State = std::variant<Waiting, ReadingPart, ReadingFile, Failed>;

    std::expected<void, Foundation::Error> onHeader(std::string_view name, std::string_view value);
    std::expected<void, Foundation::Error> onBody(std::span<const std::uint8_t> bytes);
    std::expected<void, Foundation::Error> onPartEnd();
    std::expected<std::pair<Foundation::URL, int>, Foundation::Error> createFile(std::string_view filename);
    void closeOpenFile();

    MultipartLimits limits_;
    std::filesystem::path tempParent_;
    std::shared_ptr<TemporaryDirectory> directory_;
    MultipartParser parser_;
    State state_ = Waiting{};
    std::vector<MultipartPart> parts_;
    std::size_t inMemoryBytes_ = 0;
    std::uint64_t fileBytes_ = 0;
};

} // namespace HTTPServer
