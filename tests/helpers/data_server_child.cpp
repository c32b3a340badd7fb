// A data server in a process of its own, for the tests that flood it: the test starts this
// program with a low limit of open descriptors, floods the server's port and then checks that
// the server answers again and that the process can still open files.
//
// Arguments: the log file, the descriptor limit. Prints "PORT n" once the server listens, then
// answers each "FDS" line on standard input with "FDS <open descriptors> <1 if a file opens>";
// ends (stopping the server) at the end of its input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/LogUnit.h"
#include "network/QV_TcpServer.h"
#include "sources/LibraryMain.h"

namespace {

int OpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const rlim_t limit = std::strtoul(argv[2], nullptr, 10);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    QVLibraryInit();
    const int32_t log = CreateLogger();
    if (!LogOpen(log, argv[1])) return 4;
    int status = 0;
    {
        TQV_TcpServer server(log);
        server.SetBindAddress("127.0.0.1");
        if (!server.StartServer(0)) return 5;
        std::cout << "PORT " << server.Port() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line != "FDS") continue;
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::cout << "FDS " << OpenDescriptors() << " " << (fd >= 0 ? 1 : 0) << std::endl;
        }
        status = server.StopServer() ? 0 : 6;
    }
    LogOpen(log, "");
    return status;
}
