// A fresh process for the black-box tests of the default-source families: it loads the library
// with dlopen, runs one scenario and prints what the library answered, one line per answer. The
// library's unloading runs at the end of the process. Exit status 77: the system refused what
// the scenario needs (the test is skipped).
//
//   default_source_child unload <folder> <replay file>   source 0 saves reports; the ZR_Log file
//                                                       in the folder receives the unload lines
//   default_source_child zrm <replay file>              ZR_GetZRM on source 0 until the end
//   default_source_child zrm-loop <replay file> blocking|plain <calls>
//                                                       ZR_GetZRM on the replay looping for ever,
//                                                       then a close while another thread reads
//   default_source_child hosts <folder of a fake ip>    the host and address exports on a host
//                                                       named "localhost" (own UTS namespace)
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "child_host.h"
#include "qv_library.h"

namespace {

constexpr int kRefused = 77;

void Load() {
    if (!childhost::Load()) std::exit(2);
}

int Unload(const std::string& folder, const std::string& replay) {
    Load();
    if (const char* error = QV(QV_SetOutputPath)(folder.c_str())) {
        std::printf("QV_SetOutputPath: %s\n", error);
        return 1;
    }
    QV(ZR_Log)(3);
    std::string connection = replay;
    char* s = connection.data();
    std::printf("ZR_OpenPort %d\n", QV(ZR_OpenPort)(&s));
    std::printf("StartSaveReportData %d\n", QV(StartSaveReportData)());
    return 0;  // the library unloads when the process ends
}

int Zrm(const std::string& replay) {
    Load();
    std::string connection = replay;
    char* s = connection.data();
    std::printf("ZR_OpenPort %d\n", QV(ZR_OpenPort)(&s));
    int idle = 0;
    for (int call = 0; call < 100 && idle < 2; ++call) {
        char separator[] = ",";
        char* p = separator;
        const int32_t result = QV(ZR_GetZRM)(&p);
        std::printf("%d %s\n", result, p ? p : "(null)");
        idle = result == 1 && !p ? idle + 1 : 0;
    }
    return 0;
}

// A replay that loops for ever: each ZR_GetZRM call must return, whatever the bytes, and a close
// from another thread while calls run must not wait for them.
int ZrmLoop(const std::string& replay, bool blocking, int calls) {
    ::alarm(20);
    Load();
    std::string connection = replay + " LOOP_FOR_EVER";
    char* s = connection.data();
    std::printf("open %d\n", blocking ? QV(ZR_OpenPortBlockingIO)(&s) : QV(ZR_OpenPort)(&s));
    for (int call = 0; call < calls; ++call) {
        char separator[] = ",";
        char* p = separator;
        const int32_t result = QV(ZR_GetZRM)(&p);
        std::printf("%d %s\n", result, p ? p : "(null)");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            char separator[] = ",";
            char* p = separator;
            QV(ZR_GetZRM)(&p);
            ++reads;
        }
    });
    while (reads < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    QV(ZR_ClosePort)();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    reader.join();
    std::printf("close within 1 s: %s\n", ms < 1000 ? "yes" : std::to_string(ms).c_str());
    return 0;
}

int Hosts(const std::string& fakeFolder) {
    if (::unshare(CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWUTS): %s\n", std::strerror(errno));
        return kRefused;
    }
    if (::sethostname("localhost", 9) != 0) {
        std::fprintf(stderr, "sethostname: %s\n", std::strerror(errno));
        return kRefused;
    }
    const char* path = std::getenv("PATH");
    const std::string newPath = fakeFolder + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", newPath.c_str(), 1);
    Load();
    char host[80], ips[80], error[80];
    std::memset(host, 0, sizeof host);
    std::memset(ips, 0, sizeof ips);
    std::memset(error, 0, sizeof error);
    const int32_t qv = QV(QV_GetHostAndIPs)(host, ips, error);
    std::printf("QV_GetHostAndIPs %d\nhost=%s\nips=%s\nerror=%s\n", qv, host, ips, error);
    const int32_t multi = QV(Multi_GetHostAndIPs)(host, ips, error);
    std::printf("Multi_GetHostAndIPs %d\nhost=%s\nips=%s\nerror=%s\n", multi, host, ips, error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::alarm(60);  // a child that hangs dies and fails its test
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unload" && argc == 4) return Unload(argv[2], argv[3]);
    if (mode == "zrm" && argc == 3) return Zrm(argv[2]);
    if (mode == "zrm-loop" && argc == 5)
        return ZrmLoop(argv[2], std::string(argv[3]) == "blocking", std::stoi(argv[4]));
    if (mode == "hosts" && argc == 3) return Hosts(argv[2]);
    std::fprintf(stderr,
                 "usage: %s unload <folder> <replay> | zrm <replay> | zrm-loop <replay> blocking|plain <calls> | "
                 "hosts <folder>\n",
                 argv[0]);
    return 2;
}
