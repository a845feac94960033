// The messages of one netlink datagram, walked with every length checked against what was
// received: a message that claims more than is left ends the walk.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <span>

namespace kivovpn::platform {

template <typename Visit>
void ForEachNetlinkMessage(std::span<const char> datagram, Visit&& visit) {
  size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size() - offset) {
      return;
    }
    if (!visit(header)) return;
    offset += NLMSG_ALIGN(header->nlmsg_len);
    if (offset > datagram.size()) return;
  }
}

}  // namespace kivovpn::platform
