/*
 * Holds one error as a Kind plus the one payload that kind uses: text for unhandledFileType and
 * decodingError, a string map for unhandledVersion, a platform error object for wrapped, and none
 * for the rest. The constructor is private, so every value comes from a static factory, which
 * fills only its own payload and leaves the other fields default-constructed.
 */
#pragma once
// The one error type of the tag reader.

#include <map>
#include <string>
#include <variant>

#include "Foundation/NSError.hpp"

namespace TagReader {

class TagReaderError {
public:
    // Cases are numbered by position for toNSError's code, so inserting or reordering one changes
    // the code of each case after it.
    enum class Kind {
        unhandledFileType,
        unhandledVersion,
        decodingError,
        wrapped,
        fileReadError,
        unsyncStream,
        noTags
    };

    static TagReaderError unhandledFileType(std::string pathExtension) {
        return TagReaderError(Kind::unhandledFileType, std::move(pathExtension));
    }
    static TagReaderError unhandledVersion(std::map<std::string, std::string> version) {
        TagReaderError e(Kind::unhandledVersion, {});
        e.version_ = std::move(version);
        return e;
    }
    static TagReaderError decodingError(std::string message) {
        return TagReaderError(Kind::decodingError, std::move(message));
    }
    // Any other error, kept as its platform error object.
    static TagReaderError wrapped(Foundation::NSError inner) {
        TagReaderError e(Kind::wrapped, {});
        e.inner_ = std::move(inner);
        return e;
    }
    static TagReaderError fileReadError() { return TagReaderError(Kind::fileReadError, {}); }
    static TagReaderError unsyncStream() { return TagReaderError(Kind::unsyncStream, {}); }
    static TagReaderError noTags() { return TagReaderError(Kind::noTags, {}); }

    Kind kind() const { return kind_; }
    // The extension (unhandledFileType) or the message (decodingError).
    const std::string& text() const { return text_; }
    const std::map<std::string, std::string>& version() const { return version_; }
    const Foundation::NSError& inner() const { return inner_; }

    std::string errorDescription() const;

    // Compares the kind and all three payload fields, so two decodingErrors with different
    // messages are unequal.
    bool operator==(const TagReaderError&) const = default;

private:
    TagReaderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::map<std::string, std::string> version_;
    Foundation::NSError inner_;
};

// Domain "TagReader.TagReaderError", code = case position, description = errorDescription().
Foundation::NSError toNSError(const TagReaderError& error);

} // namespace TagReader
