// What the library does with a device of each kind: one row per kind, read wherever a kind
// decides something (which reader frames its reports, which processor sends its commands, which
// decoder turns its reports into lines, whether it saves raw data, whether it is a replay). A new
// kind is one row here; how a connection string names a transport and how its device is made is
// the source's table of transports (sources/QV_DeviceFactory.h).
#pragma once
#include <cstdint>

#include "core/QV_CommonTypes.h"
#include "core/QV_Report.h"

// The decoder that turns a kind's reports into report lines.
enum class TReportDecoder : uint8_t {
    None,    // no reports
    Binary,  // binary, packed and second-generation reports
    Demo,    // simulator blocks
    FPGA,    // FPGA value reports
    Text,    // report-text lines as they stand
    Feed,    // lines of a remote data server (the source's decimal separator applies)
};

struct TDeviceKindInfo {
    TQV_DeviceType kind;
    // The report reader and the command processor; nullptr: no framing the library knows.
    TQV_ReportDevice::TQV_GetReport reader;
    // The reader chosen instead when the card is known to be a second-generation one when the
    // reader is made (nullptr: the reader itself switches once it finds out).
    TQV_ReportDevice::TQV_GetReport espReader;
    TQV_ReportDevice::TQV_ProcessCommand commands;
    // The first frames after opening may start in the middle of a frame: one format error is
    // passed over.
    bool ignoreFirstFormatError;
    TReportDecoder decoder;
    bool savesRawData;  // received bytes can be saved to a raw-data file
    bool replays;       // a recorded file: a "file device", paced by the gate time
    bool usb;           // a lost card is reported as a USB connector problem and tried again
};

// The row of a kind (a kind without a row of its own gives the row of a kind without framing).
const TDeviceKindInfo& DeviceKind(TQV_DeviceType kind);
