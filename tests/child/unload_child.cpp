// A host that loads the library with dlopen (as ctypes or JNA do), opens a source of every kind
// and ends with exit() without closing any of them: the library's unloading then closes them all
// while the process ends, after exit() has destroyed the static objects of the process. The
// peers play on in this process meanwhile: a network card on loopback, a USB CDC and a HID card
// of the libusb fake, a second-generation serial card on a pseudo-terminal (in a private /dev,
// where the system allows one), and the library's own data server with a TCP: reader, a log
// stream, an ARCHIVE: reader and the archive on.
//
//   unload_child <folder> <replay file>
//
// Prints one line per source, "<kind> <result> <first line or error text>", then "exit"; the
// library's unloading writes its lines into the folder's ZR_DLL_LOG_3.txt.
//
//   unload_child calls-during-exit <folder>
//
// A host that exits while two other threads keep calling the library (see ExitDuringCalls).
//
//   unload_child looping-calls <folder> <threads>
//
// A host that exits while that many threads call exports of source 0 in a loop (see
// ExitDuringLoopingCalls). Prints "exit", then "unloaded <ms>" once the unloading has ended.
//
//   unload_child log-open <folder> <server address>
//
// A host that exits while another of its threads opens a log subscription at the remote data
// server at the address (played by the test), which holds the answer. The child prints
// "opening", then calls exit() once a byte (or the end) comes on its standard input; once the
// unloading has ended it prints "unloaded <ms>" and "open <result> <error text>".
//
//   unload_child owed-disconnect <folder> <card address>
//
// A host that exits while another of its threads is still inside the library: that thread's open
// of the network card at the address fails after the card may have taken its CONNECT, and the
// device's close at the end of the open sends the DISCONN it owes, which the card (played by the
// test) answers late. The child prints "opening", then calls exit() once a byte (or the end) comes
// on its standard input: the test sends it when the card has received that DISCONN, so the
// unloading begins while the open's thread waits for the answer. Once the unloading has ended it
// prints "open <result> <error text>" (or "open still running").
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "blackbox/private_dev.h"
#include "fake_libusb.h"
#include "local_devices/QV_UsbIds.h"
#include "child_host.h"
#include "qv_library.h"
#include "tests/fakes/cdc_blocks.h"
#include "tests/fakes/hid_reports.h"
#include "tests/fakes/network_card.h"
#include "unit/serial_card_support.h"

// The fake card's connection threads that have answered are joined only when the card stops,
// which it never does here: ThreadSanitizer is not to count them as leaked. The library's own
// threads are still counted.
extern "C" const char* __tsan_default_suppressions() { return "thread:fakecard::FakeCard::AcceptLoop\n"; }

namespace {

// The peers live on while the process ends, as the cards and programs of a real host would:
// never destroyed, reachable from here for the leak check.
fakecard::FakePing* g_ping = nullptr;
fakecard::FakeCard* g_card = nullptr;
PtyPeer* g_pty = nullptr;
serialtest::EspCard* g_espCard = nullptr;

struct Opened {
    int32_t id = -1;
    int32_t result = 0;
    std::string text;  // the first line fetched, or the error text
};

// How long a peer may take to deliver its first line, also on a loaded machine.
constexpr int kDeliverMs = 10000;

std::chrono::steady_clock::time_point Deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliverMs);
}

