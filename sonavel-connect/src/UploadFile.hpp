#pragma once
// Files that go out as request bodies. A body file is named by a URL, sometimes one a peer
// gave us: only a file: URL of a regular file is read. The file is opened without blocking
// (a FIFO or a device would otherwise stall a network thread in open) and checked on the
// opened descriptor, so what is checked is what is read.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>

#include "Foundation/URL.hpp"

namespace SonavelConnect::detail {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct UploadFile {
    FileHandle handle;
    std::uint64_t size = 0;
};

// The opened file, or an errno value: EINVAL for a URL that is not a local file: URL or whose
// path holds a NUL (an encoded "%00"), EISDIR for a folder, ENODEV for anything else that is
// not a regular file, or the error of open itself.
std::expected<UploadFile, int> openUploadFile(const Foundation::URL& url);

} // namespace SonavelConnect::detail
