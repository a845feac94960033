/*
 * Squeezes Win32 codes into the single byte of a Linux exit status and expands them again. Both
 * directions search the same table, so a row added there serves the exiting process and the
 * waiting one alike. Codes below the reserved range skip the table and pass through as they are.
 */
#include "windows/runner/platform/core/exit_codes.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// Large Win32 codes the programs exit with, each with its reserved byte (from 224 upward).
// Append only: the bytes are read by other processes of other builds.
constexpr std::array<std::pair<uint32_t, uint8_t>, 21> kMappedCodes = {{
    {kErrorElevationRequired, 224},
    {kErrorOperationAborted, 225},
    {kErrorServiceRequestTimeout, 226},
    {kErrorServiceAlreadyRunning, 227},
    {kErrorServiceDoesNotExist, 228},
    {kErrorServiceCannotAcceptCtrl, 229},
    {kErrorServiceNotActive, 230},
    {kErrorFailedServiceControllerConnect, 231},
    {kErrorServiceSpecificError, 232},
    {kErrorProcessAborted, 233},
    {kErrorServiceMarkedForDelete, 234},
    {kErrorServiceExists, 235},
    {kErrorNotFound, 236},
    {kErrorCancelled, 237},
    {kErrorRevisionMismatch, 238},
    {kErrorTimeout, 239},
    {kErrorBadConfiguration, 240},
    {kErrorInstallAlreadyRunning, 241},
    {kErrorObjectAlreadyExists, 242},
    {kErrorInvalidState, 243},
    {kErrorRetry, 244},
}};

}  // namespace

uint8_t ExitByteFromWin32(uint32_t code) {
  // Code 5 leaves as byte 5, while kErrorTimeout leaves as 239. A code that itself lies between
  // 224 and 255 does not stand for itself, since its byte may already mean a table row.
  if (code < kFirstMappedExitByte) return static_cast<uint8_t>(code);
  for (const auto& [mapped, byte] : kMappedCodes) {
    if (mapped == code) return byte;
  }
  return kUnmappedExitByte;
}

uint32_t Win32FromExitByte(uint8_t byte) {
  if (byte < kFirstMappedExitByte) return byte;
  for (const auto& [mapped, mapped_byte] : kMappedCodes) {
    if (mapped_byte == byte) return mapped;
  }
  // Reached by 255 and by reserved bytes without a row, such as 250.
  return kErrorGenFailure;
}

bool IsExitCodeRepresentable(uint32_t code) { return ExitByteFromWin32(code) != kUnmappedExitByte; }

void ExitProcessWithCode(uint32_t code) { std::exit(ExitByteFromWin32(code)); }

}  // namespace kivovpn::platform
