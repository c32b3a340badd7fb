/*
 * Builds and reads the decoder report that names an archive's decoder. The report is the two bytes
 * of kArchiveDecoderCode (high byte first), an ASCII digit taken from the enum value, a blank and
 * the decoder's name. ArchiveDecoderItem puts the report's length in front as one byte. The parser
 * accepts any report of three or more bytes whose word matches, and names None for a digit it does
 * not know.
 */
#include "core/QV_ArchiveDecoder.h"

const char* ArchiveDecoderName(TArchiveDecoder decoder) {
    switch (decoder) {
        case TArchiveDecoder::FirstGeneration:
            return "first generation";
        case TArchiveDecoder::SecondGeneration:
            return "second generation";
        case TArchiveDecoder::SimulatedCard:
            return "simulated card";
        case TArchiveDecoder::None:
            // None falls out of the switch to "none", and so does any value outside the enum.
            break;
    }
    return "none";
}

std::string ArchiveDecoderReport(TArchiveDecoder decoder) {
    if (decoder == TArchiveDecoder::None) return std::string();
    // '0' plus the enum value gives the digit, so FirstGeneration (1) becomes '1' and
    // SimulatedCard (3) becomes '3'.
    std::string report{static_cast<char>(kArchiveDecoderCode >> 8), static_cast<char>(kArchiveDecoderCode & 0xFF),
                       static_cast<char>('0' + static_cast<int>(decoder)), ' '};
    report += ArchiveDecoderName(decoder);
    return report;
}

std::string ArchiveDecoderItem(TArchiveDecoder decoder) {
    const std::string report = ArchiveDecoderReport(decoder);
    if (report.empty()) return report;
    // For SecondGeneration the report is 2 header bytes, '2', a blank and 17 name bytes, 21 in
    // all, so the item starts with byte 21. The longest report, first generation, has 20 bytes, so
    // every report fits the one length byte.
    return std::string(1, static_cast<char>(report.size())) + report;
}

bool ParseArchiveDecoderReport(const std::string& report, TArchiveDecoder& decoder) {
    decoder = TArchiveDecoder::None;
    if (report.size() < 3) return false;
    // The exact word: a first byte $F0 or more opens a packed block of a first-generation card.
    const uint16_t word = static_cast<uint16_t>((static_cast<uint8_t>(report[0]) << 8) | static_cast<uint8_t>(report[1]));
    if (word != kArchiveDecoderCode) return false;
    // A matching word returns true even for an unknown digit: the caller then sees a decoder
    // report naming None.
    switch (report[2]) {
        case '1':
            decoder = TArchiveDecoder::FirstGeneration;
            break;
        case '2':
            decoder = TArchiveDecoder::SecondGeneration;
            break;
        case '3':
            decoder = TArchiveDecoder::SimulatedCard;
            break;
        default:
            break;
    }
    return true;
}
