/* Opens a connection and prints every report line as it is fetched.
 *
 *   qv_read_reports [connection string]
 *
 * The connection string names a card, a recording or another source (see the README); by
 * default the small recording shipped beside this program is replayed. The program stops at
 * the end of a recording, when the connection fails, or on Ctrl-C. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qv_library.h"

#ifndef QV_SAMPLE_RECORDING
#define QV_SAMPLE_RECORDING "sample_recording.bin"
#endif

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv) {
    char buf[1024];
    const char* connection = argc > 1 ? argv[1] : QV_SAMPLE_RECORDING;
    int32_t id = CreateMultiSource();
    int32_t result;
    int empty = 0;

    signal(SIGINT, on_signal);
    snprintf(buf, sizeof buf, "%s", connection);
    if (Multi_OpenConnection(id, buf, 0) != 1) {
        fprintf(stderr, "cannot open \"%s\": %s\n", connection, buf);
        return 1;
    }
    while (!stop) {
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
    Multi_CloseConnection(id);
    return 0;
}
