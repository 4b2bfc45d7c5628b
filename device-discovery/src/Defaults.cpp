#include "DeviceDiscovery/Defaults.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Foundation/JSON.hpp"
#include "Foundation/OwnFolder.hpp"

namespace DeviceDiscovery {

namespace {
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<void, std::string> makeFolders(const std::string& dir) {
    if (dir.empty()) return {};
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(errnoText("mkdir " + partial));
    }
    return {};
}

// The home folder the password database gives this user, when it gives one.
std::optional<std::string> passwordDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

std::string FileDefaults::defaultPath() {
    std::string base;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/')
        base = c;
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        base = std::string(h) + "/.config";
    else if (auto home = passwordDatabaseHome())
        base = *home + "/.config";
    else
        return {}; // nowhere of this user's own: a shared folder would let others plant an identity
    return base + "/sonavel-transfer/defaults.json";
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) {}

std::expected<void, std::string> FileDefaults::checkFolder() const {
    if (path_.empty())
        return std::unexpected(std::string("no settings folder: neither XDG_CONFIG_HOME nor HOME is set"));
    const auto dir = folderOf(path_);
    if (auto checked = Foundation::checkOwnFolder(dir, 022); !checked) {
        if (checked.error().systemError == ENOENT) return {}; // made below, 0700
        return std::unexpected(checked.error().message);
    }
    return {};
}

std::expected<std::map<std::string, std::string>, std::string> FileDefaults::load() {
    if (auto ok = checkFolder(); !ok) return std::unexpected(ok.error());
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::map<std::string, std::string>{};
        return std::unexpected(errnoText("open " + path_));
    }
    std::string text;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maximumFileSize)
            return std::unexpected(path_ + " is larger than " + std::to_string(maximumFileSize) + " bytes");
    }
    auto values = Foundation::JSONDecoder{}.decode<std::map<std::string, std::string>>(text);
    if (!values) return std::unexpected(path_ + ": " + values.error().description());
    return std::move(*values);
}

std::optional<std::string> FileDefaults::string(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> FileDefaults::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return std::unexpected(values.error());
    (*values)[key] = value;
    auto text = Foundation::JSONEncoder{}.encodeToString(*values);
    if (!text) return std::unexpected(text.error().description());

    const std::string dir = folderOf(path_);
    if (auto ok = makeFolders(dir); !ok) return ok;
    if (auto ok = checkFolder(); !ok) return ok;
    std::string tmp = path_ + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data()); // 0600, O_EXCL
    if (fd < 0) return std::unexpected(errnoText("mkstemp " + tmp));
    std::size_t done = 0;
    while (done < text->size()) {
        const auto n = ::write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto e = errnoText("write " + tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto e = errnoText("fsync " + tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        auto e = errnoText("rename " + tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return {};
}

} // namespace DeviceDiscovery
