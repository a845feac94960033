/*
 * Asks the kernel over a short-lived rtnetlink socket whether one interface is up and running. One
 * RTM_GETLINK request goes out, then datagrams are read until a message settles the answer: either
 * the link itself, or an error whose errno becomes a Win32 code. The returned code says whether
 * the question could be answered, and `up` holds the state. `up` is true only together with
 * kErrorSuccess.
 */
#include "windows/runner/platform/network/link_state.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <span>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/netlink_messages_linux.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kRequestSequence = 1;
// The answer is one link message with its attributes.
constexpr size_t kReplyBufferSize = 16 * 1024;

struct LinkRequest {
  nlmsghdr header;
  ifinfomsg info;
};

}  // namespace

uint32_t ReadLinkOperationallyUp(uint32_t index, bool& up) {
  up = false;
  // The request carries the index as a signed int, so a value above INT_MAX would turn negative
  // there.
  if (index == 0 || index > static_cast<uint32_t>(INT_MAX)) return kErrorInvalidParameter;
  UniqueHandle socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return Win32FromErrno(errno);

  LinkRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kRequestSequence;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(index);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.Get(), &request, sizeof(request), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Win32FromErrno(errno);
  }

  // The headers are read in place from this buffer, so it needs the alignment of nlmsghdr.
  alignas(nlmsghdr) char reply[kReplyBufferSize];
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t received = ::recvfrom(socket.Get(), reply, sizeof(reply), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (received < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    // Only the kernel's answer to this request counts.
    if (sender_size != sizeof(sender) || sender.nl_pid != 0) continue;
    // Stays empty when the datagram held nothing for this request; the outer loop then waits for
    // the next one.
    std::optional<uint32_t> answer;
    ForEachNetlinkMessage(
        std::span<const char>(reply, static_cast<size_t>(received)), [&](const nlmsghdr* header) {
          if (header->nlmsg_seq != kRequestSequence) return true;
          if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
              answer = kErrorInvalidData;
            } else {
              const int failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
              // Netlink sends errno negated. For example, -ENODEV means there is no such
              // interface, while 0 is a bare acknowledgement, which carries no link state and so
              // cannot answer the question.
              answer = failure == -ENODEV ? kErrorNotFound
                       : failure == 0     ? kErrorInvalidData
                                          : Win32FromErrno(-failure);
            }
            return false;
          }
          if (header->nlmsg_type != RTM_NEWLINK) return true;
          const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
          // The length is tested first, so that ifi_index is read only from a message long enough
          // to hold it.
          if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)) ||
              info->ifi_index != static_cast<int>(index)) {
            answer = kErrorInvalidData;
            return false;
          }
          up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
          answer = kErrorSuccess;
          return false;
        });
    if (answer) return *answer;
  }
}

}  // namespace kivovpn::platform
