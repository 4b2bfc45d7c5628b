/*
 * Builds service endpoints whose type and domain lose one trailing dot, for example "_x._tcp."
 * becomes "_x._tcp", and renders any network endpoint as text for messages.
 */
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"

#include "Foundation/Text.hpp"

namespace Sonavel_Transfer {

namespace {

std::string withoutTrailingDot(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

} // namespace

ServiceEndpoint::ServiceEndpoint(std::string name, std::string type, std::string domain)
    : name_(std::move(name)), type_(withoutTrailingDot(std::move(type))),
      domain_(withoutTrailingDot(std::move(domain))) {}

// The name is joined unsanitized. Identifiers are built from this value.
std::string ServiceEndpoint::fullName() const { return name_ + "." + type_ + "." + domain_; }

std::string describe(const NetworkEndpoint& endpoint) {
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint)) {
        // The name was announced by a host on the network, so only its sanitized form goes into
        // text.
        return Foundation::sanitizedName(service->name()) + "." + service->type() + "." + service->domain();
    }
    const auto& hostPort = std::get<HostPortEndpoint>(endpoint);
    const bool v6 = hostPort.host.find(':') != std::string::npos;
    return (v6 ? "[" + hostPort.host + "]" : hostPort.host) + ":" + std::to_string(hostPort.port);
}

} // namespace Sonavel_Transfer
