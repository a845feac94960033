/*
 * Tests the rules that guard changes of VPN status: which changes are allowed, and which caller
 * may make them. Begin hands out an id, Transition and Finish act only for the id that is active,
 * and Force and Invalidate set a status without asking the table. The generation counter ties
 * these together, since ids are drawn from it and Invalidate raises it to make a running command
 * stale.
 */
#include "app/model/connection_state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using S = VpnStatus;

// The allowed targets of every status, written out from the rule, independently of the code's
// table.
const std::map<S, std::set<S>> kAllowedTargets = {
    {S::kDisconnected, {S::kPreparing, S::kDisconnecting, S::kConnected, S::kBlocked, S::kError}},
    {S::kPreparing, {S::kConnecting, S::kDisconnecting, S::kDisconnected, S::kBlocked, S::kError}},
    {S::kConnecting, {S::kConnected, S::kDisconnecting, S::kDisconnected, S::kBlocked, S::kError}},
    {S::kConnected, {S::kPreparing, S::kDisconnecting, S::kDisconnected, S::kBlocked, S::kError}},
    {S::kDisconnecting, {S::kDisconnected, S::kConnected, S::kBlocked, S::kError}},
    {S::kBlocked, {S::kPreparing, S::kDisconnecting, S::kDisconnected, S::kConnected, S::kError}},
    {S::kError, {S::kPreparing, S::kDisconnecting, S::kDisconnected, S::kConnected, S::kBlocked}},
};

// Runs `call` and returns the StateError's message, or "" when nothing was thrown.
template <typename F>
std::string StateErrorOf(F call) {
  // Only StateError is caught, so an exception of another type leaves the helper and fails the
  // test instead of passing as a message.
  try {
    call();
  } catch (const StateError& error) {
    return error.message();
  }
  return "";
}

TEST(VpnStatusText, NamesEveryValue) {
  const std::map<S, std::string> expected = {{S::kDisconnected, "VpnStatus.disconnected"},
                                             {S::kPreparing, "VpnStatus.preparing"},
                                             {S::kConnecting, "VpnStatus.connecting"},
                                             {S::kConnected, "VpnStatus.connected"},
                                             {S::kDisconnecting, "VpnStatus.disconnecting"},
                                             {S::kBlocked, "VpnStatus.blocked"},
                                             {S::kError, "VpnStatus.error"}};
  // The lookup with at() throws when a status has no entry in the map, so a newly listed status
  // cannot go by unnoticed.
  for (const S status : kAllVpnStatuses) EXPECT_EQ(VpnStatusText(status), expected.at(status));
}

// All 49 pairs through a real machine: an allowed pair (or the same status) changes the status and
// returns true; any other throws the exact message and leaves the status where it was.
TEST(VpnConnectionStateMachine, EveryPairFollowsTheTransitionTable) {
  for (const S from : kAllVpnStatuses) {
    for (const S to : kAllVpnStatuses) {
      SCOPED_TRACE(VpnStatusText(from) + " -> " + VpnStatusText(to));
      // The table holds 34 changes, and the 7 same-status pairs pass as well, so 8 of the 49 pairs
      // must throw. Disconnected to connecting is one of them.
      const bool allowed = from == to || kAllowedTargets.at(from).contains(to);
      // The predicate answers for real changes only: it is false for the same status, although
      // Transition accepts that pair.
      EXPECT_EQ(IsAllowedVpnTransition(from, to), from != to && allowed);
      VpnConnectionStateMachine machine;
      // Invalidate reaches any starting status without consulting the table. It also raises the
      // generation, so the value to compare with is read after it.
      machine.Invalidate(from);
      const int64_t generation = machine.generation();
      const std::string error =
          StateErrorOf([&] { EXPECT_TRUE(machine.Transition(std::nullopt, to)); });
      if (allowed) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(machine.status(), to);
      } else {
        EXPECT_EQ(error, "Invalid VPN transition: " + VpnStatusText(from) + " -> " +
                             VpnStatusText(to) + ".");
        EXPECT_EQ(machine.status(), from);
      }
      // Neither an accepted nor a refused transition uses up a generation; only Begin and
      // Invalidate do.
      EXPECT_EQ(machine.generation(), generation);
      EXPECT_FALSE(machine.active_operation());
    }
  }
}

TEST(VpnConnectionStateMachine, ConnectSequenceAndIdsThatOnlyGrow) {
  VpnConnectionStateMachine machine;
  EXPECT_EQ(machine.status(), S::kDisconnected);
  EXPECT_EQ(machine.generation(), 0);
  const VpnOperationId first = machine.Begin(S::kPreparing);
  // The id is the generation after Begin has raised it, here from 0 to 1.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(machine.active_operation(), first);
  EXPECT_TRUE(machine.Transition(first, S::kConnecting));
  EXPECT_TRUE(
      machine.Transition(first, S::kConnecting));  // the same status: silent, not in the table
  EXPECT_TRUE(machine.Transition(first, S::kConnected));
  machine.Finish(first);
  EXPECT_FALSE(machine.active_operation());
  EXPECT_EQ(machine.status(), S::kConnected);  // finish leaves the status

  // Work without an id runs while no command is active.
  EXPECT_TRUE(machine.Transition(std::nullopt, S::kDisconnecting));
  EXPECT_TRUE(machine.Transition(std::nullopt, S::kDisconnected));

  // Finish did not raise the counter, so the second command gets 2. Invalidate then moves it to 3,
  // and the next Begin returns 4.
  EXPECT_EQ(machine.Begin(S::kPreparing), 2);
  machine.Invalidate(S::kDisconnected);
  EXPECT_EQ(machine.Begin(S::kPreparing), 4);  // invalidate used up one value
}

