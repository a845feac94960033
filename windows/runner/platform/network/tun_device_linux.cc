/*
 * Makes a TUN interface and moves IP packets through its descriptor, either plainly or with
 * segmentation offloads. With offloads, each transfer carries a virtio header: ReadOne takes in a
 * large packet and hands it out segment by segment, and WriteRun joins packets of one flow into a
 * single write. Segments left over from one read call are kept for the next, with an event in the
 * epoll set keeping the handle readable meanwhile. Reading and writing use separate buffers and
 * counters, which lets one thread read while another writes without a lock.
 */
#include "windows/runner/platform/network/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/packet_coalescer.h"
#include "windows/runner/platform/network/packet_segmenter.h"
#include "windows/runner/platform/network/virtio_net_header.h"

// UDP segmentation offload bits, for kernel headers older than the kernels that have it.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace kivovpn::platform {

// A large packet is read partly into the caller's slot and the rest here, from kSpill on; the
// slot's part is then copied just before it, so the packet lies in one piece for cutting.
constexpr size_t kSpill = 65536;

// The buffer has room for kSpill bytes on either side of offset kSpill: the copied slot part ends
// there and the overflow begins there. ReadOne reads the device again only when the segmenter is
// empty, so segments still waiting are not overwritten.
struct TunDevice::ReadSide {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(2 * kSpill);
  std::array<uint8_t, kVirtioNetHeaderSize> header{};
  PacketSegmenter segmenter;
  // Mirrors whether the `pending_` event is set, so that SignalPending makes a system call only on
  // a change.
  bool pending_signalled = false;
};

struct TunDevice::WriteSide {
  std::array<uint8_t, kVirtioNetHeaderSize> header{};
  std::array<uint8_t, kMaxCoalescedHeaderSize> run_headers{};
  // One entry per payload, plus two for the virtio header and the headers the run shares.
  std::array<iovec, kMaxCoalescedPackets + 2> iov{};
};

namespace {

enum class OffloadLevel : uint8_t { kNone, kTcp, kTcpAndUdp };

// Only the thread that reads (or writes) the device counts its side: no atomic add needed.
void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  // The load and the store are separate steps: two threads on one counter could both load 5 and
  // both store 6, losing a count.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

UniqueHandle AttachTun(const std::string& name, int flags, uint32_t& error) {
  UniqueHandle handle(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!handle) {
    error = Win32FromErrno(errno);
    return handle;
  }
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(flags);
  // The name must be shorter than IFNAMSIZ, which Open checks; the zeroed struct then supplies the
  // terminator.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(handle.Get(), TUNSETIFF, &ifr) != 0) {
    error = Win32FromErrno(errno);
    handle.Reset();
  }
  return handle;
}

// The 10-byte header (no merged buffers to count), little-endian on every machine; checksum and
// TCP segmentation offloads, and UDP segmentation where the kernel has it.
OffloadLevel NegotiateOffloads(int fd) {
  int header_size = static_cast<int>(kVirtioNetHeaderSize);
  int little_endian = 1;
  // The header size must match what ReadOne and WriteRun put first in their vectors, or packet
  // bytes would be taken for header bytes.
  if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0 ||
      ::ioctl(fd, TUNSETVNETLE, &little_endian) != 0) {
    return OffloadLevel::kNone;
  }
  constexpr unsigned long kTcpOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // The kernel refuses the whole set when it does not know one of the bits, so a refusal here is
  // tried again without the UDP ones.
  if (::ioctl(fd, TUNSETOFFLOAD, kTcpOffloads | TUN_F_USO4 | TUN_F_USO6) == 0) {
    return OffloadLevel::kTcpAndUdp;
  }
  if (::ioctl(fd, TUNSETOFFLOAD, kTcpOffloads) == 0) return OffloadLevel::kTcp;
  return OffloadLevel::kNone;
}

// Interface flags and the MTU are set through any socket of the namespace.
uint32_t InterfaceRequest(unsigned long request, ifreq& ifr) {
  const UniqueHandle control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return Win32FromErrno(errno);
  if (::ioctl(control.Get(), request, &ifr) != 0) return Win32FromErrno(errno);
  return kErrorSuccess;
}

}  // namespace

TunDevice::TunDevice(UniqueHandle handle, std::string name, uint32_t index)
    : handle_(std::move(handle)), name_(std::move(name)), index_(index) {}

// Defined here because ReadSide and WriteSide are complete types only in this file, and their
// owning pointers need that to delete them.
TunDevice::~TunDevice() = default;

