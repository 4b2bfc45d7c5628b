#pragma once
// Avahi values in our own terms. Private to this library.

#include <net/if.h>

#include <map>
#include <string>

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

namespace Sonavel_Transfer::detail {

// The address in text form; an IPv6 link-local address carries its interface ("fe80::1%wlan0").
inline std::string addressText(const AvahiAddress& address, int interfaceIndex) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string out = text;
    if (address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
        (address.data.ipv6.address[1] & 0xc0) == 0x80 && interfaceIndex > 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(interfaceIndex), name)) out += std::string("%") + name;
    }
    return out;
}

// TXT entries: "key=value" as key and value, a bare "key" with an empty value.
inline std::map<std::string, std::string> txtEntries(AvahiStringList* list) {
    std::map<std::string, std::string> out;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        const std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                avahi_string_list_get_size(item));
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            out.try_emplace(entry, std::string());
        else
            out.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

} // namespace Sonavel_Transfer::detail
