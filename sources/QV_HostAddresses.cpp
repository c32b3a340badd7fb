/*
 * Finds this machine's host name and its IPv4 addresses. The host name is resolved and loopback
 * entries are dropped. When nothing is left, "ip", or "ifconfig" when "ip" cannot be started, is
 * run and its "inet " lines are parsed. The export path joins the list with commas and copies
 * host, addresses and error text into the caller's buffers. The return code depends on the export
 * family and on whether any text was cut.
 */
#include "sources/QV_HostAddresses.h"

#include <algorithm>
#include <exception>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "platform/HostNames.h"
#include "platform/Process.h"
#include "sources/MultiSource.h"

namespace {

bool IsLoopbackEntry(const std::string& address) {
    return address == "0.0.0.0" || address == "127.0.0.1" || address.rfind("127.", 0) == 0;
}

std::string Join(const TAddressList& list) {
    std::string text;
    for (const std::string& a : list) {
        if (!text.empty()) text += ",";
        text += a;
    }
    return text;
}

}  // namespace

void ParseAddressLines(const std::string& output, TAddressList& list) {
    size_t start = 0;
    // A last line without a newline is still read, because end falls back to the size of the
    // output.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = Trim(output.substr(start, end - start));
        start = end + 1;
        if (line.rfind("inet ", 0) != 0) continue;  // inet6 lines too
        line.erase(0, 5);
        // "/sbin/ifconfig" of older systems writes "inet addr:10.0.0.7".
        const size_t digit = line.find_first_of("0123456789");
        if (digit == std::string::npos) continue;  // no address on this line
        line.erase(0, digit);
        const std::string address = line.substr(0, line.find_first_of(" /"));
        if (address != "127.0.0.1") list.push_back(address);
    }
}

int32_t GetIPsFromIpTool(std::string& errorText, TAddressList& list, const TAddressPrograms& programs) {
    const size_t before = list.size();
    platform::ProcessResult run = platform::RunProgram(programs.ip, {"address"}, programs.limitMs);
    if (!run.started) {
        errorText = "Error: executable ip not found";
        // "ifconfig" is tried only when "ip" did not start, not when "ip" listed no addresses.
        run = platform::RunProgram(programs.ifconfig, {}, programs.limitMs);
        if (run.started)
            errorText.clear();
        else
            errorText = "Error: executable ifconfig not found";
    }
    if (run.started) ParseAddressLines(run.output, list);
    // Counts only what this call added, so addresses already in the list do not make it return 1.
    return list.size() > before ? 1 : 0;
}

std::unique_ptr<TAddressList> ResolveHostAddresses(const std::string& name) {
    TAddressList found;
    if (!platform::ResolveIPv4(name, found)) return nullptr;
    auto list = std::make_unique<TAddressList>();
    for (const std::string& a : found)
        if (std::find(list->begin(), list->end(), a) == list->end()) list->push_back(a);
    return list;
}

std::unique_ptr<TAddressList> GetLocalHostAndIPs(std::string& host, std::string& errorText,
                                                 const TAddressPrograms& programs) {
    host.clear();
    errorText.clear();
    std::unique_ptr<TAddressList> list;
    try {
        host = platform::LocalHostName();
        if (!host.empty()) {
            list = std::make_unique<TAddressList>();
            // A failed resolve leaves the list empty rather than null, so the program fallback
            // still runs.
            if (auto resolved = ResolveHostAddresses(host)) *list = std::move(*resolved);
            list->erase(std::remove_if(list->begin(), list->end(), IsLoopbackEntry), list->end());
        }
        // An empty host name leaves the list null without any exception.
        if (list && list->empty()) GetIPsFromIpTool(errorText, *list, programs);
    } catch (const std::exception& e) {
        errorText = "(" + ExceptionClassName(e) + "): " + ReplaceLineBreaks(e.what(), ' ');
    }
    return list;
}

int32_t AnswerHostAndIPs(const THostLookup& lookup, THostExport family, char* host, char* ips, char* error) {
    const bool numbered = family == THostExport::Numbered;
    const std::string ipsText = lookup.list ? Join(*lookup.list) : std::string();
    if (lookup.list) {
        LogLine(DefaultLoggerID, std::string(numbered ? "Multi_GetHostAndIPs: host=" : "GetHostAndIPs: host=") +
                                     lookup.host + ", ips=" + ipsText);
    } else {
        LogError(DefaultLoggerID,
                 std::string(numbered ? "Multi_GetHostAndIPs failed: " : "GetHostAndIPs failed: ") +
                     lookup.errorText + " host=: " + lookup.host);
        // Only the numbered export stops here. The default one goes on and writes the host and
        // error text with an empty address text.
        if (numbered) return 0;  // nothing is written
    }
    bool cut = CopyTextOut(lookup.host, host, kHostTextBufferSize);
    // The call comes before the || so that every buffer is written even when an earlier text was
    // cut.
    cut = CopyTextOut(ipsText, ips, kHostTextBufferSize) || cut;
    cut = CopyTextOut(lookup.errorText, error, kHostTextBufferSize) || cut;
    if (!lookup.list) return 0;
    // Example: a 90-character host name is cut to fit, so the numbered export answers 6 and the
    // default one answers 1.
    return numbered && cut ? 6 : 1;
}

int32_t HostAndIPsExport(THostExport family, char* host, char* ips, char* error, const TAddressPrograms& programs) {
    THostLookup lookup;
    lookup.list = GetLocalHostAndIPs(lookup.host, lookup.errorText, programs);
    return AnswerHostAndIPs(lookup, family, host, ips, error);
}
