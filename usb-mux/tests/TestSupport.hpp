/*
 * Builds daemon reply packets for the USBMux tests and runs shell commands or python3 scripts,
 * capturing what they print. packet encodes a property list as XML behind a USBMux header, and the
 * result, attached and detached helpers fill in the dictionaries it carries. runPython writes its
 * script to a temporary file, runs it through runCommand and then deletes the file.
 */
#pragma once
// Helpers shared by the USBMux tests: reply packets and running Debian's python3.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "Foundation/Data.hpp"
#include "Foundation/PropertyList.hpp"
#include "USBMux/Protocol.hpp"

namespace USBMuxTest {

// One daemon packet (XML payload) carrying `root`.
inline Foundation::Data packet(const Foundation::PropertyList& root, std::uint32_t tag = 0) {
    auto xml = Foundation::encodeXMLPropertyList(root);
    Foundation::Data out;
    // The header's length comes from the encoded XML, so it matches the payload appended next.
    USBMux::writeHeader(out, static_cast<std::uint32_t>(xml.value().size()), tag);
    out.append(*xml);
    return out;
}

inline Foundation::Data resultPacket(std::int64_t number, std::uint32_t tag = 0) {
    return packet(Foundation::PropertyList::Dictionary{{"MessageType", "Result"}, {"Number", number}}, tag);
}

// Device 7 gets DeviceID 7 and SerialNumber "serial-7", so packets for different ids differ.
inline Foundation::PropertyList::Dictionary deviceProperties(std::uint32_t id) {
    return {{"ConnectionType", "USB"},
            {"DeviceID", static_cast<std::int64_t>(id)},
            {"SerialNumber", "serial-" + std::to_string(id)}};
}

inline Foundation::Data attachedPacket(std::uint32_t id) {
    return packet(Foundation::PropertyList::Dictionary{{"MessageType", "Attached"},
                                                       {"DeviceID", static_cast<std::int64_t>(id)},
                                                       {"Properties", deviceProperties(id)}});
}

inline Foundation::Data detachedPacket(std::uint32_t id) {
    return packet(Foundation::PropertyList::Dictionary{{"MessageType", "Detached"},
                                                       {"DeviceID", static_cast<std::int64_t>(id)}});
}

// Runs a shell command and gives its standard output (empty on failure, with *status set).
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the shell to finish, so *status holds its wait status rather than a plain
    // exit code.
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

// Runs a script with Debian's python3 (which has the reference modules) and gives its output.
inline std::string runPython(const std::string& script, const std::string& arguments, int* status = nullptr) {
    char path[] = "/tmp/usbmux-test-XXXXXX.py";
    // The suffix length 3 keeps ".py" at the end while the six X's are replaced.
    const int fd = ::mkstemps(path, 3);
    if (fd < 0) {
        if (status) *status = -1;
        return {};
    }
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    std::string out = written ? runCommand(std::string("/usr/bin/python3 ") + path + " " + arguments, status) : "";
    ::unlink(path);
    return out;
}

} // namespace USBMuxTest
