/*
 * Sets and reads a terminal's rate through the TCGETS2/TCSETS2 record, whose speed fields take any
 * number.
 */
#include "platform/SerialBaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace platform::serial_baud {

bool SetCustom(int fd, uint32_t baud, int& err) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        err = errno;
        return false;
    }
    // Clears both the output and input baud bits (input sits IBSHIFT higher), then marks both
    // BOTHER so c_ispeed and c_ospeed apply.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &t) != 0) {
        err = errno;
        return false;
    }
    return true;
}

bool Get(int fd, uint32_t& baud, int& err) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        err = errno;
        return false;
    }
    baud = t.c_ospeed;
    return true;
}

}  // namespace platform::serial_baud
