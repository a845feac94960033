// The product's fixed filtering identities: the same in every program and every version, because a
// newer service must find and remove what an older one left in the kernel.
#pragma once

#include <string_view>

namespace kivovpn::protection {

// On nftables the provider and the sublayer are both the persistent table `inet kivovpn`; their
// keys name it in diagnostics. The owner-marker key names the record map that carries the owner
// record beside the first persistent rule (a rule comment holds at most 128 bytes, a record 192).
inline constexpr std::string_view kProviderKey = "6f1c2b7e-4d9a-4e51-9b0c-3a8e5d27c401";
inline constexpr std::string_view kSublayerKey = "b83e0f14-7a26-45c9-8d31-e2f5a96c0b72";
inline constexpr std::string_view kOwnerMarkerKey = "d4a97c35-1e08-4b6f-a2d3-58c1f0e7b913";

// The record map's name: the owner-marker key without hyphens, as nft names allow.
inline constexpr std::string_view kOwnerMarkerRecordName = "owner_d4a97c351e084b6fa2d358c1f0e7b913";

}  // namespace kivovpn::protection
