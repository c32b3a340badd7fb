// The rules a card command must pass before it is queued: length and parameters by command
// byte, the card's feature bits and firmware, and what the device's kind does not support.
#pragma once
#include <cstdint>
#include <string>

#include "core/QV_CommonTypes.h"

// True when the command may be sent; otherwise reason holds the refusal reason
// ("Ignore unknown command", "Ignore invalid command", "Serial connection: Command not supported",
// "Command not supported, Firmware < N").
bool CheckCommandRules(const std::string& command, uint32_t hardFeature, int32_t firmwareVersion,
                       TQV_DeviceType deviceKind, std::string& reason);
