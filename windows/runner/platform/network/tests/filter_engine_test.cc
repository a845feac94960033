/*
 * Runs the filter engine against the kernel's nftables in throwaway network namespaces, and checks
 * the rule renderer on text alone. The engine tests run a body on a thread inside a namespace and
 * bring back one number, either success, a Win32 code or a step code, which the test then asserts
 * outside. A body opens an engine, commits a batch and judges the outcome by the engine's own
 * listings, by nft run as another program, or by a round trip to an echo server in a second
 * namespace. State lives in the namespace and carries over from step to step, so the order of
 * steps within a body matters.
 */
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

constexpr uint16_t kEchoPort = 7070;
// Body results besides Win32 codes: which step of a namespace body went wrong.
constexpr uint32_t kStepOpen = 0x1000;
constexpr uint32_t kStepCommit = 0x2000;
// The number of the failed check is or-ed into the low bits: kStepCheck | 10 is 0x300a, shown as
// 12298 in a failure message. Numbers and error codes have to stay below 0x1000, or they would run
// into the step itself.
constexpr uint32_t kStepCheck = 0x3000;

FilterRule Rule(FilterDirection direction, FilterAction action, std::string name,
                FilterMatch match = {}) {
  FilterRule rule;
  rule.direction = direction;
  rule.action = action;
  rule.name = std::move(name);
  rule.match = std::move(match);
  // RenderFilterRule refuses a marking permit in the persistent table, so this action moves the
  // rule to the process table. Other actions keep the table a FilterRule starts with.
  if (action == FilterAction::kPermitMark) rule.table = FilterTable::kProcess;
  return rule;
}

// Blocks every packet outside loopback both ways: TCP refused at once, the rest dropped.
FilterBatch KillSwitchBatch() {
  FilterMatch tcp;
  tcp.protocol = kFilterProtocolTcp;
  tcp.not_loopback = true;
  FilterMatch rest;
  rest.not_loopback = true;
  FilterBatch batch;
  // The order matters, since the first rule with a final verdict wins. With the general block
  // first, TCP would be dropped in silence and a connect would wait for its timeout instead of
  // being refused. Tests also count on this order for the returned ids: 0 is the TCP reject, 1 the
  // outbound block, 2 the inbound block.
  batch.AddRule(Rule(FilterDirection::kOutbound, FilterAction::kReject, "kill switch tcp", tcp));
  batch.AddRule(Rule(FilterDirection::kOutbound, FilterAction::kBlock, "kill switch", rest));
  batch.AddRule(Rule(FilterDirection::kInbound, FilterAction::kBlock, "kill switch", rest));
  return batch;
}

// Lab with a client namespace, where the filters go, and an internet namespace that answers on the
// echo port. Both are made anew for each test, so rules left behind by a failed body do not reach
// the next test.
class FilterEngineLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create(reason);
    if (!lab_) return MissingPrerequisite("no network lab here: " + reason);
    uint32_t error = 0;
    echo_ = LabEchoServer::Start(lab_->internet(), kEchoPort, error);
    ASSERT_TRUE(echo_) << error;
  }
  // Runs the body on a thread inside the client namespace; its value.
  uint32_t InClient(const std::function<uint32_t()>& body) {
    // nftables rules belong to a network namespace, so an engine has to be opened on this thread
    // to act on the client's tables. Bodies return a value instead of asserting, which lets them
    // stop at the first failed step.
    return ResultInNamespaceThread(lab_->client(), body);
  }

  std::unique_ptr<NetworkLab> lab_;
  std::unique_ptr<LabEchoServer> echo_;
};

