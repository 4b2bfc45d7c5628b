#pragma once
// Announces the fake phone on Bonjour through the Avahi daemon, as the phone app does: the
// service "_snvl-connect._tcp" in "local" under a given name, with the phone's real port.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace FakePhone {

class Announcer {
public:
    // Waits until the daemon has established the service (or refused it: a name already taken,
    // no daemon, no message bus), at most `waitSeconds`.
    static std::expected<std::unique_ptr<Announcer>, std::string> start(const std::string& name, std::uint16_t port,
                                                                        int waitSeconds = 10);
    ~Announcer(); // withdraws the service
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

private:
    Announcer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace FakePhone
