// The decoder an archive names for the reports that follow it.
//
// An archive item is a length byte and the bytes of a report as the source fetched it; how those
// bytes become a line depends on the card that produced them (packed values with unwrapping,
// second-generation doubles, the simulated card's doubles). The serving side therefore writes,
// as the first item of every minute record and again whenever its decoder changes within a
// minute, one report of the library's own status range that names the decoder:
//
//   $7F $60, one ASCII digit ('1' first generation, '2' second generation, '3' simulated card),
//   a blank and the decoder's name ("first generation", "second generation", "simulated card").
//
// A reader of "ARCHIVE:" switches to the decoder it names and gives no line for it; a reader
// that does not know the code shows it as the status line "7F60: 2 second generation". Archives
// without it are read as before (first generation). No card sends this code.
#pragma once
#include <cstdint>
#include <string>

enum class TArchiveDecoder : uint8_t {
    None = 0,  // not named: the reader keeps its decoder
    FirstGeneration = 1,
    SecondGeneration = 2,
    SimulatedCard = 3,
};

inline constexpr uint16_t kArchiveDecoderCode = 0x7F60;
// A fetch of an "ARCHIVE:" reader passes over at most this many decoder reports in a row before it
// answers as a read that found nothing: a remote server that sends nothing else keeps no fetch, and
// so no source's lock, for ever. An archive of this library has one at the head of a record and
// one at a change of decoder, never two in a row.
inline constexpr uint32_t kDecoderReportsPerFetch = 16;

// "first generation", "second generation", "simulated card"; "none" for None.
const char* ArchiveDecoderName(TArchiveDecoder decoder);
// The report naming decoder (header word first); empty for None.
std::string ArchiveDecoderReport(TArchiveDecoder decoder);
// The same as an archive item: its length byte in front.
std::string ArchiveDecoderItem(TArchiveDecoder decoder);
// True when report is a decoder report (its word is $7F60); decoder is the one it names, None for
// a digit this library does not know.
bool ParseArchiveDecoderReport(const std::string& report, TArchiveDecoder& decoder);
