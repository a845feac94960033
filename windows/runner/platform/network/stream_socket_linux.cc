/*
 * Opens the socket with close-on-exec set in the same call, leaving no moment in which a process
 * started by another thread could inherit it.
 */
#include "windows/runner/platform/network/stream_socket.h"

#include <cerrno>

#include <sys/socket.h>

#include "windows/runner/platform/core/errno_mapping.h"

namespace kivovpn::platform {

OpenedStreamSocket OpenStreamSocket(int family, int type, int protocol) {
  OpenedStreamSocket opened;
  opened.descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (opened.descriptor < 0) opened.error = Win32FromErrno(errno);
  return opened;
}

}  // namespace kivovpn::platform
