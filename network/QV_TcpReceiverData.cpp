// The receiver's data connections, on the threads of its own data server: the authentication
// line and the peer check, report lines (with the FPGA conversion) and archive record blocks
// paced by the device's ring.
#include <algorithm>
#include <cstring>

#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_ReportDecoder.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpProtocol.h"
#include "network/QV_TcpReceiver.h"
#include "platform/Clock.h"
#include "platform/Poll.h"

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "Peer=" + peer address:port + ", IP=" + local address:port.
std::string Binding(platform::TcpConnection& c) {
    platform::TcpClient& k = c.Client();
    return "Peer=" + k.PeerAddress() + ":" + std::to_string(k.PeerPort()) + ", IP=" + k.LocalAddress() + ":" +
           std::to_string(k.LocalPort());
}

// Archive data after the end of the span are read and dropped in pieces of at most this size.
constexpr uint32_t kDropPieceBytes = 64 * 1024;

}  // namespace

bool ConvertFpgaLine(std::string& line, const TFormatSettings& fs) {
    if (line.size() < 4 || line[3] != '1' || line.compare(0, 4, "7901") == 0) return false;
    // A measurement line ("0901; ...") qualifies by its fourth character too: only a hex text
    // is an FPGA report.
    if (!std::all_of(line.begin(), line.end(), IsHexDigit)) return false;
    const std::string bytes = HexToStr(line);
    if (bytes.size() < 2) return false;
    const uint16_t word = static_cast<uint16_t>(((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1])) &
                                                0xFFFE);
    line = FormatFPGAData(bytes, word, fs);
    return true;
}

void TQV_TcpReceiver::Received(const std::string& data) {
    if (FOnReceivedObject) FOnReceivedObject(data);
}

bool TQV_TcpReceiver::IsDataConnection(const platform::TcpConnection& c) {
    platform::MutexLock g(FLock);
    return FDataConnection == &c;
}

bool TQV_TcpReceiver::CheckPeer(platform::TcpConnection& c) const {
    const std::string peer = c.Client().PeerAddress();
    return peer == FHostText || (peer == "127.0.0.1" && c.Client().LocalAddress() == "127.0.0.1");
}

uint32_t TQV_TcpReceiver::FreeSpace() {
    TQV_BaseDevice* device = nullptr;
    {
        platform::MutexLock g(FLock);
        device = FDevice;
    }
    // Without a device there is no ring to pace by.
    return device ? device->ReceiveBuffer()->GetFreeSpace() : CircularBufferSize;
}

void TQV_TcpReceiver::AdoptDataConnectionForTest(platform::TcpConnection& c, TQV_BaseDevice* archiveDevice,
                                                 double archiveEnd) {
    platform::MutexLock g(FLock);
    FDataConnection = &c;
    FDataGone.Reset();
    FWaitAuth = false;
    FModeText.clear();
    FArchiveMode = archiveDevice != nullptr;
    FDevice = archiveDevice;
    FArchiveEnd = archiveEnd;
    FArchiveNext = FArchiveMode ? 1 : 0;
}

void TQV_TcpReceiver::ServerConnect(platform::TcpConnection& c) {
    // Only the authentication line makes a connection the data connection.
    LogLine(FLogID, "TcpReceiver.ServerConnect: " + c.BindingText());
    // Nothing but the remote server's host is ever taken: another one's connection is closed
    // before it holds a thread waiting for its first line.
    if (!CheckPeer(c)) {
        LogError(FLogID, "TcpReceiver.CheckPeer FALSE, socket=" + Binding(c) + ", TCP-Server-IP=" + FHost);
        c.Disconnect();
    }
}

void TQV_TcpReceiver::ServerExecute(platform::TcpConnection& c) {
    bool archive = false;
    {
        platform::MutexLock g(FLock);
        archive = FArchiveMode && FDataConnection == &c;
    }
    if (archive)
        ServerExecuteArchive(c);
    else
        ServerExecuteLine(c);
}

