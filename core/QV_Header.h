// The 16-bit report header word that begins every binary report of a card and every report line
// handed to the application, split into named fields and display texts, and the status codes
// (mode 7) with the line each decoder gives for them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Bits of the header word.
constexpr uint16_t hdrDataLost = 0x8000;
constexpr uint16_t hdrModeMask = 0x7000;
constexpr uint16_t hdrAverage = 0x1000;
constexpr uint16_t hdrGateMask = 0x0F00;
constexpr uint16_t hdrRef5MHz = 0x0020;
constexpr uint16_t hdrBroadband = 0x0004;
constexpr uint16_t hdrGateExt = 0x0002;
constexpr uint16_t hdrHighScale = 0x0001;

enum TMeasureMode : uint8_t {
    mmPhase = 0,
    mmPhaseAverage,
    mmFrequency,
    mmFrequencyAverage,
    mmPhaseDifference,
    mmPhaseDiffAverage,
    mmRawData,
    mmStatus,
};

inline uint8_t HeaderMode(uint32_t word) { return static_cast<uint8_t>((word >> 12) & 7); }
// Gate code plus 13 with hdrGateExt: the index of GateNames.
inline int32_t GateIndex(uint32_t word) {
    return static_cast<int32_t>((word >> 8) & 0x0F) + ((word & hdrGateExt) ? 13 : 0);
}
// Gate code plus 14 with hdrGateExt: the index of the interval tables of the value formats
// (0..29, of which only 0..20 have entries).
inline int32_t IntervalIndex(uint32_t word) {
    return static_cast<int32_t>((word >> 8) & 0x0F) + ((word & hdrGateExt) ? 14 : 0);
}

extern const char* const GateNames[20];
extern const char* const ModeNames[7];
extern const char* const ScramblerNames[4];

std::string OnOffStr(bool on);

class TQVHeader {
public:
    explicit TQVHeader(uint16_t word);
    virtual ~TQVHeader() = default;
    // The word from a decimal or "$"-hexadecimal text; throws EConvertError for anything else.
    static TQVHeader CreateFromText(const std::string& text);

    // Fills every field from FWord.
    virtual void Decode();
    void SetWord(uint16_t word);
    bool IsMeasurement() const { return (FWord & 0x7FFF) < 0x7000; }

    std::string GetGateText() const;
    std::string GetModeText() const;
    std::string GetScramblerText() const;
    std::string GetBandText() const;
    std::string GetReferenceText() const;
    std::string GetScaleText() const;
    std::string GetBit3Text() const { return OnOffStr(FBit3On); }
    std::string GetBit4Text() const { return OnOffStr(FBit4On); }
    // 1, 10, ... 10000 give 0; 2 ... 20000 give 1; 5 ... 5000 give 2; other gate times -1.
    int32_t GetGateDigit() const;

    bool FDataLost = false;
    int32_t FGateValue = 0;
    uint16_t FWord = 0;
    bool FModeValid = false;
    bool FGateValid = false;
    uint8_t FMode = 0;
    int32_t FGateIndex = 0;
    int32_t FBits67 = 0;
    bool FHighScale = false;
    uint8_t FReferenceMHz = 0;
    bool FBit4On = false;
    bool FBit3On = false;
    std::string FBand;
    double FScale = 0.0;
    uint8_t FScrambler = 0;
};

// Status codes: a header word of mode 7 is a status report and the whole word is its code.
enum TReportCode : uint16_t {
    rcEmpty = 0x7000,
    rcVersion = 0x7001,
    rcWord7002 = 0x7002,
    rcBlockDone = 0x7003,
    rcWords7004 = 0x7004,
    rcValue7005 = 0x7005,
    rcSeconds = 0x7015,
    rcTenths = 0x7016,
    rcHeaderChanged = 0x7020,
    rcChannelSelection = 0x7021,
    rcBufferCleared = 0x7022,
    rcHex7040 = 0x7040,
    rcValues7055 = 0x7055,
    rcFDI = 0x7100,
    rcRepeatedSeconds = 0x7114,
    rcRepeatedTenths = 0x7115,
    rcWLTData = 0x7900,
    rcFRAMBlock1 = 0x7901,
    rcFRAMBlock2 = 0x7902,
    rcFields79A0 = 0x79A0,
    rcBytes7ADC = 0x7ADC,
    rcBytes7ADD = 0x7ADD,
    rcWord7D1A = 0x7D1A,
    rcFields7E1A = 0x7E1A,
    rcFields7E1B = 0x7E1B,
    rcUsbFramesLost = 0x7F21,
    rcDataCheck = 0x7F22,
    rcOverflowCleared = 0x7F23,
    rcAppData = 0x7F40,
    rcReSync = 0x7F51,
    rcWLTSyncError = 0x7F90,
    rcUnsupportedMode = 0x7FF0,
    rcRefClockOk = 0x7FF8,
    rcRefClockError = 0x7FF9,
    rcUserInUse = 0x7FFA,
};

// The decoder whose column of the status table applies.
enum class TReportColumn : uint8_t { FirstGeneration, SecondGeneration, SimulatedCard };

// The line of the status report `code` with its payload (the bytes after the word) as the
// decoder of `column` gives it: the code as four hexadecimal digits and its suffix, a whole line
// of its own, or empty for no line. userID is the device's user id (255 = none). Payload bytes
// a code reads but the report lacks count as 0. Returns false and leaves `line` alone for the
// codes whose line the report processor builds from its own state: $7016 and the WLT and FRAM
// reports ($7900, $7901, $7902) of the first and second generation, $7902 of the simulated card.
bool BuildStatusLine(TReportColumn column, uint16_t code, std::string_view payload, uint8_t userID, std::string& line);

// The payload as text without leading and trailing blanks and control characters.
std::string_view TrimmedText(std::string_view payload);
// Appends the word as four uppercase hexadecimal digits.
void AppendHeaderHex(std::string& line, uint32_t word);
// The same four digits as a text of their own.
std::string HeaderHex(uint32_t word);