// Fetches until a non-empty line or a result other than 1 comes (bounded).
void FetchLine(int32_t id, Opened& o, int ms = kDeliverMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        char buf[1024] = {};
        o.result = QV(Multi_GetReport)(id, buf);
        o.text = buf;
        if (o.result != 1 || !o.text.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

Opened Open(const std::string& connection, bool blockingIO = false) {
    Opened o;
    o.id = QV(CreateMultiSource)();
    char buf[1024] = {};
    std::snprintf(buf, sizeof buf, "%s", connection.c_str());
    o.result = QV(Multi_OpenConnection)(o.id, buf, blockingIO ? 1 : 0);
    if (o.result != 1) o.text = buf;
    return o;
}

void Report(const char* kind, const Opened& o) { std::printf("%s %d %s\n", kind, o.result, o.text.c_str()); }

// ---- the USB cards of the fake ----

void AnswerCdcOpen(void*, int card, unsigned char, const unsigned char* data, int length) {
    if (length >= 2 && data[1] == 0xBE) {
        cdc_blocks::BlockSpec spec;
        spec.user = 1;
        const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(3), spec);
        fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
    }
}

void PushHidSeconds(int card, uint32_t n) {
    const std::string report = hid_reports::HidReport(cdc_blocks::SecondsReport(n), 0x100);
    fake_usb_push_in_stream(card, kQvHidInterruptIn, report.data(), static_cast<int>(report.size()), 64);
}

// ---- an archive hour file that an ARCHIVE: reader can ask for ----

std::string LE(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// One record of the hour 2020-01-01 10:00 holding a seconds time stamp (date-times are days since
// 1899-12-30 as doubles).
bool WriteHourFile(const std::string& root) {
    const double start = 43831.0 + 10.0 / 24.0;
    const double end = start + 1.0 / 1440.0;
    const std::string item = std::string("\x06\x70\x15\x00\x00\x00\x07", 7);
    const int32_t n = static_cast<int32_t>(item.size());
    const std::string record = LE(&start, 8) + LE(&end, 8) + LE(&n, 4) + item;
    const std::string folder = root + "/MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    std::ofstream out(folder + "/20200101_100000.dat", std::ios::binary);
    out << record;
    return static_cast<bool>(out);
}

// The owed-disconnect scenario's open: its thread, its result and text, then a byte on the pipe
// once it has returned.
std::atomic<pid_t> g_openThread{0};
int g_openReturned[2] = {-1, -1};
std::atomic<int32_t> g_openResult{-1};
char g_openText[1024] = {};

// Runs after the library's unloading: the open's thread, if still inside the library, gets its
// turn now and would touch whatever the unloading freed. Says how the open ended.
void AfterUnloading() {
    pollfd returned{g_openReturned[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&returned, 1, 30000) == 1 && ::read(g_openReturned[0], &byte, 1) == 1)
        std::printf("open %d %s\n", g_openResult.load(), g_openText);
    else
        std::printf("open still running\n");
}

// Loads the library, has afterUnloading (when given) called once the library's unloading has
// ended, and sends the default logger's lines into the folder. 0, or the child's exit status when
// one of them failed.
int LoadLoggingTo(const std::string& folder, void (*afterUnloading)() = nullptr) {
    if (!childhost::Load()) return 2;
    if (afterUnloading) {
        // Loaded after the library, it is finalized after it (here; where the C library finalizes
        // in another order, the function runs before the unloading).
        void* after = ::dlopen(QV_AFTER_UNLOAD_PATH, RTLD_NOW | RTLD_LOCAL);
        void* runAfter = after ? ::dlsym(after, "RunAfterLaterLibraries") : nullptr;
        if (!runAfter) {
            std::fprintf(stderr, "%s: %s\n", QV_AFTER_UNLOAD_PATH, ::dlerror());
            return 2;
        }
        reinterpret_cast<void (*)(void (*)())>(runAfter)(afterUnloading);
    }
    if (const char* error = QV(QV_SetOutputPath)(folder.c_str())) {
        std::printf("QV_SetOutputPath: %s\n", error);
        return 3;
    }
    QV(ZR_Log)(3);
    return 0;
}

// Runs open (with text in its buffer) on a thread of its own, which is never joined: the process
// ends while it is inside the library. Its result and text are kept for AfterUnloading, and a byte
// on the pipe says that it returned. Then prints "opening" and waits for a byte (or the end) on
// standard input. False when the pipe could not be made.
bool OpenOnAThreadThenWait(const std::string& text, int32_t (*open)(int32_t id, char* buf)) {
    const int32_t id = QV(CreateMultiSource)();
    if (::pipe2(g_openReturned, O_CLOEXEC) != 0) return false;
    std::thread([id, text, open] {
        g_openThread = ::gettid();
        std::snprintf(g_openText, sizeof g_openText, "%s", text.c_str());
        g_openResult = open(id, g_openText);
        const char returned = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_openReturned[1], &returned, 1);
    }).detach();
    std::printf("opening\n");
    char go = 0;
    while (::read(0, &go, 1) < 0 && errno == EINTR) {
    }
    return true;
}

// Opens the card on a thread of its own and exits while that open still sends its owed DISCONN.
int ExitDuringOwedDisconnect(const std::string& folder, const std::string& card) {
    if (const int failed = LoadLoggingTo(folder, &AfterUnloading)) return failed;
    if (!OpenOnAThreadThenWait(card, [](int32_t id, char* buf) { return QV(Multi_OpenConnection)(id, buf, 0); }))
        return 3;
    // Both threads on one CPU, the open's as an idle task: once the card's answer lets the open's
    // thread go on, whatever of the unloading it wakes runs ahead of it at once, the order in which
    // a source freed under a running call would be touched. With the unloading waiting for the
    // call, the order changes nothing; the open's thread then needs only a few moments of the CPU.
    if (const pid_t open = g_openThread.load()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
        ::sched_setaffinity(open, sizeof one, &one);
        sched_param idle{};
        ::sched_setscheduler(open, SCHED_IDLE, &idle);
    }
    std::printf("exit\n");
    std::exit(0);
}

int EverySourceOpen(const std::string& folder, const std::string& replay) {
    // A serial card needs a port the library enumerates: a private /dev with a by-path link.
    std::string why;
    bool refused = false;
    const bool privateDev = privatedev::EnterPrivateDev(why, refused);
    if (!privateDev && !refused) {
        std::printf("private /dev: %s\n", why.c_str());
        return 3;
    }

    if (const int failed = LoadLoggingTo(folder)) return failed;

    // The simulated card, served with the archive on.
    Opened demo = Open("DemoData");
    char archive[1024] = {};
    std::snprintf(archive, sizeof archive, "%s/archive", folder.c_str());
    QV(Multi_SetupArchive)(demo.id, archive);
    QV(Multi_EnableArchive)(demo.id, 1);
    uint16_t port = 0;
    const int32_t served = QV(Multi_StartTcpServer)(demo.id, &port);
    std::printf("server %d %u\n", served, static_cast<unsigned>(port));
    FetchLine(demo.id, demo);
    Report("demo", demo);
    const std::string server = "127.0.0.1:" + std::to_string(port);

    // A reader of the served lines, and one of a log stream.
    Opened tcp = Open("TCP:" + server);
    // The served lines are those the application fetches: both sources are read in turn.
    for (auto end = Deadline(); tcp.result == 1 && tcp.text.empty() && std::chrono::steady_clock::now() < end;) {
        Opened line;
        FetchLine(demo.id, line, 100);
        FetchLine(tcp.id, tcp, 100);
    }
    Report("tcp", tcp);
    QV(Multi_TcpReportLog)(demo.id, "first", 0);
    Opened log;
    log.id = QV(CreateMultiSource)();
    char address[1024] = {};
    std::snprintf(address, sizeof address, "%s", server.c_str());
    log.result = QV(Multi_OpenTcpLog)(log.id, address, "PHASELOG");
    log.text = log.result == 1 ? "" : address;
    for (auto end = Deadline(); log.result == 1 && log.text.empty() && std::chrono::steady_clock::now() < end;) {
        QV(Multi_TcpReportLog)(demo.id, "phase", 0);
        char line[1024] = {};
        log.result = QV(Multi_GetTcpLog)(log.id, line);
        log.text = line;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Report("log", log);

    // An archive subscriber of the same server.
    Opened fromArchive{-1, 0, "no hour file"};
    if (WriteHourFile(std::string(archive) + "/" + std::to_string(port))) {
        fromArchive = Open("ARCHIVE:" + server + " 20200101_100000");
        if (fromArchive.result == 1) FetchLine(fromArchive.id, fromArchive);
    }
    Report("archive", fromArchive);

    // A replay of a recording.
    Opened file = Open(replay);
    if (file.result == 1) FetchLine(file.id, file);
    Report("replay", file);

    // A network card on loopback.
    g_ping = new fakecard::FakePing();
    g_card = new fakecard::FakeCard();
    g_ping->Answer(g_card->Host());
    Opened card = Open(g_card->Host());
    if (card.result == 1 && g_card->WaitLink(kDeliverMs)) {
        cdc_blocks::BlockSpec spec;
        spec.blockSize = 64;
        spec.readAddress = 0x110;
        spec.address = 16;
        g_card->Send(cdc_blocks::Block(cdc_blocks::SecondsReport(1), spec));
        FetchLine(card.id, card);
    }
    Report("network", card);

    // A USB CDC card and a HID card of the libusb fake.
    fake_usb_card cdcCard = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "12AB_Lab3", "Card");
    cdcCard.manufacturer = "Maker";
    const int cdc = fake_usb_add_card(&cdcCard);
    fake_usb_set_out_handler(cdc, &AnswerCdcOpen, nullptr);
    fake_usb_card hidCard = fake_usb_card_of(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, "12AC_Hid1", "HidCard");
    hidCard.manufacturer = "Maker";
    const int hid = fake_usb_add_card(&hidCard);
    QV(Multi_EnumerateDevices)(nullptr, 2);
    Opened usb = Open("USERID=1 Lab3", true);
    if (usb.result == 1) FetchLine(usb.id, usb);
    Report("cdc", usb);
    PushHidSeconds(hid, 9);
    Opened hidSource = Open("Hid1", true);
    if (hidSource.result == 1) FetchLine(hidSource.id, hidSource);
    Report("hid", hidSource);

    // A second-generation serial card on a pseudo-terminal, read by the library's I/O thread.
    if (privateDev) {
        g_pty = new PtyPeer();
        const bool plugged = ::symlink(g_pty->SlaveName().c_str(), "/dev/ttyUSB0") == 0 &&
                             ::symlink("../../ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0") == 0;
        g_espCard = new serialtest::EspCard(*g_pty, 0x100, 5, false, 0x03);
        // The library looks ports up in the list of its last enumeration.
        QV(Multi_EnumerateDevices)(nullptr, 3);
        Opened serial = plugged ? Open("/dev/ttyUSB0") : Opened{-1, 0, "no link"};
        if (serial.result == 1) FetchLine(serial.id, serial);
        Report("serial", serial);
    } else {
        std::printf("serial skipped: %s\n", why.c_str());
    }

    // Ends without closing anything: the library's unloading does it.
    std::printf("exit\n");
    std::exit(0);
}

// The calling threads that have made a few rounds: the host exits once all of them have.
std::atomic<int> g_going{0};

// One more round of a calling thread.
void CountRound(int& rounds) {
    if (++rounds == 20) {
        g_going.fetch_add(1);
        g_going.notify_all();
    }
}

void WaitUntilGoing(int threads) {
    for (int n = g_going.load(); n < threads; n = g_going.load()) g_going.wait(n);
}

// A host that exits while two other threads keep calling the library: one sets source 0's output
// path and its debug log (the folder of ZR_Log and the last debug text, which those calls keep
// beside source 0), one enumerates the USB cards (a search holds the libusb context's devices).
// Their calls race with the unloading and go on after it. Prints "exit" before it exits.
int ExitDuringCalls(const std::string& folder) {
    if (!childhost::Load()) return 2;
    if (const char* error = QV(QV_SetOutputPath)(folder.c_str())) {
        std::printf("QV_SetOutputPath: %s\n", error);
        return 3;
    }
    fake_usb_card cdcCard = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "12AB_Lab3", "Card");
    if (fake_usb_add_card(&cdcCard) < 0) return 3;
    // Never joined: the process ends while they are inside the library.
    std::thread([folder] {
        for (int rounds = 0;;) {
            QV(QV_SetOutputPath)(folder.c_str());
            QV(ZR_Debug)(0);
            CountRound(rounds);
        }
    }).detach();
    std::thread([] {
        for (int rounds = 0;;) {
            char names[1024] = {};
            QV(Multi_EnumerateDevices)(names, 2);
            CountRound(rounds);
        }
    }).detach();
    WaitUntilGoing(2);
    std::printf("exit\n");
    std::exit(0);
}