std::unique_ptr<TunDevice> TunDevice::Open(const std::string& name, uint32_t mtu, uint32_t& error,
                                           TunOffload offload) {
  // IFNAMSIZ is 16 with the terminator, so 15 bytes fit. An embedded null would make the kernel
  // see a shorter name than the one kept in `name_`.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos ||
      name.find('/') != std::string::npos) {
    error = kErrorInvalidName;
    return nullptr;
  }
  const bool wanted = offload == TunOffload::kOn;
  UniqueHandle handle = AttachTun(name, IFF_TUN | IFF_NO_PI | (wanted ? IFF_VNET_HDR : 0), error);
  if (!handle) return nullptr;
  OffloadLevel level = OffloadLevel::kNone;
  if (wanted && (level = NegotiateOffloads(handle.Get())) == OffloadLevel::kNone) {
    // Without offloads the header would only cost: closing the device removes the interface,
    // and it comes back plain, exactly as without asking.
    handle.Reset();
    handle = AttachTun(name, IFF_TUN | IFF_NO_PI, error);
    if (!handle) return nullptr;
  }
  // From here the device owns the descriptor, so an early return below also takes the interface
  // away again.
  std::unique_ptr<TunDevice> device(new TunDevice(std::move(handle), name, 0));
  if (level != OffloadLevel::kNone) {
    device->udp_offloads_ = level == OffloadLevel::kTcpAndUdp;
    if ((error = device->StartOffloads()) != kErrorSuccess) return nullptr;
  }
  ifreq query{};
  std::memcpy(query.ifr_name, name.data(), name.size());
  if ((error = InterfaceRequest(SIOCGIFINDEX, query)) != kErrorSuccess) return nullptr;
  // The index is saved before the flags are asked for, because both lie in the same union of
  // `query`.
  device->index_ = static_cast<uint32_t>(query.ifr_ifindex);
  // An MTU of 0 leaves the kernel's default in place.
  if (mtu != 0 && (error = device->SetMtu(mtu)) != kErrorSuccess) return nullptr;
  if ((error = InterfaceRequest(SIOCGIFFLAGS, query)) != kErrorSuccess) return nullptr;
  // The flags are read first and written back with IFF_UP added, so the others stay as they were.
  query.ifr_flags = static_cast<short>(query.ifr_flags | IFF_UP);
  if ((error = InterfaceRequest(SIOCSIFFLAGS, query)) != kErrorSuccess) return nullptr;
  return device;
}

