// Report lines of any content on the data connection of a "TCP:" device: the receiver's line
// reading with the FPGA conversion, the device's feed records, and the report reader taking them
// back. Every complete, non-empty line comes out of the reader as the receiver handed it on.
// fuzz runs: 3000
#include "core/QV_Report.h"
#include "receiver_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    static const int32_t log = CreateLogger();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // What the receiver hands on: each line up to LF (a CR before it dropped), empty ones left out.
    std::vector<std::string> expected;
    size_t start = 0;
    for (size_t lf = bytes.find('\n'); lf != std::string::npos; start = lf + 1, lf = bytes.find('\n', start)) {
        std::string line = bytes.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        ConvertFpgaLine(line, TFormatSettings());
        expected.push_back(line);
    }

    TQV_TcpDevice device(log, 1, nullptr, true, "127.0.0.1", 1);
    fuzz::ReceiveOnDataConnection(device, bytes, false, 0);
    TQV_ReportDevice reader(&device, nullptr);
    std::vector<std::string> read;
    for (size_t i = 0; i <= expected.size(); ++i) {
        std::string line;
        const TQV_Result r = reader.GetReport(line);
        // Once the ring holds no whole record, the end of the connection is reported.
        if (r == QV_Err_ServerDown && line == "TCP-Server has closed") break;
        if (r != QV_No_Err || line.empty()) __builtin_trap();
        read.push_back(line);
    }
    // A last record shorter than the reader's first look (8 bytes) waits for the next one.
    if (read.size() + 1 == expected.size() && expected.back().size() + 3 < 8) expected.pop_back();
    if (read != expected) __builtin_trap();
    return 0;
}
