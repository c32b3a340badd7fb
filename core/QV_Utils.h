// Stateless text, number, byte-order, time and address helpers. Byte strings are
// std::string whose chars are bytes; hex digits are uppercase.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

// Gate code (4 bits) to milliseconds; codes 14 and 15 give 0.
extern const int32_t IntervalMsByCode[16];

bool HasFeatureBits0And13(uint32_t features);
bool HasFeatureBit2(uint32_t features);
std::string GetExeName();
std::string GetExePath();

std::string BytesToAnsiString(const std::string& bytes);
std::string AnsiStringToBytes(const std::string& bytes);
std::string ByteArrayToStr(const TBytes& bytes);
std::string StrToHex(const std::string& bytes);
std::string ByteArrayToHex(const TBytes& bytes);
std::string DoubleToHex(double value);
std::string ReportToSpacedHex(const std::string& report);
std::string HexToStr(const std::string& hex);
std::string DemoBlockToText(const std::string& block);
std::string DemoStatusBlockToText(const std::string& block);

std::string FloatToGroupedStr(long double value);
std::string IntToGroupedStr(int32_t value, char separator);
std::string Int64ToGroupedStr(int64_t value, char separator);
std::string PointerToStr(const void* object);
std::string ReplaceDecimalSeparator(const std::string& number, char separator);

std::string ReplaceLineBreaks(const std::string& text, char c);
bool SplitToList(const std::string& text, const std::string& separator, std::vector<std::string>& list);

double NowSec();
double NowMs();
double TruncToHour(int minute, double dt);
double TruncToMinute(int second, double dt);
std::string DateTimeToArchiveTimeStr(double dt);
// Throws EConvertError("Invalid archiv data time string: " + text) on bad input.
double ArchiveTimeStrToDateTime(const std::string& text);

uint32_t ByteSwap32(uint32_t v);
uint16_t ByteSwap16(uint16_t v);
std::string WordToBEBytes(uint16_t v);
std::string DWordToBEBytes(uint32_t v);
std::string IPStrToBytes(const std::string& ip);
std::string IPBytesToStr(const std::string& bytes);
bool IsValidByteStr(const std::string& text);
bool IsValidPortStr(const std::string& text);
bool IsValidIPStr(const std::string& text);
