#include "sources/QV_DeviceFactory.h"

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_FileDevices.h"
#include "local_devices/QV_LocalDevice.h"
#include "local_devices/QV_Simulator.h"
#include "network/QV_NetworkDevice.h"
#include "network/QV_TcpDevice.h"
#include "platform/Files.h"
#include "sources/MultiLocalDevices.h"
#include "sources/QV_HostAddresses.h"

namespace {

bool ValidTcpAddress(const std::string& address, const std::string& port) {
    return IsValidIPStr(address) && IsValidPortStr(port);
}

bool HasPrefix(const std::string& name, const char* prefix) { return UpperCase(name).rfind(prefix, 0) == 0; }

// ---- a remote data server: "TCP:" address ":" port (its live lines), or "ARCHIVE:" address ":"
// port " " start [";" end] (its archive between two times) ----

bool IsRemoteServer(const TOpenRequest& r) { return HasPrefix(r.name, "TCP:") || HasPrefix(r.name, "ARCHIVE:"); }

TMakeResult MakeRemoteServer(TOpenRequest& r, TMadeDevice& made, TQV_Result& result, std::string& errorText) {
    auto malformed = [&](const char* text) {
        errorText = text;
        result = QV_Err_BadFormat;
        return TMakeResult::Malformed;
    };
    if (HasPrefix(r.name, "TCP:")) {
        r.name.erase(0, 4);
        if (!ValidTcpAddress(r.name, r.parameter)) return malformed("Invalid TCP-Server address: ");
        made.device = std::make_unique<TQV_TcpDevice>(r.logID, r.sourceID, r.event, r.eventFlag, Trim(r.name),
                                                      static_cast<uint16_t>(std::stoul(r.parameter)));
        // A close from another thread cuts short the opening's requests.
        made.device->SetInterrupter(r.interrupter);
        return TMakeResult::Made;
    }
    r.name.erase(0, 8);
    const size_t blank = r.parameter.find(' ');
    if (blank == std::string::npos || blank == 0) return malformed("TCP-Archive StartTime missing: ");
    const std::string port = Trim(r.parameter.substr(0, blank));
    std::string times = r.parameter.substr(blank + 1);
    std::string endText;
    const size_t semi = times.find(';');
    if (semi != std::string::npos) {
        endText = times.substr(semi + 1);
        times.erase(semi);
    }
    if (!ValidTcpAddress(r.name, port)) return malformed("Invalid TCP-Server address: ");
    double start = 0, end = 0;
    try {
        start = ArchiveTimeStrToDateTime(Trim(times));
    } catch (const std::exception&) {
        return malformed("Invalid TCP-Archive StartTime: ");
    }
    if (semi != std::string::npos) {
        try {
            end = ArchiveTimeStrToDateTime(Trim(endText));
        } catch (const std::exception&) {
            return malformed("Invalid TCP-Archive EndTime: ");
        }
    }
    made.device = TQV_TcpDevice::CreateArchive(r.logID, r.sourceID, r.event, r.eventFlag, Trim(r.name),
                                               static_cast<uint16_t>(std::stoul(port)), start, end);
    made.device->SetInterrupter(r.interrupter);
    return TMakeResult::Made;
}

// ---- "DemoData": the simulated card ----

bool IsSimulator(const TOpenRequest& r) { return r.name == "DemoData"; }

TMakeResult MakeSimulator(TOpenRequest& r, TMadeDevice& made, TQV_Result&, std::string&) {
    made.device = std::make_unique<TQV_SimulDevice>(r.logID, r.sourceID, r.event, r.eventFlag);
    // The simulated card never blocks a fetch, has no tool context and serves one user.
    made.takesUserID = false;
    made.takesOpenFlags = false;
    return TMakeResult::Made;
}

// ---- an IPv4 address (optional port) or "HOST:/" name: a network card ----

bool IsNetworkCard(const TOpenRequest& r) {
    return r.hostPrefix || (IsValidIPStr(r.name) && (r.parameter.empty() || IsValidPortStr(r.parameter)));
}

TMakeResult MakeNetworkCard(TOpenRequest& r, TMadeDevice& made, TQV_Result& result, std::string& errorText) {
    if (r.hostPrefix) {
        // The card is reached by the one IPv4 address its name resolves to.
        const std::unique_ptr<TAddressList> addresses = ResolveHostAddresses(r.name);
        if (!addresses || addresses->size() != 1) {
            LogError(r.logID, r.sourceName + ".OpenConnection hostname not found " + r.name);
            errorText = "hostname not found " + r.name;
            result = QV_DeviceNotFound;
            return TMakeResult::Malformed;
        }
        r.hostName = r.name;
        r.name = addresses->front();
        LogLine(r.logID, r.sourceName + ".OpenConnection hostname " + r.hostName + " -> " + r.name);
    }
    // The parameter is the port of the device's data server that the card connects back to;
    // 0 lets the system choose one.
    int32_t number = 0;
    const uint16_t port = qv_report_text::TryDecimal(Trim(r.parameter), number) && number >= 0 && number < 65536
                              ? static_cast<uint16_t>(number)
                              : 0;
    auto device = std::make_unique<TQV_NetworkDevice>(r.logID, r.sourceID, r.event, r.eventFlag, Trim(r.name),
                                                      r.hostName);
    device->SetServerPort(port);
    made.device = std::move(device);
    made.takesUserID = true;
    made.takesOpenFlags = true;
    return TMakeResult::Made;
}

// ---- a USB card or serial port among the enumerated local devices ----
// Enumerated serial ports are the targets of the links in /dev/serial/by-path and /dev/ttyS0 and
// /dev/ttyS1; USB cards are named by their display names ("Lab3", "USB: 12AB", ...).

bool IsAnyName(const TOpenRequest&) { return true; }

TMakeResult MakeLocalDevice(TOpenRequest& r, TMadeDevice& made, TQV_Result& result, std::string& errorText) {
    std::string refusal;
    std::string parameter = r.parameter;
    // Runs under the table lock with the enumerated object: the source gets a device of its own.
    const auto fromEntry = [&](TQV_LocalDevice& entry) {
        made.device = entry.CopyForSource(r.logID, r.sourceID, r.event, r.eventFlag, parameter, refusal);
    };
    // A display name may hold a ':' ("USB: 12AB"), which the split took for the parameter's.
    bool found = FindDevice(r.name, r.lookupText, fromEntry);
    if (!found && !r.parameter.empty()) {
        parameter.clear();
        found = FindDevice(r.name + ":" + r.parameter, r.lookupText, fromEntry);
    }
    if (!found) return TMakeResult::NotMine;
    if (!refusal.empty()) {
        errorText = refusal;
        result = QV_System_Err;
        return TMakeResult::Refused;
    }
    if (!made.device) return TMakeResult::NotMine;
    made.takesUserID = true;
    made.checkTooManyUsers = true;
    return TMakeResult::Made;
}

// ---- an existing file: a replay ----

// The file a name stands for: the name, or the name with its parameter (a ':' in a path).
std::string ReplayFileName(const TOpenRequest& r) {
    if (platform::PathExists(r.name)) return r.name;
    if (!r.parameter.empty() && platform::PathExists(r.name + ":" + r.parameter)) return r.name + ":" + r.parameter;
    return std::string();
}

bool IsReplayFile(const TOpenRequest& r) { return !ReplayFileName(r).empty(); }

TMakeResult MakeReplay(TOpenRequest& r, TMadeDevice& made, TQV_Result& result, std::string& errorText) {
    try {
        auto file = std::make_unique<TQV_FileDeviceItem>(r.logID, r.sourceID, r.event, r.eventFlag, ReplayFileName(r));
        file->FLoopForEver = r.loopForEver;
        made.device = std::move(file);
        made.takesUserID = false;
        return TMakeResult::Made;
    } catch (const std::exception& e) {
        // The reason is in the log; the caller learns that no device answers to the name.
        LogException(r.logID, r.sourceName + ".OpenConnection as file failed", e);
        errorText = NoDeviceFoundText(r);
        result = QV_DeviceNotFound;
        return TMakeResult::Refused;
    }
}

}  // namespace

std::string NoDeviceFoundText(const TOpenRequest& request) {
    return request.lookupText.empty() ? "No Quorvel Devices found" : request.lookupText;
}

const std::vector<TTransport>& Transports() {
    static const std::vector<TTransport>* const rows = new std::vector<TTransport>{
        {"remote data server", &IsRemoteServer, &MakeRemoteServer},
        {"simulator", &IsSimulator, &MakeSimulator},
        {"network card", &IsNetworkCard, &MakeNetworkCard},
        {"local device", &IsAnyName, &MakeLocalDevice},
        {"replay file", &IsReplayFile, &MakeReplay},
    };
    return *rows;
}
