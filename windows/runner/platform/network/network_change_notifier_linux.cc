#include "windows/runner/platform/network/network_change_notifier.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/listener_thread_linux.h"
#include "windows/runner/platform/network/netlink_messages_linux.h"

namespace kivovpn::platform {
namespace {

// The kernel marks a link that has just appeared (or entered this namespace) as changed in every
// way; any other link message changes a part of it.
constexpr unsigned kEverythingChanged = ~0U;
// A link message with all its attributes fits easily; a longer datagram is cut and its messages
// past the cut are dropped, like an overrun.
constexpr size_t kReceiveBufferSize = 32 * 1024;

}  // namespace

struct NetworkChangeNotification::Listener {
  std::optional<IpFamily> family;
  NetworkChangeCallback callback;
  UniqueHandle socket;
  alignas(nlmsghdr) char buffer[kReceiveBufferSize];
  // Last, so that it ends before anything it reads goes.
  std::unique_ptr<ListenerThread> thread;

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

  void OnMessage(const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) return;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    if (info->ifi_index <= 0) return;
    NetworkChangeKind kind = NetworkChangeKind::kParameterChange;
    if (header->nlmsg_type == RTM_DELLINK) {
      kind = NetworkChangeKind::kDeleteInstance;
    } else if (info->ifi_change == kEverythingChanged) {
      kind = NetworkChangeKind::kAddInstance;
    }
    Deliver(static_cast<uint32_t>(info->ifi_index), kind);
  }

  // One datagram. An overrun (POLLERR, ENOBUFS) is read and cleared here: it only costs the
  // notifications that were dropped.
  void ReceiveOne() {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t received = ::recvfrom(socket.Get(), buffer, sizeof(buffer), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // Only the kernel speaks for the interfaces.
    if (received <= 0 || sender_size != sizeof(sender) || sender.nl_pid != 0) return;
    ForEachNetlinkMessage(std::span<const char>(buffer, static_cast<size_t>(received)),
                          [this](const nlmsghdr* header) {
                            OnMessage(header);
                            return true;
                          });
  }
};

NetworkChangeNotification::NetworkChangeNotification(std::unique_ptr<Listener> listener)
    : listener_(std::move(listener)) {}

NetworkChangeNotification::~NetworkChangeNotification() = default;

std::unique_ptr<NetworkChangeNotification> NetworkChangeNotification::Start(
    std::optional<IpFamily> family, NetworkChangeCallback callback, uint32_t& error) {
  auto listener = std::make_unique<Listener>();
  listener->family = family;
  listener->callback = std::move(callback);
  listener->socket.Reset(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (!listener->socket ||
      ::bind(listener->socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) !=
          0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  Listener* running = listener.get();
  listener->thread = ListenerThread::Start(
      listener->socket.Get(), [running] { running->ReceiveOne(); }, error);
  if (!listener->thread) return nullptr;
  return std::unique_ptr<NetworkChangeNotification>(
      new NetworkChangeNotification(std::move(listener)));
}

}  // namespace kivovpn::platform
