// What a host hands the engine for one session (the profile text and the switches it sets), and
// what the engine's evaluation of that profile reports back before any connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::ovpn {

struct ClientConfig {
  ClientConfig() = default;
  ClientConfig(const ClientConfig&) = default;
  // The profile carries the private key: the old text is wiped before another takes its place,
  // as the default assignment would reuse or free its buffer unwiped.
  ClientConfig& operator=(const ClientConfig& other) {
    if (this == &other) return *this;
    platform::WipeAndClear(content);
    ClientConfig copy(other);
    // Moving takes the copy's buffer; whatever buffer the copy is left with, its destructor wipes.
    return *this = std::move(copy);
  }
  ClientConfig(ClientConfig&&) = default;
  ClientConfig& operator=(ClientConfig&&) = default;
  // Every copy is wiped when it goes.
  ~ClientConfig() { platform::WipeAndClear(content); }

  std::string content;                   // the profile text
  bool dco = true;                       // data channel in the engine's own device path
  int proto_version_override = 0;        // 0: as the profile says; 4: IPv4 only; 6: IPv6 only
  std::string compression_mode = "no";   // "no", "yes" or "asym"; this engine never compresses
  std::optional<uint32_t> socket_mark;   // applied to the transport socket before it connects
  std::string tun_name = "kivovpn0";     // the interface the engine creates
  uint32_t connect_timeout_ms = 0;       // 0: keep trying until stopped
  uint32_t reconnect_pause_ms = 2000;    // between a lost session and the next attempt
};

struct EvalResult {
  bool error = false;
  std::string message;     // why the profile cannot be used, without secret material
  bool autologin = false;  // connects without asking for a user name and password
  bool external_pki = false;
  std::string remote_host;
  std::string remote_port;
  std::string remote_proto;  // "udp4"
};

}  // namespace kivovpn::ovpn
