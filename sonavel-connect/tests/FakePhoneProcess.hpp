#pragma once
// Runs the fake-phone tool on a free loopback port and reads where it listens, for the tests that
// talk to it as a separate process.

#include <cstdint>
#include <filesystem>
#include <string>

#include "TestSupport/ChildProcess.hpp"

namespace SonavelConnect::ConnectFixtures {

class FakePhoneProcess {
public:
    FakePhoneProcess(const char* binary, const std::filesystem::path& store)
        : process_({binary, "--listen", "127.0.0.1:0", "--store", store.string()}) {
        // It keeps running and printing; the child process goes on reading its output.
        const std::string prefix = "listening on ";
        const auto line = process_.waitForLineStartingWith(prefix);
        if (!line) {
            error_ = line.error();
            return;
        }
        address_ = line->substr(prefix.size());
        const auto colon = address_.rfind(':');
        const auto port = colon == std::string::npos ? 0 : std::stoul(address_.substr(colon + 1));
        if (port == 0 || port > 65535) {
            error_ = "fake-phone printed no port: " + *line;
            return;
        }
        host_ = address_.substr(0, colon);
        port_ = static_cast<std::uint16_t>(port);
    }

    bool ready() const { return port_ != 0; }
    // Why it is not ready.
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; } // HOST:PORT as printed
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    TestSupport::ChildProcess process_;
    std::string error_;
    std::string address_, host_;
    std::uint16_t port_ = 0;
};

} // namespace SonavelConnect::ConnectFixtures
