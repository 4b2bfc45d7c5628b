#pragma once
// Helpers shared by the USBMux tests: reply packets and running Debian's python3; the shared
// test support (private folders, Debian's usbmuxd, coroutines, commands) under the names these
// suites use.

#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Foundation/Data.hpp"
#include "Foundation/PropertyList.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/RealDaemon.hpp"
#include "TestSupport/RunAwaitable.hpp"
#include "TestSupport/TempDir.hpp"
#include "USBMux/Protocol.hpp"

namespace USBMux::USBMuxFixtures {

using TestSupport::RealDaemon;
using TestSupport::runAwaitable;
using TestSupport::runCommand;
using TestSupport::TempDir;

// One daemon packet (XML payload) carrying `root`.
inline Foundation::Data packet(const Foundation::PropertyList& root, std::uint32_t tag = 0) {
    auto xml = Foundation::encodeXMLPropertyList(root);
    Foundation::Data out;
    USBMux::writeHeader(out, static_cast<std::uint32_t>(xml.value().size()), tag);
    out.append(*xml);
    return out;
}

inline Foundation::Data resultPacket(std::int64_t number, std::uint32_t tag = 0) {
    return packet(Foundation::PropertyList::Dictionary{{"MessageType", "Result"}, {"Number", number}}, tag);
}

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
    return packet(
        Foundation::PropertyList::Dictionary{{"MessageType", "Detached"}, {"DeviceID", static_cast<std::int64_t>(id)}});
}

// Runs a script with Debian's python3 (which has the reference modules) and gives its output.
inline std::string runPython(const std::string& script, const std::string& arguments, int* status = nullptr) {
    char path[] = "/tmp/usbmux-test-XXXXXX.py";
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

} // namespace USBMux::USBMuxFixtures
