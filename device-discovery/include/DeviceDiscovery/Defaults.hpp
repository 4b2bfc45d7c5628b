#pragma once
// The user-defaults values this module keeps (the computer's pairing identity). The
// application may hand in its own store; FileDefaults is a small key-value file for the core.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace DeviceDiscovery {

class Defaults {
public:
    virtual ~Defaults() = default;
    virtual std::optional<std::string> string(const std::string& key) = 0;
    // Fails with a description when the value could not be kept.
    virtual std::expected<void, std::string> set(const std::string& key, const std::string& value) = 0;
};

// A JSON object of string values in one file, replaced atomically (temporary file, fsync,
// rename), created 0600 in a 0700 folder. A file that exists but cannot be read as such an
// object is never overwritten: values read as absent and writes fail, so nothing in it is lost.
// The file's folder must be a real folder of this user that no one else can write to;
// otherwise values read as absent and writes fail with the reason. It holds no secret, so one
// that others may only look into is used, and closed to them on the next write.
class FileDefaults : public Defaults {
public:
    // "$XDG_CONFIG_HOME/sonavel-transfer/defaults.json" (XDG_CONFIG_HOME defaults to ~/.config,
    // the home folder coming from HOME or else the password database). Empty when there is no
    // home folder: such a FileDefaults keeps nothing.
    static std::string defaultPath();

    explicit FileDefaults(std::string path = defaultPath());
    std::optional<std::string> string(const std::string& key) override;
    std::expected<void, std::string> set(const std::string& key, const std::string& value) override;

    // The largest file read.
    static constexpr std::size_t maximumFileSize = 1024 * 1024;

private:
    std::expected<std::map<std::string, std::string>, std::string> load();
    std::expected<void, std::string> checkFolder() const;
    std::string path_;
    std::mutex mutex_;
};

} // namespace DeviceDiscovery
