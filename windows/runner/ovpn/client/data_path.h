// The data path of one attempt on two threads, so that one connection can use two cores: one
// reads the tunnel device, seals and sends; the other receives, opens and writes to the device.
// Each owns its half of the key states (packet counters, replay windows) and takes the keys from
// snapshots the control thread publishes; nothing on the way of a packet takes a lock. What the
// control thread must act on (control datagrams, a key the server moved to, the server leaving,
// a failed socket) comes back as notices.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/ovpn/client/data_channel.h"
#include "windows/runner/ovpn/client/data_key_snapshot.h"
#include "windows/runner/ovpn/client/transport_stats.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/network/tun_device.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn {

// What the data threads hand to the control thread.
struct DataNotices {
  std::vector<std::vector<uint8_t>> control;  // control datagrams, in arrival order
  uint8_t moved_keys = 0;  // bit n: authenticated data arrived on key n while sending on another
  bool server_exiting = false;
  bool send_ids_spent = false;
  std::optional<std::string> transport_error;  // the reason to reconnect
};

// Counts the data threads keep between two looks of the control thread.
struct DataCounts {
  TransportStats stats;
  uint64_t received = 0;  // datagrams, each a kPacketReceived
  uint64_t send_attempts = 0;
  uint64_t sent = 0;
};

class DataPath {
 public:
  // Starts receiving on `socket`; both must outlive the data path. Null when the kernel gives no
  // thread or event (nothing is thrown).
  static std::unique_ptr<DataPath> Start(platform::UdpSocket& socket, platform::TunDevice& tun,
                                         const platform::Clock& clock);
  ~DataPath() { Stop(); }
  // Stops and joins both threads; a queued exit notice goes out first. Counts stay to be taken.
  void Stop();
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // Once the tunnel is up: reads the device and lets received packets through to it.
  void StartSending();
  void Publish(std::shared_ptr<const DataKeySnapshot> keys);
  // Queues a keepalive ping or the exit notice for the sending thread.
  void SendPing() { Request(kRequestPing); }
  void SendExitNotice() { Request(kRequestExit); }

  // Readable when notices wait.
  platform::WaitHandle NoticeHandle() const { return notice_->Handle(); }
  DataNotices TakeNotices();
  // The control thread has handled `count` control datagrams and published what they changed.
  void ControlHandled(size_t count) { pending_control_.fetch_sub(count); }
  DataCounts TakeCounts();
  // When authenticated data last arrived and a data packet last went out (0: never).
  uint64_t last_received_ms() const { return last_received_ms_.load(std::memory_order_relaxed); }
  uint64_t last_sent_ms() const { return last_sent_ms_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kRequestPing = 1;
  static constexpr uint32_t kRequestExit = 2;
  static constexpr uint32_t kRequestHalt = 4;

  // Counters one thread adds to and the control thread takes.
  struct Tally {
    std::atomic<uint64_t> packets = 0;
    std::atomic<uint64_t> bytes = 0;
    std::atomic<uint64_t> tun_packets = 0;
    std::atomic<uint64_t> dropped = 0;
    std::atomic<uint64_t> attempts = 0;
  };

  DataPath(platform::UdpSocket& socket, platform::TunDevice& tun, const platform::Clock& clock)
      : socket_(socket), tun_(tun), clock_(clock), opener_(clock) {}
  void Request(uint32_t request);
  void Notify(const std::function<void(DataNotices&)>& change);

  void Receive();
  void ReceiveBatches(std::shared_ptr<const DataKeySnapshot>& keys, uint64_t& epoch,
                      bool& failed);
  // A data packet on a key the snapshot does not hold yet, while control datagrams are still
  // being handled: waits briefly for the keys they bring, so a renegotiation drops nothing.
  bool AwaitKeys(uint64_t epoch);

  void Send();
  void SendBatch(std::span<const std::span<const uint8_t>> datagrams);
  void SealAndSend(std::span<const uint8_t> plaintext);

  platform::UdpSocket& socket_;
  platform::TunDevice& tun_;
  const platform::Clock& clock_;
  DataKeyBoard board_;
  std::unique_ptr<platform::ManualResetEvent> notice_;
  std::unique_ptr<platform::ManualResetEvent> receive_wake_;
  std::unique_ptr<platform::ManualResetEvent> send_wake_;
  std::atomic<bool> halt_ = false;
  std::atomic<bool> deliver_ = false;
  std::atomic<uint32_t> requests_ = 0;
  std::atomic<size_t> pending_control_ = 0;
  std::atomic<uint64_t> last_received_ms_ = 0;
  std::atomic<uint64_t> last_sent_ms_ = 0;
  Tally in_;
  Tally out_;

  std::mutex notices_mutex_;
  DataNotices notices_;

  // The receiving thread's own.
  DataOpener opener_;
  platform::DatagramBatch received_;
  std::vector<std::span<const uint8_t>> plaintexts_;
  // The sending thread's own.
  DataSealer sealer_;
  std::vector<std::span<const uint8_t>> sealed_;
  std::vector<uint8_t> single_;

  std::thread receiver_;
  std::thread sender_;
};

}  // namespace kivovpn::ovpn