TEST(VpnConnectionStateMachine, BeginWhileActiveChangesNothing) {
  VpnConnectionStateMachine machine;
  const VpnOperationId id = machine.Begin(S::kPreparing);
  // Preparing to disconnecting is allowed by the table, so this refusal can come only from the
  // command that is still active. The checks below show that it left status, generation and id
  // alone.
  EXPECT_EQ(StateErrorOf([&] { machine.Begin(S::kDisconnecting); }),
            "A VPN operation is already active.");
  EXPECT_EQ(machine.status(), S::kPreparing);
  EXPECT_EQ(machine.generation(), 1);
  EXPECT_EQ(machine.active_operation(), id);
}

TEST(VpnConnectionStateMachine, RefusedBeginStartsNoOperation) {
  VpnConnectionStateMachine machine;
  EXPECT_EQ(StateErrorOf([&] { machine.Begin(S::kConnecting); }),
            "Invalid VPN transition: VpnStatus.disconnected -> VpnStatus.connecting.");
  EXPECT_EQ(machine.status(), S::kDisconnected);
  EXPECT_EQ(machine.generation(), 0);
  EXPECT_FALSE(machine.active_operation());
  // The refused Begin used up no id, so the first successful one still gets 1. The table must
  // therefore be checked before the counter is raised.
  EXPECT_EQ(machine.Begin(S::kPreparing), 1);
}

TEST(VpnConnectionStateMachine, OnlyTheRightCallerIsAccepted) {
  VpnConnectionStateMachine machine;
  EXPECT_TRUE(machine.Accepts(std::nullopt));
  EXPECT_FALSE(machine.Accepts(1));
  // A caller that is not accepted gets false, not an exception; StateError is kept for an accepted
  // caller that asks for a refused change.
  EXPECT_FALSE(machine.Transition(1, S::kPreparing));  // an id while none is active
  EXPECT_EQ(machine.status(), S::kDisconnected);

  const VpnOperationId id = machine.Begin(S::kPreparing);
  // The table allows preparing to disconnected, so both false results here come from the caller's
  // id and not from the status.
  EXPECT_FALSE(machine.Transition(std::nullopt, S::kDisconnected));  // no id while one is active
  EXPECT_FALSE(machine.Transition(id + 1, S::kDisconnected));
  EXPECT_EQ(machine.status(), S::kPreparing);
  machine.Finish(id + 1);  // a stale finish leaves the operation in place
  EXPECT_EQ(machine.active_operation(), id);
  EXPECT_TRUE(machine.Accepts(id));
}

TEST(VpnConnectionStateMachine, ForceKeepsTheGenerationAndTheRunningCommand) {
  VpnConnectionStateMachine machine;
  const VpnOperationId id = machine.Begin(S::kPreparing);
  machine.Force(S::kConnected);  // a change the table refuses
  EXPECT_EQ(machine.status(), S::kConnected);
  EXPECT_EQ(machine.generation(), 1);
  EXPECT_EQ(machine.active_operation(), id);
  // The id still works after Force, and the table is now applied from the forced status: connected
  // to disconnecting is allowed.
  EXPECT_TRUE(machine.Transition(id, S::kDisconnecting));
}

TEST(VpnConnectionStateMachine, InvalidateMakesTheRunningCommandStale) {
  VpnConnectionStateMachine machine;
  const VpnOperationId id = machine.Begin(S::kPreparing);
  ASSERT_TRUE(machine.Transition(id, S::kConnecting));
  machine.Invalidate(S::kDisconnected);
  // Disconnected to connected is in the table, so only the stale id can explain the false result.
  // A late success report therefore cannot revive a cancelled connection.
  EXPECT_FALSE(machine.Transition(id, S::kConnected));
  EXPECT_EQ(machine.status(), S::kDisconnected);
  EXPECT_FALSE(machine.active_operation());
  // Finishing a stale id does nothing, so a cancelled command may still run its normal ending.
  machine.Finish(id);
  EXPECT_FALSE(machine.active_operation());
}

TEST(VpnConnectionStateMachine, InvalidateForcesARefusedPairEvenWhileActive) {
  VpnConnectionStateMachine machine;
  const VpnOperationId id = machine.Begin(S::kDisconnecting);
  machine.Invalidate(S::kPreparing);  // disconnecting -> preparing is refused by the table
  EXPECT_EQ(machine.status(), S::kPreparing);
  // Begin gave id 1 and Invalidate raised the generation to 2, which no caller holds as an id.
  EXPECT_EQ(machine.generation(), id + 1);
  EXPECT_FALSE(machine.active_operation());
}

}  // namespace
}  // namespace kivovpn::app
