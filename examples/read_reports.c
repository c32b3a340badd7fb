/* Opens a connection and prints every report line as it is fetched.
 *
 *   qv_read_reports [-t seconds] [-s port] [connection string]
 *
 * The connection string names a card, a recording or another source (see the README); by
 * default the library's simulated card ("DemoData") is read. The program stops after the given
 * number of seconds (5 by default, 0 = no limit), at the end of a recording, when the connection
 * fails, or on Ctrl-C. The small recording shipped beside this program can be replayed by naming
 * it, e.g. qv_read_reports examples/sample_recording.bin
 *
 * With -s the program also serves every line it fetches to other programs through the library's
 * data server on that port (0: one the system chooses; the port is printed), which another
 * program reads with the connection string "TCP:<address>:<port>". */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qv_library.h"

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int usage(const char* program) {
    fprintf(stderr, "usage: %s [-t seconds] [-s port] [connection string]\n", program);
    return 2;
}

int main(int argc, char** argv) {
    char buf[1024];
    const char* connection = "DemoData";
    double seconds = 5.0;
    double deadline;
    int32_t id;
    int32_t result;
    int empty = 0;
    int serve = 0;
    long port = 0;
    int i;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-t") == 0) {
            char* end = NULL;
            if (i + 1 >= argc) return usage(argv[0]);
            seconds = strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || seconds < 0) return usage(argv[0]);
        } else if (strcmp(argv[i], "-s") == 0) {
            char* end = NULL;
            if (i + 1 >= argc) return usage(argv[0]);
            port = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) return usage(argv[0]);
            serve = 1;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage(argv[0]);
        } else {
            connection = argv[i];
        }
    }

    setvbuf(stdout, NULL, _IOLBF, 0); /* each line at once, also into a pipe */
    signal(SIGINT, on_signal);
    id = CreateMultiSource();
    snprintf(buf, sizeof buf, "%s", connection);
    if (Multi_OpenConnection(id, buf, 0) != 1) {
        fprintf(stderr, "cannot open \"%s\": %s\n", connection, buf);
        return 1;
    }
    if (serve) {
        uint16_t actual = (uint16_t)port;
        if (Multi_StartTcpServer(id, &actual) != 1) {
            const char* why = Multi_GetTcpServerError(id);
            fprintf(stderr, "cannot serve on port %ld: %s\n", port, why ? why : "");
            Multi_CloseConnection(id);
            return 1;
        }
        fprintf(stderr, "serving on port %u\n", (unsigned)actual);
    }
    deadline = now_seconds() + seconds;
    while (!stop && (seconds == 0 || now_seconds() < deadline)) {
        result = Multi_GetReport(id, buf);
        if (result == 1 || result == 6) {
            if (buf[0] != '\0') {
                printf("%s\n", buf);
                empty = 0;
            } else if (++empty > 100) {
                /* Nothing arrived for a while: wait a little before asking again. */
                struct timespec pause = {0, 10 * 1000 * 1000};
                nanosleep(&pause, NULL);
            }
            continue;
        }
        printf("[%d] %s\n", result, buf);
        if (result == 7) break; /* end of a recording, or the connection is gone */
    }
    if (serve) Multi_StopTcpServer(id);
    Multi_CloseConnection(id);
    return 0;
}
