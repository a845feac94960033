#include "windows/runner/platform/network/filter_change_watcher.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/listener_thread_linux.h"
#include "windows/runner/platform/network/netlink_error_linux.h"
#include "windows/runner/platform/network/netlink_owners_linux.h"
#include "windows/runner/platform/network/nft_table_names_linux.h"

namespace kivovpn::platform {
namespace {

// A flush of a full ruleset sends one message per object at once: room for thousands of them.
constexpr int kReceiveBufferBytes = 4 << 20;

// The table name is the first attribute of every object message.
constexpr int kMaxTableAttribute = 1;
static_assert(NFTA_TABLE_NAME == kMaxTableAttribute && NFTA_CHAIN_TABLE == kMaxTableAttribute &&
              NFTA_RULE_TABLE == kMaxTableAttribute && NFTA_SET_TABLE == kMaxTableAttribute &&
              NFTA_SET_ELEM_LIST_TABLE == kMaxTableAttribute);

// The attribute that names the table, for the object messages that can change what our tables
// do; 0 for any other message.
int TableAttribute(uint16_t message) {
  switch (message) {
    case NFT_MSG_NEWTABLE:
    case NFT_MSG_DELTABLE:
      return NFTA_TABLE_NAME;
    case NFT_MSG_NEWCHAIN:
    case NFT_MSG_DELCHAIN:
      return NFTA_CHAIN_TABLE;
    case NFT_MSG_NEWRULE:
    case NFT_MSG_DELRULE:
      return NFTA_RULE_TABLE;
    case NFT_MSG_NEWSET:
    case NFT_MSG_DELSET:
      return NFTA_SET_TABLE;
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM:
      return NFTA_SET_ELEM_LIST_TABLE;
    default:
      return 0;
  }
}

bool IsOurTable(std::string_view name) {
  return name == kNftPersistentTable || name.starts_with(kNftProcessTablePrefix);
}

// Whether the thread that committed is one of this process's: it has an entry among our tasks.
bool IsOwnThread(uint32_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread);
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

struct FilterChangeWatcher::Listener {
  FilterChangeCallback callback;
  NetlinkSocket socket;
  // An object message of ours was seen since the last generation message.
  bool touched = false;
  // Last, so that it ends before anything it reads goes.
  std::unique_ptr<ListenerThread> thread;

  void Deliver(const FilterChange& change) {
    // Exceptions end here: they must not cross into the watcher thread's loop.
    try {
      callback(change);
    } catch (...) {
    }
  }

  void OnGeneration(const nlmsghdr* header) {
    nlattr* attributes[NFTA_GEN_MAX + 1] = {};
    nla_policy policy[NFTA_GEN_MAX + 1] = {};
    policy[NFTA_GEN_ID].type = NLA_U32;
    policy[NFTA_GEN_PROC_PID].type = NLA_U32;
    if (nlmsg_parse(const_cast<nlmsghdr*>(header), sizeof(nfgenmsg), attributes, NFTA_GEN_MAX,
                    policy) < 0) {
      return;
    }
    FilterChange change;
    if (attributes[NFTA_GEN_ID] != nullptr) {
      change.generation = ntohl(nla_get_u32(attributes[NFTA_GEN_ID]));
    }
    if (attributes[NFTA_GEN_PROC_PID] != nullptr) {
      change.committer = ntohl(nla_get_u32(attributes[NFTA_GEN_PROC_PID]));
    }
    change.by_this_process = change.committer != 0 && IsOwnThread(change.committer);
    Deliver(change);
  }

  static int OnMessage(nl_msg* message, void* arg) {
    auto* listener = static_cast<Listener*>(arg);
    // Only the kernel speaks for the filter.
    if (nlmsg_get_src(message)->nl_pid != 0) return NL_OK;
    const nlmsghdr* header = nlmsg_hdr(message);
    if (NFNL_SUBSYS_ID(header->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return NL_OK;
    if (!nlmsg_valid_hdr(header, sizeof(nfgenmsg))) return NL_OK;
    const uint16_t kind = NFNL_MSG_TYPE(header->nlmsg_type);
    if (kind == NFT_MSG_NEWGEN) {
      // The generation message closes each transaction: it reports the transaction once.
      if (listener->touched) listener->OnGeneration(header);
      listener->touched = false;
      return NL_OK;
    }
    const int attribute = TableAttribute(kind);
    if (attribute == 0) return NL_OK;
    const auto* family = static_cast<const nfgenmsg*>(nlmsg_data(header));
    if (family->nfgen_family != NFPROTO_INET) return NL_OK;
    nlattr* attributes[kMaxTableAttribute + 1] = {};
    if (nlmsg_parse(const_cast<nlmsghdr*>(header), sizeof(nfgenmsg), attributes, attribute,
                    nullptr) < 0) {
      return NL_OK;
    }
    const nlattr* name = attributes[attribute];
    if (name == nullptr || nla_len(name) <= 0) return NL_OK;
    const auto* text = static_cast<const char*>(nla_data(name));
    // The kernel sends the name with its terminating zero.
    const std::string_view table(text, ::strnlen(text, static_cast<size_t>(nla_len(name))));
    if (IsOurTable(table)) listener->touched = true;
    return NL_OK;
  }

  void Receive() {
    const int received = nl_recvmsgs_default(socket.get());
    if (received == -NLE_NOMEM || received == -NLE_MSG_OVERFLOW) {
      // An overrun dropped notifications: a half-seen transaction is no evidence either way.
      touched = false;
      FilterChange lost;
      lost.lost = true;
      Deliver(lost);
    }
  }
};

FilterChangeWatcher::FilterChangeWatcher(std::unique_ptr<Listener> listener)
    : listener_(std::move(listener)) {}

FilterChangeWatcher::~FilterChangeWatcher() = default;

std::unique_ptr<FilterChangeWatcher> FilterChangeWatcher::Start(FilterChangeCallback callback,
                                                                uint32_t& error) {
  auto listener = std::make_unique<Listener>();
  listener->callback = std::move(callback);
  listener->socket.reset(nl_socket_alloc());
  if (!listener->socket) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  nl_sock* socket = listener->socket.get();
  // Notifications carry no sequence numbers of ours: the socket's own handlers must not check them.
  nl_socket_disable_seq_check(socket);
  nl_socket_modify_cb(socket, NL_CB_VALID, NL_CB_CUSTOM, &Listener::OnMessage, listener.get());
  int result = nl_connect(socket, NETLINK_NETFILTER);
  if (result >= 0) result = nl_socket_set_buffer_size(socket, kReceiveBufferBytes, 0);
  if (result >= 0) result = nl_socket_add_membership(socket, NFNLGRP_NFTABLES);
  if (result >= 0) result = nl_socket_set_nonblocking(socket);
  if (result < 0) {
    error = Win32FromNetlink(result);
    return nullptr;
  }
  Listener* running = listener.get();
  listener->thread = ListenerThread::Start(
      nl_socket_get_fd(socket), [running] { running->Receive(); }, error);
  if (!listener->thread) return nullptr;
  return std::unique_ptr<FilterChangeWatcher>(new FilterChangeWatcher(std::move(listener)));
}

}  // namespace kivovpn::platform
