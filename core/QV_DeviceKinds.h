// What the library does with a device of each kind: one row per kind, read wherever a kind
// decides something (which reader frames its reports, which processor sends its commands, which
// decoder turns its reports into lines, whether it saves raw data, whether it is a replay, which
// exports and commands it takes). A new kind is one row here; what only the transport itself
// knows is a virtual of its device (local devices: local_devices/QV_LocalDevice.h); how a
// connection string names a transport and how its device is made is the source's table of
// transports (sources/QV_DeviceFactory.h).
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
    // Binary reports of a remote data server's archive: decoded as the card that produced them
    // was (binary, second-generation or simulator values), which the archive's decoder reports
    // name (core/QV_ArchiveDecoder.h); binary until one does.
    Archive,
};

// A row names what differs from "no": rows are written with designated initialisers.
struct TDeviceKindInfo {
    TQV_DeviceType kind;

    // ---- reading and commands ----
    // The report reader and the command processor; nullptr: no framing the library knows.
    TQV_ReportDevice::TQV_GetReport reader = nullptr;
    // The reader chosen instead when the card is known to be a second-generation one when the
    // reader is made (nullptr: the reader itself switches once it finds out).
    TQV_ReportDevice::TQV_GetReport espReader = nullptr;
    TQV_ReportDevice::TQV_ProcessCommand commands = nullptr;
    // The first frames after opening may start in the middle of a frame: one format error is
    // passed over.
    bool ignoreFirstFormatError = false;
    // Without a reader: a fetch ends the connection at once with an error text instead of
    // answering nothing for ever (a raw-data recording holds bytes without any framing).
    bool unframedEndsAtOnce = false;
    // With the demo reader's command processor: the commands go to the device's DeviceWrite
    // (the simulated card interprets them); otherwise that processor refuses them.
    bool demoTakesCommands = false;
    TReportDecoder decoder = TReportDecoder::None;

    // ---- what the device is ----
    bool savesRawData = false;  // received bytes can be saved to a raw-data file
    bool replays = false;       // a recorded file: a "file device", paced by the gate time
    bool usb = false;           // a lost card is reported as a USB connector problem and tried again
    // A card on a serial line: what Multi_IsSerialDevice asks, and an enumerated serial port.
    bool serial = false;
    // The card may also show as a serial port (its port name in its path): the enumeration
    // lists it once, as the card.
    bool showsAsSerialPort = false;

    // ---- commands and exports it takes ----
    // Extended ($85) commands are refused ("Serial connection: Command not supported"), and
    // the calibration and FHR table writes are not supported (export result 12).
    bool refusesExtendedCommands = false;
    // The calibration and FHR exports do not ask for a firmware version (the card answers them
    // whatever version it reports).
    bool calibrationWithoutFirmware = false;
    // With a feature word of 0, command 16 takes its 4-byte form (a recording: no card to ask).
    bool longCmd16WithoutFeatures = false;
    // The card's flash can be read (first-generation peers; TQV_BaseDevice::ReadFlash).
    bool readsFlash = false;
    // Multi_RemoteLogin sends the login command; other kinds ignore it.
    bool takesLogin = false;
    // A change of the tool context closes the port as a forced close (FForcedClose) before it
    // opens it again.
    bool forcedCloseOnToolContext = false;
    // Multi_TcpAppData sends the application's data to the data server the device reads from
    // (TQV_BaseDevice::SendAppData).
    bool sendsAppData = false;
    // A command written at once waits for the peer's answer (a network card's CMD: up to 10 s a
    // try, four tries): the source writes it without its lock (TQV_BaseDevice::WriteInPlace), in
    // the place it took under the lock, so that the source's other calls go on meanwhile.
    bool writesWaitForPeer = false;
};

// The row of a kind (a kind without a row of its own gives the row of a kind without framing).
const TDeviceKindInfo& DeviceKind(TQV_DeviceType kind);
