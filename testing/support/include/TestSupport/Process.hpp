#pragma once
// Running shell commands and reference tools from tests.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace TestSupport {

// Runs a shell command and gives its standard output (empty on failure). *status receives the
// raw wait status (-1 when the command could not be started).
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

struct CommandResult {
    std::string output;
    int status = -1; // the exit code; -1 when the command did not exit normally
};

inline CommandResult run(const std::string& command) {
    CommandResult r;
    int raw = -1;
    r.output = runCommand(command, &raw);
    r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// `text` as one single-quoted shell word.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace TestSupport
