// Process exit codes. A Win32 code above 255 cannot survive a Linux exit status, so every code the
// programs exit with goes through one table that gives it a distinct byte and reads it back.
#pragma once

#include <cstdint>
#include <optional>

namespace kivovpn::platform {

// The byte a process exits with for a Win32 code. Codes below kFirstMappedExitByte stand for
// themselves; the larger codes of the table get a byte of their own from the reserved range; any
// other code becomes kUnmappedExitByte.
uint8_t ExitByteFromWin32(uint32_t code);

// The Win32 code a waiter reads from an exit byte (kErrorGenFailure for kUnmappedExitByte).
uint32_t Win32FromExitByte(uint8_t byte);

// Whether the code survives the round trip through an exit byte unchanged.
bool IsExitCodeRepresentable(uint32_t code);

inline constexpr uint8_t kFirstMappedExitByte = 224;
inline constexpr uint8_t kUnmappedExitByte = 255;

// Ends the process with the byte of the code, after the normal exit handlers.
[[noreturn]] void ExitProcessWithCode(uint32_t code);

}  // namespace kivovpn::platform
