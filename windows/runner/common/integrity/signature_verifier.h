// Signature verdicts kept per file identity and the trust anchors kept parsed, for a process that
// checks the same program again and again (the service, on every connection of its client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/security/code_signature.h"

namespace kivovpn::integrity {

class SignatureVerifier {
 public:
  // The wall-clock time that file times are compared with; empty for the machine's clock.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit SignatureVerifier(platform::SystemPaths paths, WallClock now = {});
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  // The verification status of the held file, as QuerySignatureStatus gives it. A verdict is reused
  // only for the same device, inode, size, modification and change time of the held descriptor,
  // under anchors whose folder has not changed since they were parsed.
  uint32_t Verify(const OpenedFile& file);
  // Verify, with the status of the held descriptor the caller has just read.
  uint32_t Verify(const OpenedFile& file, const platform::HeldFileStatus& status);

  // How many verifications digested a file: for tests and benchmarks.
  uint64_t full_verifications() const;

 private:
  std::shared_ptr<const platform::TrustAnchors> CurrentAnchors();
  bool IsSettled(int64_t modified_ns, int64_t changed_ns) const;

  platform::SystemPaths paths_;
  WallClock now_;
  mutable std::mutex mutex_;
  std::shared_ptr<const platform::TrustAnchors> anchors_;
  std::map<platform::FileStamp, uint32_t> verdicts_;
  uint64_t full_verifications_ = 0;
};

}  // namespace kivovpn::integrity
