/*
 * Turns a tag-reading error into readable text, and into a Foundation error whose code is the
 * error's kind and whose description is that text.
 */
#include "TagReader/TagReaderError.hpp"

namespace TagReader {

std::string TagReaderError::errorDescription() const {
    switch (kind_) {
    case Kind::unhandledFileType: return "Unhandled file type: " + text_;
    case Kind::unhandledVersion: {
        std::string out = "Unhandled data version: { ";
        bool first = true;
        // Joins each version entry as "key: value", comma-separated in map iteration order:
        // entries a→1 and b→2 give "Unhandled data version: { a: 1, b: 2 }".
        for (const auto& [k, v] : version_) {
            if (!first) out += ", ";
            first = false;
            out += k + ": " + v;
        }
        return out + " }";
    }
    case Kind::decodingError: return "Decoding error: " + text_;
    case Kind::wrapped: return inner_.localizedDescription();
    case Kind::fileReadError: return "Failed to read file";
    case Kind::unsyncStream: return "Failed to unsync file";
    case Kind::noTags: return "No information";
    }
    // Reached only for a kind value outside the listed cases, which gets an empty description.
    return {};
}

Foundation::NSError toNSError(const TagReaderError& error) {
    return Foundation::NSError("TagReader.TagReaderError", static_cast<std::int64_t>(error.kind()),
                               error.errorDescription());
}

} // namespace TagReader
