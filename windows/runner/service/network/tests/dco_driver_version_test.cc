/*
 * Pins the conversions between driver version text, INF file bytes and one 64-bit number that
 * holds four 16-bit parts, the first part highest. The table tests feed text or raw bytes to a
 * parser and compare the packed result; a round trip ties the formatter to the text parser. The
 * two parsers report failure differently: the text parser gives nullopt, the INF parser gives 0.
 */
#include "windows/runner/service/network/dco_driver_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "windows/runner/service/network/inf_driver_version.h"

namespace kivovpn::network {
namespace {

using namespace std::string_literals;

TEST(ParseDriverVersion, TakesFourPartsOfSixteenBits) {
  struct Case {
    std::string text;
    std::optional<uint64_t> version;
  };
  const Case kCases[] = {
      {"2.5.3.0", 0x0002000500030000},
      {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFF},
      {"00001.00002.00003.00004", 0x0001000200030004},  // 23 characters, leading zeros
      {"0.0.0.0", 0},
      {"2.5.3", std::nullopt},
      {"2.5.3.0.1", std::nullopt},
      {"65536.0.0.0", std::nullopt},
      {"1.2.3.x", std::nullopt},
      {"000001.2.3.4", std::nullopt},  // six digits
      {"00001.00002.00003.000040", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"1.2.3.4\0"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseDriverVersion(c.text), c.version) << c.text;
}

TEST(FormatDriverVersion, WritesEachPartInDecimalAndReadsBack) {
  EXPECT_EQ(FormatDriverVersion(PackDriverVersion(2, 5, 3, 0)), "2.5.3.0");
  EXPECT_EQ(FormatDriverVersion(0xFFFFFFFFFFFFFFFF), "65535.65535.65535.65535");
  EXPECT_EQ(ParseDriverVersion(FormatDriverVersion(0x0001000200030004)), 0x0001000200030004u);
  // The first part decides the order.
  EXPECT_LT(PackDriverVersion(1, 65535, 65535, 65535), PackDriverVersion(2, 0, 0, 0));
  EXPECT_EQ(DriverVersionMajor(PackDriverVersion(3, 1, 0, 0)), 3);
}

// Follows the FF FE mark with two bytes per character, the second one zero, which is correct for
// ASCII text only: "[V" becomes FF FE 5B 00 56 00.
std::vector<uint8_t> Utf16Le(std::string_view text) {
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (const char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// The input must hold at least two bytes, since erase takes the mark's length for granted.
std::vector<uint8_t> WithoutMark(std::vector<uint8_t> bytes) {
  bytes.erase(bytes.begin(), bytes.begin() + 2);
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ParseInfDriverVersion, ReadsTheFirstDriverVerOfTheVersionSection) {
  struct Case {
    const char* what;
    std::vector<uint8_t> inf;
    uint64_t version;
  };
  const uint64_t v2530 = PackDriverVersion(2, 5, 3, 0);
  // A malformed first DriverVer line settles the result as 0 even though a good one follows. The
  // byte order mark row also lacks a final newline, so the last line must count without one.
  const Case kCases[] = {
      {"plain",
       Bytes("[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nDriverVer=04/12/2024,2.5.3.0\r\n"), v2530},
      {"blanks, case and a comment",
       Bytes("; header\n [ version ] \n  driverver = 04/12/2024 , 2.5.3.0 ; built\n"), v2530},
      {"quoted field", Bytes("[Version]\nDriverVer=04/12/2024,\"2.5.3.0\"\n"), v2530},
      {"UTF-8 byte order mark", Bytes("\xEF\xBB\xBF[Version]\nDriverVer=1/1/2024,2.5.3.0"), v2530},
      {"UTF-16LE", Utf16Le("[Version]\r\nDriverVer=04/12/2024,2.5.3.0\r\n"), v2530},
      {"UTF-16 without its mark is not read",
       WithoutMark(Utf16Le("[Version]\nDriverVer=1/1/2024,2.5.3.0")), 0},
      {"first line counts",
       Bytes("[Version]\nDriverVer=1/1/2024,bad\nDriverVer=1/1/2024,2.5.3.0\n"), 0},
      {"a later Version section",
       Bytes("[Strings]\nDriverVer=1/1/2024,9.9.9.9\n[Version]\n"
             "DriverVer=1/1/2024,2.5.3.0\n"),
       v2530},
      {"other section only", Bytes("[Manufacturer]\nDriverVer=1/1/2024,2.5.3.0\n"), 0},
      {"section never closed", Bytes("[Version\nDriverVer=1/1/2024,2.5.3.0\n"), 0},
      {"commented out", Bytes("[Version]\n;DriverVer=1/1/2024,2.5.3.0\n"), 0},
      {"no second field", Bytes("[Version]\nDriverVer=2.5.3.0\n"), 0},
      {"a string key", Bytes("[Version]\nDriverVer=1/1/2024,%Ver%\n"), 0},
      {"a foreign character", Bytes("[Version]\nDriverVer=1/1/2024,2.5.3.\xD9\xA0\n"), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseInfDriverVersion(c.inf), c.version) << c.what;
}

}  // namespace
}  // namespace kivovpn::network
