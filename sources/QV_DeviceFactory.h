// The transports a connection string can name, in the order the name is matched against them:
// one row per transport, saying how its name is recognised and how its device is made. What a
// device of each kind then does is the kind table (core/QV_DeviceKinds.h). A new transport is one
// row here and one device class.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"

class TQV_BaseDevice;
namespace platform {
class Interrupter;
}

// What a transport needs to make the device of one opening.
struct TOpenRequest {
    int32_t logID = 0;
    int32_t sourceID = 0;
    std::string sourceName;  // "TSourceItem[<id>]", at the start of the log lines
    TQV_Event* event = nullptr;
    bool eventFlag = true;
    std::string name;  // the connection name; a row may rewrite it (a prefix removed)
    std::string parameter;
    bool hostPrefix = false;
    // The host name a "HOST:/" connection named; name then holds its one IPv4 address.
    std::string hostName;
    bool loopForEver = false;
    // The source's cancel token, for a transport whose opening waits on the network.
    platform::Interrupter* interrupter = nullptr;
    // Why the local lookup found no device for the name (set by the "local device" row).
    std::string lookupText;
};

// The device a transport made, not yet opened, and what the opening does with it.
struct TMadeDevice {
    std::unique_ptr<TQV_BaseDevice> device;
    bool takesUserID = true;        // the connection's user id goes to the device
    bool takesOpenFlags = true;     // the blocking-I/O and tool-context flags go to the device
    bool checkTooManyUsers = false;  // the card may refuse a further user: asked after opening
};

enum class TMakeResult {
    Made,     // a device to open
    Refused,  // the transport's name, but no device (result and text given)
    Malformed,  // the name is the transport's but malformed: opening stops before it began
    NotMine,  // the next transport may take the name
};

struct TTransport {
    const char* name;
    // Cheap test of the connection name (a prefix, an address form, an existing file).
    bool (*recognises)(const TOpenRequest& request);
    TMakeResult (*make)(TOpenRequest& request, TMadeDevice& made, TQV_Result& result, std::string& errorText);
};

// The transports in matching order.
const std::vector<TTransport>& Transports();

// The text of a connection name that no transport took: the local lookup's answer ("No Quorvel
// Devices found" when the lookup did not run).
std::string NoDeviceFoundText(const TOpenRequest& request);
