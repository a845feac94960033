#include "windows/runner/ovpn/client/data_path.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/platform/core/event_poller.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/packet_slots.h"

namespace kivovpn::ovpn {
namespace {

constexpr uint64_t kTagWake = 1;
constexpr uint64_t kTagSource = 2;
// A thread looks at its wake event at least this often, should a wake-up go missing.
constexpr uint64_t kMaxWaitMs = 500;
// Batches taken from one source before the thread looks at its requests again.
constexpr int kBatchesPerWake = 8;
// Packets read from the device at once; a device with offloads cuts a 64 KiB packet into fewer.
constexpr size_t kSendBatch = 64;
// A packet is read from the device behind room for its header, id and tag and sealed in place.
constexpr size_t kTunSlotSize = 2048;
// Control traffic is a few datagrams at a time; more waiting than this is a flood to drop.
constexpr size_t kMaxQueuedControl = 256;
// How long a data packet on a key not yet published waits for the control thread.
constexpr auto kAwaitKeys = std::chrono::milliseconds(5);

bool IsDataDatagram(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  const std::optional<OpcodeByte> first = ParseOpcodeByte(datagram[0]);
  return first && IsDataOpcode(first->opcode);
}

bool Holds(const DataKeySnapshot* keys, uint8_t key_id) {
  return keys != nullptr && keys->cipher && keys->Key(key_id) != nullptr;
}

// A data thread's loop: its wake event and the descriptor it takes packets from.
std::unique_ptr<platform::EventPoller> WatchWakeAndSource(platform::WaitHandle wake,
                                                          platform::WaitHandle source) {
  uint32_t error = platform::kErrorSuccess;
  std::unique_ptr<platform::EventPoller> poller = platform::EventPoller::Create(error);
  if (!poller || poller->Add(wake, kTagWake) != platform::kErrorSuccess ||
      poller->Add(source, kTagSource) != platform::kErrorSuccess) {
    return nullptr;
  }
  return poller;
}

// Waits until the source or the wake event is ready; false when the loop failed. The event is
// reset (a system call) only when it woke the thread, and before the caller looks at what it
// announces, so that a wake-up set from then on is seen on the next round.
bool AwaitWork(platform::EventPoller& poller, platform::ManualResetEvent& wake) {
  std::array<uint64_t, 2> ready{};
  size_t count = 0;
  if (poller.Wait(kMaxWaitMs, ready, count) != platform::kErrorSuccess) return false;
  for (size_t i = 0; i < count; ++i) {
    if (ready[i] == kTagWake) wake.Reset();
  }
  return true;
}

}  // namespace

std::unique_ptr<DataPath> DataPath::Start(platform::UdpSocket& socket, platform::TunDevice& tun,
                                          const platform::Clock& clock) {
  std::unique_ptr<DataPath> path(new DataPath(socket, tun, clock));
  path->notice_ = platform::ManualResetEvent::Create();
  path->receive_wake_ = platform::ManualResetEvent::Create();
  path->send_wake_ = platform::ManualResetEvent::Create();
  if (!path->notice_ || !path->receive_wake_ || !path->send_wake_) return nullptr;
  path->plaintexts_.reserve(platform::DatagramBatch::kMessages * 64);
  path->sealed_.reserve(kSendBatch);
  path->single_.resize(kDataV2PlaintextOffset + 64);
  try {
    path->receiver_ = std::thread(&DataPath::Receive, path.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return path;
}

void DataPath::Stop() {
  halt_.store(true);
  // A path that Start gave up on goes without some of its events, and without threads to wake.
  if (receive_wake_) receive_wake_->Set();
  if (send_wake_) send_wake_->Set();
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
}

void DataPath::StartSending() {
  if (sender_.joinable()) return;
  deliver_.store(true);
  sender_ = std::thread(&DataPath::Send, this);
}

void DataPath::Publish(std::shared_ptr<const DataKeySnapshot> keys) {
  board_.Publish(std::move(keys));
  receive_wake_->Set();
  send_wake_->Set();
}

void DataPath::Request(uint32_t request) {
  requests_.fetch_or(request);
  send_wake_->Set();
}

void DataPath::Notify(const std::function<void(DataNotices&)>& change) {
  {
    std::lock_guard lock(notices_mutex_);
    change(notices_);
  }
  notice_->Set();
}

DataNotices DataPath::TakeNotices() {
  notice_->Reset();
  DataNotices taken;
  std::lock_guard lock(notices_mutex_);
  std::swap(taken, notices_);
  return taken;
}

DataCounts DataPath::TakeCounts() {
  DataCounts counts;
  counts.stats.packets_in = in_.packets.exchange(0);
  counts.stats.bytes_in = in_.bytes.exchange(0);
  counts.stats.tun_packets_in = in_.tun_packets.exchange(0);
  counts.stats.dropped = in_.dropped.exchange(0) + out_.dropped.exchange(0);
  counts.stats.packets_out = out_.packets.exchange(0);
  counts.stats.bytes_out = out_.bytes.exchange(0);
  counts.stats.tun_packets_out = out_.tun_packets.exchange(0);
  counts.received = counts.stats.packets_in;
  counts.send_attempts = out_.attempts.exchange(0);
  counts.sent = counts.stats.packets_out;
  return counts;
}

void DataPath::Receive() {
  const std::unique_ptr<platform::EventPoller> poller =
      WatchWakeAndSource(receive_wake_->Handle(), socket_.Handle());
  if (!poller) {
    Notify([](DataNotices& n) { n.transport_error = "TRANSPORT_ERROR: no event loop to receive"; });
    return;
  }
  std::shared_ptr<const DataKeySnapshot> keys;
  uint64_t epoch = 0;
  bool failed = false;
  while (!halt_.load()) {
    if (!AwaitWork(*poller, *receive_wake_)) return;
    if (halt_.load()) break;
    if (board_.Refresh(epoch, keys)) opener_.Use(keys);
    if (failed) continue;
    ReceiveBatches(keys, epoch, failed);
    if (failed) poller->Remove(socket_.Handle());
  }
}

bool DataPath::AwaitKeys(uint64_t epoch) {
  const auto give_up = std::chrono::steady_clock::now() + kAwaitKeys;
  while (pending_control_.load() > 0 && board_.epoch() == epoch && !halt_.load()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return board_.epoch() != epoch;
}

void DataPath::ReceiveBatches(std::shared_ptr<const DataKeySnapshot>& keys, uint64_t& epoch,
                              bool& failed) {
  // Keys on which a move was told already in this round, so the control thread hears it once.
  uint8_t told = 0;
  for (int round = 0; round < kBatchesPerWake && !halt_.load(); ++round) {
    const uint32_t error = socket_.ReceiveBatch(received_);
    if (error == platform::kErrorNoData) return;
    if (error != platform::kErrorSuccess) {
      failed = true;
      Notify([error](DataNotices& n) {
        n.transport_error =
            "TRANSPORT_ERROR: the UDP socket failed (error " + std::to_string(error) + ")";
      });
      return;
    }
    if (board_.Refresh(epoch, keys)) {
      opener_.Use(keys);
      told = 0;
    }
    const uint64_t now = clock_.NowMs();
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    bool authenticated = false;
    bool awaited = false;
    plaintexts_.clear();
    for (size_t i = 0; i < received_.count(); ++i) {
      const std::span<uint8_t> datagram = received_.Datagram(i);
      bytes += datagram.size();
      if (!IsDataDatagram(datagram)) {
        pending_control_.fetch_add(1);
        Notify([&](DataNotices& n) {
          if (n.control.size() < kMaxQueuedControl) {
            n.control.emplace_back(datagram.begin(), datagram.end());
          } else {
            pending_control_.fetch_sub(1);
          }
        });
        continue;
      }
      if (!awaited && !Holds(keys.get(), datagram[0] & 7) && pending_control_.load() > 0) {
        awaited = true;
        if (AwaitKeys(epoch) && board_.Refresh(epoch, keys)) {
          opener_.Use(keys);
          told = 0;
        }
      }
      uint8_t key_id = 0;
      std::span<const uint8_t> plaintext;
      switch (opener_.Open(datagram, plaintext, key_id)) {
        case OpenedKind::kDropped:
          ++dropped;
          continue;
        case OpenedKind::kIpPacket:
          if (deliver_.load(std::memory_order_relaxed)) plaintexts_.push_back(plaintext);
          break;
        case OpenedKind::kExit:
          Notify([](DataNotices& n) { n.server_exiting = true; });
          break;
        case OpenedKind::kPing:
        case OpenedKind::kOther:
          break;
      }
      authenticated = true;
      const uint8_t bit = static_cast<uint8_t>(1u << (key_id & 7));
      if (key_id != keys->send_key_id && (told & bit) == 0) {
        told |= bit;
        Notify([bit](DataNotices& n) { n.moved_keys |= bit; });
      }
    }
    size_t written = 0;
    if (!plaintexts_.empty()) tun_.WritePackets(plaintexts_, written);
    if (authenticated) last_received_ms_.store(now, std::memory_order_relaxed);
    in_.packets.fetch_add(received_.count(), std::memory_order_relaxed);
    in_.bytes.fetch_add(bytes, std::memory_order_relaxed);
    in_.tun_packets.fetch_add(written, std::memory_order_relaxed);
    in_.dropped.fetch_add(dropped, std::memory_order_relaxed);
  }
}

void DataPath::Send() {
  const std::unique_ptr<platform::EventPoller> poller =
      WatchWakeAndSource(send_wake_->Handle(), tun_.Handle());
  if (!poller) {
    Notify([](DataNotices& n) { n.transport_error = "TRANSPORT_ERROR: no event loop to send"; });
    return;
  }
  platform::PacketSlots slots(kSendBatch, kTunSlotSize, kDataV2PlaintextOffset);
  std::shared_ptr<const DataKeySnapshot> keys;
  uint64_t epoch = 0;
  for (;;) {
    if (!AwaitWork(*poller, *send_wake_)) return;
    if (board_.Refresh(epoch, keys)) sealer_.Use(keys);
    // Requests go before the halt: the exit notice is asked for just before it.
    const uint32_t requests = requests_.exchange(0);
    if ((requests & kRequestPing) != 0) SealAndSend(kPingPayload);
    if ((requests & kRequestExit) != 0) {
      std::array<uint8_t, kOccMagic.size() + 1> notice{};
      std::copy(kOccMagic.begin(), kOccMagic.end(), notice.begin());
      notice.back() = kOccExit;
      SealAndSend(notice);
    }
    if (halt_.load()) return;
    for (int round = 0; round < kBatchesPerWake; ++round) {
      if (tun_.ReadPackets(slots) != platform::kErrorSuccess) break;
      if (board_.Refresh(epoch, keys)) sealer_.Use(keys);
      sealed_.clear();
      uint64_t unsealed = 0;
      for (size_t i = 0; i < slots.count(); ++i) {
        std::span<const uint8_t> sealed;
        // Without a send key the packet is dropped, as a link that is down would.
        if (sealer_.Seal(slots.Slot(i), slots.Size(i), sealed)) {
          sealed_.push_back(sealed);
        } else {
          ++unsealed;
        }
      }
      if (!sealed_.empty()) SendBatch(sealed_);
      out_.tun_packets.fetch_add(sealed_.size(), std::memory_order_relaxed);
      out_.dropped.fetch_add(unsealed, std::memory_order_relaxed);
      if (unsealed > 0 && sealer_.SendIdsSpent()) {
        Notify([](DataNotices& n) { n.send_ids_spent = true; });
      }
      if (slots.count() < slots.capacity()) break;
    }
  }
}

void DataPath::SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
  uint64_t bytes = 0;
  for (const std::span<const uint8_t> datagram : datagrams) bytes += datagram.size();
  size_t sent = 0;
  const uint32_t error = socket_.SendBatch(datagrams, sent);
  last_sent_ms_.store(clock_.NowMs(), std::memory_order_relaxed);
  out_.attempts.fetch_add(datagrams.size(), std::memory_order_relaxed);
  out_.packets.fetch_add(sent, std::memory_order_relaxed);
  out_.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (error == platform::kErrorConnectionRefused) {
    Notify([](DataNotices& n) {
      n.transport_error = "TRANSPORT_ERROR: the server refused the datagrams";
    });
  }
}

void DataPath::SealAndSend(std::span<const uint8_t> plaintext) {
  std::copy(plaintext.begin(), plaintext.end(), single_.begin() + kDataV2PlaintextOffset);
  std::span<const uint8_t> sealed;
  if (sealer_.Seal(single_, plaintext.size(), sealed)) {
    SendBatch(std::span(&sealed, 1));
  } else if (sealer_.SendIdsSpent()) {
    Notify([](DataNotices& n) { n.send_ids_spent = true; });
  }
}

}  // namespace kivovpn::ovpn
