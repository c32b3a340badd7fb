// Alignment of objects that threads write apart from each other.
#pragma once
#include <cstddef>

namespace platform {

// An object aligned to this (its start and its size) shares no cache line with another object:
// two 64-byte lines, as processors fetch neighbouring lines in pairs. For objects written on every
// report by the thread that owns them (a source, its device and reader, an order slot), so that
// threads fetching different sources do not slow each other down through memory they share by
// chance.
inline constexpr std::size_t kNoFalseSharing = 128;

}  // namespace platform
