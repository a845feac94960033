// A socket for an outgoing stream connection that a transfer library connects and closes itself:
// the account-service client makes its sockets here so that it sees the moment each attempt starts.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

struct OpenedStreamSocket {
  int descriptor = -1;  // -1 on failure
  uint32_t error = 0;   // the Win32 code of the failure
};

// A close-on-exec socket of the given family, type and protocol (as the library passes them).
OpenedStreamSocket OpenStreamSocket(int family, int type, int protocol);

}  // namespace kivovpn::platform
