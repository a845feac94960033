#include "windows/runner/platform/network/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// Interface flags and the MTU are set through any socket of the namespace.
uint32_t InterfaceRequest(unsigned long request, ifreq& ifr) {
  const UniqueHandle control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return Win32FromErrno(errno);
  if (::ioctl(control.Get(), request, &ifr) != 0) return Win32FromErrno(errno);
  return kErrorSuccess;
}

}  // namespace

std::unique_ptr<TunDevice> TunDevice::Open(const std::string& name, uint32_t mtu,
                                           uint32_t& error, TunOffload /*offload*/) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos ||
      name.find('/') != std::string::npos) {
    error = kErrorInvalidName;
    return nullptr;
  }
  UniqueHandle handle(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!handle) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(handle.Get(), TUNSETIFF, &ifr) != 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  std::unique_ptr<TunDevice> device(new TunDevice(std::move(handle), name, 0));
  ifreq query{};
  std::memcpy(query.ifr_name, name.data(), name.size());
  if ((error = InterfaceRequest(SIOCGIFINDEX, query)) != kErrorSuccess) return nullptr;
  device->index_ = static_cast<uint32_t>(query.ifr_ifindex);
  if (mtu != 0 && (error = device->SetMtu(mtu)) != kErrorSuccess) return nullptr;
  if ((error = InterfaceRequest(SIOCGIFFLAGS, query)) != kErrorSuccess) return nullptr;
  query.ifr_flags = static_cast<short>(query.ifr_flags | IFF_UP);
  if ((error = InterfaceRequest(SIOCSIFFLAGS, query)) != kErrorSuccess) return nullptr;
  return device;
}

uint32_t TunDevice::Read(std::span<uint8_t> buffer, size_t& size) {
  size = 0;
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
  for (;;) {
    if (::write(handle_.Get(), packet.data(), packet.size()) >= 0) return kErrorSuccess;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kErrorNoData : Win32FromErrno(errno);
  }
}

uint32_t TunDevice::ReadPackets(PacketSlots& packets) {
  packets.SetCount(0);
  size_t count = 0;
  while (count < packets.capacity()) {
    size_t size = 0;
    const uint32_t error = Read(packets.Room(count), size);
    if (error == kErrorNoData) break;
    if (error != kErrorSuccess) return count > 0 ? kErrorSuccess : error;
    packets.SetSize(count, size);
    ++count;
  }
  packets.SetCount(count);
  return count > 0 ? kErrorSuccess : kErrorNoData;
}

uint32_t TunDevice::WritePackets(std::span<const std::span<const uint8_t>> packets,
                                 size_t& written) {
  written = 0;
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
