#include "windows/runner/platform/core/exit_codes.h"

#include <gtest/gtest.h>

#include <set>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// Every code the programs exit with must come back unchanged and keep a byte of its own.
TEST(ExitCodes, ProgramCodesRoundTripThroughDistinctBytes) {
  constexpr uint32_t kProgramCodes[] = {
      kErrorSuccess,      kErrorInvalidFunction,      kErrorAccessDenied,
      kErrorInvalidData,  kErrorInvalidParameter,     kErrorBusy,
      kErrorBadExeFormat, kErrorElevationRequired,    kErrorCancelled,
      kErrorTimeout,      kErrorBadConfiguration,     kErrorInstallAlreadyRunning,
      kErrorInvalidState, kErrorServiceSpecificError, kErrorOperationAborted,
      kErrorRetry,        kErrorServiceDoesNotExist,  kErrorBrokenPipe};
  std::set<uint8_t> bytes;
  for (uint32_t code : kProgramCodes) {
    EXPECT_TRUE(IsExitCodeRepresentable(code)) << code;
    EXPECT_EQ(Win32FromExitByte(ExitByteFromWin32(code)), code) << code;
    EXPECT_TRUE(bytes.insert(ExitByteFromWin32(code)).second) << "byte reused by " << code;
  }
}

TEST(ExitCodes, SmallCodesAreThemselvesAndUnknownLargeCodesAreMarked) {
  EXPECT_EQ(ExitByteFromWin32(193), 193);
  EXPECT_EQ(ExitByteFromWin32(170), 170);
  EXPECT_EQ(ExitByteFromWin32(123456), kUnmappedExitByte);
  EXPECT_EQ(ExitByteFromWin32(kErrorPipeBusy),
            kUnmappedExitByte);  // 231 lies in the reserved range
  EXPECT_FALSE(IsExitCodeRepresentable(123456));
  EXPECT_EQ(Win32FromExitByte(kUnmappedExitByte), kErrorGenFailure);
}

// Every byte reads back to a code that maps to that same byte (the table is a bijection on its
// range).
TEST(ExitCodes, EveryMappedByteIsConsistent) {
  for (int byte = 0; byte < kUnmappedExitByte; ++byte) {
    const uint32_t code = Win32FromExitByte(static_cast<uint8_t>(byte));
    if (code == kErrorGenFailure && byte != kErrorGenFailure) continue;  // unassigned reserved byte
    EXPECT_EQ(ExitByteFromWin32(code), byte) << byte;
  }
}

}  // namespace
}  // namespace kivovpn::platform