TEST_F(FilterEngineLab, BlocksUnmarkedTrafficAndLetsTheServiceMarkThrough) {
  // A case without a mark sends as an ordinary program would.
  struct Case {
    LabProtocol protocol;
    std::optional<uint32_t> mark;
    bool passes;
  };
  // Both protocols are tried because the batch treats them differently: TCP is rejected, UDP
  // dropped.
  constexpr Case kCases[] = {
      {LabProtocol::kTcp, std::nullopt, false},
      {LabProtocol::kUdp, std::nullopt, false},
      {LabProtocol::kTcp, kFilterPermitMark, true},
      {LabProtocol::kUdp, kFilterPermitMark, true},
  };
  // Before any filter, the lab routes both protocols to the internet namespace.
  EXPECT_EQ(InClient([] {
              // Without this baseline a broken route would look just like a working block in the
              // cases below.
              return LabRoundTrip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort, {});
            }),
            kErrorSuccess);
  for (const auto& c : kCases) {
    const uint32_t result = InClient([&] {
      uint32_t error = 0;
      auto engine = FilterEngine::Open(error);
      if (!engine) return kStepOpen | error;
      if (engine->Commit(KillSwitchBatch()) != kErrorSuccess) return kStepCommit;
      const uint32_t trip =
          LabRoundTrip(c.protocol, NetworkLab::kInternetAddress, kEchoPort, c.mark);
      // The table outlives the body, since the namespace does, so it is removed before the next
      // case. The trip's result is taken first, while the filter still applies.
      engine->DeleteTable();
      return trip;
    });
    if (c.passes) {
      EXPECT_EQ(result, kErrorSuccess) << static_cast<int>(c.protocol);
    } else {
      EXPECT_NE(result, kErrorSuccess) << static_cast<int>(c.protocol);
      // A blocked trip may fail with one error or another, but the code must lie below 0x1000.
      // Otherwise a failed open or commit, such as kStepCommit at 0x2000, would pass for blocked
      // traffic.
      EXPECT_LT(result, kStepOpen) << static_cast<int>(c.protocol);
    }
  }
}

