/*
 * Asks the kernel for one inet table by name and returns its flags. The caller opens a socket once
 * and passes it to each read, which sends a request, then receives; the receive call runs OnTable,
 * which fills a Reply on the reader's stack.
 */
#include "windows/runner/platform/network/nft_table_flags_linux.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <netlink/attr.h>

#include <string>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/netlink_error_linux.h"

namespace kivovpn::platform {
namespace {

// `seen` tells a table whose flags are 0 from an answer that held no readable table.
struct Reply {
  bool seen = false;
  uint32_t flags = 0;
};

int OnTable(nl_msg* message, void* arg) {
  auto* reply = static_cast<Reply*>(arg);
  // Indexed by attribute type, hence one more slot than the highest type.
  nlattr* attributes[NFTA_TABLE_MAX + 1] = {};
  nla_policy policy[NFTA_TABLE_MAX + 1] = {};
  policy[NFTA_TABLE_FLAGS].type = NLA_U32;
  if (nlmsg_parse(nlmsg_hdr(message), sizeof(nfgenmsg), attributes, NFTA_TABLE_MAX, policy) < 0) {
    return NL_SKIP;
  }
  reply->seen = true;
  if (attributes[NFTA_TABLE_FLAGS] != nullptr) {
    // nf_tables sends its integer attributes in network byte order.
    reply->flags = ntohl(nla_get_u32(attributes[NFTA_TABLE_FLAGS]));
  }
  return NL_OK;
}

}  // namespace

NetlinkSocket OpenNftTableFlagsSocket(uint32_t& error) {
  NetlinkSocket socket(nl_socket_alloc());
  if (!socket) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  // A failed request answers with an error message; a good one with the table alone.
  nl_socket_disable_auto_ack(socket.get());
  if (const int result = nl_connect(socket.get(), NETLINK_NETFILTER); result < 0) {
    error = Win32FromNetlink(result);
    return nullptr;
  }
  error = kErrorSuccess;
  return socket;
}

uint32_t ReadNftTableFlags(nl_sock* socket, std::string_view table, uint32_t& flags) {
  flags = 0;
  // The type holds the subsystem in its high byte and the message in its low one; without a dump
  // flag, the request names a single table.
  NetlinkMessage message(
      nlmsg_alloc_simple((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE, NLM_F_REQUEST));
  if (!message) return kErrorNotEnoughMemory;
  nfgenmsg header{};
  header.nfgen_family = NFPROTO_INET;
  header.version = NFNETLINK_V0;
  // The family header must precede the attributes; the copy supplies the terminating null that a
  // string_view may lack.
  if (nlmsg_append(message.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
      nla_put_string(message.get(), NFTA_TABLE_NAME, std::string(table).c_str()) < 0) {
    return kErrorNotEnoughMemory;
  }
  Reply reply;
  // The socket keeps this pointer after the call returns, so each read must register its own Reply
  // before receiving.
  nl_socket_modify_cb(socket, NL_CB_VALID, NL_CB_CUSTOM, &OnTable, &reply);
  if (const int sent = nl_send_auto(socket, message.get()); sent < 0) {
    return Win32FromNetlink(sent);
  }
  if (const int received = nl_recvmsgs_default(socket); received < 0) {
    return Win32FromNetlink(received);
  }
  if (!reply.seen) return kErrorInvalidData;
  flags = reply.flags;
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
