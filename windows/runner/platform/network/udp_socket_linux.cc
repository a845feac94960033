#include "windows/runner/platform/network/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// The kernel doubles what is asked for its bookkeeping: 8 MiB of accounting holds about 3,500
// full-size datagrams, some 4 ms of traffic at 10 Gbit/s, enough for a busy core to come back to
// the socket before a burst overflows it.
constexpr int kSocketBufferBytes = 4 << 20;
// One sendmmsg takes at most this many datagrams; the data path's batches are no larger.
constexpr size_t kSendMessages = 64;
// A segmented send is one IPv4 datagram to the kernel before it cuts it: at most 64 segments
// (the oldest kernels' limit) and within an IPv4 packet's length.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxRunBytes = 65'000;

uint32_t SendError(int error_number) {
  // A full buffer drops the datagram as a busy link would; the transport retries nothing.
  if (error_number == EAGAIN || error_number == ENOBUFS) return kErrorNoData;
  return Win32FromErrno(error_number);
}

// Root may go past the system's cap on socket buffers; others get what the cap allows.
void SetBufferSize(int handle, int force_option, int option) {
  const int bytes = kSocketBufferBytes;
  if (::setsockopt(handle, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
    ::setsockopt(handle, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

bool SetUdpOption(int handle, int option, int value) {
  return ::setsockopt(handle, SOL_UDP, option, &value, sizeof value) == 0;
}

// Room for one control message carrying a segment size.
union SegmentControl {
  cmsghdr header;
  uint8_t bytes[CMSG_SPACE(sizeof(int))];
};

// How many datagrams from `first` go out as one segmented send: equal sizes, where a shorter one
// may end the run; an empty datagram always goes alone.
size_t RunLength(std::span<const std::span<const uint8_t>> datagrams, size_t first,
                 size_t limit) {
  const size_t size = datagrams[first].size();
  size_t run = 1;
  size_t bytes = size;
  if (size == 0) return run;
  while (first + run < datagrams.size() && run < limit) {
    const size_t next = datagrams[first + run].size();
    if (next == 0 || next > size || bytes + next > kMaxRunBytes) break;
    bytes += next;
    ++run;
    if (next < size) break;
  }
  return run;
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Create(uint32_t& error) {
  UniqueHandle handle(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!handle) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  SetBufferSize(handle.Get(), SO_RCVBUFFORCE, SO_RCVBUF);
  SetBufferSize(handle.Get(), SO_SNDBUFFORCE, SO_SNDBUF);
  std::unique_ptr<UdpSocket> socket(new UdpSocket(std::move(handle)));
  // A kernel without the options refuses them; the socket then sends and receives one by one.
  socket->send_offload_ = SetUdpOption(socket->handle_.Get(), UDP_SEGMENT, 0);
  socket->receive_offload_ = SetUdpOption(socket->handle_.Get(), UDP_GRO, 1);
  error = kErrorSuccess;
  return socket;
}

uint32_t UdpSocket::SetMark(uint32_t mark) {
  if (::setsockopt(handle_.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

namespace {

sockaddr_in SocketAddress(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
  return address;
}

}  // namespace

uint32_t UdpSocket::Bind(const Ipv4Endpoint& local) {
  const sockaddr_in address = SocketAddress(local);
  if (::bind(handle_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t UdpSocket::Connect(const Ipv4Endpoint& remote) {
  const sockaddr_in address = SocketAddress(remote);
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
  std::array<mmsghdr, kSendMessages> messages;
  std::array<iovec, kSendMessages> vectors;
  std::array<SegmentControl, kSendMessages> controls;
  std::array<size_t, kSendMessages> runs;
  while (sent < datagrams.size()) {
    const bool segment = send_offload();
    size_t count = 0;
    size_t vector = 0;
    for (size_t next = sent; next < datagrams.size() && vector < kSendMessages; ++count) {
      const size_t limit = segment ? std::min(kMaxSegments, kSendMessages - vector) : 1;
      const size_t run = RunLength(datagrams, next, limit);
      for (size_t i = 0; i < run; ++i) {
        vectors[vector + i].iov_base = const_cast<uint8_t*>(datagrams[next + i].data());
        vectors[vector + i].iov_len = datagrams[next + i].size();
      }
      msghdr& header = messages[count].msg_hdr;
      header = msghdr{};
      header.msg_iov = &vectors[vector];
      header.msg_iovlen = run;
      if (run > 1) {
        // The kernel cuts the run into datagrams of the first one's size; the last may be shorter.
        header.msg_control = controls[count].bytes;
        header.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(datagrams[next].size());
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
      }
      runs[count] = run;
      vector += run;
      next += run;
    }
    const int result =
        ::sendmmsg(handle_.Get(), messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      // A route or device that cannot segment refuses the run (EIO without checksum offload;
      // EINVAL, or EMSGSIZE on newer kernels, when a segment exceeds the route's MTU, which a
      // plain send fragments): from here on datagrams go one by one.
      if (runs[0] > 1 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE)) {
        send_offload_.store(false, std::memory_order_relaxed);
        continue;
      }
      return SendError(errno);
    }
    for (size_t i = 0; i < static_cast<size_t>(result); ++i) sent += runs[i];
  }
  return kErrorSuccess;
}

uint32_t UdpSocket::ReceiveBatch(DatagramBatch& batch) {
  batch.datagrams_.clear();
  // Without offload each buffer takes one datagram: a longer one is cut, and dropped below.
  const size_t room = receive_offload_ ? DatagramBatch::kRunSize : DatagramBatch::kMaxDatagramSize;
  std::array<mmsghdr, DatagramBatch::kMessages> messages{};
  std::array<iovec, DatagramBatch::kMessages> vectors{};
  std::array<SegmentControl, DatagramBatch::kMessages> controls;
  for (size_t i = 0; i < DatagramBatch::kMessages; ++i) {
    vectors[i].iov_base = batch.storage_.data() + i * DatagramBatch::kRunSize;
    vectors[i].iov_len = room;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (receive_offload_) {
      messages[i].msg_hdr.msg_control = controls[i].bytes;
      messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
  }
  int n = 0;
  for (;;) {
    n = ::recvmmsg(handle_.Get(), messages.data(), DatagramBatch::kMessages, MSG_DONTWAIT,
                   nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const msghdr& header = messages[i].msg_hdr;
    const std::span<uint8_t> buffer(batch.storage_.data() + i * DatagramBatch::kRunSize,
                                    std::min<size_t>(messages[i].msg_len, room));
    if ((header.msg_flags & MSG_TRUNC) != 0 || buffer.empty()) {
      batch.datagrams_.push_back(buffer.first(0));
      continue;
    }
    // A run arrives with the size of its datagrams; all but the last have exactly that size.
    size_t segment = buffer.size();
    for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
      if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO &&
          control->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(control), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    for (size_t offset = 0; offset < buffer.size(); offset += segment) {
      const size_t size = std::min(segment, buffer.size() - offset);
      batch.datagrams_.push_back(
          buffer.subspan(offset, size > DatagramBatch::kMaxDatagramSize ? 0 : size));
    }
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
