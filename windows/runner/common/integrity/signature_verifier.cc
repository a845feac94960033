/*
 * Gives signature verdicts for opened files and remembers them by the file's stamp. Under one
 * mutex, Verify gets the anchors for the trust folder, looks for a kept verdict and digests the
 * file only when there is none. Anchors and verdicts are kept only once their times have settled;
 * until then the work is repeated on the next call.
 */
#include "windows/runner/common/integrity/signature_verifier.h"

#include <algorithm>
#include <utility>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/settled_time.h"

namespace kivovpn::integrity {
namespace {

// The cache stays small: the service checks one client program.
constexpr size_t kMaxVerdicts = 64;

platform::FileStamp StampOf(const platform::HeldFileStatus& status) {
  return {.device = status.device,
          .inode = status.inode,
          .size = status.size,
          .modified_ns = status.modified_ns,
          .changed_ns = status.changed_ns};
}

}  // namespace

SignatureVerifier::SignatureVerifier(platform::SystemPaths paths, WallClock now)
    : paths_(std::move(paths)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

bool SignatureVerifier::IsSettled(int64_t modified_ns, int64_t changed_ns) const {
  return platform::IsSettled(modified_ns, changed_ns, now_());
}

// Called with mutex_ held, because it may replace anchors_ and empty verdicts_. The caller gets a
// shared pointer of its own, which stays valid even when the anchors are not kept.
std::shared_ptr<const platform::TrustAnchors> SignatureVerifier::CurrentAnchors() {
  const std::filesystem::path folder = paths_.TrustAnchors();
  if (anchors_ && anchors_->IsCurrent(folder)) {
    return anchors_;
  }
  auto anchors = std::make_shared<const platform::TrustAnchors>(folder);
  verdicts_.clear();  // every verdict was given under the anchors that are gone
  anchors_.reset();
  bool settled = true;
  for (const platform::FileStamp& stamp : anchors->stamps()) {
    settled = settled && IsSettled(stamp.modified_ns, stamp.changed_ns);
  }
  // Unsettled anchors serve this call only: anchors_ stays null, so the next call parses the
  // folder again, and the comparison with anchors_ in Verify stops a verdict given under them from
  // being kept.
  if (settled) anchors_ = anchors;
  return anchors;
}

uint32_t SignatureVerifier::Verify(const OpenedFile& file) {
  platform::HeldFileStatus status;
  if (!file.IsOpen() || !file.file().Status(status)) return platform::kTrustENoSignature;
  return Verify(file, status);
}

uint32_t SignatureVerifier::Verify(const OpenedFile& file, const platform::HeldFileStatus& status) {
  if (!file.IsOpen()) return platform::kTrustENoSignature;
  const platform::FileStamp stamp = StampOf(status);

  // Held through the whole digest, so a second call for the same file waits and can then find the
  // kept verdict.
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<const platform::TrustAnchors> anchors = CurrentAnchors();
  if (const auto kept = verdicts_.find(stamp); kept != verdicts_.end()) return kept->second;

  const platform::HeldFileSource source(file.file());
  // A source that cannot be read is neither counted nor cached, so the next call tries again.
  if (!source.ok()) return platform::kTrustENoSignature;
  ++full_verifications_;
  const uint32_t verdict = platform::VerifyCodeSignature(source, *anchors, nullptr);
  // The file may have changed while it was digested: the verdict is kept only for the stamp it
  // still has afterwards, and only once that stamp has settled.
  platform::HeldFileStatus after;
  if (file.file().Status(after) && StampOf(after) == stamp && anchors == anchors_ &&
      IsSettled(stamp.modified_ns, stamp.changed_ns)) {
    // A full cache is emptied as a whole: the 65th verdict starts a new map, and files checked
    // earlier are digested again.
    if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    verdicts_.emplace(stamp, verdict);
  }
  return verdict;
}

uint64_t SignatureVerifier::full_verifications() const {
  const std::lock_guard lock(mutex_);
  return full_verifications_;
}

}  // namespace kivovpn::integrity
