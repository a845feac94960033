// The ready status: one 32-bit little-endian number, written once on the pipe the client handed
// over. 0 tells the client to exit now; any other value is the reason it keeps running.
#pragma once

#include <cstdint>

namespace kivovpn::update {

// One write of the 4 bytes; true only when all 4 were written (the thread's last error otherwise,
// kErrorBrokenPipe for a pipe whose reader has gone).
bool WriteReadyStatus(int ready, uint32_t status);

}  // namespace kivovpn::update
