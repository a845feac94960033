// Fuzzes what a tunnel device with offloads reads (a virtio-net header and a packet, as the
// kernel would hand them over): the header parse, the checksum completion and the cut must stay
// inside the packet; every segment cut must be a valid packet carrying the payload in order; and
// joining the segments again, then cutting each run, must give the same segments back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/platform/network/packet_coalescer.h"
#include "windows/runner/platform/network/packet_segmenter.h"
#include "windows/runner/platform/network/testing/lab_ip_packet.h"
#include "windows/runner/platform/network/virtio_net_header.h"

namespace {

using namespace kivovpn::platform;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::vector<uint8_t>> CutAll(PacketSegmenter& segmenter) {
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> room(segmenter.NextSize());
  while (segmenter.remaining() > 0) {
    const size_t expected = segmenter.NextSize();
    Require(expected <= room.size());
    const size_t size = segmenter.Next(room);
    Require(size == expected && size > 0);
    segments.emplace_back(room.begin(), room.begin() + static_cast<long>(size));
  }
  return segments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const std::optional<VirtioNetHeader> header = ParseVirtioNetHeader(input);
  if (!header) return 0;
  std::vector<uint8_t> packet(input.begin() + kVirtioNetHeaderSize, input.end());

  // Arbitrary packets through the coalescer: only its parse is exercised.
  const std::span<const uint8_t> twice[] = {packet, packet};
  std::array<uint8_t, kMaxCoalescedHeaderSize> headers{};
  Require(CoalesceRun(twice, UdpCoalescing::kOn, headers).count >= 1);

  if (header->gso_type == VirtioGso::kNone) {
    (void)CompletePacketChecksum(*header, packet);
    return 0;
  }
  PacketSegmenter segmenter;
  if (!segmenter.Start(*header, packet)) return 0;
  const std::vector<std::vector<uint8_t>> segments = CutAll(segmenter);
  Require(!segments.empty());
  std::vector<uint8_t> payload;
  for (const std::vector<uint8_t>& s : segments) {
    Require(LabChecksumsValid(s));
    const std::span<const uint8_t> p = LabTransportPayload(s);
    Require(p.size() <= header->gso_size);
    payload.insert(payload.end(), p.begin(), p.end());
  }
  Require(payload.size() < packet.size());
  Require(
      std::equal(payload.begin(), payload.end(), packet.end() - static_cast<long>(payload.size())));

  // Join them again: each run, cut, is the segments it was made of.
  std::vector<std::span<const uint8_t>> views(segments.begin(), segments.end());
  size_t at = 0;
  while (at < views.size()) {
    const std::span<const std::span<const uint8_t>> rest = std::span(views).subspan(at);
    const CoalescedRun run = CoalesceRun(rest, UdpCoalescing::kOn, headers);
    Require(run.count >= 1 && run.count <= rest.size());
    if (run.count > 1) {
      std::vector<uint8_t> joined(headers.begin(),
                                  headers.begin() + static_cast<long>(run.header_size));
      for (size_t i = 0; i < run.count; ++i) {
        joined.insert(joined.end(), rest[i].begin() + static_cast<long>(run.header_size),
                      rest[i].end());
      }
      PacketSegmenter again;
      Require(again.Start(run.header, joined));
      const std::vector<std::vector<uint8_t>> recut = CutAll(again);
      Require(recut.size() == run.count);
      for (size_t i = 0; i < run.count; ++i) {
        Require(std::equal(recut[i].begin(), recut[i].end(), rest[i].begin(), rest[i].end()));
      }
    }
    at += run.count;
  }
  return 0;
}
