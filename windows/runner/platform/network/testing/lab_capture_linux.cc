/*
 * Receives packets from a packet socket bound to one interface and keeps their summaries in
 * memory. Start opens the socket inside the namespace and then runs Record on a background thread,
 * which waits on both the socket and a stop event. The destructor signals that event and joins the
 * thread. The packet list and the unreadable counter are shared between that thread and the
 * callers, so every access to them takes the mutex.
 */
#include "windows/runner/platform/network/testing/lab_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::platform {
namespace {

// Larger than any packet a lab link carries; a longer one would be read cut, not lost.
constexpr size_t kPacketBuffer = 65536;

}  // namespace

std::unique_ptr<LabCapture> LabCapture::Start(const std::string& namespace_name,
                                              const std::string& interface_name, uint32_t& error) {
  std::unique_ptr<LabCapture> capture(new LabCapture());
  capture->stop_ = UniqueHandle(::eventfd(0, EFD_CLOEXEC));
  if (!capture->stop_) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // The socket is made with no protocol, so it sees nothing until bound to the one interface:
  // packets of other interfaces never slip in between.
  error = ResultInNamespaceThread(namespace_name, [&] {
    // The name is looked up in the network namespace of the calling thread, so this has to run
    // inside the callback.
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return Win32FromErrno(errno);
    // With SOCK_DGRAM the kernel strips the link-layer header, so the received bytes start at the
    // IP header, as ReadLabPacket expects. The socket stays tied to this namespace, whichever
    // thread reads it later.
    capture->socket_ = UniqueHandle(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!capture->socket_) return Win32FromErrno(errno);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(index);
    if (::bind(capture->socket_.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) !=
        0) {
      return Win32FromErrno(errno);
    }
    return kErrorSuccess;
  });
  if (error == kNamespaceEnterFailed) error = kErrorFileNotFound;
  if (error != kErrorSuccess) return nullptr;
  // Started last, when both descriptors are set. The raw pointer stays valid because the object
  // itself does not move with the unique_ptr and its destructor joins the thread.
  capture->thread_ = std::thread([c = capture.get()] { c->Record(); });
  return capture;
}

LabCapture::~LabCapture() {
  const uint64_t one = 1;
  if (stop_ && ::write(stop_.Get(), &one, sizeof one) < 0) {
    // The stop event cannot fail to take one increment; nothing more to do.
  }
  // Not joinable when Start failed before the thread was made.
  if (thread_.joinable()) thread_.join();
}

std::vector<LabPacket> LabCapture::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

size_t LabCapture::UnreadablePackets() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void LabCapture::Clear() {
  std::lock_guard lock(mutex_);
  packets_.clear();
  unreadable_ = 0;
}

void LabCapture::Record() {
  std::vector<uint8_t> buffer(kPacketBuffer);
  for (;;) {
    pollfd fds[2] = {{stop_.Get(), POLLIN, 0}, {socket_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is looked at first, so packets still queued at destruction are left unread.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    sockaddr_ll from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(socket_.Get(), buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    const uint16_t ether_type = ntohs(from.sll_protocol);
    // A socket bound to ETH_P_ALL also gets the frames the interface sends and non-IP ones such as
    // ARP. They are dropped before parsing, so they do not count as unreadable.
    if (from.sll_pkttype == PACKET_OUTGOING ||
        (ether_type != ETH_P_IP && ether_type != ETH_P_IPV6)) {
      continue;
    }
    const auto packet =
        ReadLabPacket(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(size)));
    std::lock_guard lock(mutex_);
    if (packet) {
      packets_.push_back(*packet);
    } else {
      ++unreadable_;
    }
  }
}

}  // namespace kivovpn::platform
