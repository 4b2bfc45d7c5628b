#pragma once
// Runs the fake-phone tool on a free loopback port and reads where it listens, for the tests that
// talk to it as a separate process.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace SonavelConnectTest {

class FakePhoneProcess {
public:
    FakePhoneProcess(const char* binary, const std::filesystem::path& store) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string storeArg = store.string();
        const char* argv[] = {binary, "--listen", "127.0.0.1:0", "--store", storeArg.c_str(), nullptr};
        if (posix_spawn(&pid_, binary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // Kept open: the phone prints more lines, and a closed pipe would stop it.
        output_ = out[0];
        const std::string prefix = "listening on ";
        if (!line.starts_with(prefix)) return;
        address_ = line.substr(prefix.size());
        const auto colon = address_.rfind(':');
        if (colon == std::string::npos) return;
        host_ = address_.substr(0, colon);
        const auto port = std::stoul(address_.substr(colon + 1));
        if (port > 0 && port <= 65535) port_ = static_cast<std::uint16_t>(port);
    }
    ~FakePhoneProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    FakePhoneProcess(const FakePhoneProcess&) = delete;
    FakePhoneProcess& operator=(const FakePhoneProcess&) = delete;

    bool ready() const { return pid_ > 0 && port_ != 0; }
    const std::string& address() const { return address_; } // HOST:PORT as printed
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string address_, host_;
    std::uint16_t port_ = 0;
};

} // namespace SonavelConnectTest
