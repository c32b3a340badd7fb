// Output folder, debug log, raw-data and report files of a source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "sources/QV_Source.h"

namespace {}  // namespace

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
    if (unlink(probe.c_str()) != 0) {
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
    FReportFile = std::fopen(fileName.c_str(), "ab");
    if (!FReportFile) {
        LogError(FLogID, FName + ".StartSaveReportData " + fileName + " failed: " + std::strerror(errno));
        return false;
    }
    LogLine(FLogID, "SaveReportData to " + fileName);
    return true;
}

bool TSourceItem::StopSaveReportData() {
    if (!FReportFile) return false;
    LogLine(FLogID, "StopSaveReportData");
    std::fclose(FReportFile);
    FReportFile = nullptr;
    return true;
}

void TSourceItem::SaveReportLine(const std::string& line) {
    if (!FReportFile) return;
    const std::string out = line + "\r\n";
    if (std::fwrite(out.data(), 1, out.size(), FReportFile) != out.size() || std::fflush(FReportFile) != 0) {
        // A report file that fails while written is closed with one error line; the fetch
        // that wrote it still succeeds.
        LogError(FLogID, FName + ".SaveReportLine failed: " + std::strerror(errno) + ", report file closed");
        std::fclose(FReportFile);
        FReportFile = nullptr;
    }
}
