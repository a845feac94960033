// The module's fixed rules: the failure texts the user reads, the attempt line of the diagnostic
// log, and when a tunnel that only sends counts as lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "windows/runner/common/wireguard_identity/wireguard_failure_text.h"
#include "windows/runner/service/wireguard/connection_attempt.h"
#include "windows/runner/service/wireguard/handshake_stall.h"

namespace kivovpn::wireguard {
namespace {

// The codes are raw numbers cast to the enum, so the table can also hold values that have no text
// of their own. 0, 6, 10 and 0xffffffff lie below, between and above the codes with their own
// text, and each must give the same tunnel failure instead of an empty or neighbouring text.
TEST(DescribeWireGuardFailure, EveryCodeHasItsTextAndAnyOtherIsATunnelFailure) {
  struct Case {
    uint32_t code;
    const char* error;
    const char* message;
  };
  const Case cases[] = {
      {1, "runtime_unavailable",
       "L’installation de KivoVPN est incomplète. Réinstallez l’application."},
      {2, "invalid_configuration", "La configuration reçue du service VPN est invalide."},
      {3, "key_unavailable", "L’identité sécurisée de cet appareil ne peut pas être utilisée."},
      {4, "storage_failure", "KivoVPN ne peut pas préparer la configuration sécurisée."},
      {5, "permission_denied", "Windows doit autoriser KivoVPN à configurer le tunnel VPN."},
      {7, "network_protection_failed",
       "Windows n’a pas pu activer la protection contre les fuites réseau."},
      {8, "tunnel_handshake_timeout", "Le serveur VPN n’a pas confirmé la connexion sécurisée."},
      {9, "endpoint_resolution_failed",
       "Le nom du serveur WireGuard n’a pas pu être résolu. Réessayez lorsque le réseau est "
       "disponible."},
      {0, "tunnel_failure", "Le tunnel VPN n’a pas pu être démarré."},
      {6, "tunnel_failure", "Le tunnel VPN n’a pas pu être démarré."},
      {10, "tunnel_failure", "Le tunnel VPN n’a pas pu être démarré."},
      {0xffffffff, "tunnel_failure", "Le tunnel VPN n’a pas pu être démarré."},
  };
  for (const Case& c : cases) {
    const WireGuardFailureText text =
        DescribeWireGuardFailure(static_cast<WireGuardFailureCode>(c.code));
    EXPECT_EQ(text.code, c.error) << c.code;
    EXPECT_EQ(text.message, c.message) << c.code;
  }
}

// 2026-12-15T07:04:09.031Z.
native_diagnostics::UtcTime At2026December15() {
  using namespace std::chrono;
  // sys_days is midnight UTC of that day, and the durations added to it bring the result to
  // milliseconds. The 31 ms must print as .031, which checks the zero padding.
  return sys_days{year{2026} / December / 15} + hours{7} + minutes{4} + seconds{9} +
         milliseconds{31};
}

TEST(ConnectionAttempt, TheLogLineHoldsEveryFieldInOrder) {
  ConnectionAttemptSnapshot snapshot;
  snapshot.candidates = 2;
  snapshot.candidate_index = 1;
  snapshot.stage = AttemptStage::kConnected;
  snapshot.handshake = true;
  snapshot.success = true;
  snapshot.elapsed_ms = 812;
  snapshot.budget_ms = 34999;
  snapshot.service_start_ms = 390;
  snapshot.handshake_wait_ms = 402;
  snapshot.stop_ms = 0;
  snapshot.tx_bytes = 148;
  snapshot.rx_bytes = 92;
  snapshot.stats_reads = 5;
  // The whole line is compared, so a renamed, moved or dropped field fails here, as does a missing
  // CRLF. A zero such as stop_ms is still written out.
  EXPECT_EQ(FormatConnectionAttemptLine(At2026December15(), snapshot),
            "2026-12-15T07:04:09.031Z area=wireguard event=connection_attempt_snapshot "
            "candidates=2 candidate_index=1 stage=connected handshake=1 success=1 "
            "elapsed_ms=812 budget_ms=34999 service_start_ms=390 handshake_wait_ms=402 "
            "stop_ms=0 tx_bytes=148 rx_bytes=92 stats_reads=5\r\n");

  // The space ending each name makes the search match the whole stage value, not just its
  // beginning. The 7 is a stage without a name, which prints as starting.
  const struct {
    AttemptStage stage;
    const char* name;
  } stages[] = {{AttemptStage::kStarting, "stage=starting "},
                {AttemptStage::kAdapterOpen, "stage=adapter_open "},
                {AttemptStage::kPeerReady, "stage=peer_ready "},
                {static_cast<AttemptStage>(7), "stage=starting "}};
  for (const auto& [stage, name] : stages) {
    snapshot.stage = stage;
    EXPECT_NE(FormatConnectionAttempt(snapshot).find(name), std::string::npos) << name;
  }
}

// The tracker as the connected test drives it: one reading a second apart in time.
class HandshakeStall : public ::testing::Test {
 protected:
  // The reading is tracked before the question is asked, so the answer already counts it. The
  // clock stands still here; each test moves now_ itself, in milliseconds.
  bool Lost(uint64_t tx, uint64_t rx, uint64_t handshake) {
    TrackHandshakeStall(tracker_, {tx, rx, handshake}, now_);
    return IsStalledOut(tracker_, now_);
  }
  HandshakeStallTracker tracker_;
  // Starting far from zero matters: a stall wrongly measured from time 0 would already be 5000 s
  // long and count as lost at once.
  uint64_t now_ = 5'000'000;
};

TEST_F(HandshakeStall, SendingWithoutAnAnswerForFourMinutesIsLostAndOneReceivedByteClearsIt) {
  // The first reading is only the baseline. Had the stall begun here, at 5,000,000, the reading at
  // 5,240,000 would already be 240 s in and count as lost.
  EXPECT_FALSE(Lost(1000, 500, 77));
  now_ += 1000;
  EXPECT_FALSE(Lost(1100, 500, 77));  // the stall starts here
  now_ += 239'000;
  EXPECT_FALSE(Lost(1900, 500, 77));  // 239 s
  now_ += 999;
  // Nothing was sent since the last reading, yet the stall keeps ageing: 239,999 ms, one short of
  // the limit.
  EXPECT_FALSE(Lost(1900, 500, 77));
  now_ += 1;
  EXPECT_TRUE(Lost(2000, 500, 77));  // 240 s
  // One byte in restarts the measurement.
  EXPECT_FALSE(Lost(2000, 501, 77));
  EXPECT_FALSE(tracker_.stalled);
  // Longer than the limit, but with no stall running there is nothing to time out.
  now_ += 300'000;
  EXPECT_FALSE(Lost(2000, 501, 77));  // no traffic at all is no stall
}

TEST_F(HandshakeStall, ANewHandshakeOrFewerSentBytesClearTheStallAndSilenceKeepsIt) {
  EXPECT_FALSE(Lost(10, 5, 1));
  EXPECT_FALSE(Lost(20, 5, 1));
  EXPECT_TRUE(tracker_.stalled);
  const uint64_t since = tracker_.stall_since;
  now_ += 1000;
  EXPECT_FALSE(Lost(20, 5, 1));  // no traffic either way: the stall stays as it was
  EXPECT_TRUE(tracker_.stalled);
  EXPECT_EQ(tracker_.stall_since, since);
  // Sent bytes grow from 20 to 30 with nothing received, which alone would keep the stall; the
  // handshake value going from 1 to 2 outweighs it.
  EXPECT_FALSE(Lost(30, 5, 2));  // a new handshake
  EXPECT_FALSE(tracker_.stalled);
  EXPECT_FALSE(Lost(40, 5, 2));
  EXPECT_TRUE(tracker_.stalled);
  EXPECT_FALSE(Lost(3, 5, 2));  // counters that went back (a new device) are a fresh start
  EXPECT_FALSE(tracker_.stalled);
  // The full limit passes without another reading, so IsStalledOut is asked directly: a cleared
  // tracker must not time out on an old start time.
  now_ += 240'000;
  EXPECT_FALSE(IsStalledOut(tracker_, now_));
}

}  // namespace
}  // namespace kivovpn::wireguard
