#include "windows/runner/platform/network/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

uint32_t SendError(int error_number) {
  // A full buffer drops the datagram as a busy link would; the transport retries nothing.
  if (error_number == EAGAIN || error_number == ENOBUFS) return kErrorNoData;
  return Win32FromErrno(error_number);
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Create(uint32_t& error) {
  UniqueHandle handle(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!handle) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(handle)));
}

uint32_t UdpSocket::SetMark(uint32_t mark) {
  if (::setsockopt(handle_.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t UdpSocket::Connect(const Ipv4Endpoint& remote) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(remote.port);
  std::memcpy(&address.sin_addr, remote.address.data(), 4);
  if (::connect(handle_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t UdpSocket::Send(std::span<const uint8_t> datagram) {
  for (;;) {
    if (::send(handle_.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) {
      return kErrorSuccess;
    }
    if (errno != EINTR) return SendError(errno);
  }
}

uint32_t UdpSocket::SendBatch(std::span<const std::span<const uint8_t>> datagrams, size_t& sent) {
  sent = 0;
  while (sent < datagrams.size()) {
    std::array<mmsghdr, DatagramBatch::kSlots> messages{};
    std::array<iovec, DatagramBatch::kSlots> vectors{};
    const size_t n = std::min(datagrams.size() - sent, messages.size());
    for (size_t i = 0; i < n; ++i) {
      const auto datagram = datagrams[sent + i];
      vectors[i].iov_base = const_cast<uint8_t*>(datagram.data());
      vectors[i].iov_len = datagram.size();
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int result = ::sendmmsg(handle_.Get(), messages.data(), static_cast<unsigned>(n),
                                  MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      return SendError(errno);
    }
    sent += static_cast<size_t>(result);
  }
  return kErrorSuccess;
}

uint32_t UdpSocket::ReceiveBatch(DatagramBatch& batch) {
  batch.SetCount(0);
  std::array<mmsghdr, DatagramBatch::kSlots> messages{};
  std::array<iovec, DatagramBatch::kSlots> vectors{};
  for (size_t i = 0; i < DatagramBatch::kSlots; ++i) {
    const std::span<uint8_t> slot = batch.Slot(i);
    vectors[i].iov_base = slot.data();
    vectors[i].iov_len = slot.size();
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(handle_.Get(), messages.data(), DatagramBatch::kSlots, MSG_DONTWAIT,
                             nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
    }
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      batch.SetSize(i, cut ? 0 : messages[i].msg_len);
    }
    batch.SetCount(static_cast<size_t>(n));
    return kErrorSuccess;
  }
}

}  // namespace kivovpn::platform
