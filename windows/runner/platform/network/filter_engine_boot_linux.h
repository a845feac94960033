// What the filter engine's files share: how nft is asked to print, and how a batch deletes the
// boot table.
#pragma once

#include <cstdint>
#include <string>

namespace kivovpn::platform {

enum class NftOutput : uint8_t { kIgnored, kJson, kEcho };

// nft commands that remove the boot table inside a transaction, whether or not it exists.
std::string BootTableDeletion();

}  // namespace kivovpn::platform
