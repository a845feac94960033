// Which account owns the socket at the other end of a local TCP connection: a server on the
// loopback address uses it to serve only its own user's connections.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

struct StreamSocketOwner {
  uint32_t uid = 0;    // meaningful only when error is 0
  uint32_t error = 0;  // the Win32 code of the failure
};

// The owner of the peer socket of `connected_socket`, a connected TCP socket whose peer is on
// this machine, as the kernel records it (the account that made the socket). Fails when the peer
// socket is gone or is not the one this connection's addresses and ports name.
StreamSocketOwner PeerSocketOwner(int connected_socket);

// The account this process's own sockets belong to.
uint32_t OwnSocketUid();

}  // namespace kivovpn::platform
