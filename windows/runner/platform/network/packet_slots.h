// Fixed slots for one batch of packets, allocated once and reused for every batch. Each packet
// sits `headroom` bytes into its slot, so that a tunnel header can be written before it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivovpn::platform {

class PacketSlots {
 public:
  PacketSlots(size_t slots, size_t slot_size, size_t headroom)
      : storage_(slots * slot_size), sizes_(slots), slot_size_(slot_size), headroom_(headroom) {}

  size_t capacity() const { return sizes_.size(); }
  size_t slot_size() const { return slot_size_; }
  size_t headroom() const { return headroom_; }

  // The whole slot, headroom included.
  std::span<uint8_t> Slot(size_t i) {
    return std::span(storage_).subspan(i * slot_size_, slot_size_);
  }
  // Where slot i's packet goes: the slot after its headroom.
  std::span<uint8_t> Room(size_t i) { return Slot(i).subspan(headroom_); }
  std::span<uint8_t> Packet(size_t i) { return Room(i).first(sizes_[i]); }

  size_t count() const { return count_; }
  void SetCount(size_t count) { count_ = count; }
  size_t Size(size_t i) const { return sizes_[i]; }
  void SetSize(size_t i, size_t size) { sizes_[i] = size; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<size_t> sizes_;
  size_t slot_size_;
  size_t headroom_;
  size_t count_ = 0;
};

}  // namespace kivovpn::platform
