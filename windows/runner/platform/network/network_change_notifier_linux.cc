#include "windows/runner/platform/network/network_change_notifier.h"

#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/netlink_error_linux.h"
#include "windows/runner/platform/network/netlink_owners_linux.h"

namespace kivovpn::platform {
namespace {

// The kernel marks a link that has just appeared (or entered this namespace) as changed in every
// way; any other link message changes a part of it.
constexpr unsigned kEverythingChanged = ~0U;

}  // namespace

struct NetworkChangeNotification::Listener {
  std::optional<IpFamily> family;
  NetworkChangeCallback callback;
  NetlinkSocket socket;
  UniqueHandle stop;
  std::thread thread;

  void Deliver(uint32_t index, NetworkChangeKind kind) {
    for (const IpFamily each : {IpFamily::kIpv4, IpFamily::kIpv6}) {
      if (family && *family != each) continue;
      // Exceptions end here: they must not cross into the notification thread's loop.
      try {
        callback(NetworkChange{each, index, kind});
      } catch (...) {
      }
    }
  }

  static int OnMessage(nl_msg* message, void* arg) {
    // Only the kernel speaks for the interfaces.
    if (nlmsg_get_src(message)->nl_pid != 0) return NL_OK;
    const nlmsghdr* header = nlmsg_hdr(message);
    if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) return NL_OK;
    if (!nlmsg_valid_hdr(header, sizeof(ifinfomsg))) return NL_OK;
    const auto* info = static_cast<const ifinfomsg*>(nlmsg_data(header));
    if (info->ifi_index <= 0) return NL_OK;
    NetworkChangeKind kind = NetworkChangeKind::kParameterChange;
    if (header->nlmsg_type == RTM_DELLINK) {
      kind = NetworkChangeKind::kDeleteInstance;
    } else if (info->ifi_change == kEverythingChanged) {
      kind = NetworkChangeKind::kAddInstance;
    }
    static_cast<Listener*>(arg)->Deliver(static_cast<uint32_t>(info->ifi_index), kind);
    return NL_OK;
  }

  void Run() {
    pollfd fds[2] = {{nl_socket_get_fd(socket.get()), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLIN | POLLERR)) == 0) return;  // the socket is gone
      // One datagram per call. An overrun (POLLERR, ENOBUFS) is read and cleared here: it only
      // costs the notifications that were dropped.
      nl_recvmsgs_default(socket.get());
    }
  }
};

NetworkChangeNotification::NetworkChangeNotification(std::unique_ptr<Listener> listener)
    : listener_(std::move(listener)) {}

NetworkChangeNotification::~NetworkChangeNotification() {
  // A single write to a fresh counter cannot fail; it wakes the thread's poll.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(listener_->stop.Get(), &one, sizeof(one));
  listener_->thread.join();
}

std::unique_ptr<NetworkChangeNotification> NetworkChangeNotification::Start(
    std::optional<IpFamily> family, NetworkChangeCallback callback, uint32_t& error) {
  auto listener = std::make_unique<Listener>();
  listener->family = family;
  listener->callback = std::move(callback);
  listener->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->stop) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  listener->socket.reset(nl_socket_alloc());
  if (!listener->socket) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  nl_sock* socket = listener->socket.get();
  // Notifications carry no sequence numbers of ours: the socket's own handlers must not check them.
  nl_socket_disable_seq_check(socket);
  nl_socket_modify_cb(socket, NL_CB_VALID, NL_CB_CUSTOM, &Listener::OnMessage, listener.get());
  int result = nl_connect(socket, NETLINK_ROUTE);
  if (result >= 0) result = nl_socket_add_membership(socket, RTNLGRP_LINK);
  if (result >= 0) result = nl_socket_set_nonblocking(socket);
  if (result < 0) {
    error = Win32FromNetlink(result);
    return nullptr;
  }
  Listener* running = listener.get();
  try {
    listener->thread = std::thread([running] { running->Run(); });
  } catch (const std::system_error&) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<NetworkChangeNotification>(
      new NetworkChangeNotification(std::move(listener)));
}

}  // namespace kivovpn::platform