void TQV_TcpReceiver::ReadFailed(platform::TcpConnection& c, const platform::NetResult& r, const char* where) {
    const std::string tag = std::string("TcpReceiver.") + where;
    switch (r.Status()) {
        case platform::NetStatus::Cancelled:
            c.Disconnect();  // the data server stops
            return;
        case platform::NetStatus::ClosedByPeer:
            LogLine(FLogID, tag + " ignore Exception " + r.Text());
            c.Disconnect();
            return;
        default:
            break;
    }
    // A read that failed fails again: the connection ends (a reset by the peer, 104, too).
    c.Disconnect();
    const std::string text = tag + ".SocketException: " +
                             ReplaceLineBreaks("Socket Error # " + std::to_string(r.Error()) + " " + r.Text(), ' ');
    if (!IsDataConnection(c)) {
        LogError(FLogID, text + ", NOT from TCP-Server, Connection=" + Binding(c));
        return;
    }
    SetError(QV_Err_ReceiveServerFailed, text);
    LogError(FLogID, text);
    Received(std::string());
}

void TQV_TcpReceiver::ServerExecuteLine(platform::TcpConnection& c) {
    // Any local program may connect: a connection that is not the data connection gets a few
    // seconds from its accept to authenticate, so that it never holds its place for ever.
    // Once its time is up it still gets what has come (0: no wait), as a thread that started late
    // must not miss the line.
    int timeoutMs = -1;
    const int authMs = FAuthTimeoutMs.load();
    if (!IsDataConnection(c)) {
        const int64_t left = authMs - (platform::MonotonicNowMs() - c.AcceptedMs());
        timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
    auto authTimedOut = [&] {
        LogError(FLogID, "TcpReceiver.ServerExecuteLine: no AUTH-String within " + std::to_string(authMs) +
                             " ms, close connection " + Binding(c));
        c.Disconnect();
    };
    std::string line;
    const platform::NetResult r = c.Client().ReadLine(line, kMaxLineLength, timeoutMs, &c.StopWake());
    if (r.Status() == platform::NetStatus::LineTooLong) {
        // The feed states a line's length in at most six digits.
        LogError(FLogID, "TcpReceiver.ServerExecuteLine: line longer than " + std::to_string(kMaxLineLength) +
                             " bytes dropped, Connection=" + Binding(c));
        const platform::NetResult s = c.Client().SkipLine(timeoutMs, &c.StopWake());
        if (s.Status() == platform::NetStatus::TimedOut)
            authTimedOut();
        else if (!s.Ok())
            ReadFailed(c, s, "ServerExecuteLine");
        return;
    }
    if (r.Status() == platform::NetStatus::TimedOut) {
        authTimedOut();
        return;
    }
    if (!r.Ok()) {
        ReadFailed(c, r, "ServerExecuteLine");
        return;
    }
    if (line.empty()) {
        LogError(FLogID, "TcpReceiver.ServerExecuteLine: empty data, Timeout=False");
        return;
    }

    enum class Role { Data, Candidate, Stranger } role = Role::Stranger;
    bool convert = false;
    {
        platform::MutexLock g(FLock);
        if (FDataConnection == &c) {
            role = Role::Data;
            convert = FModeText.empty();
        } else if (FDataConnection == nullptr && FWaitAuth) {
            role = Role::Candidate;
        }
    }

    if (role == Role::Candidate) {
        if (!CheckPeer(c)) {
            LogError(FLogID, "TcpReceiver.CheckPeer FALSE, socket=" + Binding(c) + ", TCP-Server-IP=" + FHost);
            c.Disconnect();
            return;
        }
        LogLine(FLogID, "TcpReceiver.ServerExecuteLine: is TCP-Server " + Binding(c));
        if (line.compare(0, sizeof kTcpDataAuthLine - 1, kTcpDataAuthLine) != 0) {
            LogError(FLogID, "TcpReceiver.ServerExecuteLine: not an AUTH-String=" + line);
            return;
        }
        bool taken = false;
        c.SetIdle(false);  // the data connection is never closed to make room
        {
            platform::MutexLock g(FLock);
            // A later connection never replaces the data connection.
            taken = FDataConnection == nullptr && FWaitAuth;
            if (taken) {
                FWaitAuth = false;
                FDataConnection = &c;
                FDataGone.Reset();
                FLastDataTick = platform::TickMs();
                FGetPending = FArchiveMode;
            }
        }
        if (taken) {
            LogLine(FLogID, "TcpReceiver.ServerExecuteLine: AUTH-String received");
            return;
        }
        role = Role::Stranger;
    }
    if (role == Role::Stranger) {
        LogError(FLogID, "TcpReceiver.ServerExecuteLine: ignore data, NOT from TCP-Server, Connection=" + Binding(c) +
                             ", data=" + line);
        c.Disconnect();
        return;
    }

    const bool lowLevel = FLowLevelLog.load();
    if (convert) {
        const std::string received = lowLevel ? line : std::string();
        if (ConvertFpgaLine(line, FFormatSettings) && lowLevel)
            LogLine(FLogID, "TcpReceiver.GetFromFpgaString Received: " + received);
    }
    if (lowLevel) LogLine(FLogID, "TcpReceiver.ServerExecuteLine Received: " + line);
    {
        platform::MutexLock g(FLock);
        FLastDataTick = platform::TickMs();
    }
    Received(line);
}

void TQV_TcpReceiver::ServerExecuteArchive(platform::TcpConnection& c) {
    LogLine(FLogID, "TcpReceiver.ServerExecuteArchive");
    std::string head;
    platform::NetResult r = c.Client().ReadExact(head, kArchiveBlockHeader, -1, &c.StopWake());
    if (!r.Ok()) {
        LogLine(FLogID, "TQV_TcpReceiver.ServerExecuteArchive buffer=nil");
        ReadFailed(c, r, "ServerExecuteArchive");
        return;
    }
    double start = 0, end = 0;
    int32_t n = 0;
    ParseArchiveBlockHeader(head.data(), start, end, n);
    LogLine(FLogID, "TQV_TcpReceiver.ServerExecuteArchive startTime=" + FloatToGeneralStr(start) +
                        ", endTime=" + FloatToGeneralStr(end) + ", dataLen=" + std::to_string(n));

    double archiveEnd = 0;
    {
        platform::MutexLock g(FLock);
        archiveEnd = FArchiveEnd;
    }
    // A record that starts after the end of the span ends the archive; it is read and dropped.
    const bool wanted = archiveEnd == 0 || !(archiveEnd < start);
    if (!wanted) {
        LogLine(FLogID, "TcpReceiver ignore received data; end time stamp reached");
        platform::MutexLock g(FLock);
        FArchiveNext = 0;
    }
    // The application empties the ring meanwhile; a stop of the data server ends the pause. Data
    // waiting for a slow application are no silence of the remote server: the archive neither
    // ends at the silence nor is recovered while they wait.
    auto pause = [&](uint32_t free) {
        LogLine(FLogID, "TQV_TcpReceiver.ServerExecuteArchive.Sleep(" + std::to_string(kArchivePauseMs) +
                            "), freeSpace=" + std::to_string(free));
        if (platform::PollWait(nullptr, 0, &c.StopWake(), kArchivePauseMs) == platform::PollResult::Woken) {
            c.Disconnect();
            return false;
        }
        platform::MutexLock g(FLock);
        FLastDataTick = platform::TickMs();
        return true;
    };

    int64_t left = n;
    uint32_t free = wanted ? FreeSpace() : 0;
    while (left > 0) {
        uint32_t chunk = 0;
        if (!wanted) {
            chunk = static_cast<uint32_t>(std::min<int64_t>(left, kDropPieceBytes));
        } else {
            if (free == 0) {
                // Nothing fits: a piece written now would clear the ring and lose what it holds.
                if (!pause(free)) return;
                free = FreeSpace();
                continue;
            }
            chunk = left < free ? static_cast<uint32_t>(left)
                                : static_cast<uint32_t>(std::min<int64_t>(left, kArchivePieceBytes));
            chunk = std::min(chunk, free);
        }
        left -= chunk;
        LogLine(FLogID, "TQV_TcpReceiver.ServerExecuteArchive len=" + std::to_string(chunk) +
                            ", dataLen=" + std::to_string(left) + ", freeSpace=" + std::to_string(free));
        std::string piece;
        r = c.Client().ReadExact(piece, chunk, -1, &c.StopWake());
        if (!r.Ok()) {
            LogLine(FLogID, "TQV_TcpReceiver.ServerExecuteArchive buffer=nil");
            ReadFailed(c, r, "ServerExecuteArchive");
            return;
        }
        if (FLowLevelLog.load() && chunk < 3000)
            LogLine(FLogID, "TcpReceiver Received(" + std::to_string(chunk) + ") " + StrToHex(piece));
        else
            LogLine(FLogID, "TcpReceiver Received(" + std::to_string(chunk) + ")");
        {
            platform::MutexLock g(FLock);
            FLastDataTick = platform::TickMs();
        }
        if (!wanted) continue;
        Received(piece);
        free = FreeSpace();
        if (left > 0 && free < kArchivePieceBytes) {
            if (!pause(free)) return;
            free = FreeSpace();
        }
    }
}

void TQV_TcpReceiver::ServerDisconnect(platform::TcpConnection& c) {
    LogLine(FLogID, "TcpReceiver.ServerDisconnect: " + c.BindingText());
    bool wasData = false;
    const bool closing = FClosing.load();
    {
        platform::MutexLock g(FLock);
        wasData = FDataConnection == &c;
        if (wasData) {
            FDataConnection = nullptr;
            // Dropped by the remote server, the subscription is gone with it. Dropped by a close
            // of ours, it stands until the close's DISCONN reached the server.
            if (!closing) FDataStarted = false;
            FDataLost = !closing;
            FDataGone.Set();
        }
    }
    if (!wasData) {
        // A connection that never authenticated (or failed the peer check) ends unreported.
        LogLine(FLogID, "TcpReceiver.ServerDisconnect: NOT DataConnection");
        return;
    }
    if (c.Client().Connected()) {
        LogLine(FLogID, "TcpReceiver.ServerDisconnect: Disconnect DataConnection");
        c.Disconnect();
        LogLine(FLogID, "TcpReceiver.ServerDisconnect: DataConnection.Disconnect ok");
    }
    if (closing) return;
    const std::string text = "TCP-Server has closed";
    SetError(QV_Err_ServerDown, text);
    LogError(FLogID, "TcpReceiver.ServerDisconnect " + text);
    Received(std::string());
}

void TQV_TcpReceiver::ServerException(platform::TcpConnection& c, const std::exception* e) {
    bool archive = false;
    const bool data = IsDataConnection(c);
    {
        platform::MutexLock g(FLock);
        archive = FArchiveMode;
    }
    const std::string cls = e ? ExceptionClassName(*e) : std::string("Exception");
    std::string text = std::string(archive ? "TcpReceiver.ServerExecuteArchive.Exception(" : "TcpReceiver.ServerExecuteLine.Exception(") +
                       cls + "): " + (e ? ReplaceLineBreaks(e->what(), ' ') : std::string("unknown exception"));
    if (c.Client().Connected()) text += ", Socket=" + Binding(c);
    LogError(FLogID, text);
    if (!data) return;
    SetError(QV_Err_ReceiveServerFailed, text);
    Received(std::string());
}
