// Readers of second-generation frames, simulator blocks and the data-server feeds. The choice by
// device kind and peer kind (and the hand-over from the first-generation readers) already leads
// here; until these framings are built each answers with a plain error.
#include "core/QV_Report.h"

TQV_Result TQV_ReportDevice::GetESPReport(std::string& data) {
    return NoReaderYet("GetESPReport", data);
}

TQV_Result TQV_ReportDevice::DemoGetReport(std::string& data) {
    return NoReaderYet("DemoGetReport", data);
}

TQV_Result TQV_ReportDevice::TCPGetReport(std::string& data) {
    return NoReaderYet("TCPGetReport", data);
}

TQV_Result TQV_ReportDevice::TCPArchiveGetReport(std::string& data) {
    return NoReaderYet("TCPArchiveGetReport", data);
}
