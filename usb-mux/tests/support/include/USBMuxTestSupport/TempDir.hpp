#pragma once
// A private folder under /tmp (short enough for socket paths), removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace USBMuxTest {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/usbmux-test-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace USBMuxTest
