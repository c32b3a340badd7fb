// Baud rates the termios constants cannot name, through the kernel's second termios record. Kept
// apart because its header clashes with <termios.h>.
#pragma once
#include <cstdint>

namespace platform::serial_baud {

// Sets input and output rate of an open terminal to any rate; false with err.
bool SetCustom(int fd, uint32_t baud, int& err);
// The output rate the terminal runs at; false with err.
bool Get(int fd, uint32_t& baud, int& err);

}  // namespace platform::serial_baud
