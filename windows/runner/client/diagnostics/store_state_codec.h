// The plaintext of "pending.bin": the magic "KIVDIAG1", then every field of the queue as unsigned
// 64-bit little-endian numbers and length-prefixed bytes, with no padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::client::diagnostics {

inline constexpr size_t kMaxStorePlaintextBytes = 20'971'520;

// The encoded size of a state, whatever its validity.
uint64_t EncodedStoreStateSize(const PendingStoreState& state);
// The bytes a report adds to the encoding.
uint64_t EncodedReportSize(const PendingReport& report);

// False (and `plaintext` empty) for a state that is not valid or whose encoding would exceed
// kMaxStorePlaintextBytes.
bool EncodeStoreState(const PendingStoreState& state, platform::SecretBytes& plaintext);

// True only for 1..kMaxStorePlaintextBytes bytes holding every field within its limits, nothing
// after the last one, and a valid state; then the state replaces `state`. Otherwise `state` is
// left as it was.
bool DecodeStoreState(std::span<const uint8_t> plaintext, PendingStoreState& state);

}  // namespace kivovpn::client::diagnostics