TEST_F(FilterEngineLab, AFailingBatchLeavesThePreviousRulesInPlace) {
  const uint32_t result = InClient([] {
    uint32_t error = 0;
    auto engine = FilterEngine::Open(error);
    if (!engine) return kStepOpen | error;
    std::vector<uint64_t> ids;
    // The commit hands back one id for each added rule, in the order of adding. The named check
    // below ties ids[0] to the first rule.
    if (engine->Commit(KillSwitchBatch(), &ids) != kErrorSuccess || ids.size() != 3) {
      return kStepCommit;
    }
    std::vector<FilterListing> before;
    engine->ListRules(FilterTable::kPersistent, before);
    const bool named = std::any_of(before.begin(), before.end(), [&](const FilterListing& r) {
      return r.id == ids[0] && r.name == "kill switch tcp";
    });
    if (before.size() != 3 || !named) return kStepCheck | 1;
    // Valid on its own, refused by the kernel: the delete of an id that does not exist.
    FilterBatch bad;
    // The first two operations could succeed by themselves. If the batch were applied in part, the
    // TCP rule would be gone and the late permit listed, and the final comparison would show it.
    bad.DeleteRule(FilterTable::kPersistent, ids[0]);
    bad.AddRule(Rule(FilterDirection::kOutbound, FilterAction::kPermit, "late permit"));
    bad.DeleteRule(FilterTable::kPersistent, 999999);
    if (engine->Commit(bad) != kErrorNotFound || engine->LastErrorText().empty()) {
      return kStepCheck | 2;
    }
    // Refused before the kernel: a name that would end the quote.
    FilterBatch quoted;
    // Again a valid deletion stands ahead of the refused rule, so a batch that had begun to apply
    // would leave a trace in the listing.
    quoted.DeleteRule(FilterTable::kPersistent, ids[1]);
    quoted.AddRule(Rule(FilterDirection::kOutbound, FilterAction::kBlock, "x\" accept #"));
    if (engine->Commit(quoted) != kErrorInvalidParameter) return kStepCheck | 3;
    std::vector<FilterListing> after;
    engine->ListRules(FilterTable::kPersistent, after);
    // Whole listings are compared, not just their sizes: one rule deleted and one added would
    // still count three.
    return after == before ? kErrorSuccess : kStepCheck | 4;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST_F(FilterEngineLab, APersistentCommitRebuildsTheHookedChainsAndKeepsTheTableDormant) {
  const std::string ns = lab_->client();
  // Runs nft as a separate program inside the client namespace, the way an outsider would change
  // the tables. The prefix goes in front of the arguments; the output is collected when a string
  // is given.
  const auto nft = [&](std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns, "nft"});
    return RunLabCommand(args, output);
  };
  const uint32_t result = InClient([&] {
    uint32_t error = 0;
    auto engine = FilterEngine::Open(error);
    if (!engine) return kStepOpen | error;
    if (engine->Commit(KillSwitchBatch()) != kErrorSuccess) return kStepCommit;
    bool intact = false;
    if (engine->CheckHookedChains(intact) != kErrorSuccess || !intact) return kStepCheck | 1;
    // Each jump counts on its own; with the outbound and inbound ones gone a round trip shows the
    // loss.
    for (const std::string chain : {"forward", "outbound", "inbound"}) {
      std::string listing;
      // With -a nft prints the handle of each rule, and a rule can be deleted only by its handle.
      nft({"-a", "list", "chain", "inet", "kivovpn", chain}, &listing);
      const std::string marker = "jump " + chain + "_rules # handle ";
      const size_t at = listing.find(marker);
      if (at == std::string::npos) return kStepCheck | 2;
      const size_t start = at + marker.size();
      // The handle is the text from the marker to the end of its line: "jump outbound_rules #
      // handle 12" gives "12". If no newline follows, the count becomes huge and substr stops at
      // the end of the text.
      const std::string handle = listing.substr(start, listing.find('\n', start) - start);
      // A removed jump is not put back before the next turn, so after the loop the rules still
      // exist but none of the three hooked chains leads to them.
      if (nft({"delete", "rule", "inet", "kivovpn", chain, "handle", handle}) != kErrorSuccess ||
          engine->CheckHookedChains(intact) != kErrorSuccess || intact) {
        return kStepCheck | 3;
      }
    }
    // Without the jump no rule applies; a commit of anything for the table brings it back.
    if (LabRoundTrip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort, {}) !=
        kErrorSuccess) {
      return kStepCheck | 4;
    }
    FilterBatch touch;
    // Deleting a record that was never written changes nothing by itself and is no error, so the
    // repair that follows can only come from the commit.
    touch.DeleteRecord("nothing");
    if (engine->Commit(touch) != kErrorSuccess || engine->CheckHookedChains(intact) != 0 ||
        !intact) {
      return kStepCheck | 5;
    }
    // The intact flag is the engine's own word; this trip shows that packets meet the rules again.
    if (LabRoundTrip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort, {}) ==
        kErrorSuccess) {
      return kStepCheck | 6;
    }
    // The rebuild never wakes a dormant table.
    bool enabled = true;
    // The flag starts out true, so a call that succeeded without writing it would fail here.
    if (engine->SetEnabled(false) != kErrorSuccess || engine->Commit(touch) != kErrorSuccess ||
        engine->IsEnabled(enabled) != kErrorSuccess || enabled) {
      return kStepCheck | 7;
    }
    engine->DeleteTable();
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST_F(FilterEngineLab, ProcessPermitsVanishWithTheirProcess) {
  // Kept outside the body so that a failure can show what the holder printed.
  std::string holder_output;
  const uint32_t result = InClient([&] {
    uint32_t error = 0;
    auto engine = FilterEngine::Open(error);
    if (!engine) return kStepOpen | error;
    if (engine->Commit(KillSwitchBatch()) != kErrorSuccess) return kStepCommit;
    // The holder is a process of its own that takes a permit, sends through it and exits.
    if (RunLabCommand({"ip", "netns", "exec", lab_->client(), KIVOVPN_FILTER_PERMIT_HOLDER,
                       NetworkLab::kInternetAddress, std::to_string(kEchoPort)},
                      &holder_output) != kErrorSuccess) {
      return kStepCheck | 2;
    }
    std::vector<uint32_t> holders;
    std::vector<FilterListing> rules;
    engine->ListPermitHolders(holders);
    engine->ListRules(FilterTable::kPersistent, rules);
    // The test itself removes no permit, so an empty holder list means the permit went away with
    // its process. The three persistent rules must not go with it.
    if (!holders.empty() || rules.size() != 3) return kStepCheck | 3;
    // Without the permit, this process's UDP is blocked again.
    return LabRoundTrip(LabProtocol::kUdp, NetworkLab::kInternetAddress, kEchoPort, {}) ==
                   kErrorSuccess
               ? kStepCheck | 4
               : kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess) << holder_output;
}

TEST_F(FilterEngineLab, TheGuardFollowsEveryCommitAndBlocksOnWhenTheTableIsFlushed) {
  const std::string ns = lab_->client();
  const auto nft = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns, "nft"});
    return RunLabCommand(args);
  };
  // True for a failed trip whatever the cause, so the body also asks for the opposite after
  // switching off or deleting. UDP is used because its block stays when the TCP rule is deleted
  // below.
  const auto blocked = [] {
    return LabRoundTrip(LabProtocol::kUdp, NetworkLab::kInternetAddress, kEchoPort, {}) !=
           kErrorSuccess;
  };
  const uint32_t result = InClient([&] {
    uint32_t error = 0;
    auto engine = FilterEngine::OpenWithoutTable(error);
    if (!engine) return kStepOpen | error;
    // The guard is taken before the first commit, so that the first rules already reach it.
    if (engine->KeepGuardTable() != kErrorSuccess) return kStepOpen | 1;
    // One guard to a namespace: a second session cannot take it over while this one holds it.
    auto other = FilterEngine::OpenWithoutTable(error);
    // The second session must open normally and fail just at taking the guard.
    if (!other || other->KeepGuardTable() == kErrorSuccess) return kStepOpen | 2;
    // The second session does the checking: it may read the guard without holding it. False stands
    // for a failed check as well as for a guard that does not match.
    const auto guard_intact = [&] {
      bool intact = false;
      return other->CheckGuardTable(intact) == kErrorSuccess && intact;
    };
    std::vector<uint64_t> ids;
    if (engine->Commit(KillSwitchBatch(), &ids) != kErrorSuccess || ids.size() != 3) {
      return kStepCommit;
    }
    if (!guard_intact()) return kStepCheck | 1;
    // A deletion by id reaches the guard's copy in the same transaction.
    FilterBatch less;
    // Had the deletion reached the table alone, the guard would still hold three rules against two
    // and no longer be intact.
    less.DeleteRule(FilterTable::kPersistent, ids[0]);
    if (engine->Commit(less) != kErrorSuccess || !guard_intact()) return kStepCheck | 2;
    // Another program empties the ruleset and tries the guard: the guard stays and blocks.
    if (nft({"flush", "ruleset"}) != kErrorSuccess ||
        nft({"delete", "table", "inet", "kivovpn_guard"}) == kErrorSuccess ||
        nft({"add", "rule", "inet", "kivovpn_guard", "outbound_rules", "accept"}) ==
            kErrorSuccess) {
      return kStepCheck | 3;
    }
    bool enabled = false;
    // With the table gone its state is not found and the guard has nothing to match, so it is not
    // intact. Traffic must be stopped all the same, now by the guard alone.
    if (engine->IsEnabled(enabled) != kErrorNotFound || guard_intact() || !blocked()) {
      return kStepCheck | 4;
    }
    // The table made afresh holds only the batch's rules, and so does the guard.
    if (engine->Commit(KillSwitchBatch()) != kErrorSuccess || !guard_intact() || !blocked()) {
      return kStepCheck | 5;
    }
    // Dormant, the table applies nothing and neither does the guard.
    if (engine->SetEnabled(false) != kErrorSuccess || blocked()) return kStepCheck | 6;
    if (engine->SetEnabled(true) != kErrorSuccess || !guard_intact() || !blocked()) {
      return kStepCheck | 7;
    }
    // A deletion by the engine is meant, so it empties the guard too and traffic flows. The flush
    // above came from another program and left the block standing.
    if (engine->DeleteTable() != kErrorSuccess || blocked()) return kStepCheck | 8;
    // A table another program deleted leaves the guard blocking until the engine's own deletion,
    // in a batch or alone, empties it.
    FilterBatch deletion;
    deletion.DeletePersistentTable();
    // Each turn commits afresh, because the turn before ended with nothing in force. The first
    // turn deletes through a batch, the second through DeleteTable.
    for (const bool in_batch : {true, false}) {
      if (engine->Commit(KillSwitchBatch()) != kErrorSuccess ||
          nft({"delete", "table", "inet", "kivovpn"}) != kErrorSuccess || !blocked()) {
        return kStepCheck | 9;
      }
      const uint32_t deleted = in_batch ? engine->Commit(deletion) : engine->DeleteTable();
      if (deleted != kErrorSuccess || blocked()) return kStepCheck | 10;
    }
    // A batch that empties what it added and adds again: each copy takes its own rule's id, so a
    // later deletion by id reaches it.
    FilterBatch again = KillSwitchBatch();
    // Clears the three rules added earlier in this same batch, so of four additions just the last
    // survives.
    again.DeleteAllRules(FilterTable::kPersistent);
    FilterMatch rest;
    rest.not_loopback = true;
    again.AddRule(Rule(FilterDirection::kOutbound, FilterAction::kBlock, "kill switch", rest));
    std::vector<uint64_t> added;
    // Ids come back for the cleared rules too, which makes four, and back() belongs to the one
    // rule still there. Counting the surviving rules instead would give one.
    if (engine->Commit(again, &added) != kErrorSuccess || added.size() != 4 || !guard_intact()) {
      return kStepCheck | 11;
    }
    FilterBatch last;
    // If the guard's copy had been filed under the id of a cleared rule, this deletion would miss
    // it and the guard would keep a rule the table no longer has.
    last.DeleteRule(FilterTable::kPersistent, added.back());
    if (engine->Commit(last) != kErrorSuccess || !guard_intact()) return kStepCheck | 12;
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
  // The guard goes with the session that held it.
  std::string tables;
  // Both sessions were locals of the body and ended with it, so the listing is taken after the
  // holder is gone.
  RunLabCommand({"ip", "netns", "exec", ns, "nft", "list", "tables"}, &tables);
  EXPECT_EQ(tables.find("kivovpn_guard"), std::string::npos) << tables;
}

TEST_F(FilterEngineLab, DormantAndEnabledRoundTrip) {
  const uint32_t result = InClient([] {
    uint32_t error = 0;
    auto engine = FilterEngine::Open(error);
    if (!engine) return kStepOpen | error;
    std::vector<uint64_t> ids;
    if (engine->Commit(KillSwitchBatch(), &ids) != kErrorSuccess) return kStepCommit;
    bool active = false;
    bool enabled = false;
    // ids[1] is the general outbound block, the rule that stops the UDP trip below.
    if (engine->IsRuleActive(ids[1], active) != kErrorSuccess || !active) return kStepCheck | 1;
    if (engine->SetEnabled(false) != kErrorSuccess) return kStepCheck | 2;
    // The flag is still true from the check above, so it has to be written to pass. Dormant, the
    // rule exists but counts as inactive.
    engine->IsRuleActive(ids[1], active);
    engine->IsEnabled(enabled);
    if (active || enabled) return kStepCheck | 3;
    // Dormant: nothing applies, traffic flows.
    if (LabRoundTrip(LabProtocol::kUdp, NetworkLab::kInternetAddress, kEchoPort, {}) !=
        kErrorSuccess) {
      return kStepCheck | 4;
    }
    if (engine->SetEnabled(true) != kErrorSuccess) return kStepCheck | 5;
    engine->IsRuleActive(ids[1], active);
    engine->IsEnabled(enabled);
    if (!active || !enabled) return kStepCheck | 6;
    engine->DeleteTable();
    // Once the table is deleted the id names nothing, and the rule must read as inactive.
    engine->IsRuleActive(ids[1], active);
    return active ? kStepCheck | 7 : kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST(FilterEngineRecords, ReadBackByteExactAndRefuseWhatTheyDidNotWrite) {
  std::string reason;
  auto scratch = ScratchNamespace::Create(reason);
  if (!scratch) return MissingPrerequisite(reason);
  // Stays in place if the thread never gets into the namespace, so a body that did not run cannot
  // pass as success.
  uint32_t result = kNamespaceEnterFailed;
  RunInNamespaceThread(scratch->name(), [&] {
    result = [] {
      uint32_t error = 0;
      auto engine = FilterEngine::OpenWithoutTable(error);
      if (!engine) return kStepOpen | error;
      std::vector<uint8_t> bytes;
      // No table exists yet at this point; a missing table reads as a missing record.
      if (engine->ReadRecord("owner_x", bytes) != kErrorNotFound) return kStepCheck | 1;
      // Zero bytes must read back as an empty record, not as a missing one. Five bytes need
      // padding in their second four-byte word, and 192 fill 48 words exactly. Each write replaces
      // the one before under the same name.
      for (size_t size : {size_t{0}, size_t{5}, size_t{192}}) {
        std::vector<uint8_t> written(size);
        // Bytes run 1, 38, 75 and wrap at 256, so index 7 gives 260, stored as 4. As 37 is odd, no
        // value repeats within 192 bytes, and a swapped or shifted word shows.
        for (size_t i = 0; i < size; ++i) written[i] = static_cast<uint8_t>(i * 37 + 1);
        FilterBatch batch;
        batch.WriteRecord("owner_x", written);
        if (engine->Commit(batch) != kErrorSuccess) return kStepCommit;
        if (engine->ReadRecord("owner_x", bytes) != kErrorSuccess || bytes != written) {
          return kStepCheck | 2;
        }
      }
      // A word past the count, or padding that is not zero, is not a record.
      FilterBatch second;
      second.WriteRecord("owner_y", std::vector<uint8_t>{1});
      if (engine->Commit(second) != kErrorSuccess) return kStepCommit;
      // owner_x now holds 192 bytes, so its 48 words have the keys 1 to 0x30 and 0x31 is one too
      // many. owner_y holds a single byte, so the other three bytes of its word must be zero, and
      // 0x01020304 breaks that.
      for (const char* tamper : {"add element inet kivovpn owner_x { 0x00000031 : 0x00000001 }",
                                 "delete element inet kivovpn owner_y { 0x00000001 }; "
                                 "add element inet kivovpn owner_y { 0x00000001 : 0x01020304 }"}) {
        if (RunLabCommand({"nft", tamper}) != kErrorSuccess) return kStepCheck | 3;
      }
      if (engine->ReadRecord("owner_x", bytes) != kErrorInvalidData ||
          engine->ReadRecord("owner_y", bytes) != kErrorInvalidData) {
        return kStepCheck | 4;
      }
      FilterBatch bad;
      // The capital letter makes the name invalid, and the batch is refused for it.
      bad.WriteRecord("Owner", std::vector<uint8_t>{1});
      if (engine->Commit(bad) != kErrorInvalidParameter) return kStepCheck | 5;
      FilterBatch gone;
      // A damaged record can still be deleted. The second name was never written and must not fail
      // the batch, unlike a rule id that does not exist.
      gone.DeleteRecord("owner_x");
      gone.DeleteRecord("owner_never_written");
      if (engine->Commit(gone) != kErrorSuccess) return kStepCheck | 6;
      return engine->ReadRecord("owner_x", bytes) == kErrorNotFound ? kErrorSuccess
                                                                    : kStepCheck | 7;
    }();
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST(FilterEngineListings, ARuleThatBreaksTheTextListingStillReads) {
  std::string reason;
  auto scratch = ScratchNamespace::Create(reason);
  if (!scratch) return MissingPrerequisite(reason);
  // Put in from outside through nft's JSON input: a comment that nft's text listing prints as-is,
  // newline, quote and a false handle included.
  const std::string comment = "x\n}\n\" # handle 99";
  // In this raw literal the backslashes reach nft as they stand and are JSON escapes. Decoded,
  // they give the same text as the comment above, which is what the listing has to return.
  const std::string odd =
      R"({"nftables":[{"add":{"rule":{"family":"inet","table":"kivovpn","chain":"outbound_rules",)"
      R"("comment":"x\n}\n\" # handle 99","expr":[{"accept":null}]}}}]})";
  uint32_t result = kNamespaceEnterFailed;
  RunInNamespaceThread(scratch->name(), [&] {
    result = [&] {
      uint32_t error = 0;
      auto engine = FilterEngine::Open(error);
      if (!engine) return kStepOpen | error;
      std::vector<uint64_t> ids;
      FilterBatch record;
      record.WriteRecord("owner_x", std::vector<uint8_t>{7, 8, 9});
      if (engine->Commit(KillSwitchBatch(), &ids) != kErrorSuccess || ids.size() != 3 ||
          engine->Commit(record) != kErrorSuccess) {
        return kStepCommit;
      }
      if (RunLabCommand({"nft", "-j", odd}) != kErrorSuccess) return kStepCheck | 1;
      std::vector<FilterListing> rules;
      // Three rules of the batch and the odd one make four. A reader that split at the newline or
      // believed the false handle would get the count or the name wrong.
      if (engine->ListRules(FilterTable::kPersistent, rules) != kErrorSuccess ||
          rules.size() != 4 ||
          std::count_if(rules.begin(), rules.end(),
                        [&](const FilterListing& r) { return r.name == comment; }) != 1) {
        return kStepCheck | 2;
      }
      bool intact = false;
      bool active = false;
      // ids[2] is the inbound block, looked up while the odd rule is in the table.
      if (engine->CheckHookedChains(intact) != kErrorSuccess || !intact ||
          engine->IsRuleActive(ids[2], active) != kErrorSuccess || !active) {
        return kStepCheck | 3;
      }
      // Dormant, the table is still read whole: this nft cannot print its flag as JSON.
      bool enabled = true;
      std::vector<uint8_t> bytes;
      // The vector already holds four rules from the first listing, so four again means that
      // ListRules replaces its contents instead of appending.
      if (engine->SetEnabled(false) != kErrorSuccess ||
          engine->IsEnabled(enabled) != kErrorSuccess || enabled ||
          engine->IsRuleActive(ids[2], active) != kErrorSuccess || active ||
          engine->ListRules(FilterTable::kPersistent, rules) != kErrorSuccess ||
          rules.size() != 4 || engine->ReadRecord("owner_x", bytes) != kErrorSuccess ||
          bytes != std::vector<uint8_t>{7, 8, 9}) {
        return kStepCheck | 4;
      }
      engine->DeleteTable();
      return kErrorSuccess;
    }();
  });
  EXPECT_EQ(result, kErrorSuccess);
}

// No filter is loaded here: this checks the lab's own IPv6 path.
TEST(NetworkLabIpv6, CarriesIpv6BetweenClientAndInternet) {
  std::string reason;
  auto lab = NetworkLab::Create({.ipv6 = true}, reason);
  if (!lab) return MissingPrerequisite(reason);
  uint32_t error = 0;
  auto echo = LabEchoServer::Start(lab->internet(), kEchoPort, error);
  ASSERT_TRUE(echo) << error;
  for (LabProtocol protocol : {LabProtocol::kTcp, LabProtocol::kUdp}) {
    uint32_t trip = kNamespaceEnterFailed;
    RunInNamespaceThread(lab->client(), [&] {
      trip = LabRoundTrip(protocol, NetworkLab::kInternetAddress6, kEchoPort, {});
    });
    EXPECT_EQ(trip, kErrorSuccess) << static_cast<int>(protocol);
  }
}

struct RenderCase {
  FilterRule rule;
  bool accepted;
};

TEST(RenderFilterRule, RefusesWhatItCannotQuoteOrMatch) {
  // A port without a protocol is accepted, but ICMP has no ports, so that pair is refused.
  FilterMatch port_only;  // TCP and UDP alike
  port_only.remote_port = 53;
  FilterMatch icmp_port;
  icmp_port.protocol = kFilterProtocolIcmp;
  icmp_port.remote_port = 53;
  FilterMatch bad_interface;
  // The quote would end the interface name in the rule text, and the rest would be read as nft
  // syntax.
  bad_interface.interface_name = "tun0\" accept";
  const auto group = [](std::string path, uint32_t level) {
    FilterMatch m;
    m.socket_group = ProgramGroupMatch{std::move(path), level};
    return m;
  };
  FilterMatch dns;
  dns.protocol = kFilterProtocolUdp;
  dns.remote_port = 53;
  dns.not_loopback = true;
  // Names must be non-empty, well-formed UTF-8 without quotes, backslashes or control characters;
  // accents and dashes are fine. The bytes c2 85 are U+0085, a control character, and c0 a2 is an
  // overlong form of 0x22, the double quote itself. The literal is split before "b" because a hex
  // escape would swallow that letter. A group needs an outbound rule, a level above 0 and a
  // relative path without "..".
  const RenderCase kCases[] = {
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "protection DNS", dns), true},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "", dns), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "a\"b", dns), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "ports", port_only), true},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "icmp port", icmp_port), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "KivoVPN — préparation de l’app",
            dns),
       true},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "a\\b", dns), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "a\nb", dns), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock,
            "a\xc2\x85"
            "b",
            dns),
       false},  // C1
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "a\xe2\x80", dns),
       false},  // cut short
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "a\xc0\xa2", dns),
       false},  // overlong
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "if", bad_interface), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "group", group("unified/k/c", 2)),
       true},
      {Rule(FilterDirection::kInbound, FilterAction::kBlock, "group in", group("k/c", 2)), false},
      // A forwarded packet has no socket here.
      {Rule(FilterDirection::kForward, FilterAction::kBlock, "group fwd", group("k/c", 2)), false},
      {Rule(FilterDirection::kForward, FilterAction::kPermit, "forward", dns), true},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "level 0", group("k/c", 0)), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "up", group("k/../c", 2)), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "abs", group("/k/c", 2)), false},
      {Rule(FilterDirection::kOutbound, FilterAction::kBlock, "quote", group("k\" accept", 1)),
       false},
      {Rule(FilterDirection::kOutbound, FilterAction::kPermitMark, "mark", dns), true},
  };
  for (const auto& c : kCases) {
    std::string text;
    std::string reason;
    EXPECT_EQ(RenderFilterRule(c.rule, text, reason) == kErrorSuccess, c.accepted) << c.rule.name;
  }
  // A forward permit marks its connection, so that the replies pass the forward hook.
  {
    std::string text;
    std::string reason;
    ASSERT_EQ(
        RenderFilterRule(Rule(FilterDirection::kForward, FilterAction::kPermit, "forward", dns),
                         text, reason),
        kErrorSuccess);
    // Protocol 17 is UDP, and not_loopback becomes the test against lo. The mark is or-ed in,
    // which keeps other bits of the connection's mark, and it stands before accept because the
    // verdict ends the rule.
    EXPECT_EQ(text,
              "meta l4proto 17 th dport 53 oifname != \"lo\" ct mark set ct mark | 0x20000000 "
              "accept comment \"forward\"");
  }
  // A persistent rule may not mark, a process rule may only mark.
  FilterRule marking = Rule(FilterDirection::kOutbound, FilterAction::kPermitMark, "m");
  // Rule() chose the process table for this action; the override makes the pair that the renderer
  // must refuse.
  marking.table = FilterTable::kPersistent;
  std::string text;
  std::string reason;
  EXPECT_EQ(RenderFilterRule(marking, text, reason), kErrorInvalidParameter);
}

}  // namespace
}  // namespace kivovpn::platform
