// The flags of an inet table as the kernel holds them, asked over netfilter netlink. nft's JSON
// listing cannot carry them: this nft prints a table with exactly one flag from freed memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/platform/network/netlink_owners_linux.h"

namespace kivovpn::platform {

// A socket for the asking, bound to the calling thread's network namespace.
NetlinkSocket OpenNftTableFlagsSocket(uint32_t& error);
// kErrorNotFound when the table does not exist.
uint32_t ReadNftTableFlags(nl_sock* socket, std::string_view table, uint32_t& flags);

}  // namespace kivovpn::platform
