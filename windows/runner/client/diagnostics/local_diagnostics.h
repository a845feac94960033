// The desktop client's own support snapshot, collected without the broker and without privileges
// on one background worker: the first call starts a collection and answers "pending", a later one
// takes the finished snapshot, so the UI thread never waits for service queries or file reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "windows/runner/client/diagnostics/local_diagnostics_sections.h"
#include "windows/runner/common/async_snapshot/async_snapshot.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client::diagnostics {

inline constexpr int64_t kLocalSnapshotSchemaVersion = 1;

// {schema_version 1, collection_pending true}: the answer while no snapshot is ready.
codec::TypedValueMap PendingLocalSnapshot();

// Runs one section collector and stores its map under `name`; a collector that fails leaves the
// section out and marks the snapshot with collection_error 574.
void CollectSection(codec::TypedValueMap& snapshot, std::string_view name,
                    const std::function<codec::TypedValueMap()>& collect);

// The whole snapshot: environment, runtime, service and native_log, in this order.
codec::TypedValueMap CollectLocalSnapshot(const LocalDiagnosticsSources& sources);

// One per process, shared by every call of the diagnostics channel.
class LocalDiagnostics {
 public:
  explicit LocalDiagnostics(LocalDiagnosticsSources sources);
  // Stops the worker, as Shutdown.
  ~LocalDiagnostics() = default;
  LocalDiagnostics(const LocalDiagnostics&) = delete;
  LocalDiagnostics& operator=(const LocalDiagnostics&) = delete;

  // UI thread: the finished snapshot (handed out once; the next call starts a new collection), or
  // the pending map while one runs, after Shutdown, or when the worker has failed.
  codec::TypedValueMap Snapshot();

  // Stops the worker and waits for it; later calls answer pending. Never from the worker itself.
  void Shutdown();

 private:
  const LocalDiagnosticsSources sources_;
  kivovpn_diagnostics::AsyncSnapshot<codec::TypedValueMap> snapshot_;
};

}  // namespace kivovpn::client::diagnostics
