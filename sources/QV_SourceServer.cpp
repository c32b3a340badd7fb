// The source's data server: starting and stopping it, its archive settings and application-data
// handler, and the hand-over of report lines, archive items and log lines to it.
#include <exception>

#include "core/LogUnit.h"
#include "network/QV_TcpServer.h"
#include "sources/QV_Source.h"

std::shared_ptr<TQV_TcpServer> TSourceItem::PrepareTcpServer() {
    if (!FTcpServer) {
        auto server = std::make_shared<TQV_TcpServer>(FLogID);
        server->SetVerbose(FLowLevelLog);
        server->SetStorageEnabled(FArchiveEnabled);
        if (!FArchivePath.empty()) {
            std::string message;
            server->SetArchivePath(message, FArchivePath);
        }
        FTcpServer = std::move(server);
    }
    return FTcpServer;
}

bool TSourceItem::StartTcpServer(uint16_t& port) {
    std::shared_ptr<TQV_TcpServer> server = PrepareTcpServer();
    if (!server->StartServer(port)) return false;
    port = server->Port();
    return true;
}

bool TSourceItem::StopTcpServer() { return FTcpServer && !FTcpServer->StopServer(); }

bool StartSourceTcpServer(TSourceItem& s, uint16_t* port) {
    std::shared_ptr<TQV_TcpServer> server;
    {
        TSourceAccess access(s);
        server = s.PrepareTcpServer();
    }
    try {
        if (!server->StartServer(port ? *port : 0)) return false;
        if (port) *port = server->Port();
        return true;
    } catch (const std::exception& e) {
        LogException(s.LoggerID(), "StartTcpServer failed", e);
    } catch (...) {
        LogExceptionText(s.LoggerID(), "StartTcpServer failed", "Exception", "unknown exception");
    }
    return false;
}

bool StopSourceTcpServer(TSourceItem& s) {
    std::shared_ptr<TQV_TcpServer> server;
    {
        TSourceAccess access(s);
        server = s.TcpServer();
    }
    if (!server) return true;
    try {
        return server->StopServer();
    } catch (const std::exception& e) {
        LogException(s.LoggerID(), "StopTcpServer failed", e);
    } catch (...) {
        LogExceptionText(s.LoggerID(), "StopTcpServer failed", "Exception", "unknown exception");
    }
    return false;
}

std::string TSourceItem::GetTcpServerError() const { return FTcpServer ? FTcpServer->LastErrorText() : std::string(); }

void TSourceItem::EnableArchive(bool on) {
    FArchiveEnabled = on;
    if (FTcpServer) FTcpServer->SetStorageEnabled(on);
}

void TSourceItem::SetupArchive(std::string& message, const std::string& path) {
    message.clear();
    FArchivePath = path;
    if (FTcpServer) FTcpServer->SetArchivePath(message, path);
}

TQV_Result TSourceItem::SetTcpAppDataCallback(TQV_OnAppData callback, void* userData) {
    if (!FTcpServer) return QV_Err_ServerDown;
    if (!callback) {
        FTcpServer->SetOnAppData(nullptr);
        return QV_No_Err;
    }
    FTcpServer->SetOnAppData([callback, userData](const std::string& text, std::string& reply) {
        char buffer[QV_APPDATA_REPLY_SIZE] = {};
        const bool handled = callback(userData, text.c_str(), buffer) != 0;
        buffer[QV_APPDATA_REPLY_SIZE - 1] = '\0';  // a handler that forgot the NUL is cut, not overrun
        reply = buffer;
        return handled;
    });
    return QV_No_Err;
}

void TSourceItem::TakeDllData(const std::string& line) {
    if (FTcpServer && !line.empty()) FTcpServer->TakeDllData(line);
}

void TSourceItem::StoreArchiveData(const std::string& report) {
    // Runs for every report fetched: nothing is copied unless the report is archived.
    if (!FArchiveEnabled || report.empty() || !FTcpServer) return;
    auto byteAt = [&](size_t i) { return i < report.size() ? static_cast<uint8_t>(report[i]) : 0u; };
    uint32_t w = (byteAt(0) << 8) | byteAt(1);
    uint32_t seconds = 0;
    bool toSeconds = false;
    if (w == 0x7016 && report.size() >= 6) {
        const uint32_t tenths = (byteAt(2) << 24) | (byteAt(3) << 16) | (byteAt(4) << 8) | byteAt(5);
        if (tenths % 10 == 0) {
            // A tenths timestamp on a whole second is archived as a seconds timestamp.
            seconds = tenths / 10;
            toSeconds = true;
            w = 0x7015;
        }
    }
    if (w < 0xF000) w &= 0x7FFF;
    const bool wanted = w < 0x7000 || w == 0x7900 || w == 0x7015 || w >= 0x7F00;
    if (!wanted) return;
    // A decoder report read from an archive: the store writes its own ones.
    TArchiveDecoder named = TArchiveDecoder::None;
    if (w == kArchiveDecoderCode && ParseArchiveDecoderReport(report, named)) return;
    if (report.size() > 255) {
        // Its length byte could not state it: the archive would read it back wrongly.
        LogError(FLogID, FName + ".StoreArchiveData: report of " + std::to_string(report.size()) +
                             " bytes is longer than 255 bytes, not archived");
        return;
    }
    std::string item;
    item.reserve(report.size() + 1);
    item += static_cast<char>(report.size());
    item += report;
    if (toSeconds) {
        item[2] = '\x15';
        item[3] = static_cast<char>(seconds >> 24);
        item[4] = static_cast<char>(seconds >> 16);
        item[5] = static_cast<char>(seconds >> 8);
        item[6] = static_cast<char>(seconds);
    }
    try {
        // A writer that is behind is waited for by the fetch, once it has let go of the lock.
        std::shared_ptr<TQV_ArchiveStore> behind = FTcpServer->StoreArchiveData(item, ArchiveDecoder());
        if (behind) FArchiveRoomWait = std::move(behind);
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".StoreArchiveData failed", e);
    } catch (...) {
        LogExceptionText(FLogID, FName + ".StoreArchiveData failed", "Exception", "unknown exception");
    }
}

void TSourceItem::TcpReportLog(const std::string& text, int32_t logType) {
    if (FTcpServer && !text.empty()) FTcpServer->TakeLogData(text, logType);
}

void TSourceItem::TcpSaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode) {
    if (FTcpServer) FTcpServer->SaveLogData(text, logType, code, subCode);
}

void TSourceItem::TcpClearLogData(int32_t logType, int32_t code, int32_t subCode) {
    if (FTcpServer) FTcpServer->ClearLogData(logType, code, subCode);
}
