// Speed of the USB CDC path, on the libusb fake (run against the fake found first on the
// program's library path).
//
// Blocks to lines: blocks as a first-generation card sends them (64-byte bulk packets, 480-byte
// bodies full of 24-channel phase reports) go through the CDC thread's block reader into the
// device's ring, then through the report reader and the decoder to report lines, as a report
// fetch takes them. Items are lines; bytes are the bytes on the wire. "x_full_speed" compares the
// wire rate with USB full speed (12 Mbit/s = 1.5 MB/s): above 1 the library keeps up with any card.
//
// Idle card: the CPU an open CDC card costs while it sends nothing (the reader waits in libusb),
// in CPU milliseconds per second; the baseline is the same second of a process without a card.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/QV_Report.h"
#include "core/QV_ReportProcessing.h"
#include "fake_libusb.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "local_devices/QV_UsbThread.h"
#include "sources/LibraryMain.h"
#include "tests/fakes/cdc_blocks.h"

namespace {

constexpr double kFullSpeedBytesPerSecond = 12e6 / 8;

class TCountingSaver : public TReportLineSaver {
public:
    void SaveReportLine(const std::string& line) override { bytes += line.size(); }
    size_t bytes = 0;
};

// 24 packed phase values per report, a seconds report after every 100.
std::string Reports(int count, int64_t& lines) {
    std::string stream;
    for (int f = 0; f < count; ++f) {
        std::string report;
        if (f % 101 == 100) {
            report = std::string("\x70\x15", 2) + cdc_blocks::BE32(static_cast<uint32_t>(f / 101));
        } else {
            report = std::string("\x03\x00", 2);
            for (int c = 0; c < 24; ++c) {
                const uint64_t m = (uint64_t(c + 1) * 0x12345678ABull + uint64_t(f) * 0x3B9ACA07ull) & ((1ull << 52) - 1);
                report += static_cast<char>((7 << 4) | ((m >> 48) & 0x0F));
                for (int b = 5; b >= 0; --b) report += static_cast<char>((m >> (8 * b)) & 0xFF);
            }
        }
        stream += card_frames::EscapedFrame(report);
        ++lines;
    }
    return stream;
}

// The stream as blocks of user 1 with bodies of 480 bytes.
std::string Blocks(const std::string& stream) {
    std::string wire;
    cdc_blocks::BlockSpec spec;
    spec.user = 1;
    for (size_t at = 0; at < stream.size(); at += spec.blockSize)
        wire += cdc_blocks::Block(stream.substr(at, spec.blockSize), spec);
    return wire;
}

struct TCard {
    int card = 0;
    std::unique_ptr<TQV_UsbDevice> device;

    TCard() {
        QVLibraryInit();
        fake_usb_reset();
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "12AB_Bench", nullptr);
        card = fake_usb_add_card(&c);
        TQV_UsbDeviceInfo info;
        info.Kind = QV_CDC;
        info.VID = kQvUsbVendorId;
        info.PID = kQvCdcProductId;
        info.SerialNumber = "12AB_Bench";
        device = std::make_unique<TQV_UsbDevice>(-1, 1, nullptr, true, info);
        device->SetUserID(1);
        std::string text;
        if (!device->OpenPort(text)) return;
        device->FReferenceClockError.store(true);  // a silent card keeps its thread
    }
    ~TCard() {
        device.reset();
        fake_usb_reset();
    }
};

void BM_CdcBlocksToLines(benchmark::State& state) {
    TCard card;
    if (!card.device->FPortIsOpened.load()) {
        state.SkipWithError("the card did not open");
        return;
    }
    int64_t lines = 0;
    const std::string wire = Blocks(Reports(2000, lines));
    TQV_ReportDevice reader(card.device.get());
    TDecodeState st;
    st.FActualDevice = &reader;
    TCountingSaver saver;
    for (auto _ : state) {
        state.PauseTiming();
        fake_usb_push_in_stream(card.card, kQvCdcBulkIn, wire.data(), static_cast<int>(wire.size()), kQvUsbPacketSize);
        state.ResumeTiming();
        int64_t got = 0;
        std::string raw;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < lines && std::chrono::steady_clock::now() < deadline) {
            if (reader.GetReport(raw) != QV_No_Err || raw.empty()) {
                card.device->WaitReceiveEvent();
                continue;
            }
            benchmark::DoNotOptimize(ProcessBinReport(st, saver, raw).data());
            ++got;
        }
        if (got != lines) state.SkipWithError("lines lost");
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
    state.counters["x_full_speed"] = benchmark::Counter(
        static_cast<double>(wire.size()) * static_cast<double>(state.iterations()) / kFullSpeedBytesPerSecond,
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CdcBlocksToLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdleSecond(benchmark::State& state, bool withCard) {
    std::unique_ptr<TCard> card;
    if (withCard) card = std::make_unique<TCard>();
    bench::IdleSeconds(state);
}

void BM_IdleCdcCard(benchmark::State& state) { IdleSecond(state, true); }
void BM_IdleBaseline(benchmark::State& state) { IdleSecond(state, false); }
BENCHMARK(BM_IdleCdcCard)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleBaseline)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