uint32_t TunDevice::StartOffloads() {
  pending_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  readiness_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!pending_ || !readiness_) return Win32FromErrno(errno);
  // The epoll set is level-triggered: it stays readable as long as either the device has a packet
  // or the event is set.
  for (const int fd : {handle_.Get(), pending_.Get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(readiness_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return Win32FromErrno(errno);
  }
  read_ = std::make_unique<ReadSide>();
  write_ = std::make_unique<WriteSide>();
  // Set last, since the read and write paths use `read_` and `write_` without a check once this is
  // true.
  offloads_ = true;
  return kErrorSuccess;
}

// Hands out waiting segments before it reads the device again, which keeps packets in order. Bad
// packets are counted and skipped inside the loop, so an error returned here comes from the
// descriptor.
uint32_t TunDevice::ReadOne(std::span<uint8_t> room, size_t& size) {
  ReadSide& side = *read_;
  for (;;) {
    if (side.segmenter.remaining() > 0) {
      if (side.segmenter.NextSize() > room.size()) {
        // Clearing gives up all that is left of the large packet, and this counts as one drop
        // however many segments remained.
        side.segmenter.Clear();
        Count(counters_.dropped);
        continue;
      }
      size = side.segmenter.Next(room);
      return kErrorSuccess;
    }
    // The cap keeps the later copy inside the buffer, as at most kSpill bytes fit in front of
    // offset kSpill.
    const std::span<uint8_t> in_slot = room.first(std::min(room.size(), kSpill));
    std::array<iovec, 3> iov = {iovec{side.header.data(), side.header.size()},
                                iovec{in_slot.data(), in_slot.size()},
                                iovec{side.buffer.data() + kSpill, kSpill}};
    const ssize_t n = ::readv(handle_.Get(), iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
    }
    const auto read = static_cast<size_t>(n);
    const std::optional<VirtioNetHeader> header =
        ParseVirtioNetHeader(std::span(side.header).first(std::min(read, side.header.size())));
    if (!header || read <= kVirtioNetHeaderSize) {
      Count(counters_.dropped);
      continue;
    }
    const size_t length = read - kVirtioNetHeaderSize;
    if (header->gso_type == VirtioGso::kNone) {
      // An ordinary packet already lies in the caller's room and needs no copy. One that ran over
      // into the spill buffer is dropped, not returned cut short.
      if (length > in_slot.size() || !CompletePacketChecksum(*header, room.first(length))) {
        Count(counters_.dropped);
        continue;
      }
      size = length;
      return kErrorSuccess;
    }
    const size_t head = std::min(length, in_slot.size());
    // With a 1500-byte slot and a 4000-byte packet, 2500 bytes landed at offset 65536. Copying the
    // first 1500 to 64036 makes the packet one piece from 64036 up to 68036.
    std::memcpy(side.buffer.data() + kSpill - head, in_slot.data(), head);
    if (!side.segmenter.Start(*header, std::span(side.buffer).subspan(kSpill - head, length))) {
      Count(counters_.dropped);
      continue;
    }
    // No return here: the next turn of the loop hands out the first segment.
    Count(counters_.large_packets_read);
  }
}

void TunDevice::SignalPending() {
  const bool waiting = read_->segmenter.remaining() > 0;
  if (waiting == read_->pending_signalled) return;
  uint64_t value = 1;
  // Writing 1 makes the event readable, and reading it sets its count back to zero.
  const ssize_t done = waiting ? ::write(pending_.Get(), &value, sizeof value)
                               : ::read(pending_.Get(), &value, sizeof value);
  // The flag follows only a call that succeeded, so a failed one is tried again next time.
  if (done == sizeof value) read_->pending_signalled = waiting;
}

// `packets` must not be empty. `count` is set before the write, so it means packets taken only
// when the result is kErrorSuccess.
uint32_t TunDevice::WriteRun(std::span<const std::span<const uint8_t>> packets, size_t& count) {
  WriteSide& side = *write_;
  const CoalescedRun run = CoalesceRun(
      packets, udp_offloads_ ? UdpCoalescing::kOn : UdpCoalescing::kOff, side.run_headers);
  count = run.count;
  WriteVirtioNetHeader(run.header, side.header);
  size_t used = 0;
  side.iov[used++] = iovec{side.header.data(), side.header.size()};
  if (run.header_size == 0) {
    side.iov[used++] = iovec{const_cast<uint8_t*>(packets[0].data()), packets[0].size()};
  } else {
    // Three packets with equal 40-byte headers and 1000-byte payloads go out as five pieces: the
    // 10-byte virtio header, the 40 shared bytes and three payloads, 3050 bytes in all.
    side.iov[used++] = iovec{side.run_headers.data(), run.header_size};
    for (const std::span<const uint8_t> packet : packets.first(run.count)) {
      const std::span<const uint8_t> payload = packet.subspan(run.header_size);
      side.iov[used++] = iovec{const_cast<uint8_t*>(payload.data()), payload.size()};
    }
  }
  for (;;) {
    // A TUN device takes one packet per call and takes it whole, so there is no partial write to
    // continue.
    if (::writev(handle_.Get(), side.iov.data(), static_cast<int>(used)) >= 0) break;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
  }
  if (run.count > 1) {
    Count(counters_.runs_written);
    Count(counters_.packets_coalesced, run.count);
  }
  return kErrorSuccess;
}

uint32_t TunDevice::Read(std::span<uint8_t> buffer, size_t& size) {
  size = 0;
  if (offloads_) {
    const uint32_t error = ReadOne(buffer, size);
    SignalPending();
    return error;
  }
  for (;;) {
    const ssize_t n = ::read(handle_.Get(), buffer.data(), buffer.size());
    if (n >= 0) {
      size = static_cast<size_t>(n);
      return kErrorSuccess;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
  }
}

uint32_t TunDevice::Write(std::span<const uint8_t> packet) {
  if (offloads_) {
    size_t count = 0;
    return WriteRun(std::span(&packet, 1), count);
  }
  for (;;) {
    if (::write(handle_.Get(), packet.data(), packet.size()) >= 0) return kErrorSuccess;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
  }
}

uint32_t TunDevice::ReadPackets(PacketSlots& packets) {
  size_t count = 0;
  uint32_t error = kErrorSuccess;
  while (count < packets.capacity()) {
    size_t size = 0;
    // ReadOne is called directly so that the event is brought up to date once after the batch, not
    // after each packet.
    error = offloads_ ? ReadOne(packets.Room(count), size) : Read(packets.Room(count), size);
    if (error != kErrorSuccess) break;
    packets.SetSize(count, size);
    ++count;
  }
  if (offloads_) SignalPending();
  packets.SetCount(count);
  // An error after the first packet is not reported, since the packets already read must reach the
  // caller.
  if (count > 0) return kErrorSuccess;
  // Without an error but with no packet, the slots had no capacity, which counts as nothing read.
  return error == kErrorSuccess ? kErrorNoData : error;
}

uint32_t TunDevice::WritePackets(std::span<const std::span<const uint8_t>> packets,
                                 size_t& written) {
  written = 0;
  if (offloads_) {
    while (written < packets.size()) {
      size_t count = 0;
      const uint32_t error = WriteRun(packets.subspan(written), count);
      // `written` then holds the runs before the failed one: if a run of 3 out of 5 packets went
      // out and the next met a full queue, it is 3.
      if (error != kErrorSuccess) return error;
      written += count;
    }
    return kErrorSuccess;
  }
  for (const std::span<const uint8_t> packet : packets) {
    const uint32_t error = Write(packet);
    if (error != kErrorSuccess) return error;
    ++written;
  }
  return kErrorSuccess;
}

uint32_t TunDevice::SetMtu(uint32_t mtu) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  ifr.ifr_mtu = static_cast<int>(mtu);
  return InterfaceRequest(SIOCSIFMTU, ifr);
}

}  // namespace kivovpn::platform
