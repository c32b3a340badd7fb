/* Creates a source and fetches a few report lines from it. */
#include <stdio.h>

#include "qv_library.h"

int main(void) {
    char buf[1024];
    int32_t id = CreateMultiSource();
    printf("created source %d\n", id);
    for (int i = 0; i < 3; ++i) {
        int32_t r = Multi_GetReport(id, buf);
        printf("Multi_GetReport -> %d \"%s\"\n", r, buf);
    }
    return 0;
}
