// The evaluation of a network card's replies: any bytes as the reply of CONNECT (with the "ab"
// user table and the pending disconnects it consumes), DISCONN, TRYBABY and CMD, each with any
// ending of the exchange. Every outcome must be a known result with its flags consistent, no
// pending disconnect of another card or user may be taken, and nothing may read past the reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "network/QV_NetworkDevice.h"

namespace {

TQV_NetworkDevice& Device() {
    static TQV_NetworkDevice* d = [] {
        fuzz::InitLibraryOnce();
        return new TQV_NetworkDevice(0, 0, nullptr, true, "127.0.0.9", "");
    }();
    return *d;
}

platform::NetStatus StatusOf(uint8_t b) {
    switch (b % 6) {
        case 0:
        case 1:
            return platform::NetStatus::Ok;
        case 2:
            return platform::NetStatus::TimedOut;
        case 3:
            return platform::NetStatus::ClosedByPeer;
        case 4:
            return platform::NetStatus::SocketError;
        default:
            return platform::NetStatus::LineTooLong;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    TQV_NetworkDevice& d = Device();
    const uint8_t kind = data[0] % 4;
    const bool connected = (data[1] & 0x80) == 0;
    const uint8_t user = data[2] % 6;  // 0..3 a user digit, else none
    const std::string reply(reinterpret_cast<const char*>(data + 3), size - 3);

    d.ClearLastError();
    d.SetUserID(user < 4 ? static_cast<uint8_t>(user + 1) : 255);
    d.SetServerIP("127.0.0.1");
    ClearMissingDisconnects();
    AddMissingDisconnect("UserID=1Port=C350", "127.0.0.9");
    AddMissingDisconnect("UserID=1Port=C351", "127.0.0.8");
    AddMissingDisconnect("UserID=12Port=C352", "127.0.0.9");
    AddMissingDisconnect("UserID=" + std::to_string(user + 1) + "Port=ABCD", "127.0.0.9");

    platform::TcpRequestResult r;
    if (!connected) {
        r.step = platform::TcpRequestStep::Connect;
        r.result = platform::NetResult::Of(platform::NetStatus::SocketError, data[1] & 0x7F, "refused");
    } else {
        r.step = (data[1] & 0x20) != 0 ? platform::TcpRequestStep::Write : platform::TcpRequestStep::Reply;
        r.result = StatusOf(data[1]) == platform::NetStatus::Ok
                       ? platform::NetResult::Success()
                       : platform::NetResult::Of(StatusOf(data[1]), 104, "failed\r\nhere");
    }
    r.reply = reply;
    r.peerClosed = (data[1] & 0x40) != 0;
    std::string logText;
    const char* names[] = {"CONNECT", "DISCONN", "TRYBABY"};
    if (kind < 3) d.BuildManagementRequest(names[kind], r.line, logText);

    bool ok = false;
    TQV_WriteOutcome command;  // a command's outcome goes to its writer, not into the error state
    switch (kind) {
        case 0: {
            ok = d.EvaluateConnectReply(r, logText);
            // A pending disconnect of another card, or of another user, stays.
            size_t foreign = 0;
            for (const auto& e : MissingDisconnectsSnapshot())
                foreign += e.host == "127.0.0.8" || e.text == "UserID=12Port=C352";
            if (foreign != 2) __builtin_trap();
            if (!d.MissingDisconnect().empty() && d.MissingDisconnect().rfind("UserID=", 0) != 0) __builtin_trap();
            std::string dropped;
            d.BuildManagementRequest("DISCONN", dropped, logText);  // serves and clears a taken entry
            if (!d.MissingDisconnect().empty()) __builtin_trap();
            break;
        }
        case 1:
            ok = d.EvaluateDisconnectReply(r, logText);
            break;
        case 2:
            ok = d.EvaluateTryReply(r, logText);
            if (d.TryState() != tryFinished || d.TryResult() != ok) __builtin_trap();
            if (ok != (d.TryError() == QV_No_Err)) __builtin_trap();
            break;
        default:
            ok = d.EvaluateCommandReply(r, reply.substr(0, 255), "CMD.... 00000000", command);
            if (ok != command.ok) __builtin_trap();
            break;
    }
    const TQV_Result code = kind == 3 ? command.code : d.GetLastErrorCode();
    if (ok && kind == 3 && code != QV_No_Err) __builtin_trap();
    if (!ok && kind == 3 && code == QV_No_Err) __builtin_trap();
    if (!connected && kind != 2 && code != QV_Err_ConnectFailed) __builtin_trap();
    return 0;
}
