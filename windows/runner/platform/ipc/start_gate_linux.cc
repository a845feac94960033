/*
 * Blocks a started program on a one-byte read from the descriptor its environment names; the
 * byte's value is ignored, only its arrival counts.
 */
#include "windows/runner/platform/ipc/start_gate.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace kivovpn::platform {

bool PassStartGate() {
  const std::string name(kStartGateVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return true;
  const std::string_view text(value);
  int gate = -1;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), gate);
  ::unsetenv(name.c_str());  // nothing the program starts later inherits the entry
  // The whole text must be a number above the standard streams: "7" passes, while "7x", an empty
  // entry and "2" are refused.
  if (status != std::errc() || end != text.data() + text.size() || gate < 3) return false;
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(gate, &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(gate);
  return got == 1;
}

}  // namespace kivovpn::platform
