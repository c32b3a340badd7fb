/*
 * Wraps the C library's host name call and resolver. The local name falls back to the loopback
 * address, and IPv4 results become dotted text.
 */
#include "platform/HostNames.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The size passed is one less than the zero-filled buffer, so the last byte stays a terminator
    // even when a long name is truncated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "127.0.0.1";
    return name;
}

bool ResolveIPv4(const std::string& name, std::vector<std::string>& addresses) {
    addresses.clear();
    if (name.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type: the resolver would otherwise give each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        // An address that inet_ntop cannot format is skipped, so a true result may carry fewer
        // entries, even none.
        if (::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return true;
}

}  // namespace platform
