// This machine's host name and its IPv4 addresses besides the loopback ones (for the host and
// address exports, with which an application learns where its data server can be reached), and
// the IPv4 addresses a host name resolves to (for "HOST:/" connection strings).
//
// The local addresses come from the resolver for the host name; when it gives none but loopback
// ones, from the output of the external program "ip address", else "/sbin/ifconfig", each run
// without a shell, read through a pipe and waited for at most kAddressProgramLimitMs. Nothing
// keeps state between calls; every call runs on the caller's thread and takes no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using TAddressList = std::vector<std::string>;

constexpr int kAddressProgramLimitMs = 5000;
// Each text of the host and address exports goes into a caller's buffer of this size.
constexpr size_t kHostTextBufferSize = 80;

// The programs that list the local addresses: "ip" (found through PATH, given the one argument
// "address") and "/sbin/ifconfig" (no arguments). Tests name their own.
struct TAddressPrograms {
    std::string ip = "ip";
    std::string ifconfig = "/sbin/ifconfig";
    int limitMs = kAddressProgramLimitMs;
};

// Appends the address of every "inet " line of such a program's output (inet6 lines and
// 127.0.0.1 left out; any other loopback address and 0.0.0.0 kept).
void ParseAddressLines(const std::string& output, TAddressList& list);

// Runs "ip address", or "/sbin/ifconfig" when "ip" cannot be started, and appends the addresses
// of its output. errorText: "Error: executable ip not found" while only "ip" failed to start,
// "Error: executable ifconfig not found" when neither starts, else unchanged. 1 when at least
// one address was added, else 0. Blocks up to twice the programs' limit.
int32_t GetIPsFromIpTool(std::string& errorText, TAddressList& list, const TAddressPrograms& programs = {});

// The host name and its non-loopback IPv4 addresses (from the programs when the resolver gives
// none). nullptr only when an exception came before the list was made; errorText then says why.
// The caller owns the list.
std::unique_ptr<TAddressList> GetLocalHostAndIPs(std::string& host, std::string& errorText,
                                                 const TAddressPrograms& programs = {});

// Every IPv4 address the name resolves to, in the resolver's order, each once; nullptr when the
// lookup fails. Blocks as long as the resolver takes.
std::unique_ptr<TAddressList> ResolveHostAddresses(const std::string& name);

// What one lookup found, as the two exports answer it.
struct THostLookup {
    std::string host;
    std::string errorText;
    std::unique_ptr<TAddressList> list;
};

enum class THostExport {
    Default,   // QV_GetHostAndIPs: 1 with a list, 0 without; the buffers are always written
    Numbered,  // Multi_GetHostAndIPs: 1, or 6 when a text was cut; 0 and nothing written without a list
};

// Logs the lookup to the default logger and writes the host, the addresses joined by "," and the
// error text into the three caller's buffers of 80 bytes (nullptr: not written); the result
// integer of the export.
int32_t AnswerHostAndIPs(const THostLookup& lookup, THostExport family, char* host, char* ips, char* error);

// The whole export: the lookup, then its answer.
int32_t HostAndIPsExport(THostExport family, char* host, char* ips, char* error,
                         const TAddressPrograms& programs = {});
