/*
 * Gathers the environment, runtime, service and native log sections into one map, each collected
 * on its own so that a failing one does not cost the others. LocalDiagnostics runs this through
 * snapshot_, and Snapshot answers with the finished map or, when there is none, with a pending
 * one.
 */
#include "windows/runner/client/diagnostics/local_diagnostics.h"

#include <optional>
#include <string>
#include <utility>

#include "windows/runner/client/diagnostics/native_log_reader.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValueMap;

// Every request is the same: the collector looks at the machine, not at who asks.
constexpr std::string_view kLocalRequestKey = "local";

}  // namespace

// Carries the same two leading keys as a finished snapshot, so a reader can tell them apart by
// collection_pending.
TypedValueMap PendingLocalSnapshot() {
  return TypedValueMap{{"schema_version", kLocalSnapshotSchemaVersion},
                       {"collection_pending", true}};
}

// An exception leaves the section out and sets collection_error. That key holds one fixed code for
// all sections, so the absent section shows which one failed. If "runtime" throws, the other three
// are still collected and collection_pending stays false.
void CollectSection(TypedValueMap& snapshot, std::string_view name,
                    const std::function<TypedValueMap()>& collect) {
  try {
    snapshot.insert_or_assign(name, collect());
  } catch (...) {
    if (const auto stored = snapshot.find(name); stored != snapshot.end()) snapshot.erase(stored);
    snapshot.insert_or_assign("collection_error",
                              static_cast<int64_t>(platform::kErrorUnhandledException));
  }
}

TypedValueMap CollectLocalSnapshot(const LocalDiagnosticsSources& sources) {
  TypedValueMap snapshot{{"schema_version", kLocalSnapshotSchemaVersion},
                         {"collection_pending", false}};
  CollectSection(snapshot, "environment", [&] { return CollectEnvironment(sources); });
  CollectSection(snapshot, "runtime", [&] { return ProbePresence(sources); });
  CollectSection(snapshot, "service", [&] {
    // Without a module path the version is empty and the service status is still collected.
    const std::optional<std::filesystem::path> module_path = sources.module_path();
    const std::string app_version = module_path ? GetFileVersionText(*module_path) : std::string();
    return CollectServiceStatus(sources.paths, app_version);
  });
  CollectSection(snapshot, "native_log", [&] { return CollectNativeLog(sources.paths); });
  return snapshot;
}

LocalDiagnostics::LocalDiagnostics(LocalDiagnosticsSources sources)
    : sources_(std::move(sources)),
      snapshot_([this](const auto&) { return CollectLocalSnapshot(sources_); },
                [] { return TypedValueMap(); }) {}

TypedValueMap LocalDiagnostics::Snapshot() {
  std::optional<TypedValueMap> finished;
  try {
    finished = snapshot_.Get(kLocalRequestKey, false, false);
  } catch (...) {
    // A worker that cannot be started leaves the caller with the pending answer, as a stopped one.
  }
  return finished ? std::move(*finished) : PendingLocalSnapshot();
}

void LocalDiagnostics::Shutdown() { snapshot_.Stop(); }

}  // namespace kivovpn::client::diagnostics
