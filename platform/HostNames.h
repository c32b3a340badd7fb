// The machine's host name and the resolution of a host name to IPv4 addresses, through the C
// library's resolver (gethostname, getaddrinfo). Both run on the caller's thread and take no lock
// of the library.
#pragma once
#include <string>
#include <vector>

namespace platform {

// The machine's host name; "127.0.0.1" when the system reports none. Never blocks, never throws.
std::string LocalHostName();

// Every IPv4 address the name resolves to, as dotted text in the resolver's order (one entry per
// address the resolver gives, duplicates included). False when the lookup fails or the name is
// empty. Blocks as long as the resolver takes (files, then DNS as the system is configured).
bool ResolveIPv4(const std::string& name, std::vector<std::string>& addresses);

}  // namespace platform