// When the exit began, for the time the unloading took.
std::atomic<std::chrono::steady_clock::rep> g_exitBegan{0};

void SayUnloaded() {
    const auto began = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_exitBegan.load()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("unloaded %lld\n", static_cast<long long>(took.count()));
}

// A host that exits while another of its threads waits in Multi_OpenTcpLog for the remote data
// server's answer to its CONNECT.
int ExitDuringLogOpen(const std::string& folder, const std::string& server) {
    const auto afterUnloading = +[] {
        SayUnloaded();
        AfterUnloading();
    };
    if (const int failed = LoadLoggingTo(folder, afterUnloading)) return failed;
    if (!OpenOnAThreadThenWait(server, [](int32_t id, char* buf) { return QV(Multi_OpenTcpLog)(id, buf, "PHASELOG"); }))
        return 3;
    std::printf("exit\n");
    g_exitBegan = std::chrono::steady_clock::now().time_since_epoch().count();
    std::exit(0);
}

// A host whose reader threads call exports of source 0 in a loop (a fetch, a buffer query, the
// default-source family's record read), as a measuring application's readers do while its main
// thread ends. The unloading waits for the calls that found the table before it took the table
// out, never for the calls that come after: their stream never pauses.
int ExitDuringLoopingCalls(const std::string& folder, int threads) {
    if (const int failed = LoadLoggingTo(folder, &SayUnloaded)) return failed;
    // Looked up once: a lookup per call would serialise the threads on the dynamic linker's lock.
    auto* const fetch = QV(Multi_GetReport);
    auto* const amount = QV(Multi_GetBufferAmount);
    auto* const zrm = QV(ZR_GetZRM);
    for (int t = 0; t < threads; ++t) {
        // Never joined: the process ends while they are inside the library.
        std::thread([t, fetch, amount, zrm] {
            for (int rounds = 0;;) {
                if (t % 3 == 0) {
                    char buf[1024];
                    fetch(0, buf);
                } else if (t % 3 == 1) {
                    amount(0);
                } else {
                    char* record = nullptr;
                    zrm(&record);
                }
                CountRound(rounds);
            }
        }).detach();
    }
    WaitUntilGoing(threads);
    std::printf("exit\n");
    g_exitBegan = std::chrono::steady_clock::now().time_since_epoch().count();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    ::alarm(60);  // a child that hangs dies and fails its test
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 4 && std::string(argv[1]) == "owed-disconnect") return ExitDuringOwedDisconnect(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "calls-during-exit") return ExitDuringCalls(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "looping-calls") return ExitDuringLoopingCalls(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "log-open") return ExitDuringLogOpen(argv[2], argv[3]);
    if (argc == 3) return EverySourceOpen(argv[1], argv[2]);
    std::fprintf(stderr,
                 "usage: %s <folder> <replay file> | owed-disconnect <folder> <card address> | calls-during-exit "
                 "<folder> | looping-calls <folder> <threads> | log-open <folder> <server address>\n",
                 argv[0]);
    return 2;
}
