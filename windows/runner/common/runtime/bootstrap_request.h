// The portable bootstrap's wire, shared by the desktop client and kivovpn-runtime: the one-shot
// pipe's name, the 24-byte request the launcher writes and the 4-byte answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivovpn::runtime {

inline constexpr std::string_view kPortableBootstrapPipePrefix =
    "\\\\.\\pipe\\KivoVPN-PortableBootstrap-";

inline constexpr size_t kBootstrapRequestSize = 24;
inline constexpr size_t kBootstrapAnswerSize = 4;
// "KIVB" read as a little-endian u32; also the whole answer.
inline constexpr uint32_t kBootstrapMagic = 0x4256494B;
inline constexpr uint32_t kBootstrapVersion = 1;
// The handle field when the broker's process handle is passed beside the request (the receiver
// gets a handle of its own, so the sender's number means nothing there); 0 when none is passed.
inline constexpr uint64_t kBrokerHandlePassed = 1;

struct BootstrapRequest {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t error = 0;  // Win32 code; 0 when the broker was started
  uint32_t broker_pid = 0;
  uint64_t broker_handle = 0;
};

std::array<uint8_t, kBootstrapRequestSize> EncodeBootstrapRequest(const BootstrapRequest& request);
// The fields as written, unchecked; empty unless exactly kBootstrapRequestSize bytes are given.
std::optional<BootstrapRequest> ParseBootstrapRequest(std::span<const uint8_t> bytes);

std::array<uint8_t, kBootstrapAnswerSize> BootstrapAnswer();

// The prefix, the client's pid in decimal, "-" and the token; empty when the pid is 0 or the token
// is not 32 lowercase hexadecimal digits. The client need not be root, so it is a user pipe
// (PipeScope::kUser) served in the client's runtime folder, which the launcher checks before it
// connects (PipeClient::OpenUserPipe).
std::string PortableBootstrapPipeName(uint32_t client_pid, std::string_view token);

}  // namespace kivovpn::runtime
