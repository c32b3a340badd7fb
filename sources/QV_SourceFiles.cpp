// Output folder, debug log, raw-data and report files of a source.
#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "sources/QV_Source.h"

void TSourceItem::SetOutputPath(std::string& errorText, const std::string& input) {
    errorText.clear();
    std::string path = input;
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    if (path.empty()) {
        LogError(FLogID, FName + ".SetOutputPath: path invalid " + input);
        errorText = "Invalid path: " + input;
        return;
    }
    path += "/";
    std::string message;
    // A folder that cannot be made or written fails as the file layer's exception would: one
    // exception line with the system's message.
    if (!platform::ForceDirectories(path, message)) {
        LogExceptionText(FLogID, FName + ".SetOutputPath(" + path + ") failed", "EInOutError", message);
        errorText = "Invalid path(" + path + "): " + message;
        return;
    }
    // The write probe never touches a file the user has: it is created exclusively under a
    // name that does not exist yet, and only that file is deleted again.
    std::string probe;
    if (!platform::CreateProbeFile(path, "test", ".txt", probe, message)) {
        LogExceptionText(FLogID, FName + ".SetOutputPath(" + path + ") failed", "EInOutError", message);
        errorText = "Invalid path(" + path + "): " + message;
        return;
    }
    int err = 0;
    if (!platform::RemoveFile(probe, err)) {
        LogError(FLogID, FName + ".SetOutputPath: path invalid " + path);
        errorText = "Invalid path: " + path;
        return;
    }
    FOutputPath = path;
    LogSetExceptionLogDir(FLogID, path);
}

void TSourceItem::SetDebugLog(std::string& errorText, bool enable, const std::string& name) {
    if (enable) {
        LogOpen(FLogID, FOutputPath + "QV_DLL_LOG_" + name + ".txt");
        LogLine(FLogID, FName + ".SetDebugLog QV-DLL Version: " + kDllVersionText + ", ReportLog=" +
                            BoolToStr(FDecode.FReportLog) + ", LowLevelLog=" + BoolToStr(FLowLevelLog));
    } else {
        LogOpen(FLogID, "");
    }
    errorText = LogGetLastError(FLogID);
}

std::string TSourceItem::DataFileName(const std::string& name, const char* suffix) const {
    return FOutputPath + DateTimeToArchiveTimeStr(platform::Now()) + "_" + name + "_" + suffix;
}

bool TSourceItem::StartSaveBinaryData(const std::string& name) {
    if (!FDevice) return false;
    try {
        return FDevice->SaveBinaryData(DataFileName(name, "QV_BinaryData.bin"));
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".StartSaveBinaryData failed", e);
        return false;
    }
}

bool TSourceItem::StopSaveBinaryData() { return FDevice && FDevice->StopSaveBinaryData(); }

bool TSourceItem::StartSaveReportData(const std::string& name) {
    StopSaveReportData();
    const std::string fileName = DataFileName(name, "QV_ReportData.txt");
    int err = 0;
    // Opened without blocking: a FIFO named as the report file fails here when nobody reads it,
    // and a reader that stops reading ends saving instead of holding up the fetch.
    FReportFile = platform::File::Open(
        fileName, platform::kFileWrite | platform::kFileCreate | platform::kFileAppend, err);
    if (!FReportFile.IsOpen()) {
        LogError(FLogID, FName + ".StartSaveReportData " + fileName + " failed: " + platform::ErrorText(err));
        return false;
    }
    LogLine(FLogID, "SaveReportData to " + fileName);
    return true;
}

bool TSourceItem::StopSaveReportData() {
    if (!FReportFile.IsOpen()) return false;
    LogLine(FLogID, "StopSaveReportData");
    FReportFile.Close();
    return true;
}

void TSourceItem::SaveReportLine(const std::string& line) {
    if (!FReportFile.IsOpen()) return;
    FReportLineBuffer.assign(line);
    FReportLineBuffer += "\r\n";
    int err = 0;
    if (!FReportFile.WriteAll(FReportLineBuffer.data(), FReportLineBuffer.size(), err)) {
        // A report file that fails while written is closed with one error line; the fetch
        // that wrote it still succeeds.
        LogError(FLogID, FName + ".SaveReportLine failed: " + platform::ErrorText(err) + ", report file closed");
        FReportFile.Close();
    }
}
