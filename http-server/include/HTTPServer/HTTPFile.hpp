#pragma once
// A named piece of file content with the extension and media type its name implies.
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Data.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"

namespace HTTPServer {

struct HTTPFile {
    Foundation::Data data;
    std::string filename;

    HTTPFile(Foundation::Data d, std::string name) : data(std::move(d)), filename(std::move(name)) {}
    HTTPFile(std::string_view text, std::string name)
        : data(Foundation::Data::fromString(text)), filename(std::move(name)) {}

    // The last non-empty piece after a "." (none with fewer than two pieces).
    std::optional<std::string> filenameExtension() const;
    // The table's type for the lower-cased extension.
    std::optional<HTTPMediaType> mediaType() const;
};

} // namespace HTTPServer
